// Heap accounting of the benchmark process: every malloc, calloc, realloc and
// free (operator new included) goes through counting wrappers.
#pragma once

#include <cstddef>

namespace kep_bench {

std::size_t heap_in_use();
// Resets the high-water mark to the bytes in use now.
void reset_heap_peak();
std::size_t heap_peak();

}  // namespace kep_bench
