// What the density tables need that depends only on the plane's values and
// the window, compiled once: the plane's levels, the classes of level pairs
// and the table rows of the window's spatial steps. The terms themselves
// come from each target's exact exponential (density_table-inl.h).
//
// For one plane whose values take at most 256 distinct floats (levels), a
// kernel term depends only on the spatial step s = dj1^2 + dj2^2 and on
// q = fl(fl(u - v)^2) of the two levels: the table holds one row per
// distinct s of the window and one column (class) per distinct bit pattern
// of q.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kep {

struct DensityLevels {
  int M = 0;                      // levels, numbered in ascending value
  std::vector<uint8_t> level_of;  // each pixel's level, p = r + N1*c
  std::vector<uint16_t> classes;  // M*M: class of the level pair (u, v), u*M + v
  std::vector<float> class_q;     // q of each class
  std::vector<int32_t> step_row;  // (R2+1)*(2*R1+1): table row of (dj2, dj1 + R1)
  std::vector<int32_t> row_step;  // s of each table row
  int classes_count() const { return static_cast<int>(class_q.size()); }
  std::size_t rows() const { return row_step.size(); }
};

// Fills `levels` for the n = N1*N2 values of a plane and the window
// half-sizes R1 (rows) and R2 (columns). False, with `levels` unspecified,
// when the plane has more than 256 distinct values, or when the table of
// rows * classes floats would exceed its memory allowance (512 KiB, or 6
// bytes a pixel): the table grows with the window, not with the image, and
// a run's memory stays within a small margin of its per-pixel arrays.
bool density_levels(const float* I, int N1, int N2, int R1, int R2, DensityLevels& levels);

// The kernel arguments of table row `row`: x[c] = -(0 + (float)s + q_c) / den
// for every class c, by the literal operations.
void density_table_arguments(const DensityLevels& levels, std::size_t row, float den, float* x);

}  // namespace kep
