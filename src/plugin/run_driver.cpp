#include "run_driver.h"

#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "descriptor.h"
#include "gradient/RCMG-CPU.h"
#include "image/Image.h"
#include "image/image_convert.h"
#include "quickshift/quickshift_cpu.h"
#include "segmentation/flatten.h"
#include "segmentation/label_export.h"
#include "pipeline/execution.h"

namespace kep {
namespace {

constexpr uint64_t kFloatParentLimit = uint64_t{1} << 24;  // parents are exact floats up to here
constexpr uint64_t kIndexLimit = KEP_SAMPLE_LIMIT;          // the gradient's unsigned indices
constexpr uint64_t kFeatureLimit = KEP_PIXEL_LIMIT;         // quick shift's signed indices

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Buffer = std::unique_ptr<T[], FreeDeleter>;

// A failure of the run: its status and the text for the host's sink.
struct RunFailure {
  kep_result status;
  std::string message;
};

// A zero-filled array of count elements; throws RunFailure when it cannot be had.
template <typename T>
Buffer<T> allocate(uint64_t count, const char* what) {
  T* p = static_cast<T*>(std::calloc(count == 0 ? 1 : count, sizeof(T)));
  if (!p) throw RunFailure{KEP_RESULT_OUT_OF_MEMORY, std::string("out of memory for ") + what};
  return Buffer<T>(p);
}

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

std::string image_size_text(uint64_t W, uint64_t H, uint64_t bands) {
  return std::to_string(W) + " x " + std::to_string(H) + " pixels, " + std::to_string(bands) +
         (bands == 1 ? " band" : " bands");
}

// Refuses sizes the pipeline's 32-bit index arithmetic cannot hold.
void check_image_size(uint64_t W, uint64_t H, uint64_t bands) {
  if (W == 0 || H == 0 || bands == 0)
    throw RunFailure{KEP_RESULT_INVALID_IMAGE,
                     "the image is empty (" + image_size_text(W, H, bands) + ")"};
  if (W * H >= kIndexLimit || bands * (W + 2) * (H + 2) >= kIndexLimit)
    throw RunFailure{KEP_RESULT_INVALID_IMAGE, "the image is too large (" +
                                           image_size_text(W, H, bands) +
                                           "): its sample indices do not fit 32 bits"};
  if (W * H >= kFeatureLimit)
    throw RunFailure{KEP_RESULT_INVALID_IMAGE, "the image is too large (" +
                                           image_size_text(W, H, bands) +
                                           "): at most 2147483647 pixels can be segmented"};
}

uint32_t run_pipeline(image_struct* image1, guint32** segmentacion, const guchar* param) {
  const RunParameters params = read_parameter_block(param);
  const float sigma = params.sigma;
  const float tau = params.tau;
  char error[255] = {};
  char file[24] = "plugins/output/RCMG.pgm";

  uint32_t W = get_image_width(image1);
  uint32_t H = get_image_height(image1);
  uint32_t bands = get_image_bands(image1);
  check_image_size(W, H, bands);
  Buffer<guint8> result = allocate<guint8>(uint64_t{W} * H, "the gradient");

  send("####################################### \n");
  send("###              KEP                ### \n");
  send("####################################### \n");

  if (get_image_data_type(image1) == PV) {
    exchange_pv_bv(image1, error);
    if (get_image_data_type(image1) != BV)
      throw RunFailure{KEP_RESULT_INVALID_IMAGE,
                       std::string("the host could not convert the image to planar layout") +
                           (error[0] ? std::string(": ") + error : std::string())};
  }
  image_scale_0_1(image1);
  const gdouble* pointer_data = get_image_data(image1);
  if (get_image_width(image1) != W || get_image_height(image1) != H ||
      get_image_bands(image1) != bands)
    throw RunFailure{KEP_RESULT_INVALID_IMAGE, "the host changed the image size during the run"};
  if (!pointer_data) throw RunFailure{KEP_RESULT_INVALID_IMAGE, "the host image has no data"};

  Buffer<gdouble> image_data_aux =
      allocate<gdouble>(uint64_t{bands} * (W + 2) * (H + 2), "the bordered image copy");
  uint64_t index = 0, non_finite = 0;
  for (uint64_t b = 0; b < bands; ++b) {
    index += W + 2;
    for (uint64_t r = 0; r < H; ++r) {
      index += 1;
      const gdouble* row = pointer_data + (b * H + r) * W;
      for (uint64_t c = 0; c < W; ++c, ++index) {
        image_data_aux[index] = row[c];
        non_finite += !std::isfinite(row[c]);
      }
      index += 1;
    }
    index += W + 2;
  }
  // NaN or infinite samples have no colour distance: the gradient of their
  // neighbourhood would be meaningless.
  if (non_finite)
    throw RunFailure{KEP_RESULT_INVALID_IMAGE, "the image holds " + std::to_string(non_finite) +
                                           " samples that are not finite numbers (NaN or "
                                           "infinity) after scaling"};
  if (!compute_rcmg(image_data_aux.get(), result.get(), W, H, bands))
    throw RunFailure{KEP_RESULT_OUT_OF_MEMORY, "out of memory for the gradient"};
  save_pgm_byte(file, result.get(), W, H, error, const_cast<char*>("Orvelle"),
                const_cast<char*>("Comment"));

  // Segmentation stage: the gradient comes back through the file.
  Image IMG;
  image_t im{};
  Buffer<float> features;
  {
    std::ifstream ifs(file, std::ios::binary);
    if (!ifs.is_open()) {
      std::string reason = "could not open the gradient file ";
      reason += file;
      if (error[0]) reason += std::string(" (") + error + ")";
      throw RunFailure{KEP_RESULT_FILE_ERROR, reason};
    }
    try {
      ifs >> IMG;
    } catch (const Exception& e) {
      throw RunFailure{KEP_RESULT_FILE_ERROR,
                       std::string("could not read the gradient file ") + file + ": " +
                           e.getMessage()};
    }
  }
  if (static_cast<uint32_t>(IMG.getWidth()) != W || static_cast<uint32_t>(IMG.getHeight()) != H)
    throw RunFailure{KEP_RESULT_FILE_ERROR, std::string("the gradient file ") + file + " holds " +
                                        std::to_string(IMG.getWidth()) + " x " +
                                        std::to_string(IMG.getHeight()) +
                                        " pixels instead of " + std::to_string(W) + " x " +
                                        std::to_string(H)};
  image_to_matlab(IMG, im);
  features.reset(im.I);
  const uint32_t N = static_cast<uint32_t>(im.N1) * static_cast<uint32_t>(im.N2);

  if (uint64_t{N} * static_cast<uint32_t>(im.K) >= kFeatureLimit)
    throw RunFailure{KEP_RESULT_INVALID_IMAGE, std::string("the gradient file ") + file +
                                           " has too many samples to segment"};

  Buffer<int32_t> flatmap;
  if (N <= kFloatParentLimit) {
    Buffer<float> map = allocate<float>(N, "the parent map");
    Buffer<float> gaps = allocate<float>(N, "the gaps");
    Buffer<float> E = allocate<float>(N, "the densities");
    send("Mode: cpu\n");
    quickshift(im, sigma, tau, map.get(), gaps.get(), E.get());
    for (uint32_t p = 0; p < N; ++p)
      if (map[p] == static_cast<float>(p)) assert(gaps[p] == 3.40282346638528859812e+38F);
    flatmap.reset(map_to_flatmap(map.get(), N));
  } else {
    // Beyond 2^24 pixels a float no longer holds every index: parents stay
    // ints and are flattened in place.
    flatmap = allocate<int32_t>(N, "the parent map");
    Buffer<float> gaps = allocate<float>(N, "the gaps");
    Buffer<float> E = allocate<float>(N, "the densities");
    send("Mode: cpu\n");
    quickshift_int(im, sigma, tau, flatmap.get(), gaps.get(), E.get());
    for (uint32_t p = 0; p < N; ++p)
      if (flatmap[p] == static_cast<int32_t>(p)) assert(gaps[p] == 3.40282346638528859812e+38F);
    flatten_forest(flatmap.get(), N);
  }

  const unsigned int N1 = static_cast<unsigned int>(im.N1);
  const unsigned int N2 = static_cast<unsigned int>(im.N2);
  // A result file that cannot be written fails the run: the host must not
  // take a run with missing products for a success.
  char labels_file[] = "plugins/output/segmentacion.txt";
  if (exportRAW(flatmap.get(), N1, N2, labels_file) != 0)
    throw RunFailure{KEP_RESULT_FILE_ERROR, std::string("could not write ") + labels_file};
  {
    Buffer<int32_t> lines = allocate<int32_t>(N, "the boundary map");
    basin2lines(flatmap.get(), lines.get(), N1, N2);
    char lines_file[] = "plugins/output/lineasKEP.pgm";
    if (exportPGM(lines.get(), lines_file, N1, N2) != 0)
      throw RunFailure{KEP_RESULT_FILE_ERROR, std::string("could not write ") + lines_file};
  }
  {
    const image_t imout = imseg(im, flatmap.get());
    Buffer<float> imout_features(imout.I);
    std::string outfile = file;
    const std::size_t dot = outfile.rfind('.');
    if (dot != std::string::npos) outfile.resize(dot);
    outfile += "-cpu.pnm";
    try {
      write_image(imout, outfile.c_str());
    } catch (const Exception& e) {
      throw RunFailure{KEP_RESULT_FILE_ERROR,
                       "could not write " + outfile + ": " + e.getMessage()};
    }
  }
  send("FIN\n");

  Buffer<guint32> labels = allocate<guint32>(uint64_t{W} * H, "the label array");
  std::memcpy(labels.get(), flatmap.get(), uint64_t{W} * H * sizeof(guint32));
  std::free(*segmentacion);
  *segmentacion = labels.release();
  return KEP_RESULT_OK;
}

}  // namespace

uint32_t run_segmentation(image_struct* image1, guint32** segmentacion, const guchar* param,
                          char** message_buffer) noexcept {
  try {
    if (!image1 || !segmentacion || !param)
      throw RunFailure{KEP_RESULT_INVALID_IMAGE, "run called without an image, a label slot or parameters"};
    // The execution settings are read once and refused before anything is touched.
    const ExecutionChoice choice = execution_from_environment();
    if (!choice.ok) throw RunFailure{KEP_RESULT_CONFIG_ERROR, choice.error};
    if (!*message_buffer) {
      *message_buffer = static_cast<char*>(std::calloc(KEP_MESSAGE_BUFFER_SIZE, 1));
      if (!*message_buffer) throw RunFailure{KEP_RESULT_OUT_OF_MEMORY, "out of memory for the message buffer"};
    } else {
      std::memset(*message_buffer, 0, KEP_MESSAGE_BUFFER_SIZE);
    }
    return run_pipeline(image1, segmentacion, param);
  } catch (const RunFailure& failure) {
    report(failure.message.c_str());
    return failure.status;
  } catch (const std::bad_alloc&) {
    report("out of memory");
    return KEP_RESULT_OUT_OF_MEMORY;
  } catch (const Exception& e) {
    report(e.getMessage().c_str());
    return KEP_RESULT_INTERNAL_ERROR;
  } catch (...) {
    report("unexpected failure");
    return KEP_RESULT_INTERNAL_ERROR;
  }
}

}  // namespace kep
