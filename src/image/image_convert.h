// Conversions between the 8-bit Image and the float feature array image_t.
// A byte b stands for the feature value b * 32 / 255 (0 to 32).
#pragma once

#include "Image.h"
#include "base/execution.h"
#include "quickshift/quickshift_common.h"

namespace kep {

// The feature value of byte b: b * 32 / 255 in double, narrowed to float.
inline float byte_to_feature(unsigned char b) { return static_cast<float>(b * 32.0 / 255.0); }

// The byte of feature value v: v / 32 * 255 in single precision, truncated;
// negative values and NaN give 0, values from 255 on give 255.
inline unsigned char feature_to_byte(float v) {
  const float t = v / 32.0f * 255.0f;
  if (!(t > 0.0f)) return 0;  // negative, zero or NaN
  if (t >= 255.0f) return 255;
  return static_cast<unsigned char>(static_cast<int>(t));
}

}  // namespace kep

// Fills im from IMG: N1 = height, N2 = width, K = pixel size; im.I becomes a
// new calloc'ed array the caller releases with free. Row 0 of im is the top
// row of the picture. Throws std::bad_alloc when the array cannot be had.
void image_to_matlab(Image& IMG, image_t& im);

// Writes im as a raw PNM (P5 for K = 1, P6 for K = 3) with maxval 255. Values
// are mapped back to bytes by v / 32 * 255 in single precision, truncated;
// values beyond 0..32 are clamped to 0 and 255. The file appears complete or
// not at all (kep::ResultFile). Throws Exception when K is not 1 or 3, or
// when the file cannot be created ("Could not open the file", also for a
// directory or device at filename) or written ("Could not write the file: "
// and the system's reason, e.g. "No space left on device").
void write_image(image_t im, const char* filename);

namespace kep {

// Writes image as a raw PNM the way write_image does, with its exceptions.
void write_pnm(const Image& image, const char* filename);

// image_to_matlab and write_image on the run's path: the literal code on the
// literal path, the fast one (image_convert_fast.cpp) on every target, on up
// to execution.threads threads: the same array and the same file; im.I of the
// fast one is malloc'ed (every element is written).
void image_to_matlab(const Execution& execution, Image& IMG, image_t& im);
void write_image(const Execution& execution, image_t im, const char* filename);

}  // namespace kep
