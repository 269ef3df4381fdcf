// What a raster from elsewhere may reach through GDAL while kep-host reads
// it. GDAL follows whatever a file names: a VRT's sources, a raw band over
// any file, a URL. By default kep-host reads local files only, within the
// input's own folder, and no raw VRT bands; the options below lift that.
#pragma once

#include <memory>
#include <string>

namespace kep_host {

struct InputTrust {
  bool network = false;         // GDAL's network file systems and HTTP requests
  bool vrt_raw = false;         // VRTRawRasterBand (a raw view of any file)
  bool outside_folder = false;  // files outside the input's folder, non-regular files
};

// While it lives, GDAL's reads are confined as trust allows:
// - the network file systems (/vsicurl/, /vsis3/, ...) and GDAL's HTTP
//   requests fail;
// - the local file system opens only regular files and folders within the
//   folder of the input (and its subfolders, symbolic links resolved) and
//   GDAL's own data files, for reading; side-car probing elsewhere finds
//   nothing;
// - a VRT is refused when it, or a VRT it uses, has a raw band, or when its
//   sources lead back to itself;
// - GDAL's MEM::: syntax opens nothing, however the name is reached.
// Only one may live at a time; it must be made and ended on the thread that
// reads (GDAL's decoding threads may use it meanwhile).
class InputConfinement {
 public:
  InputConfinement(const std::string& input, const InputTrust& trust);
  ~InputConfinement();
  InputConfinement(const InputConfinement&) = delete;
  InputConfinement& operator=(const InputConfinement&) = delete;

  // Why the first refused open was refused ("... is outside ..."), or empty.
  std::string refusal() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The file an input name stands for: the archive of /vsizip/a.zip/x.tif,
// the file of NETCDF:"f.nc":var, else the name itself.
std::string base_file(const std::string& input);

// Whether the input's name reaches the network: a URL, a network file
// system of GDAL's, or a subdataset name whose file is one of those (the
// "://" of HDF5's syntax is none).
bool names_network(const std::string& input);

// Whether name uses GDAL's MEM::: syntax (pixels at an address in this
// process), which is refused however much the input is trusted.
bool names_memory_dataset(const std::string& name);

}  // namespace kep_host
