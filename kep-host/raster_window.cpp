#include "raster_window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "failures.h"

namespace kep_host {
namespace {

// A window in source pixels before clipping; whole numbers, in doubles so
// that a window far off the raster stays representable.
struct Span {
  double x = 0, y = 0, width = 0, height = 0;
};

std::string whole(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string span_text(const Span& span) {
  return whole(span.x) + " " + whole(span.y) + " " + whole(span.width) + " " + whole(span.height);
}

std::string ground_text(const GroundWindow& window) {
  char text[128];
  std::snprintf(text, sizeof text, "%.17g %.17g %.17g %.17g", window.ulx, window.uly, window.lrx,
                window.lry);
  return text;
}

// The pixels --projwin names, rounded as gdal_translate rounds them for
// nearest-neighbour reading: the corner's pixel taken with a tolerance of a
// thousandth of a pixel, the size rounded to the nearest whole number.
Span projwin_pixels(const std::string& path, const GroundWindow& window,
                    const Georeference& georeference) {
  const std::array<double, 6>& t = georeference.geotransform;
  if (!georeference.has_geotransform)
    throw UsageError("run", "--projwin needs a georeferenced raster, and " + path +
                                " has no geotransform (--srcwin takes pixels)");
  if (t[2] != 0 || t[4] != 0)
    throw UsageError("run", "--projwin needs a north-up raster, and " + path +
                                " has a rotated geotransform (--srcwin takes pixels)");
  Span span;
  span.x = std::floor((window.ulx - t[0]) / t[1] + 0.001);
  span.y = std::floor((window.uly - t[3]) / t[5] + 0.001);
  span.width = std::floor((window.lrx - window.ulx) / t[1] + 0.5);
  span.height = std::floor((window.lry - window.uly) / t[5] + 0.5);
  if (!(span.width >= 1 && span.height >= 1))
    throw UsageError("run", "--projwin " + ground_text(window) + " is empty in " + path +
                                ": it spans " + whole(span.width) + " x " + whole(span.height) +
                                " pixels (ULX ULY is the upper left corner, LRX LRY the lower "
                                "right)");
  return span;
}

}  // namespace

RasterWindow choose_window(const std::string& path, const ReadOptions& options, uint32_t width,
                           uint32_t height, const Georeference& georeference, bool quiet) {
  if (!options.srcwin && !options.projwin) return {0, 0, width, height};
  Span span;
  std::string asked;
  if (options.srcwin) {
    const PixelWindow& w = *options.srcwin;
    span = {static_cast<double>(w.x_offset), static_cast<double>(w.y_offset),
            static_cast<double>(w.width), static_cast<double>(w.height)};
    asked = "--srcwin " + span_text(span);
  } else {
    span = projwin_pixels(path, *options.projwin, georeference);
    asked = "--projwin " + ground_text(*options.projwin) + " (--srcwin " + span_text(span) + ")";
  }
  const double x0 = std::max(span.x, 0.0), y0 = std::max(span.y, 0.0);
  const double x1 = std::min(span.x + span.width, static_cast<double>(width));
  const double y1 = std::min(span.y + span.height, static_cast<double>(height));
  const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
  if (!(x0 < x1 && y0 < y1))
    throw UsageError("run", asked + " lies outside " + path + " (" + size + ")");
  const Span clipped{x0, y0, x1 - x0, y1 - y0};
  // Beyond the raster there are no samples to segment (gdal_translate would
  // make some up), so the window is cut to the raster.
  if ((x0 != span.x || y0 != span.y || x1 - x0 != span.width || y1 - y0 != span.height) && !quiet)
    std::fprintf(stderr, "kep-host: warning: %s reaches beyond %s (%s): segmenting --srcwin %s\n",
                 asked.c_str(), path.c_str(), size.c_str(), span_text(clipped).c_str());
  return {static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), static_cast<uint32_t>(x1 - x0),
          static_cast<uint32_t>(y1 - y0)};
}

Georeference window_georeference(const Georeference& georeference, const RasterWindow& window) {
  Georeference placed = georeference;
  const double x = window.x_offset, y = window.y_offset;
  std::array<double, 6>& t = placed.geotransform;
  // As gdal_translate moves the origin, so that the two agree to the bit.
  t[0] += x * t[1] + y * t[2];
  t[3] += x * t[4] + y * t[5];
  for (GroundControlPoint& point : placed.gcps) {
    point.pixel -= x;
    point.line -= y;
  }
  return placed;
}

}  // namespace kep_host
