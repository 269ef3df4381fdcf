// What the density tables need that depends only on the plane's values and
// the window, compiled once: the plane's levels, the classes of level pairs
// and the table rows of the window's spatial steps. The terms themselves
// come from each target's exact exponential (density_table-inl.h).
//
// For one plane whose values take at most 256 distinct floats (levels), a
// kernel term depends only on the spatial step s = dj1^2 + dj2^2 and on
// q = fl(fl(u - v)^2) of the two levels: the table holds one row per
// distinct s of the window and one column (class) per distinct bit pattern
// of q, plus a last column of +0.0 for the sentinel level M that stands for
// rows outside the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kep {

struct DensityLevels {
  int M = 0;                      // levels, numbered in ascending value; M: the sentinel
  std::vector<uint8_t> level_of;  // each pixel's level, p = r + N1*c
  std::vector<std::size_t> pixels;  // the pixels of each level
  // (M+1)^2: class of the level pair (u, v) at u*(M+1) + v; every pair with
  // the sentinel has class classes_count(), the +0.0 column.
  std::vector<uint16_t> classes;
  std::vector<float> class_q;     // q of each class
  std::vector<int32_t> step_row;  // (R2+1)*(2*R1+1): table row of (dj2, dj1 + R1)
  std::vector<int32_t> row_step;  // s of each table row
  int classes_count() const { return static_cast<int>(class_q.size()); }
  int row_length() const { return classes_count() + 1; }  // the classes, then +0.0
  std::size_t rows() const { return row_step.size(); }
};

// How the table path holds its rows.
enum class TableRows {
  kNone,           // no table: the exponential path
  kWhole,          // one row per distinct step of the window (step_row, row_step)
  kPerColumnStep,  // the R1 + 1 rows of one column step, made afresh for each (two sets)
};

// Fills the levels, level_of and classes of `levels` for the n values of a
// plane, on up to `threads` threads (the same result on any number). False,
// with `levels` unspecified, when there are more than 256 distinct values.
bool density_levels(const float* I, std::size_t n, DensityLevels& levels, unsigned threads);

// Up to `most` of the plane's levels, the most frequent first (ties: the
// lower level first). The levels a plane's smooth regions are made of: the
// register tables of the table path hold the pairs among them.
std::vector<int> frequent_levels(const DensityLevels& levels, int most);

// The form of table a plane of n pixels and window half-sizes R1 (rows), R2
// (columns) takes, and for kWhole its rows (step_row, row_step). A run holds
// its per-pixel arrays (features, densities, parents, gaps: 16 bytes a
// pixel) anyway; the tables may take as much, and at least 64 MiB. The whole
// table when it fits; else column_step_table_rows.
TableRows density_table_rows(DensityLevels& levels, std::size_t n, int R1, int R2);

// The form of table without the whole table's rows: the rows of one column
// step when they fit the allowance, else none.
TableRows column_step_table_rows(const DensityLevels& levels, std::size_t n, int R1);

// The kernel arguments of a table row of spatial step s:
// x[c] = -(0 + (float)s + q_c) / den for every class c, by the literal
// operations.
void density_table_arguments(const DensityLevels& levels, int32_t s, float den, float* x);

}  // namespace kep
