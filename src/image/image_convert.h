// Conversions between the 8-bit Image and the float feature array image_t.
// A byte b stands for the feature value b * 32 / 255 (0 to 32).
#pragma once

#include "Image.h"
#include "quickshift/quickshift_common.h"

// Fills im from IMG: N1 = height, N2 = width, K = pixel size; im.I becomes a
// new calloc'ed array the caller releases with free. Row 0 of im is the top
// row of the picture. Throws std::bad_alloc when the array cannot be had.
void image_to_matlab(Image& IMG, image_t& im);

// Writes im as a raw PNM (P5 for K = 1, P6 for K = 3) with maxval 255. Values
// are mapped back to bytes by v / 32 * 255 in single precision, truncated;
// values beyond 0..32 are clamped to 0 and 255. Throws Exception when K is
// not 1 or 3, or when the file cannot be opened or written.
void write_image(image_t im, const char* filename);
