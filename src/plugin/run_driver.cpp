#include "run_driver.h"
#include "run_driver_testing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/execution.h"
#include "descriptor.h"
#include "image/Image.h"
#include "image/image_convert.h"
#include "image/result_file.h"
#include "pipeline/stages.h"
#include "segmentation/flatten_cpu.h"
#include "segmentation/label_export_fast.h"

namespace kep {
namespace {

// The sink gets a buffer of its own: imprimir_mensaje takes a char*.
void send(const char* text) {
  char line[1024];
  std::snprintf(line, sizeof line, "%s", text);
  imprimir_mensaje(line);
}

// Formats without allocating, so that reporting cannot fail itself.
void report(const char* message) {
  char line[1024];
  std::snprintf(line, sizeof line, "KEP error: %s\n", message);
  imprimir_mensaje(line);
}

SegmentError file_error(const std::string& message) {
  return SegmentError(KEP_RESULT_FILE_ERROR, message);
}

// A result file that could not be written, and the system's reason.
SegmentError write_error(const std::string& path, const std::string& reason) {
  return file_error("could not write " + path + (reason.empty() ? "" : ": " + reason));
}

// The files a run writes: the gradient (saved by the host), the label text,
// the boundary map and the mean image (named after the gradient file).
struct RunFiles {
  char gradient[24] = "plugins/output/RCMG.pgm";
  char labels[32] = "plugins/output/segmentacion.txt";
  char lines[29] = "plugins/output/lineasKEP.pgm";
  std::string mean;
};

// The files of an earlier run go before this one writes any: a gradient the
// host fails to save cannot be taken for this image's, and a failed run
// leaves no earlier result beside its own. Links are removed, not followed;
// a directory or device at a name is left for its writer to refuse.
//
// Freeing a large file's pages takes a while (tens of milliseconds for the
// label text of 20 megapixels). On more than one thread the files are moved
// aside at once, each under a new temporary name, and removed by a thread of
// their own while the stages run; it is joined when the run ends, whatever
// way it ends. On one thread they are removed here.
class PreviousFiles {
 public:
  PreviousFiles() = default;
  PreviousFiles(const PreviousFiles&) = delete;
  PreviousFiles& operator=(const PreviousFiles&) = delete;
  ~PreviousFiles() {
    if (remover_.joinable()) remover_.join();
  }

  void remove(const char* const* names, std::size_t count, unsigned threads) {
    for (std::size_t i = 0; i < count; ++i) {
      struct stat info {};
      if (::lstat(names[i], &info) != 0) continue;
      if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) continue;
      if (threads > 1 && info.st_size >= kLargeFile) {
        std::string aside = set_aside(names[i]);
        if (!aside.empty()) {
          aside_.push_back(std::move(aside));
          continue;
        }
      }
      if (::unlink(names[i]) != 0 && errno != ENOENT)
        throw file_error(std::string("could not remove the previous ") + names[i] + ": " +
                         std::strerror(errno));
    }
    if (aside_.empty()) return;
    try {
      remover_ = std::thread([this] { unlink_aside(); });
    } catch (...) {  // no thread to be had: remove them now
      unlink_aside();
    }
  }

 private:
  static constexpr off_t kLargeFile = off_t{1} << 20;
  void unlink_aside() {
    for (const std::string& name : aside_) ::unlink(name.c_str());
  }
  std::vector<std::string> aside_;
  std::thread remover_;
};

// Room for this run's result files (see ResultReservation), reserved on more
// than one thread by a thread of its own while quick shift runs: the label
// text (at most the digits of the greatest label and a separator a pixel),
// the boundary map and the mean image, in the order they are written. It
// stops at the first that cannot be had, so that no reservation takes room
// an earlier file needs. ready() joins it, as the destructor does, before
// the temporaries no writer took are removed.
class ResultRoom {
 public:
  ResultRoom(const RunFiles& files, uint64_t pixels, uint32_t planes, unsigned threads) {
    if (threads < 2 || pixels == 0) return;
    try {
      thread_ = std::thread([this, &files, pixels, planes] {
        constexpr off_t kHeader = 64;  // more than a PNM header of these files takes
        const off_t text = static_cast<off_t>(pixels * (decimal_digits(pixels - 1) + 1));
        const off_t image = static_cast<off_t>(pixels);
        try {
          (void)(reservation_.reserve(files.labels, text) &&
                 reservation_.reserve(files.lines, image + kHeader) &&
                 reservation_.reserve(files.mean.c_str(), image * planes + kHeader));
        } catch (...) {  // no memory for a name: the writers make their own files
        }
      });
    } catch (...) {  // no thread to be had: the writers make their own files
    }
  }
  ResultRoom(const ResultRoom&) = delete;
  ResultRoom& operator=(const ResultRoom&) = delete;
  ~ResultRoom() { ready(); }
  void ready() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  static uint64_t decimal_digits(uint64_t n) {
    uint64_t digits = 1;
    for (; n >= 10; n /= 10) ++digits;
    return digits;
  }
  ResultReservation reservation_;
  std::thread thread_;
};

// Refuses a call of run while another is running; released when it ends.
class RunGuard {
 public:
  RunGuard() : acquired_(!running().exchange(true, std::memory_order_acquire)) {}
  ~RunGuard() {
    if (acquired_) running().store(false, std::memory_order_release);
  }
  bool acquired() const { return acquired_; }

 private:
  static std::atomic<bool>& running() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  bool acquired_;
};

// Reading the gradient back from the file the host saved: a W x H PNM image.
Image read_gradient_file(const char* file, uint32_t W, uint32_t H, const char* host_error) {
  Image IMG;
  std::ifstream ifs(file, std::ios::binary);
  if (!ifs.is_open()) {
    std::string reason = "could not open the gradient file ";
    reason += file;
    if (host_error[0]) reason += std::string(" (") + host_error + ")";
    throw file_error(reason);
  }
  try {
    ifs >> IMG;
  } catch (const Exception& e) {
    throw file_error(std::string("could not read the gradient file ") + file + ": " +
                     e.getMessage());
  }
  if (static_cast<uint32_t>(IMG.getWidth()) != W || static_cast<uint32_t>(IMG.getHeight()) != H)
    throw file_error(std::string("the gradient file ") + file + " holds " +
                     std::to_string(IMG.getWidth()) + " x " + std::to_string(IMG.getHeight()) +
                     " pixels instead of " + std::to_string(W) + " x " + std::to_string(H));
  return IMG;
}

// The banner that opens a run's messages.
void send_banner() {
  send("####################################### \n");
  send("###              KEP                ### \n");
  send("####################################### \n");
}

// Has the host turn the image into planar layout scaled to [0, 1], and
// checks that it kept its size (W x H x bands) and has data. Returns its
// samples. error takes the host's reason for a failed conversion.
const gdouble* prepare_image(image_struct* image1, uint32_t W, uint32_t H, uint32_t bands,
                             char* error) {
  if (get_image_data_type(image1) == PV) {
    exchange_pv_bv(image1, error);
    if (get_image_data_type(image1) != BV)
      throw SegmentError(KEP_RESULT_INVALID_IMAGE,
                         std::string("the host could not convert the image to planar layout") +
                             (error[0] ? std::string(": ") + error : std::string()));
  }
  image_scale_0_1(image1);
  const gdouble* pointer_data = get_image_data(image1);
  if (get_image_width(image1) != W || get_image_height(image1) != H ||
      get_image_bands(image1) != bands)
    throw SegmentError(KEP_RESULT_INVALID_IMAGE, "the host changed the image size during the run");
  if (!pointer_data) throw SegmentError(KEP_RESULT_INVALID_IMAGE, "the host image has no data");
  return pointer_data;
}

// Names the mean image after the gradient file: its stem and "-cpu.pnm".
void name_mean_file(RunFiles& files) {
  files.mean = files.gradient;
  const std::size_t dot = files.mean.rfind('.');
  if (dot != std::string::npos) files.mean.resize(dot);
  files.mean += "-cpu.pnm";
}

// Removes the files of an earlier run (see PreviousFiles).
void remove_previous_files(PreviousFiles& previous, const RunFiles& files, unsigned threads) {
  const char* const run_files[] = {files.gradient, files.labels, files.lines, files.mean.c_str()};
  previous.remove(run_files, 4, threads);
}

// Has the host save the gradient (W x H bytes) to file. error is cleared
// first and takes the host's reason.
void save_gradient(char* file, guint8* gradient, uint32_t W, uint32_t H, char* error,
                   std::size_t error_size) {
  // A FALSE result or an error text is a failed save, whatever the file holds.
  std::memset(error, 0, error_size);
  const gboolean saved = save_pgm_byte(file, gradient, W, H, error, const_cast<char*>("Orvelle"),
                                       const_cast<char*>("Comment"));
  error[error_size - 1] = '\0';
  if (!saved || error[0])
    throw file_error(std::string("the host could not save the gradient file ") + file +
                     (error[0] ? std::string(": ") + error : std::string()));
}

// Refuses gradient features with more samples than the segmentation can index.
void check_segmentable(const Features& im, const char* file) {
  const uint32_t N1 = static_cast<uint32_t>(im.im.N1);
  const uint32_t N2 = static_cast<uint32_t>(im.im.N2);
  if (uint64_t{N1} * N2 * static_cast<uint32_t>(im.im.K) >= KEP_PIXEL_LIMIT)
    throw SegmentError(KEP_RESULT_INVALID_IMAGE, std::string("the gradient file ") + file +
                                                     " has too many samples to segment");
}

// Writes the boundary map (N1 x N2) to file. A result file that cannot be
// written fails the run: the host must not take a run with missing products
// for a success.
void write_lines(const Execution& execution, const Buffer<int32_t>& lines, char* file,
                 uint32_t N1, uint32_t N2) {
  std::string reason;
  if (exportPGM(execution, lines.get(), file, N1, N2, &reason) != 0)
    throw write_error(file, reason);
}

// Writes the mean image to file.
void write_mean(const Execution& execution, const Features& imout, const std::string& file) {
  try {
    write_image(execution, imout.im, file.c_str());
  } catch (const Exception& e) {
    throw write_error(file, e.getMessage());
  }
}

// Writes the label text, the boundary map and the mean image of the
// segmentation flatmap of im, in that order.
void write_products(const Execution& execution, const Features& im, const Buffer<int32_t>& flatmap,
                    RunFiles& files) {
  const uint32_t N1 = static_cast<uint32_t>(im.im.N1);
  const uint32_t N2 = static_cast<uint32_t>(im.im.N2);
  // One after the other on all the run's threads, each file's parts stored
  // at once (the boundary map is gone before the mean image's working arrays
  // are made, so the run's peak stays).
  std::string reason;
  if (exportRAW(execution, flatmap.get(), N1, N2, files.labels, &reason) != 0)
    throw write_error(files.labels, reason);
  write_lines(execution, boundary_map(flatmap.get(), N1, N2, execution), files.lines, N1, N2);
  write_mean(execution, mean_image(im.im, flatmap.get(), Messages::kHost, execution), files.mean);
}

// Hands the flat map over as the label array (W x H roots, column-major,
// every one written), as it is, not copied.
void hand_over_labels(guint32** segmentacion, Buffer<int32_t>& flatmap) {
  std::free(*segmentacion);
  *segmentacion = reinterpret_cast<guint32*>(flatmap.release());
}

// The file-and-message choreography round the stages (pipeline/stages.h).
uint32_t run_pipeline(image_struct* image1, guint32** segmentacion, const guchar* param,
                      const Execution& execution) {
  const RunParameters params = read_parameter_block(param);
  const float sigma = params.sigma;
  const float tau = params.tau;
  char error[255] = {};

  const uint32_t W = get_image_width(image1);
  const uint32_t H = get_image_height(image1);
  const uint32_t bands = get_image_bands(image1);
  check_image_size(W, H, bands);
  Buffer<guint8> result = allocate_uninitialised<guint8>(uint64_t{W} * H, "the gradient");

  send_banner();
  const gdouble* pointer_data = prepare_image(image1, W, H, bands, error);
  compute_gradient(Samples{pointer_data, W, H, bands}, result.get(), execution);

  RunFiles files;
  name_mean_file(files);
  PreviousFiles previous;
  remove_previous_files(previous, files, execution.threads);
  save_gradient(files.gradient, result.get(), W, H, error, sizeof error);

  // Segmentation stage: the gradient comes back through the file.
  Image IMG = read_gradient_file(files.gradient, W, H, error);
  const Features im = gradient_features(IMG, execution);
  check_segmentable(im, files.gradient);
  ResultRoom room(files, uint64_t{W} * H, static_cast<uint32_t>(im.im.K), execution.threads);
  Buffer<int32_t> flatmap =
      flatten(quick_shift(im.im, sigma, tau, Messages::kHost, execution), execution);
  room.ready();
  write_products(execution, im, flatmap, files);
  send("FIN\n");

  hand_over_labels(segmentacion, flatmap);
  return KEP_RESULT_OK;
}

}  // namespace

uint32_t run_segmentation(image_struct* image1, guint32** segmentacion, const guchar* param,
                          char** message_buffer) noexcept {
  return run_segmentation(image1, segmentacion, param, message_buffer, nullptr);
}

uint32_t run_segmentation(image_struct* image1, guint32** segmentacion, const guchar* param,
                          char** message_buffer, KernelRecord* record) noexcept {
  const RunGuard guard;
  if (!guard.acquired()) {
    // Nothing of the running call's is touched: not the files, the message
    // buffer or the label slot.
    report("run was called while another call of run is still running; calls must not overlap");
    return KEP_RESULT_BUSY;
  }
  try {
    if (!image1 || !segmentacion || !param)
      throw SegmentError(KEP_RESULT_INVALID_IMAGE,
                         "run called without an image, a label slot or parameters");
    // The execution settings are read once and refused before anything is touched.
    ExecutionChoice choice = execution_from_environment();
    if (!choice.ok) throw SegmentError(KEP_RESULT_CONFIG_ERROR, choice.error);
    choice.execution.record = record;
    if (!*message_buffer) {
      *message_buffer = static_cast<char*>(std::calloc(KEP_MESSAGE_BUFFER_SIZE, 1));
      if (!*message_buffer)
        throw SegmentError(KEP_RESULT_OUT_OF_MEMORY, "out of memory for the message buffer");
    } else {
      std::memset(*message_buffer, 0, KEP_MESSAGE_BUFFER_SIZE);
    }
    return run_pipeline(image1, segmentacion, param, choice.execution);
  } catch (...) {
    const RunFailure failure = current_failure();
    report(failure.message.c_str());
    return failure.status;
  }
}

}  // namespace kep
