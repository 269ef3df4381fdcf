// Robust colour morphological gradient over a zero-bordered multi-band buffer.
//
// in:     bands planes of (height + 2) rows of (width + 2) doubles; pixel
//         (row, col) of band b at b*(W+2)*(H+2) + (row+1)*(W+2) + col + 1,
//         with a one-element frame of zeros round every plane.
// result: width * height bytes, row-major; every byte is written.
//
// For every pixel the 36 pairs of its 3x3 window are compared by squared
// colour distance; the farthest pair (the last one in table order on ties) is
// set aside with both its positions, and the largest distance among the 21
// pairs left is the gradient. The gradients are stretched onto 0..255.
// The caller keeps W*H and bands*(W+2)*(H+2) below 2^32.
#pragma once

#include <cstdint>

namespace kep {

constexpr int kRcmgPairs = 36;

// A window position: row offset dy and column offset dx, each -1, 0 or +1.
struct RcmgPosition {
  int dy, dx;
};

// The 36 pairs of window positions in table order. The first position runs
// through (0,0), (0,+1), (0,-1), (-1,0), (+1,0), (-1,-1), (-1,+1), (+1,-1); for
// each, the second runs through the window in raster order, skipping the
// first position and every earlier first position. On ties the last pair in
// this order is the one set aside, so the order shapes the result.
void rcmg_pair_positions(RcmgPosition first[kRcmgPairs], RcmgPosition second[kRcmgPairs]);

// Buffer offsets of the 36 pairs for a row stride B, in table order.
void rcmg_pair_offsets(int B, int xi[kRcmgPairs], int xj[kRcmgPairs]);

// The literal computation, one pixel at a time, under the system's name (the
// exported computeRCMG of kep.cpp runs the overload of RCMG-fast.h that takes
// an Execution). Returns false (with result untouched) when its W*H working
// plane cannot be allocated.
bool computeRCMG(const double* in, uint8_t* result, uint32_t width, uint32_t height,
                 uint32_t bands);

// The literal computation on planar samples without a frame (sample (b, r, c)
// at in[(b*H + r)*W + c]): they are copied into a zero-filled bordered buffer
// with a running index, row by row between the frame cells, and that buffer
// goes to computeRCMG. False when either buffer cannot be had.
bool computeRCMG_planar(const double* in, uint8_t* result, uint32_t width, uint32_t height,
                        uint32_t bands);

// The gradients before the stretch: out holds W*H doubles, row-major, the
// robust maximum of every pixel of the bordered buffer in.
void rcmg_gradients(const double* in, double* out, uint32_t width, uint32_t height,
                    uint32_t bands);
// The same of planar samples without a frame, copied into a bordered buffer
// first. False when that buffer cannot be had.
bool rcmg_gradients_planar(const double* in, double* out, uint32_t width, uint32_t height,
                           uint32_t bands);

// Whether every frame element of a bordered buffer is zero (+0.0 or -0.0:
// either gives every pair the same squared distances as the other).
bool rcmg_frame_is_zero(const double* in, uint32_t width, uint32_t height, uint32_t bands);

// Stretch of the gradient plane onto bytes, shared by every implementation:
// floor(255 * (v - min) / (max - min) + 0.5), all 0 when max == min. Values
// for which that is not a number (infinite gradients) become 0.
void rcmg_stretch(const double* out, uint8_t* result, uint32_t count);
// Its second half: the bytes of count values for a given range (max != min).
void rcmg_stretch_tail(const double* out, uint8_t* result, uint32_t count, double min_value,
                       double max_value);

}  // namespace kep
