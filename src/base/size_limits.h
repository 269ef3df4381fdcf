// The sizes the pipeline's index arithmetic can hold, header-only so that the
// plug-in's stages and kep-host refuse an image by the one test. The values
// are the contract's KEP_PIXEL_LIMIT and KEP_SAMPLE_LIMIT (kep_plugin.h);
// the stages check that they agree.
#pragma once

#include <cstdint>

namespace kep::base {

constexpr uint64_t kPixelLimit = uint64_t{1} << 31;   // quick shift's signed 32-bit pixel indices
constexpr uint64_t kSampleLimit = uint64_t{1} << 32;  // the gradient's bordered sample indices

// Which limits an image of W x H pixels and bands bands breaks.
struct SizeExcess {
  bool empty = false;    // no pixel or no band
  bool pixels = false;   // W*H reaches kPixelLimit
  bool samples = false;  // bands*(W+2)*(H+2) reaches kSampleLimit
  bool any() const { return empty || pixels || samples; }
};

// The limits the size breaks. The products are 128-bit, of factors below
// 2^32 where three are multiplied (a larger one breaks the limit alone), so
// none overflows.
inline SizeExcess size_excess(uint64_t W, uint64_t H, uint64_t bands) {
  using Wide = unsigned __int128;
  SizeExcess excess;
  excess.empty = W == 0 || H == 0 || bands == 0;
  excess.pixels = Wide{W} * H >= kPixelLimit;
  excess.samples = W >= kSampleLimit || H >= kSampleLimit || bands >= kSampleLimit ||
                   Wide{bands} * (W + 2) * (H + 2) >= kSampleLimit;
  return excess;
}

}  // namespace kep::base
