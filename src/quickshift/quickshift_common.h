// image_t: a float feature array of N1 rows, N2 columns and K planes.
// Element (row r, column c, plane k) lies at r + N1*c + N1*N2*k: planes one
// after another, each plane column by column, row 0 at the top.
#pragma once

typedef struct _image_t {
  float* I;  // N1*N2*K floats, calloc'ed by whoever fills the record
  int N1;    // rows (height)
  int N2;    // columns (width)
  int K;     // planes
} image_t;
