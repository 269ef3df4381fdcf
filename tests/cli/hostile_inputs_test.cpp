// Hostile inputs through kep-host: broken files of every format, sizes no
// run can hold, samples that are not numbers, files that never end, VRTs
// that reach beyond their folder or into themselves, output that cannot be
// written, a plug-in that is not one. Each must end with one clear line naming the
// file, exit status 1, no crash, and nothing under a final-looking name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cli_support.h"

namespace kep_cli_test {
namespace {

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// An ENVI cube: the header text as given, and raw bytes of the given length.
void write_envi(const TempDir& dir, const std::string& header, std::size_t raw_bytes) {
  write_bytes(dir / "cube.hdr", "ENVI\n" + header);
  write_bytes(dir / "cube", std::string(raw_bytes, '\x01'));
}

std::string envi_header(int samples, int lines, int bands) {
  return "samples = " + std::to_string(samples) + "\nlines = " + std::to_string(lines) +
         "\nbands = " + std::to_string(bands) +
         "\nheader offset = 0\nfile type = ENVI Standard\ndata type = 4\n"
         "interleave = bsq\nbyte order = 0\n";
}

void float_tiff(const TempDir& dir, double bad) {
  write_raster(dir / "input.tif", "GTiff", 20, 16, 2, GDT_Float32,
               [bad](int b, int r, int c) { return b == 1 && r == 7 && c == 5 ? bad : r + c; });
}

struct HostileCase {
  const char* name;
  std::function<void(const TempDir&)> make;  // makes the input and the scene around it
  std::vector<std::string> args;             // after "run"
  const char* message;                       // part of the one line on standard error
  HostSetting setting = {};
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::string half_of_a_good(const TempDir& dir, const std::string& driver,
                           const std::string& name) {
  write_raster(dir / ("full-" + name), driver, 40, 30, 3, GDT_Byte, blocky_pattern(255));
  const std::string bytes = read_text(dir / ("full-" + name));
  std::filesystem::remove(dir / ("full-" + name));
  return bytes.substr(0, bytes.size() / 2);
}

// A VRT of one 20 x 10 Byte band whose source or raw file is source
// (relative: named relative to the VRT).
std::string vrt(const std::string& source, bool raw = false, bool relative = true) {
  const std::string name = std::string("<SourceFilename relativeToVRT=\"") +
                           (relative ? "1" : "0") + "\">" + source + "</SourceFilename>";
  const std::string band =
      raw ? "<VRTRasterBand dataType=\"Byte\" band=\"1\" subClass=\"VRTRawRasterBand\">" + name +
            "<ImageOffset>0</ImageOffset><PixelOffset>1</PixelOffset><LineOffset>20</LineOffset>"
          : "<VRTRasterBand dataType=\"Byte\" band=\"1\"><SimpleSource>" + name +
            "<SourceBand>1</SourceBand></SimpleSource>";
  return "<VRTDataset rasterXSize=\"20\" rasterYSize=\"10\">" + band + "</VRTRasterBand></VRTDataset>\n";
}

// A MEM dataset over the unmapped page at 0x1000.
constexpr char kMemoryAt0x1000[] = "MEM:::DATAPOINTER=0x1000,PIXELS=20,LINES=10";

// A PNG whose header claims width x height grey pixels, with one row of data.
std::string png_claiming(const TempDir& dir, uint32_t width, uint32_t height) {
  write_raster(dir / "small.png", "PNG", 1, 1, 1, GDT_Byte, [](int, int, int) { return 7; });
  std::string bytes = read_text(dir / "small.png");
  std::filesystem::remove(dir / "small.png");
  // The IHDR chunk: length at 8, type at 12, width and height at 16 and 20, CRC at 29.
  auto put32 = [&](std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put32(16, width);
  put32(20, height);
  put32(29, static_cast<uint32_t>(
                crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + 12), 17)));
  return bytes;
}

const HostileCase kHostileCases[] = {
    {"truncated_pnm",
     [](const TempDir& d) { write_bytes(d / "input.ppm", "P6\n40 30\n255\n" + std::string(1800, 'x')); },
     {"input.ppm"}, "input.ppm"},
    {"corrupt_pnm_header", [](const TempDir& d) { write_bytes(d / "input.ppm", "P6\nforty 30\n255\n"); },
     {"input.ppm"}, "cannot read input.ppm"},
    {"pnm_claiming_100000_by_100000",
     [](const TempDir& d) { write_bytes(d / "input.pgm", "P5\n100000 100000\n255\n" + std::string(64, 'x')); },
     {"input.pgm"}, "input.pgm"},
    {"truncated_png",
     [](const TempDir& d) { write_bytes(d / "input.png", half_of_a_good(d, "PNG", "input.png")); },
     {"input.png"}, "input.png"},
    {"truncated_tiff",
     [](const TempDir& d) { write_bytes(d / "input.tif", half_of_a_good(d, "GTiff", "input.tif")); },
     {"input.tif"}, "input.tif"},
    {"corrupt_tiff",
     [](const TempDir& d) { write_bytes(d / "input.tif", std::string("II*\0", 4) + std::string(300, '\xee')); },
     {"input.tif"}, "cannot read input.tif"},
    {"truncated_envi", [](const TempDir& d) { write_envi(d, envi_header(40, 30, 4), 100); },
     {"cube.hdr"}, "cube"},
    {"envi_without_bands", [](const TempDir& d) { write_envi(d, envi_header(40, 30, 0), 100); },
     {"cube.hdr"}, "cube"},
    {"envi_without_columns", [](const TempDir& d) { write_envi(d, envi_header(0, 30, 2), 100); },
     {"cube.hdr"}, "cube"},
    {"envi_absurd_band_count", [](const TempDir& d) { write_envi(d, envi_header(10, 10, 100000000), 400); },
     {"cube.hdr"}, "cube"},
    {"nan_sample", [](const TempDir& d) { float_tiff(d, NAN); }, {"input.tif"}, "input.tif"},
    {"infinite_sample", [](const TempDir& d) { float_tiff(d, -INFINITY); }, {"input.tif"},
     "input.tif"},
    {"output_directory_blocked",
     [](const TempDir& d) {
       write_raster(d / "input.png", "PNG", 40, 30, 3, GDT_Byte, blocky_pattern(255));
       std::filesystem::create_directories(d / "w/plugins");
       write_bytes(d / "w/plugins/output", "a file where the directory goes");
     },
     {"input.png", "--workdir", "w"}, "w/plugins/output"},
    // Files of at most 2000 bytes: the gradient (1232 bytes) is written, the
    // label dump (over 4000) is not.
    {"disk_full_for_the_label_dump",
     [](const TempDir& d) {
       write_raster(d / "input.png", "PNG", 40, 30, 3, GDT_Byte, blocky_pattern(255));
     },
     {"input.png", "--workdir", "w"}, "input.png", [] {
       HostSetting setting;
       setting.file_size_limit = 2000;
       return setting;
     }()},
    {"disk_full_for_the_labels_picture",
     [](const TempDir& d) {
       write_raster(d / "input.png", "PNG", 40, 30, 3, GDT_Byte, blocky_pattern(255));
     },
     {"input.png", "--labels", "/dev/full"}, "/dev/full: it is not a regular file"},
    {"jpeg_cut_at_a_third",
     [](const TempDir& d) {
       write_raster(d / "full.jpg", "JPEG", 120, 90, 3, GDT_Byte,
                    [](int b, int r, int c) { return (r * 37 + c * 11 + b * 70) % 256; });
       const std::string bytes = read_text(d / "full.jpg");
       std::filesystem::remove(d / "full.jpg");
       write_bytes(d / "input.jpg", bytes.substr(0, bytes.size() / 3));
     },
     {"input.jpg"}, "cannot read the pixels of input.jpg"},
    {"fifo",
     [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "input.png").c_str(), 0600), 0); },
     {"input.png"}, "input.png: it is a FIFO, not a regular file"},
    {"character_device", [](const TempDir&) {}, {"/dev/zero"}, "/dev/zero: it is a character device"},
    {"vrt_with_a_raw_band_over_etc_passwd",
     [](const TempDir& d) { write_bytes(d / "input.vrt", vrt("/etc/passwd", true)); },
     {"input.vrt"}, "input.vrt has a raw band (VRTRawRasterBand)"},
    {"raw_band_allowed_but_outside_the_folder",
     [](const TempDir& d) { write_bytes(d / "input.vrt", vrt("/etc/passwd", true)); },
     {"input.vrt", "--allow-vrt-raw"}, "/etc/passwd is outside the input's folder"},
    {"vrt_source_outside_the_folder",
     [](const TempDir& d) {
       std::filesystem::create_directories(d / "elsewhere");
       std::filesystem::create_directories(d / "mine");
       write_raster(d / "elsewhere/secret.png", "PNG", 20, 10, 1, GDT_Byte, blocky_pattern(255));
       write_bytes(d / "mine/input.vrt", vrt("../elsewhere/secret.png"));
     },
     {"mine/input.vrt"}, "secret.png is outside the input's folder"},
    {"vrt_source_through_a_link_out_of_the_folder",
     [](const TempDir& d) {
       std::filesystem::create_directories(d / "mine");
       std::filesystem::create_symlink("/etc/passwd", d / "mine/data.raw");
       write_bytes(d / "mine/input.vrt", vrt("data.raw", true));
     },
     {"mine/input.vrt", "--allow-vrt-raw"}, "data.raw leads to /etc/passwd, outside the input's folder"},
    {"subdataset_of_a_missing_file", [](const TempDir&) {}, {"GTIFF_DIR:1:sub/absent.tif"},
     "sub/absent.tif: no such file"},
    {"vrt_referring_to_itself",
     [](const TempDir& d) { write_bytes(d / "input.vrt", vrt("input.vrt")); },
     {"input.vrt"}, "input.vrt refers to itself"},
    {"vrts_referring_to_each_other",
     [](const TempDir& d) {
       write_bytes(d / "input.vrt", vrt("other.vrt"));
       write_bytes(d / "other.vrt", vrt("input.vrt"));
     },
     {"input.vrt"}, "input.vrt refers to itself through"},
    // GDAL's MEM::: syntax reads pixels at any address: at 0x1000 a crash,
    // elsewhere kep-host's own memory copied into the outputs.
    {"vrt_source_in_process_memory",
     [](const TempDir& d) { write_bytes(d / "input.vrt", vrt(kMemoryAt0x1000, false, false)); },
     {"input.vrt"}, "names kep-host's own memory (GDAL's MEM::: syntax)"},
    {"vrt_source_in_process_memory_trusted",
     [](const TempDir& d) { write_bytes(d / "input.vrt", vrt(kMemoryAt0x1000, false, false)); },
     {"input.vrt", "--trust-input"}, "names kep-host's own memory"},
    {"source_in_process_memory_two_vrts_deep",
     [](const TempDir& d) {
       write_bytes(d / "inner.vrt", vrt("mem" + std::string(kMemoryAt0x1000).substr(3), false, false));
       write_bytes(d / "input.vrt", vrt("inner.vrt"));
     },
     {"input.vrt", "--trust-input"}, "names kep-host's own memory"},
    {"input_in_process_memory", [](const TempDir&) {}, {kMemoryAt0x1000, "--trust-input"},
     "names kep-host's own memory"},
    {"subdataset_in_process_memory", [](const TempDir&) {},
     {std::string("DERIVED_SUBDATASET:AMPLITUDE:") + kMemoryAt0x1000, "--trust-input"},
     "names kep-host's own memory"},
    {"png_claiming_20000_by_20000_under_a_memory_limit",
     [](const TempDir& d) { write_bytes(d / "input.png", png_claiming(d, 20000, 20000)); },
     {"input.png"}, "address-space limit",
     HostSetting{{}, false, uint64_t{3} << 30}},
    // 6000 x 6000 grey needs about 1.6 GiB: it passes the check alone and
    // then finds no pixels, and is refused when shared by four runs.
    {"png_claiming_6000_by_6000_under_the_same_limit",
     [](const TempDir& d) { write_bytes(d / "input.png", png_claiming(d, 6000, 6000)); },
     {"input.png"}, "cannot read the pixels of input.png",
     HostSetting{{}, false, uint64_t{3} << 30}},
    {"the_same_sharing_the_limit_with_three_other_runs",
     [](const TempDir& d) { write_bytes(d / "input.png", png_claiming(d, 6000, 6000)); },
     {"input.png", "--memory-share", "4"}, "limit (ulimit -v) shared by 4 runs at once",
     HostSetting{{}, false, uint64_t{3} << 30}},
    {"plugin_that_is_a_text_file",
     [](const TempDir& d) {
       write_raster(d / "input.png", "PNG", 40, 30, 3, GDT_Byte, blocky_pattern(255));
       write_bytes(d / "libfake.so", "not a library\n");
     },
     {"input.png", "--plugin", "libfake.so"}, "libfake.so"},
};

class HostileInputTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInputTest, OneClearLineAndStatusOne) {
  const HostileCase& test = GetParam();
#ifdef KEP_SANITIZED
  if (test.setting.address_space_limit)
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under an address-space limit";
#endif
  TempDir dir;
  test.make(dir);
  std::vector<std::string> args = {"run"};
  args.insert(args.end(), test.args.begin(), test.args.end());
  args.insert(args.end(), {"--sigma", "2", "--tau", "3", "-q"});
  const HostResult result = run_host(args, dir.path(), test.setting);
  EXPECT_EQ(result.status, 1) << result.err;
  // The host's own line comes last; only the plug-in's failure line for a
  // file it could not save may come before it.
  const std::size_t last = result.err.rfind('\n', result.err.size() - 2);
  const std::string last_line = result.err.substr(last == std::string::npos ? 0 : last + 1);
  EXPECT_EQ(last_line.rfind("kep-host: ", 0), 0u) << result.err;
  EXPECT_NE(last_line.find(test.message), std::string::npos) << result.err;
  if (last != std::string::npos) {
    EXPECT_EQ(result.err.rfind("Failed to save data to file: ", 0), 0u) << result.err;
  }
  EXPECT_TRUE(leftover_parts(dir.path()).empty());
  for (const char* picture : {"labels.tif", "preview.png"})
    for (const char* where : {"w/", "out/input/", "out/cube/"})
      EXPECT_FALSE(exists(dir / (std::string(where) + picture))) << where << picture;
}

INSTANTIATE_TEST_SUITE_P(Inputs, HostileInputTest, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The input itself a link out of its folder: refused naming where it leads
// and the option that lifts the refusal, which then reads it.
TEST(UntrustedInput, InputLinkedOutOfItsFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_directories(dir / "mine");
  write_raster(dir / "elsewhere/real.png", "PNG", 40, 30, 3, GDT_Byte, blocky_pattern(255));
  std::filesystem::create_symlink("../elsewhere/real.png", dir / "mine/input.png");
  const std::vector<std::string> args = {"run", "mine/input.png", "-q", "--workdir", "w",
                                         "--sigma", "2", "--tau", "3"};
  const HostResult refused = run_host(args, dir.path());
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("mine/input.png leads to "), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("elsewhere/real.png, outside the input's folder"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("(--trust-input reads it)"), std::string::npos) << refused.err;
  EXPECT_FALSE(exists(dir / "w/labels.tif"));

  std::vector<std::string> trusting = args;
  trusting.push_back("--trust-input");
  const HostResult trusted = run_host(trusting, dir.path());
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_TRUE(exists(dir / "w/labels.tif"));
}

// An HTTP server on 127.0.0.1 that answers 404 to everything and counts the
// requests, while it lives.
class RecordingServer {
 public:
  RecordingServer() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(socket_, 16) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("cannot start the test server");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingServer() {
    stop_ = true;
    thread_.join();
    ::close(socket_);
  }
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd waiting{socket_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int client = ::accept(socket_, nullptr, nullptr);
      if (client < 0) continue;
      ++requests_;
      char buffer[4096];
      pollfd reading{client, POLLIN, 0};
      if (::poll(&reading, 1, 1000) > 0) (void)::read(client, buffer, sizeof buffer);
      const char answer[] = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      (void)::write(client, answer, sizeof answer - 1);
      ::close(client);
    }
  }
  int socket_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// By default nothing a raster names reaches the network: no request
// arrives, and the run fails naming what was refused. --allow-network lets
// the same file through (so the server does see requests when asked).
TEST(UntrustedInput, NoRequestReachesTheNetwork) {
  RecordingServer server;
  struct NetworkCase {
    const char* name;
    std::string input;  // the run's input; VRTs written as input.vrt
    std::string vrt_source;
    const char* message;
  };
  const NetworkCase cases[] = {
      {"vrt_source_on_vsicurl", "input.vrt", "/vsicurl/" + server.url("a.tif"), "is on the network"},
      {"vrt_source_a_url", "input.vrt", server.url("b.tif"), "is on the network"},
      {"input_on_vsicurl", "/vsicurl/" + server.url("c.tif"), "",
       "it is on the network, and kep-host reads local files unless --allow-network"},
      {"input_a_url", server.url("d.tif"), "", "it is on the network"},
      // The file of a subdataset name: netCDF's own client would fetch it.
      {"vrt_source_a_netcdf_subdataset_of_a_url", "input.vrt",
       "NETCDF:\"" + server.url("f.nc") + "\":Band1", "is on the network"},
      {"input_a_netcdf_subdataset_of_a_url", "NETCDF:\"" + server.url("g.nc") + "\":Band1", "",
       "it is on the network"},
      {"input_a_netcdf_subdataset_of_an_unquoted_url", "NETCDF:" + server.url("h.nc") + ":Band1",
       "", "it is on the network"},
      {"input_an_hdf5_subdataset_on_vsicurl",
       "HDF5:\"/vsicurl/" + server.url("i.nc") + "\"://Band1", "", "it is on the network"},
      {"input_a_derived_subdataset_of_a_url",
       "DERIVED_SUBDATASET:AMPLITUDE:NETCDF:\"" + server.url("j.nc") + "\":Band1", "",
       "it is on the network"},
  };
  for (const NetworkCase& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir dir;
    if (!test.vrt_source.empty())
      write_bytes(dir / "input.vrt", vrt(test.vrt_source, false, false));
    const HostResult result = run_host({"run", test.input, "-q", "--workdir", "w"}, dir.path());
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find(test.message), std::string::npos) << result.err;
    EXPECT_EQ(server.requests(), 0);
  }
  TempDir dir;
  write_bytes(dir / "input.vrt", vrt("/vsicurl/" + server.url("e.tif")));
  const HostResult allowed =
      run_host({"run", "input.vrt", "-q", "--workdir", "w", "--allow-network"}, dir.path());
  EXPECT_EQ(allowed.status, 1) << allowed.err;  // the server has no such file
  EXPECT_GT(server.requests(), 0);
}

// Subdataset names of local files are read: the "://" of HDF5's syntax
// is no URL. The files are made with GDAL where its drivers can (a
// netCDF-4 file is an HDF5 file too).
TEST(UntrustedInput, SubdatasetNamesOfLocalFilesAreRead) {
  GDALAllRegister();
  struct SubdatasetCase {
    const char* name;
    const char* reader;  // the driver that reads it
    std::string input;
  };
  const SubdatasetCase cases[] = {
      {"hdf5_quoted", "HDF5", "HDF5:\"x.nc\"://Band1"},
      {"hdf5_unquoted", "HDF5", "HDF5:x.nc://Band1"},
      {"hdf5_in_a_vrt", "HDF5", "hdf5.vrt"},
      {"netcdf_quoted", "netCDF", "NETCDF:\"x.nc\":Band1"},
      {"netcdf_unquoted", "netCDF", "NETCDF:x.nc:Band1"},
      {"hdf4_scientific_dataset", "HDF4", "HDF4_SDS:UNKNOWN:\"x.hdf\":0"},
  };
  TempDir dir;
  GDALDriverManager* drivers = GetGDALDriverManager();
  GDALDriver* netcdf = drivers->GetDriverByName("netCDF");
  const char* netcdf_options =
      netcdf ? netcdf->GetMetadataItem(GDAL_DMD_CREATIONOPTIONLIST) : nullptr;
  if (netcdf_options && std::strstr(netcdf_options, "NC4"))
    write_raster(dir / "x.nc", "netCDF", 40, 30, 1, GDT_Byte, blocky_pattern(255), nullptr,
                 {"FORMAT=NC4"});
  if (drivers->GetDriverByName("HDF4Image"))
    write_raster(dir / "x.hdf", "HDF4Image", 40, 30, 1, GDT_Byte, blocky_pattern(255));
  write_bytes(dir / "hdf5.vrt", vrt("HDF5:\"x.nc\"://Band1", false, false));
  for (const SubdatasetCase& test : cases) {
    SCOPED_TRACE(test.name);
    const bool made = exists(dir / (std::string(test.reader) == "HDF4" ? "x.hdf" : "x.nc"));
    if (!drivers->GetDriverByName(test.reader) || !made) {
      std::printf("skipped %s: GDAL cannot make or read it here\n", test.name);
      continue;
    }
    const HostResult result =
        run_host({"run", test.input, "-q", "--workdir", "w", "--no-preview"}, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(exists(dir / "w/labels.tif"));
    std::filesystem::remove_all(dir / "w");
  }
}

// --trust-input admits FIFOs and devices as its help says, also where a VRT
// names them: a raw band over /dev/zero reads as zeros.
TEST(UntrustedInput, TrustedVrtReadsADevice) {
  TempDir dir;
  write_bytes(dir / "input.vrt", vrt("/dev/zero", true, false));
  const std::vector<std::string> args = {"run", "input.vrt", "-q", "--workdir", "w"};
  std::vector<std::string> raw_only = args;
  raw_only.push_back("--allow-vrt-raw");
  const HostResult refused = run_host(raw_only, dir.path());
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("/dev/zero is outside the input's folder"), std::string::npos)
      << refused.err;
  std::vector<std::string> trusting = args;
  trusting.push_back("--trust-input");
  const HostResult trusted = run_host(trusting, dir.path());
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_TRUE(exists(dir / "w/labels.tif"));
}

}  // namespace
}  // namespace kep_cli_test
