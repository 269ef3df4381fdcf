// Helpers of the kep-host end-to-end tests: running the built binary,
// scratch directories, and making and reading rasters with GDAL.
#pragma once

#include <gdal_priv.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kep_cli_test {

struct HostResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  long peak_rss_kib = 0;  // the child's peak resident memory
};

// How run_host runs kep-host beyond its arguments.
struct HostSetting {
  std::map<std::string, std::string> env;  // extra environment variables
  bool stderr_on_terminal = false;  // standard error is a pseudo-terminal (still read into err)
  uint64_t address_space_limit = 0;  // if not 0, the child's RLIMIT_AS in bytes
  // If not 0, the child's RLIMIT_FSIZE in bytes, with SIGXFSZ ignored: a
  // write beyond it fails with EFBIG, as on a full disk.
  uint64_t file_size_limit = 0;
  // With stderr_on_terminal: standard output is that terminal too (err holds both).
  bool stdout_on_terminal = false;
};

// Runs the built kep-host with args in directory cwd and waits for it.
HostResult run_host(const std::vector<std::string>& args, const std::string& cwd,
                    const HostSetting& setting = {});

// kep-host started in the background (standard output and error to files,
// no terminal), for runs that must overlap.
class HostProcess {
 public:
  HostProcess(const std::vector<std::string>& args, const std::string& cwd,
              const std::map<std::string, std::string>& env = {});
  ~HostProcess();  // kills the process if it is still running
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  int pid() const { return pid_; }
  const std::string& err_path() const { return err_name_; }  // its standard error so far
  void signal(int signal_number);
  HostResult wait();

 private:
  int pid_ = -1;
  std::string out_name_, err_name_;
  bool waited_ = false;
};

// Waits up to timeout_ms for path to hold text; false if it never does.
bool wait_for_text(const std::string& path, const std::string& text, int timeout_ms = 10000);

// Waits up to timeout_ms for process pid to end (a zombie counts as ended:
// an orphan's new parent may not reap it); false if it still runs.
bool wait_for_end(long pid, int timeout_ms = 10000);

// The process id written in a working directory's kep-host.lock once its run
// has taken it (waits up to 10 s); 0 if none is.
long lock_holder(const std::string& workdir);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sample value of band b, row r, column c.
using Pattern = std::function<double(int b, int r, int c)>;

// A picture with regions: blocks of different levels, a ramp and a few
// stripes, different in every band, within 0..scale.
Pattern blocky_pattern(double scale);

struct Georef {
  std::array<double, 6> transform{};
  std::string srs;  // as for OGRSpatialReference::SetFromUserInput, e.g. "EPSG:32630"
};

// Writes a raster with GDAL: MEM first, then CreateCopy with the driver, so
// drivers that cannot Create (PNG, JPEG, PNM) work too. palette, if not
// empty, is band 1's RGB colour table.
void write_raster(const std::string& path, const std::string& driver, int width, int height,
                  int bands, GDALDataType type, const Pattern& pattern,
                  const Georef* georef = nullptr, std::vector<std::string> options = {},
                  const std::vector<GDALColorEntry>& palette = {});

// A raster's samples as doubles, band-sequential (b*H*W + r*W + c).
struct Raster {
  int width = 0, height = 0, bands = 0;
  GDALDataType type = GDT_Unknown;
  std::vector<double> samples;
  bool has_transform = false;
  std::array<double, 6> transform{};
  std::string wkt;
  double at(int b, int r, int c) const {
    return samples[(static_cast<std::size_t>(b) * height + r) * width + c];
  }
};
Raster read_raster(const std::string& path);

// plugins/output/segmentacion.txt as numbers, one vector per line.
std::vector<std::vector<long long>> read_label_text(const std::string& path);

// The labels of a raster of uint32 labels, row-major (r*W + c).
std::vector<uint32_t> labels_of(const Raster& raster);

std::string read_text(const std::string& path);
bool exists(const std::string& path);

// Temporary files left in dir (recursively): names ending in ".part" or
// starting with ".kep".
std::vector<std::string> leftover_parts(const std::string& dir);

}  // namespace kep_cli_test
