// The label files and boundary map on the run's path, the same names as the
// literal writers of label_export_cpu.h with an Execution first.
#pragma once

#include <cstdint>
#include <string>

#include "base/execution.h"

namespace kep {

// The pixel bytes of the boundary image: the low byte of v at r + height*c
// goes to out[c + width*r] (row-major, height rows of width bytes).
void row_major_low_bytes(const int32_t* v, unsigned int height, unsigned int width, uint8_t* out,
                         unsigned threads = 1);

// The writers on the run's path: the literal code on the literal path, the
// fast one (label_export_fast.cpp) on every target: the same bytes, notices
// and results, formatted in blocks on up to execution.threads threads and
// written with a few large writes.
int exportRAW(const Execution& execution, int32_t* v, unsigned int height, unsigned int width,
              char* r_file, std::string* reason = nullptr);
void basin2lines(const Execution& execution, int32_t* in, int32_t* out, unsigned int width,
                 unsigned int height);
int exportPGM(const Execution& execution, int32_t* v, char* o_file, unsigned int height,
              unsigned int width, std::string* reason = nullptr);

}  // namespace kep
