// kep._kep's tiled passes (src/tiled/tiled_passes.h) on NumPy arrays, for a
// task graph that runs them on its own workers (kep/_dask.py). A scene is
// the tuple (width, height, bands, masked), a rectangle (col, row, width,
// height); arrays are C-contiguous and row-major over their rectangle,
// samples planar (bands, rows, columns). Every shape is checked against the
// rectangle it stands for, so that arrays of another task's making never
// reach the kernels wrong; the GIL is released while they work.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "module_support.h"
#include "pipeline/segment.h"
#include "tiled/tiled_passes.h"

namespace py = pybind11;
using kep::tiled::Rect;
using kep::tiled::Scene;

namespace {

template <typename T>
using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;

using SceneTuple = std::tuple<uint32_t, uint32_t, uint32_t, bool>;
using RectTuple = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;

Scene scene_of(const SceneTuple& t) {
  return Scene{std::get<0>(t), std::get<1>(t), std::get<2>(t), std::get<3>(t)};
}

// The halos of a tile of scene.
kep::tiled::TileHalos halos_of(const Scene& scene, float sigma, float tau) {
  return kep::tiled::tile_halos(scene.width, scene.height, sigma, tau);
}

// The rectangle, refused (ValueError) unless it lies in the scene.
Rect rect_of(const RectTuple& t, const Scene& scene) {
  const Rect rect{std::get<0>(t), std::get<1>(t), std::get<2>(t), std::get<3>(t)};
  if (rect.width == 0 || rect.height == 0 || uint64_t{rect.col} + rect.width > scene.width ||
      uint64_t{rect.row} + rect.height > scene.height)
    throw py::value_error("the rectangle (" + std::to_string(rect.col) + ", " +
                          std::to_string(rect.row) + ", " + std::to_string(rect.width) + ", " +
                          std::to_string(rect.height) + ") does not lie in the scene of " +
                          std::to_string(scene.width) + " x " + std::to_string(scene.height));
  return rect;
}

// Refuses (ValueError) an array whose shape is not `shape`.
template <typename T>
void check_shape(const Array<T>& array, std::vector<py::ssize_t> shape, const char* what) {
  bool same = array.ndim() == static_cast<py::ssize_t>(shape.size());
  for (std::size_t i = 0; same && i < shape.size(); ++i) same = array.shape(i) == shape[i];
  if (same) return;
  std::string want, have;
  for (const py::ssize_t n : shape) want += (want.empty() ? "" : ", ") + std::to_string(n);
  for (py::ssize_t i = 0; i < array.ndim(); ++i)
    have += (have.empty() ? "" : ", ") + std::to_string(array.shape(i));
  throw py::value_error(std::string(what) + " must have the shape (" + want + "), not (" + have +
                        ")");
}

// The samples of rect (bands, rows, columns) as a copy the passes may fill.
std::vector<double> samples_of(const Array<double>& samples, const Scene& scene, const Rect& rect) {
  check_shape(samples, {scene.bands, rect.height, rect.width}, "the samples");
  return std::vector<double>(samples.data(), samples.data() + samples.size());
}

// The validity of rect (rows, columns), or null for None: refused unless
// the scene has a mask.
const uint8_t* validity_of(const std::optional<Array<uint8_t>>& valid, const Scene& scene,
                           const Rect& rect) {
  if (!valid) {
    if (scene.masked) throw py::value_error("a masked scene's rectangle needs its validity");
    return nullptr;
  }
  if (!scene.masked) throw py::value_error("a scene without a mask takes no validity");
  check_shape(*valid, {rect.height, rect.width}, "the validity");
  return valid->data();
}

std::vector<double> vector_of(const Array<double>& values, uint32_t count, const char* what) {
  check_shape(values, {count}, what);
  return std::vector<double>(values.data(), values.data() + count);
}

// A new array of shape over the vector's values.
template <typename T>
py::array_t<T> array_of(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
  auto* owned = new std::vector<T>(std::move(values));
  py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(shape, owned->data(), owner);
}

// tiled_halos(scene, sigma, tau) -> (halo, reach): the halo of a tile's
// forest and how far a link reaches.
std::pair<uint64_t, uint64_t> tiled_halos(const SceneTuple& scene, float sigma, float tau) {
  const kep::tiled::TileHalos halos = halos_of(scene_of(scene), sigma, tau);
  return {halos.quick_shift, halos.link};
}

// tiled_check(scene, tile_width, tile_height, halo): refuses a scene or
// tiles the passes cannot take.
void tiled_check(const SceneTuple& scene, uint32_t tile_width, uint32_t tile_height,
                 uint64_t halo) {
  run_released([&] { kep::tiled::check_tiling(scene_of(scene), tile_width, tile_height, halo); });
}

// band_sums(scene, strip, samples, valid, sums, counts) -> (sums, counts):
// the running sums with the full-width strip's valid samples added.
std::pair<py::array_t<double>, py::array_t<uint64_t>> band_sums(
    const SceneTuple& scene_tuple, const RectTuple& strip_tuple, const Array<double>& samples,
    const Array<uint8_t>& valid, const Array<double>& sums, const Array<uint64_t>& counts) {
  const Scene scene = scene_of(scene_tuple);
  const Rect strip = rect_of(strip_tuple, scene);
  if (strip.col != 0 || strip.width != scene.width)
    throw py::value_error("the band sums take full-width strips");
  check_shape(samples, {scene.bands, strip.height, strip.width}, "the samples");
  check_shape(valid, {strip.height, strip.width}, "the validity");
  check_shape(counts, {scene.bands}, "the counts");
  kep::tiled::BandSums running{vector_of(sums, scene.bands, "the sums"),
                               std::vector<uint64_t>(counts.data(), counts.data() + scene.bands)};
  run_released(
      [&] { kep::tiled::add_band_sums(samples.data(), valid.data(), strip.pixels(), running); });
  return {array_of(std::move(running.sums), {scene.bands}),
          array_of(std::move(running.counts), {scene.bands})};
}

// band_means(sums, counts) -> each band's mean.
py::array_t<double> band_means(const Array<double>& sums, const Array<uint64_t>& counts) {
  check_shape(counts, {sums.size()}, "the counts");
  const uint32_t bands = static_cast<uint32_t>(sums.size());
  const kep::tiled::BandSums totals{vector_of(sums, bands, "the sums"),
                                    std::vector<uint64_t>(counts.data(), counts.data() + bands)};
  return array_of(kep::tiled::band_means(totals), {bands});
}

// band_ranges(scene, strip, samples, valid, means) -> (bands, 2): each band's
// least and greatest filled sample over the strip.
py::array_t<double> band_ranges(const SceneTuple& scene_tuple, const RectTuple& strip_tuple,
                                const Array<double>& samples,
                                const std::optional<Array<uint8_t>>& valid,
                                const Array<double>& means) {
  const Scene scene = scene_of(scene_tuple);
  const Rect strip = rect_of(strip_tuple, scene);
  std::vector<double> filled = samples_of(samples, scene, strip);
  const uint8_t* validity = validity_of(valid, scene, strip);
  const std::vector<double> band_means = vector_of(means, scene.bands, "the means");
  std::vector<double> out(std::size_t{scene.bands} * 2);
  run_released([&] {
    kep::tiled::fill_masked(filled.data(), validity, strip.pixels(), band_means);
    const auto ranges = kep::tiled::band_ranges(filled.data(), strip.pixels(), scene.bands);
    for (uint32_t k = 0; k < scene.bands; ++k) {
      out[2 * k] = ranges[k].lo;
      out[2 * k + 1] = ranges[k].hi;
    }
  });
  return array_of(std::move(out), {scene.bands, 2});
}

// scene_range(ranges) -> (lo, hi): the strips' band ranges folded top to
// bottom, then the bands in order.
std::pair<double, double> scene_range(const std::vector<Array<double>>& strips) {
  std::vector<kep::tiled::Range> bands;
  for (const Array<double>& strip : strips) {
    if (bands.empty()) bands.resize(static_cast<std::size_t>(strip.shape(0)));
    check_shape(strip, {static_cast<py::ssize_t>(bands.size()), 2}, "a strip's ranges");
    std::vector<kep::tiled::Range> later(bands.size());
    for (std::size_t k = 0; k < later.size(); ++k) later[k] = {strip.at(k, 0), strip.at(k, 1)};
    kep::tiled::fold_band_ranges(bands, later);
  }
  const kep::tiled::Range whole = kep::tiled::scene_range(bands);
  return {whole.lo, whole.hi};
}

// tile_gradients(scene, tile, samples, valid, scale, means, threads) ->
// (gradients, (min, max, non_finite)): samples and valid those of the tile
// grown by one pixel; gradients zero when they are not computed.
std::pair<py::array_t<double>, py::tuple> tile_gradients(
    const SceneTuple& scene_tuple, const RectTuple& tile_tuple, const Array<double>& samples,
    const std::optional<Array<uint8_t>>& valid, const std::pair<double, double>& scale,
    const Array<double>& means, unsigned threads) {
  const Scene scene = scene_of(scene_tuple);
  const Rect tile = rect_of(tile_tuple, scene);
  const Rect sub = kep::tiled::grown(tile, 1, scene);
  std::vector<double> filled = samples_of(samples, scene, sub);
  const uint8_t* validity = validity_of(valid, scene, sub);
  const std::vector<double> band_means = vector_of(means, scene.bands, "the means");
  const kep::Execution execution = call_execution(threads);
  std::vector<double> gradients(tile.pixels(), 0.0);
  kep::tiled::GradientRange range;
  run_released([&] {
    range = kep::tiled::tile_gradients(scene, tile, sub, filled.data(), validity,
                                       {scale.first, scale.second}, band_means, execution,
                                       gradients.data());
  });
  return {array_of(std::move(gradients), {tile.height, tile.width}),
          py::make_tuple(range.min_value, range.max_value, range.non_finite)};
}

// gradient_range(parts) -> (min, max): the tiles' ranges folded in order;
// ValueError, with the whole run's message, for samples that are not finite.
std::pair<double, double> gradient_range(
    const std::vector<std::tuple<double, double, uint64_t>>& parts) {
  kep::tiled::GradientRange range;
  for (const auto& [lo, hi, bad] : parts) kep::tiled::fold_gradient_range(range, {lo, hi, bad});
  run_released([&] { kep::tiled::check_finite(range); });
  return {range.min_value, range.max_value};
}

// tile_forest(scene, tile, gradients, range, sigma, tau, threads) ->
// (resolutions, exit pixels, exit parents): gradients those of the tile
// grown by its halo.
py::tuple tile_forest(const SceneTuple& scene_tuple, const RectTuple& tile_tuple,
                      const Array<double>& gradients, const std::pair<double, double>& range,
                      float sigma, float tau, unsigned threads) {
  const Scene scene = scene_of(scene_tuple);
  const Rect tile = rect_of(tile_tuple, scene);
  const Rect sub = kep::tiled::grown(tile, halos_of(scene, sigma, tau).quick_shift, scene);
  check_shape(gradients, {sub.height, sub.width}, "the gradients");
  const kep::Execution execution = call_execution(threads);
  kep::tiled::TileForest forest;
  run_released([&] {
    kep::tiled::check_tiling(scene, tile.width, tile.height,
                             halos_of(scene, sigma, tau).quick_shift);
    forest = kep::tiled::tile_forest(scene, tile, sub, gradients.data(),
                                     {range.first, range.second, 0}, sigma, tau, execution);
  });
  std::vector<uint64_t> pixels(forest.exits.size()), parents(forest.exits.size());
  for (std::size_t i = 0; i < forest.exits.size(); ++i) {
    pixels[i] = forest.exits[i].pixel;
    parents[i] = forest.exits[i].parent;
  }
  const py::ssize_t exits = static_cast<py::ssize_t>(pixels.size());
  return py::make_tuple(array_of(std::move(forest.resolutions), {tile.height, tile.width}),
                        array_of(std::move(pixels), {exits}),
                        array_of(std::move(parents), {exits}));
}

// exit_reaches(scene, tile, parents, resolutions, sigma, tau) -> each exit's
// parent's resolution; resolutions those of the tile grown by a link's reach.
py::array_t<uint64_t> exit_reaches(const SceneTuple& scene_tuple, const RectTuple& tile_tuple,
                                   const Array<uint64_t>& parents,
                                   const Array<uint64_t>& resolutions, float sigma, float tau) {
  const Scene scene = scene_of(scene_tuple);
  const Rect tile = rect_of(tile_tuple, scene);
  const Rect around = kep::tiled::grown(tile, halos_of(scene, sigma, tau).link, scene);
  check_shape(resolutions, {around.height, around.width}, "the resolutions");
  std::vector<kep::tiled::Exit> exits(static_cast<std::size_t>(parents.size()));
  for (std::size_t i = 0; i < exits.size(); ++i) exits[i].parent = parents.data()[i];
  std::vector<uint64_t> reaches;
  run_released(
      [&] { reaches = kep::tiled::exit_reaches(scene, exits, around, resolutions.data()); });
  const py::ssize_t count = static_cast<py::ssize_t>(reaches.size());
  return array_of(std::move(reaches), {count});
}

// join_exits(pixels, reaches) -> (pixels, roots): every tile's exits joined,
// ascending by pixel.
std::pair<py::array_t<uint64_t>, py::array_t<uint64_t>> join_exits(const Array<uint64_t>& pixels,
                                                                   const Array<uint64_t>& reaches) {
  check_shape(reaches, {pixels.size()}, "the reaches");
  std::vector<kep::tiled::Exit> exits(static_cast<std::size_t>(pixels.size()));
  for (std::size_t i = 0; i < exits.size(); ++i) exits[i].pixel = pixels.data()[i];
  std::vector<uint64_t> reach(reaches.data(), reaches.data() + reaches.size());
  kep::tiled::JoinedExits joined;
  run_released([&] { joined = kep::tiled::join_exits(std::move(exits), std::move(reach)); });
  const py::ssize_t count = static_cast<py::ssize_t>(joined.pixels.size());
  return {array_of(std::move(joined.pixels), {count}), array_of(std::move(joined.roots), {count})};
}

// tile_labels(scene, tile, resolutions, valid, pixels, roots, wide) -> the
// tile's labels: uint64 when wide, else uint32 (NoData 2^32 - 1, as
// kep.segment gives it).
py::array tile_labels(const SceneTuple& scene_tuple, const RectTuple& tile_tuple,
                      const Array<uint64_t>& resolutions,
                      const std::optional<Array<uint8_t>>& valid, const Array<uint64_t>& pixels,
                      const Array<uint64_t>& roots, bool wide) {
  const Scene scene = scene_of(scene_tuple);
  const Rect tile = rect_of(tile_tuple, scene);
  check_shape(resolutions, {tile.height, tile.width}, "the resolutions");
  check_shape(roots, {pixels.size()}, "the roots");
  const uint8_t* validity = validity_of(valid, scene, tile);
  std::vector<uint64_t> labels(resolutions.data(), resolutions.data() + resolutions.size());
  const kep::tiled::ExitRoots joined{pixels.data(), roots.data(),
                                     static_cast<std::size_t>(pixels.size())};
  run_released([&] {
    kep::tiled::resolve_labels(joined, labels.data(), labels.size());
    kep::tiled::mask_labels(labels.data(), validity, labels.size());
  });
  if (wide) return array_of(std::move(labels), {tile.height, tile.width});
  return array_of(std::vector<uint32_t>(labels.begin(), labels.end()), {tile.height, tile.width});
}

}  // namespace

void add_tiled_passes(py::module_& m) {
  m.attr("TILED_NODATA_LABEL") = kep::tiled::kNoDataLabel;
  m.def("tiled_halos", &tiled_halos, py::arg("scene"), py::arg("sigma"), py::arg("tau"));
  m.def("tiled_check", &tiled_check, py::arg("scene"), py::arg("tile_width"),
        py::arg("tile_height"), py::arg("halo"));
  m.def("band_sums", &band_sums, py::arg("scene"), py::arg("strip"), py::arg("samples"),
        py::arg("valid"), py::arg("sums"), py::arg("counts"));
  m.def("band_means", &band_means, py::arg("sums"), py::arg("counts"));
  m.def("band_ranges", &band_ranges, py::arg("scene"), py::arg("strip"), py::arg("samples"),
        py::arg("valid"), py::arg("means"));
  m.def("scene_range", &scene_range, py::arg("ranges"));
  m.def("tile_gradients", &tile_gradients, py::arg("scene"), py::arg("tile"), py::arg("samples"),
        py::arg("valid"), py::arg("scale"), py::arg("means"), py::arg("threads"));
  m.def("gradient_range", &gradient_range, py::arg("parts"));
  m.def("tile_forest", &tile_forest, py::arg("scene"), py::arg("tile"), py::arg("gradients"),
        py::arg("range"), py::arg("sigma"), py::arg("tau"), py::arg("threads"));
  m.def("exit_reaches", &exit_reaches, py::arg("scene"), py::arg("tile"), py::arg("parents"),
        py::arg("resolutions"), py::arg("sigma"), py::arg("tau"));
  m.def("join_exits", &join_exits, py::arg("pixels"), py::arg("reaches"));
  m.def("tile_labels", &tile_labels, py::arg("scene"), py::arg("tile"), py::arg("resolutions"),
        py::arg("valid"), py::arg("pixels"), py::arg("roots"), py::arg("wide"));
}
