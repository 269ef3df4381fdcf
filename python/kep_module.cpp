// kep._kep: the in-memory pipeline (kep::segment, kep::gradient) for Python.
// It takes the samples already planar: a C-contiguous float64 array of shape
// (bands, H, W), band b, row r, column c at b*H*W + r*W + c, which
// kep/_memory.py makes from whatever the caller passes. The GIL is released
// while the core works; each call has its own buffers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/execution.h"
#include "base/masked_pixels.h"
#include "base/thread_setting.h"
#include "batch_policy.h"
#include "memory_budget.h"
#include "module_support.h"
#include "pipeline/segment.h"
#include "pipeline/stages.h"
#include "plugin/kep_plugin.h"
#include "regions/region_merge_fast.h"
#include "simd/simd_target.h"

namespace py = pybind11;

kep::Execution call_execution(unsigned threads) {
  const kep::ExecutionChoice choice = kep::execution_from_environment();
  if (!choice.ok) throw py::value_error(choice.error);
  kep::Execution execution = choice.execution;
  const char* setting = std::getenv("KEP_THREADS");
  if (threads == 0 && (!setting || !*setting)) threads = kep::base::usable_cpus();
  if (threads != 0) execution.threads = threads;
  return execution;
}

namespace {

// Refuses, as the core does, a size it cannot segment, whatever the samples:
// before they are converted, which might take far more memory than the input.
void check_size(uint64_t width, uint64_t height, uint64_t bands) {
  run_released([&] { kep::check_image_size(width, height, bands); });
}

// Refuses, before the samples are converted, a call whose run would not fit
// in the memory this process may use, by kep-host's estimate of a run and
// its budget (MemoryError naming the size). copied: the float64 samples will
// be a new copy, which the estimate counts, rather than the caller's array,
// which is in memory already.
void check_memory(uint64_t width, uint64_t height, uint64_t bands, bool copied) {
  double need = kep_host::run_memory_estimate(width, height, bands);
  if (!copied) need -= static_cast<double>(sizeof(double)) * width * height * bands;
  const std::string shortfall = kep_host::memory_shortfall(need, kep_host::memory_budget(1));
  if (shortfall.empty()) return;
  const std::string message = "cannot segment an image of height " + std::to_string(height) +
                              ", width " + std::to_string(width) + " and " +
                              std::to_string(bands) + (bands == 1 ? " band: " : " bands: ") +
                              shortfall;
  PyErr_SetString(PyExc_MemoryError, message.c_str());
  throw py::error_already_set();
}

// The samples of a planar array; refuses anything _memory.py does not make.
kep::Samples planar_samples(const py::array& planar) {
  if (!py::isinstance<py::array_t<double>>(planar) || planar.ndim() != 3 ||
      !(planar.flags() & py::array::c_style))
    throw py::type_error("expected a C-contiguous float64 array of shape (bands, height, width)");
  check_size(planar.shape(2), planar.shape(1), planar.shape(0));
  kep::Samples samples;
  samples.data = static_cast<const double*>(planar.data());
  samples.bands = static_cast<uint32_t>(planar.shape(0));
  samples.height = static_cast<uint32_t>(planar.shape(1));
  samples.width = static_cast<uint32_t>(planar.shape(2));
  return samples;
}

// The validity of a masked call: a C-contiguous uint8 array of shape (H, W),
// nonzero where the pixel is valid; null for None (every pixel valid).
const uint8_t* valid_pixels(const py::object& valid, const kep::Samples& samples) {
  if (valid.is_none()) return nullptr;
  const py::array array = py::reinterpret_borrow<py::array>(valid);
  if (!py::isinstance<py::array_t<uint8_t>>(valid) || array.ndim() != 2 ||
      !(array.flags() & py::array::c_style) || array.shape(0) != samples.height ||
      array.shape(1) != samples.width)
    throw py::type_error("expected a C-contiguous uint8 array of shape (height, width)");
  return static_cast<const uint8_t*>(array.data());
}

// The distinct labels of the valid pixels (valid row-major, labels
// column-major: pixel r*W + c has label p = r + H*c).
uint32_t valid_regions(const std::vector<uint32_t>& labels, uint32_t width, uint32_t height,
                       const uint8_t* valid) {
  std::vector<bool> seen(labels.size(), false);
  uint32_t regions = 0;
  for (std::size_t p = 0; p < labels.size(); ++p) {
    if (!valid[(p % height) * width + p / height] || seen[labels[p]]) continue;
    seen[labels[p]] = true;
    ++regions;
  }
  return regions;
}

// An (H, W) array that takes over the vector's storage.
template <typename T>
py::array_t<T> image_array(std::vector<T>&& values, uint32_t height, uint32_t width) {
  auto* owned = new std::vector<T>(std::move(values));
  py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>({py::ssize_t{height}, py::ssize_t{width}}, owned->data(), owner);
}

py::object optional_image(std::vector<uint8_t>&& bytes, uint32_t height, uint32_t width) {
  if (bytes.empty()) return py::none();
  return image_array(std::move(bytes), height, width);
}

// segment(planar, sigma, tau, threads, products, valid, min_size, relabel)
// -> (labels, regions, gradient, boundaries, mean): labels (H, W) uint32 in
// row order, the three byte images (H, W) uint8, the plug-in's own, when
// products is true, else None. With valid (see valid_pixels), the masked
// samples of planar, the caller's own copy, are filled in place first as
// kep-host fills them, masked pixels take the NoData label and regions
// counts the valid pixels' labels, as kep-host reports them. Then, as
// kep-host's --min-size and --relabel, the regions below min_size merge and,
// with relabel, are numbered in raster order (regions counts them then).
py::tuple segment(const py::array& planar, float sigma, float tau, unsigned threads,
                  bool products, const py::object& valid, long long min_size, bool relabel) {
  if (min_size < 0 || min_size > std::numeric_limits<int32_t>::max())
    throw py::value_error("min_size must be a whole number from 0 to 2147483647, not " +
                          std::to_string(min_size));
  kep::SegmentOptions options;
  options.sigma = sigma;
  options.tau = tau;
  options.execution = call_execution(threads);
  options.want_gradient = options.want_boundaries = options.want_mean = products;
  const kep::Samples samples = planar_samples(planar);
  const uint8_t* const validity = valid_pixels(valid, samples);
  if (validity && !planar.writeable())
    throw py::type_error("a masked call's samples must be a writable copy");

  kep::SegmentResult result;
  std::vector<uint32_t> labels;
  run_released([&] {
    if (validity) {
      const std::size_t pixels = std::size_t{samples.width} * samples.height;
      kep::base::fill_masked(const_cast<double*>(samples.data), pixels, samples.bands, 1, pixels,
                             validity);
    }
    result = kep::segment(samples, options);
    if (validity) {
      kep::base::mask_labels(result.labels.data(), result.width, result.height, validity);
      result.regions = valid_regions(result.labels, result.width, result.height, validity);
    }
    uint32_t* final_labels = result.labels.data();
    if (min_size > 1)
      result.regions = kep::merge_small_regions(
          options.execution, final_labels, result.width, result.height,
          kep::planar_sample_rows(samples.data, samples.width, samples.height, samples.bands),
          static_cast<uint32_t>(min_size));
    if (relabel)
      result.regions = kep::relabel_in_raster_order(options.execution, final_labels, result.width,
                                                    result.height);
    // Column-major (r + H*c) to row order (r*W + c).
    const uint64_t W = result.width, H = result.height;
    labels.resize(W * H);
    for (uint64_t c = 0; c < W; ++c)
      for (uint64_t r = 0; r < H; ++r) labels[r * W + c] = result.labels[r + H * c];
    std::vector<uint32_t>().swap(result.labels);
  });
  const uint32_t H = result.height, W = result.width;
  return py::make_tuple(image_array(std::move(labels), H, W), result.regions,
                        optional_image(std::move(result.gradient), H, W),
                        optional_image(std::move(result.boundaries), H, W),
                        optional_image(std::move(result.mean), H, W));
}

// gradient(planar, threads) -> (H, W) uint8: the bytes of the gradient file.
py::array_t<uint8_t> gradient(const py::array& planar, unsigned threads) {
  const kep::Execution execution = call_execution(threads);
  const kep::Samples samples = planar_samples(planar);
  std::vector<uint8_t> bytes;
  run_released([&] { bytes = kep::gradient(samples, execution); });
  return image_array(std::move(bytes), samples.height, samples.width);
}

// workdir_names(images) -> names: kep-host batch's working directory names,
// as bytes for the bytes of the images' names (os.fsencode's), so that a
// name that is not UTF-8 keeps its bytes.
py::list workdir_names(const std::vector<py::bytes>& images) {
  std::vector<std::string> names;
  for (const py::bytes& image : images) names.emplace_back(image);
  py::list out;
  for (const std::string& name : kep_host::workdir_names(names)) out.append(py::bytes(name));
  return out;
}

}  // namespace

PYBIND11_MODULE(_kep, m) {
  m.doc() = "The in-memory KEP pipeline; use the kep package, which prepares the samples.";
  m.attr("__version__") = KEP_VERSION;
  m.attr("MAX_THREADS") = kep::base::kMaxThreads;  // the largest KEP_THREADS
  m.attr("NODATA_LABEL") = kep::base::kNoDataLabel;  // a masked pixel's label
  m.def("segment", &segment, py::arg("planar"), py::arg("sigma"), py::arg("tau"),
        py::arg("threads"), py::arg("products"), py::arg("valid") = py::none(),
        py::arg("min_size") = 0, py::arg("relabel") = false);
  m.def("gradient", &gradient, py::arg("planar"), py::arg("threads"));
  m.def("check_size", &check_size, py::arg("width"), py::arg("height"), py::arg("bands"));
  // kep-host batch's policy, which the local pool of segment_files follows.
  m.def("workdir_names", &workdir_names, py::arg("images"));
  m.def(
      "batch_policy",
      [](unsigned jobs, std::size_t images) {
        const kep_host::BatchPolicy policy = kep_host::batch_policy(jobs, images);
        return py::make_tuple(policy.jobs, policy.threads, policy.memory_share);
      },
      py::arg("jobs"), py::arg("images"));
  m.def("check_memory", &check_memory, py::arg("width"), py::arg("height"), py::arg("bands"),
        py::arg("copied"));
  // The instruction set a call takes, as KEP_SIMD chooses it (kep-host's KEP_SIMD).
  m.def("simd_name", [] { return std::string(kep::simd_target_name(call_execution(1).simd)); });
  add_tiled_passes(m);
}
