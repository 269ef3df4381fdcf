/*
 * Runs the kep-host binary as a child process and gives tests the means to prepare its inputs and
 * inspect its results. A run goes through fork and execv with its output sent to temporary files
 * or a pseudo-terminal, and the collected text and exit status come back as a HostResult.
 * Background runs are followed by polling files and /proc until a text appears or a process ends.
 * Rasters are built in memory and copied to disk through GDAL, then read back as doubles.
 * read_text underlies the output collection and the polling, which rely on it giving an empty
 * string for a file that cannot be opened.
 */
#include "cli_support.h"

#include <fcntl.h>
#include <ogr_spatialref.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace kep_cli_test {
namespace {

namespace fs = std::filesystem;

struct GdalInit {
  GdalInit() { GDALAllRegister(); }
};
// The function-local static registers the drivers on the first call only, so every raster helper
// can call this freely.
void init_gdal() { static GdalInit once; }

// GDAL writes out pending data when a dataset is closed, so a file is complete only after its
// Dataset has gone.
struct Closer {
  void operator()(GDALDataset* d) const {
    if (d) GDALClose(GDALDataset::ToHandle(d));
  }
};
using Dataset = std::unique_ptr<GDALDataset, Closer>;

}  // namespace

HostResult run_host(const std::vector<std::string>& args, const std::string& cwd,
                    const HostSetting& setting) {
  // Stays -1 without a terminal; the child and the parent both test this to choose between
  // terminal and file.
  int terminal = -1;
  std::string terminal_name;
  if (setting.stderr_on_terminal) {
    terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The follower side cannot be opened until grantpt and unlockpt have succeeded.
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0)
      throw std::runtime_error("no pseudo-terminal");
    terminal_name = ::ptsname(terminal);
  }
  // mkstemp replaces the X's in place, so these must be writable arrays, and they hold the real
  // names afterwards.
  char out_name[] = "/tmp/kep-host-out-XXXXXX";
  char err_name[] = "/tmp/kep-host-err-XXXXXX";
  const int out_fd = ::mkstemp(out_name);
  const int err_fd = ::mkstemp(err_name);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("mkstemp failed");
  std::vector<std::string> argv_text = {KEP_HOST_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers refer into argv_text, which must not change before execv. The closing null
  // marks the end of the list.
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  // The child leaves by _exit on failure, so it never runs the test program's exit handlers.
  // Status 125 means a limit was refused, 126 a failed chdir and 127 a failed execv.
  if (pid == 0) {
    ::dup2(out_fd, STDOUT_FILENO);
    if (terminal >= 0) {
      // Opened in the child only: if the parent held the follower too, its read loop would not see
      // the end of output.
      const int follower = ::open(terminal_name.c_str(), O_RDWR | O_NOCTTY);
      ::dup2(follower, STDERR_FILENO);
      if (setting.stdout_on_terminal) ::dup2(follower, STDOUT_FILENO);
    } else {
      ::dup2(err_fd, STDERR_FILENO);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    for (const auto& [name, value] : setting.env) ::setenv(name.c_str(), value.c_str(), 1);
    if (setting.address_space_limit) {
      // Soft and hard limits are equal, so an unprivileged child cannot raise its own limit again.
      // Limits survive execv.
      const struct rlimit limit = {setting.address_space_limit, setting.address_space_limit};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(125);
    }
    if (setting.file_size_limit) {
      ::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {setting.file_size_limit, setting.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
    }
    // This comes before execv, so a relative KEP_HOST_PATH would be looked up from cwd.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // The terminal is drained while the child runs, so it never blocks on a
  // full buffer; end of output shows as EIO once the child has gone.
  std::string terminal_text;
  if (terminal >= 0) {
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(terminal, buffer, sizeof buffer);
      if (n > 0) {
        terminal_text.append(buffer, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    ::close(terminal);
  }
  int status = 0;
  // wait4 also fills in the resource usage of this one child; Linux gives ru_maxrss in KiB.
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  ::close(out_fd);
  ::close(err_fd);
  HostResult result;
  // An exit with 2 gives 2; a death by SIGKILL (9) gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.peak_rss_kib = usage.ru_maxrss;
  result.out = read_text(out_name);
  result.err = terminal >= 0 ? terminal_text : read_text(err_name);
  ::unlink(out_name);
  ::unlink(err_name);
  return result;
}

// Returns right after the fork, so a failed chdir or execv shows only later, as status 126 or 127
// from wait().
HostProcess::HostProcess(const std::vector<std::string>& args, const std::string& cwd,
                         const std::map<std::string, std::string>& env) {
  char out_name[] = "/tmp/kep-host-out-XXXXXX";
  char err_name[] = "/tmp/kep-host-err-XXXXXX";
  const int out_fd = ::mkstemp(out_name);
  const int err_fd = ::mkstemp(err_name);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("mkstemp failed");
  out_name_ = out_name;
  err_name_ = err_name;
  std::vector<std::string> argv_text = {KEP_HOST_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
}

// The process is killed only if wait() has not reaped it, since a reaped pid may already belong to
// another process. The output files go here, so err_path() is of use only while the object lives.
HostProcess::~HostProcess() {
  if (!waited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(out_name_.c_str());
  ::unlink(err_name_.c_str());
}

void HostProcess::signal(int signal_number) { ::kill(pid_, signal_number); }

// Call it once: the first call reaps the child, and waited_ then keeps the destructor from killing
// it. It blocks without a timeout.
HostResult HostProcess::wait() {
  int status = 0;
  ::waitpid(pid_, &status, 0);
  waited_ = true;
  HostResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_text(out_name_);
  result.err = read_text(err_name_);
  return result;
}

// Looks every 20 ms, so 1000 ms allows 50 looks. Only the sleeps are counted, not the time spent
// reading. A file that does not exist yet reads as empty and is tried again; a timeout of 0
// returns false without looking.
bool wait_for_text(const std::string& path, const std::string& text, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (read_text(path).find(text) != std::string::npos) return true;
    ::usleep(20000);
  }
  return false;
}

bool wait_for_end(long pid, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    // The state is the field after the parenthesised command name.
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself contain ')', so the last one is sought. "42 (a) b) Z 1" matches
    // ") Z" there, while a vanished process gives empty text with no ')' and counts as ended.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || stat.compare(name_end, 3, ") Z") == 0) return true;
    ::usleep(20000);
  }
  return false;
}

long lock_holder(const std::string& workdir) {
  const std::string lock = workdir + "/kep-host.lock";
  // Waiting for the newline avoids reading a number that is only half written.
  if (!wait_for_text(lock, "\n")) return 0;
  return std::strtol(read_text(lock).c_str(), nullptr, 10);
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kep-cli-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  // Resolved, as kep-host's working directory reads it in the paths it reports.
  path_ = fs::canonical(pattern).string();
}

TempDir::~TempDir() {
  // With an error code, remove_all reports a failed removal without throwing from the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// For scale 255, band 0, row 5, column 10: block is 1, ramp 1/9 * 0.15 = 0.017 and stripe 0.3, so
// v is 0.567 and the sample about 99.7. The largest v is 0.75 + 0.133 + 0.3 = 1.183, which keeps
// samples below scale.
Pattern blocky_pattern(double scale) {
  return [scale](int b, int r, int c) {
    const int block = ((r / 7) * 3 + (c / 9) + b) % 4;  // four levels in blocks
    const double ramp = (c % 9) / 9.0 * 0.15;           // a gentle ramp in each block
    const double stripe = (r % 11 == 5 && b % 2 == 0) ? 0.3 : 0.0;
    const double v = block / 4.0 + ramp + stripe;
    return v / 1.45 * scale;
  };
}

void write_raster(const std::string& path, const std::string& driver, int width, int height,
                  int bands, GDALDataType type, const Pattern& pattern, const Georef* georef,
                  std::vector<std::string> options,
                  const std::vector<GDALColorEntry>& palette) {
  init_gdal();
  GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
  GDALDriver* target = GetGDALDriverManager()->GetDriverByName(driver.c_str());
  if (!mem || !target) throw std::runtime_error("GDAL lacks driver " + driver);
  Dataset source(mem->Create("", width, height, bands, type, nullptr));
  std::vector<double> row(width);
  for (int b = 0; b < bands; ++b)
    for (int r = 0; r < height; ++r) {
      // Rows are handed over as doubles; GDAL converts them to the band's type, rounding and
      // clamping for integer types.
      for (int c = 0; c < width; ++c) row[c] = pattern(b, r, c);
      if (source->GetRasterBand(b + 1)->RasterIO(GF_Write, 0, r, width, 1, row.data(), width, 1,
                                                 GDT_Float64, 0, 0, nullptr) != CE_None)
        throw std::runtime_error("cannot fill the raster for " + path);
    }
  // Entry i is the colour of sample value i. Palette and georeference must be on the source before
  // CreateCopy, which takes them from there.
  if (!palette.empty()) {
    GDALColorTable table(GPI_RGB);
    for (std::size_t i = 0; i < palette.size(); ++i)
      table.SetColorEntry(static_cast<int>(i), &palette[i]);
    source->GetRasterBand(1)->SetColorTable(&table);
  }
  if (georef) {
    std::array<double, 6> transform = georef->transform;
    source->SetGeoTransform(transform.data());
    OGRSpatialReference srs;
    srs.SetFromUserInput(georef->srs.c_str());
    source->SetSpatialRef(&srs);
  }
  std::vector<char*> option_list;
  for (std::string& option : options) option_list.push_back(option.data());
  option_list.push_back(nullptr);
  // FALSE asks for a non-strict copy, so a driver may adapt what its format cannot hold exactly.
  // The file is finished when out closes at the end of the function.
  Dataset out(
      target->CreateCopy(path.c_str(), source.get(), FALSE, option_list.data(), nullptr, nullptr));
  if (!out) throw std::runtime_error("cannot write " + path);
}

Raster read_raster(const std::string& path) {
  init_gdal();
  Dataset dataset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  if (!dataset) throw std::runtime_error("cannot open " + path);
  Raster raster;
  raster.width = dataset->GetRasterXSize();
  raster.height = dataset->GetRasterYSize();
  raster.bands = dataset->GetRasterCount();
  raster.type = dataset->GetRasterBand(1)->GetRasterDataType();
  // The cast comes first so that the product is computed in size_t and not in int.
  raster.samples.resize(static_cast<std::size_t>(raster.width) * raster.height * raster.bands);
  // A null band list means all bands from the first, and zero spacings mean tightly packed, which
  // gives the order Raster::at expects.
  if (dataset->RasterIO(GF_Read, 0, 0, raster.width, raster.height, raster.samples.data(),
                        raster.width, raster.height, GDT_Float64, raster.bands, nullptr, 0, 0, 0,
                        nullptr) != CE_None)
    throw std::runtime_error("cannot read " + path);
  raster.has_transform = dataset->GetGeoTransform(raster.transform.data()) == CE_None;
  if (const char* wkt = dataset->GetProjectionRef()) raster.wkt = wkt;
  return raster;
}

std::vector<std::vector<long long>> read_label_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<std::vector<long long>> lines;
  std::string line;
  // A blank line gives an empty vector, so indices match line numbers. Parsing stops at the first
  // text that is not a number, dropping the rest of that line.
  while (std::getline(in, line)) {
    std::istringstream numbers(line);
    std::vector<long long> values;
    long long v;
    while (numbers >> v) values.push_back(v);
    lines.push_back(values);
  }
  return lines;
}

// Reads the first band only. A double holds every uint32 value exactly, so the cast back loses
// nothing.
std::vector<uint32_t> labels_of(const Raster& raster) {
  std::vector<uint32_t> labels;
  labels.reserve(static_cast<std::size_t>(raster.width) * raster.height);
  for (int r = 0; r < raster.height; ++r)
    for (int c = 0; c < raster.width; ++c)
      labels.push_back(static_cast<uint32_t>(raster.at(0, r, c)));
  return labels;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool exists(const std::string& path) { return fs::exists(path); }

std::vector<std::string> leftover_parts(const std::string& dir) {
  std::vector<std::string> parts;
  // A dir that cannot be opened gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // The size test keeps the subtraction from wrapping on short names; "a.part" has 6 characters
    // and is compared from index 1.
    const bool part = name.size() >= 5 && name.compare(name.size() - 5, 5, ".part") == 0;
    if (part || name.rfind(".kep", 0) == 0)
      parts.push_back(entry.path().string());
  }
  return parts;
}

}  // namespace kep_cli_test
