// kep-host run: one image through the plug-in, in its own working directory.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <vector>

#include "commands.h"
#include "host_services.h"
#include "kep_plugin.h"
#include "kep_host_lib.h"
#include "outputs.h"
#include "pipeline/execution.h"
#include "raster_reader.h"
#include "resources.h"

namespace kep_host {
namespace {

namespace fs = std::filesystem;

// One text field of the parameter block. The sigma field starts at offset 0 and the tau field at
// offset kFieldSize.
constexpr std::size_t kFieldSize = KEP_PARAMETER_FIELD_SIZE;
constexpr std::size_t kBlockSize = KEP_PARAMETER_BLOCK_SIZE;

// Makes dir the working directory while it lives; the plug-in's file names
// are relative to it.
class ScopedChdir {
 public:
  // Keeps the old directory as an open descriptor rather than as a path, so the way back holds
  // even if that directory is renamed meanwhile. A destructor does not run for an object whose
  // constructor throws, so the failure branch closes the descriptor itself.
  explicit ScopedChdir(const std::string& dir) {
    previous_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (previous_ < 0 || ::chdir(dir.c_str()) != 0) {
      // Read before close(), which may overwrite errno.
      const std::string reason = std::strerror(errno);
      if (previous_ >= 0) ::close(previous_);
      throw Failure("cannot enter the working directory " + dir + ": " + reason);
    }
  }
  ~ScopedChdir() {
    // A destructor must not throw, so a failed return is only reported.
    if (::fchdir(previous_) != 0) std::perror("kep-host: cannot return to the directory");
    ::close(previous_);
  }
  // A copy would change back and close the same descriptor a second time.
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  int previous_ = -1;
};

// Sends standard output to /dev/null while it lives (the plug-in prints its
// file notices there directly).
class ScopedSilence {
 public:
  // When not active, saved_ stays -1 and the destructor has nothing to undo.
  explicit ScopedSilence(bool active) {
    if (!active) return;
    // Text already buffered by stdio or iostream belongs to the real output. Left in the buffers,
    // it would reach /dev/null at the next flush.
    std::fflush(stdout);
    std::cout.flush();
    // The redirection happens only when both descriptors are there; otherwise output goes on as
    // before.
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDOUT_FILENO);
    if (null >= 0) ::close(null);
  }
  ~ScopedSilence() {
    if (saved_ < 0) return;
    // Flushed while descriptor 1 still leads to /dev/null, so the text buffered during the silence
    // is dropped and does not appear after the restore.
    std::fflush(stdout);
    std::cout.flush();
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  ScopedSilence(const ScopedSilence&) = delete;
  ScopedSilence& operator=(const ScopedSilence&) = delete;

 private:
  int saved_ = -1;
};

// Routes the plug-in's messages to standard output (unless quiet) and keeps
// its error report for the failure message.
class SinkCapture {
 public:
  // The sink holds this, so the object must stay where it is until the destructor clears the sink.
  // "KEP error: " is 11 characters long, which is why substr(11) keeps just the report; a later
  // error replaces an earlier one.
  explicit SinkCapture(bool quiet) {
    host_services::set_message_sink([this, quiet](const char* text) {
      const std::string message = text;
      if (message.rfind("KEP error: ", 0) == 0) last_error_ = message.substr(11);
      if (!quiet) {
        std::fputs(text, stdout);
        std::fflush(stdout);
      }
    });
  }
  ~SinkCapture() { host_services::set_message_sink({}); }
  std::string last_error() const {
    // Works on a copy: the trailing line ends go, so that the text can close a one-line failure
    // message.
    std::string text = last_error_;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

 private:
  std::string last_error_;
};

// The label array arrives as a raw pointer and is released with free(), not delete.
struct FreeDeleter {
  void operator()(guint32* p) const { std::free(p); }
};

// The 8-byte block: the plug-in's default texts, replaced by the given ones.
std::vector<unsigned char> parameter_block(const host_loader::Plugin& plugin,
                                           const std::optional<std::string>& sigma,
                                           const std::optional<std::string>& tau) {
  const host_loader::PluginApi& api = plugin.api();
  // The code below writes two fields at fixed offsets into a buffer of kBlockSize bytes, so a
  // plug-in with another count or other sizes is refused before it is handed the buffer.
  if (api.num_param() != 2 || api.parametros(0) != kFieldSize || api.parametros(1) != kFieldSize ||
      api.tamano_total_param() != kBlockSize)
    throw Failure(plugin.path() +
                  " does not take the 8-byte sigma/tau parameter block "
                  "that kep-host fills (it asks for " +
                  std::to_string(api.num_param()) + " parameters in " +
                  std::to_string(api.tamano_total_param()) + " bytes)");
  std::vector<unsigned char> block(kBlockSize, 0);
  if (api.parametro_data(0, block.data()) != 0 ||
      api.parametro_data(1, block.data() + kFieldSize) != 0)
    throw Failure(plugin.path() + " gives no default parameter values");
  // The field is cleared first, so a shorter text leaves no tail of the default: in a four-byte
  // field "12" becomes '1', '2', 0, 0. A longer text is cut at kFieldSize, and one that fills the
  // field has no terminator, so readers need the size too.
  auto put = [&](std::size_t offset, const std::optional<std::string>& text) {
    if (!text) return;
    std::memset(&block[offset], 0, kFieldSize);
    std::memcpy(&block[offset], text->data(), std::min(text->size(), kFieldSize));
  };
  put(0, sigma);
  put(kFieldSize, tau);
  return block;
}

// "images/scene.ppm" gives "out/scene", and a stem such as "a:b" becomes "a_b". An empty stem
// falls back to "image".
std::string default_workdir(const std::string& image) {
  std::string stem = fs::path(image).stem().string();
  for (char& ch : stem)
    if (ch == ':' || ch == '/') ch = '_';
  return (fs::path("out") / (stem.empty() ? "image" : stem)).string();
}

// Prepares DIR/plugins/output, which the plug-in expects and does not make.
void make_workdir(const std::string& workdir) {
  const fs::path output = fs::path(workdir) / "plugins" / "output";
  std::error_code ec;
  // A directory that already exists is no error here, so a second run can use the same place.
  fs::create_directories(output, ec);
  if (ec || !fs::is_directory(output))
    throw Failure("cannot create the working directory " + output.string() + ": " +
                  (ec ? ec.message() : "a file of that name is in the way"));
  if (::access(output.c_str(), W_OK | X_OK) != 0)
    throw Failure("cannot write into the working directory " + output.string() + ": " +
                  std::strerror(errno));
}

// Resolves "." and ".." in the text alone, without looking at links; when the current directory
// cannot be found, path comes back as given.
std::string absolute(const std::string& path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

}  // namespace

// Checks run from cheap to costly: the plug-in and its parameters, the output plan, the image,
// then the directories and output files. The plug-in starts only after these have passed, and
// failures leave as a Failure exception.
int run_run_command(const RunOptions& options) {
  std::string image_path = options.image;
  if (image_path.empty()) {
    image_path = default_sample_path();
    if (image_path.empty())
      throw Failure("cannot find the sample image scene.ppm (looked for " + sample_search_text() +
                    "); name an image");
  }
  std::unique_ptr<host_loader::Plugin> plugin = open_plugin(options.plugin_path);
  std::vector<unsigned char> block = parameter_block(*plugin, options.sigma, options.tau);
  // Read back from the block, not from the options, so the summary also shows the defaults that
  // the plug-in supplied.
  const std::string sigma_text = field_text(block.data(), kFieldSize);
  const std::string tau_text = field_text(block.data() + kFieldSize, kFieldSize);

  const std::string workdir =
      options.workdir.empty() ? default_workdir(image_path) : options.workdir;
  const OutputPlan outputs = plan_outputs(options, image_path, workdir);

  RasterImage raster = read_raster(image_path, options.read, options.quiet, options.memory_share);
  const uint32_t W = raster.width;
  const uint32_t H = raster.height;
  const uint32_t bands = static_cast<uint32_t>(raster.bands.size());

  make_workdir(workdir);
  const fs::path workdir_path(workdir);
  // Done before the segmentation, so an unwritable output does not cost a whole run.
  check_outputs_writable(outputs);

  // The plug-in reads its thread count from KEP_THREADS: --threads sets it,
  // else a value already in the environment stands, else all usable cores.
  if (!options.threads.empty())
    ::setenv("KEP_THREADS", options.threads.c_str(), 1);
  else
    ::setenv("KEP_THREADS", "auto", 0);

  std::unique_ptr<guint32, FreeDeleter> labels;
  guint32 status = 0;
  std::string plugin_error;
  double seconds = 0;
  {
    // The guards end in reverse order: the directory is restored first, then standard output, and
    // the sink is cleared last. Relative paths used after this block therefore refer to the
    // caller's directory again.
    SinkCapture sink(options.quiet);
    ScopedSilence silence(options.quiet);
    // The path is made absolute while the caller's directory is still current.
    ScopedChdir inside(absolute(workdir));
    // Starts as null, so that a run which sets no labels can be recognised below.
    guint32* segmentacion = nullptr;
    const auto start = std::chrono::steady_clock::now();
    status = plugin->api().run(raster.image.get(), nullptr, nullptr, nullptr, &segmentacion,
                               block.data());
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Ownership is taken before the status is looked at, so the array is freed on the failure
    // paths too.
    labels.reset(segmentacion);
    // Copied out now, as the sink and its text end with this block.
    plugin_error = sink.last_error();
  }
  std::fflush(stdout);
  if (status != 0)
    throw Failure("the plug-in failed on " + image_path + " (result " + std::to_string(status) +
                  ", " + kep_result_text(status) + ")" +
                  (plugin_error.empty() ? "" : ": " + plugin_error));
  if (!labels)
    throw Failure("the plug-in reported success on " + image_path + " but returned no labels");

  // Every label is the column-major index of a pixel; count the distinct ones.
  const std::size_t N = std::size_t{W} * H;
  std::vector<bool> seen(N, false);
  std::size_t regions = 0;
  for (std::size_t p = 0; p < N; ++p) {
    const guint32 label = labels.get()[p];
    // Must come before seen[label], which does not check its index.
    if (label >= N)
      throw Failure("the plug-in returned label " + std::to_string(label) + " for pixel " +
                    std::to_string(p) + " of " + image_path + ", beyond its " + std::to_string(N) +
                    " pixels");
    // Only the first sight of a label counts: labels 0, 0, 3, 3 give two regions.
    if (!seen[label]) {
      seen[label] = true;
      ++regions;
    }
  }

  // The simd text stays empty when the environment's execution setting is not accepted.
  RunFacts facts{sigma_text, tau_text, plugin->version(), ""};
  const kep::ExecutionChoice execution = kep::execution_from_environment();
  if (execution.ok) facts.simd = kep::simd_target_name(execution.execution.simd);
  write_outputs(outputs, raster, labels.get(), facts);

  std::ostringstream summary;
  summary.setf(std::ios::fixed);
  summary.precision(3);
  summary << "\n"
          << image_path << ": " << W << " x " << H << " pixels, " << bands
          << (bands == 1 ? " band" : " bands") << " (" << raster.driver << ", " << raster.data_type
          << (raster.palette_expanded ? ", palette" : "") << "), layout "
          << (options.read.layout == Layout::kPV ? "PV" : "BV") << ", sigma " << sigma_text
          << ", tau " << tau_text << "\n"
          << "  regions: " << regions << "\n"
          << "  time:    " << seconds << " s\n"
          << "  files:\n";
  // Files the plug-in did not leave are still listed, marked as missing. The error_code form of
  // exists() keeps a failed lookup from throwing after the work is done.
  for (const char* name : {"RCMG.pgm", "segmentacion.txt", "lineasKEP.pgm", "RCMG-cpu.pnm"}) {
    const fs::path file = workdir_path / "plugins" / "output" / name;
    std::error_code ec;
    summary << "    " << file.string() << (fs::exists(file, ec) ? "" : " (missing)") << "\n";
  }
  if (!outputs.preview.empty()) summary << "    " << outputs.preview << " (preview)\n";
  if (!outputs.labels.path.empty()) summary << "    " << outputs.labels.path << " (labels)\n";
  if (!outputs.polygons.empty()) summary << "    " << outputs.polygons << " (polygons)\n";
  if (!outputs.stats.empty()) summary << "    " << outputs.stats << " (statistics)\n";
  std::cout << summary.str() << std::flush;
  return 0;
}

}  // namespace kep_host
