// Fast label writers: the bytes of the literal ones without a formatted call
// per label or a character call per byte; the writers' kernel table.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "image/result_file.h"
#include "label_export.h"
#include "simd/kernel_table.h"

namespace kep {
namespace {

// "%d " of v at p; returns the end.
inline char* put_label(char* p, int32_t v) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  uint32_t u = static_cast<uint32_t>(v);
  if (v < 0) {
    *p++ = '-';
    u = 0u - u;  // also right for INT32_MIN
  }
  char digits[10];
  int n = 0;
  while (u >= 100) {
    const uint32_t two = (u % 100) * 2;
    u /= 100;
    digits[n++] = kPairs[two + 1];
    digits[n++] = kPairs[two];
  }
  if (u >= 10) {
    digits[n++] = kPairs[u * 2 + 1];
    digits[n++] = kPairs[u * 2];
  } else {
    digits[n++] = static_cast<char>('0' + u);
  }
  while (n) *p++ = digits[--n];
  *p++ = ' ';
  return p;
}

// Rows taken together, so that the column-major labels are read a cache
// line at a time.
constexpr unsigned int kRowBlock = 16;

}  // namespace

int exportRAW_fast(int32_t* v, unsigned int height, unsigned int width, char* r_file) {
  // A row of labels at most 12 characters each ("-2147483648 "), plus "\n".
  // Without room for the blocks the literal writer, which needs none, runs.
  std::unique_ptr<int32_t[], decltype(&std::free)> block(
      static_cast<int32_t*>(std::malloc(sizeof(int32_t) * kRowBlock * (width ? width : 1))),
      &std::free);
  // The text goes out in chunks of whole rows, a few large writes per file.
  const size_t row_max = static_cast<size_t>(width) * 12 + 17;
  const size_t chunk = std::max<size_t>(row_max, size_t{1} << 18);
  std::unique_ptr<char[], decltype(&std::free)> text(static_cast<char*>(std::malloc(chunk)),
                                                     &std::free);
  if (!block || !text) return exportRAW_literal(v, height, width, r_file);
  ResultFile result(r_file);
  std::FILE* file = result.get();
  if (!file) return label_export_failure(r_file);
  char* p = text.get();
  for (unsigned int r0 = 0; r0 < height; r0 += kRowBlock) {
    const unsigned int rows = height - r0 < kRowBlock ? height - r0 : kRowBlock;
    for (unsigned int c = 0; c < width; ++c) {
      const int32_t* col = v + r0 + static_cast<size_t>(height) * c;
      for (unsigned int i = 0; i < rows; ++i) block[static_cast<size_t>(i) * width + c] = col[i];
    }
    for (unsigned int i = 0; i < rows; ++i) {
      if (static_cast<size_t>(p - text.get()) + row_max > chunk) {
        std::fwrite(text.get(), 1, static_cast<size_t>(p - text.get()), file);
        p = text.get();
      }
      const int32_t* row = block.get() + static_cast<size_t>(i) * width;
      // Regions make long runs of one label along a row: its text is made
      // once and copied (a fixed 16-byte copy, of which the label's bytes
      // count; the buffer has the slack).
      char last_text[16] = {};
      size_t last_len = 0;
      int32_t last = 0;
      for (unsigned int c = 0; c < width; ++c) {
        if (last_len == 0 || row[c] != last) {
          last = row[c];
          last_len = static_cast<size_t>(put_label(last_text, last) - last_text);
        }
        std::memcpy(p, last_text, sizeof last_text);
        p += last_len;
      }
      *p++ = '\n';
    }
  }
  std::fwrite(text.get(), 1, static_cast<size_t>(p - text.get()), file);
  if (!result.commit()) return label_export_failure(r_file);
  label_export_saved(r_file, height, width);
  return 0;
}

void basin2lines_fast(int32_t* in, int32_t* out, unsigned int width, unsigned int height) {
  if (width == 0 || height == 0) return;
  // The literal conditions, without branches: a neighbour outside the image
  // is replaced by the pixel itself, which is never strictly greater.
  for (unsigned int y = 0; y < height; ++y) {
    const int32_t* line = in + static_cast<size_t>(width) * y;
    const int32_t* above = y > 0 ? line - width : line;
    const int32_t* below = y + 1 < height ? line + width : line;
    int32_t* o = out + static_cast<size_t>(width) * y;
    if (width == 1) {
      o[0] = (above[0] > line[0] || below[0] > line[0]) ? 0 : 255;
      continue;
    }
    o[0] = (line[1] > line[0] || above[0] > line[0] || below[0] > line[0]) ? 0 : 255;
    for (unsigned int x = 1; x + 1 < width; ++x) {
      const int32_t value = line[x];
      const bool greater = (line[x - 1] > value) | (above[x] > value) | (line[x + 1] > value) |
                           (below[x] > value);
      o[x] = greater ? 0 : 255;
    }
    const unsigned int last = width - 1;
    o[last] = (line[last - 1] > line[last] || above[last] > line[last] || below[last] > line[last])
                  ? 0
                  : 255;
  }
}

void row_major_low_bytes(const int32_t* v, unsigned int height, unsigned int width,
                         uint8_t* out) {
  // A block of rows per pass over the columns.
  for (unsigned int r0 = 0; r0 < height; r0 += kRowBlock) {
    const unsigned int rows = height - r0 < kRowBlock ? height - r0 : kRowBlock;
    for (unsigned int c = 0; c < width; ++c) {
      const int32_t* col = v + r0 + static_cast<size_t>(height) * c;
      for (unsigned int i = 0; i < rows; ++i)
        out[c + static_cast<size_t>(width) * (r0 + i)] = static_cast<uint8_t>(col[i]);
    }
  }
}

int exportPGM_fast(int32_t* v, char* o_file, unsigned int height, unsigned int width) {
  const size_t pixels = static_cast<size_t>(height) * width;
  std::unique_ptr<uint8_t[], decltype(&std::free)> bytes(
      static_cast<uint8_t*>(std::malloc(pixels == 0 ? 1 : pixels)), &std::free);
  if (!bytes) return label_export_failure(o_file);
  row_major_low_bytes(v, height, width, bytes.get());
  ResultFile result(o_file);
  std::FILE* file = result.get();
  if (!file) return label_export_failure(o_file);
  std::fprintf(file, "P5\n# CREATOR: wshed-cpu-CA algorithm\n%d %d\n255\n",
               static_cast<int>(width), static_cast<int>(height));
  std::fwrite(bytes.get(), 1, pixels, file);
  if (!result.commit()) return label_export_failure(o_file);
  label_export_saved(o_file, height, width);
  return 0;
}

namespace {

// The entry of a path in the writers' kernel table.
struct ExportKernels {
  int (*label_text)(int32_t* v, unsigned int height, unsigned int width, char* r_file);
  void (*boundary_map)(int32_t* in, int32_t* out, unsigned int width, unsigned int height);
  int (*boundary_image)(int32_t* v, char* o_file, unsigned int height, unsigned int width);
};

int label_text_literal(int32_t* v, unsigned int height, unsigned int width, char* r_file) {
  record_kernel_run(Kernel::kLabelText, "literal");
  return exportRAW_literal(v, height, width, r_file);
}
void boundary_map_literal(int32_t* in, int32_t* out, unsigned int width, unsigned int height) {
  record_kernel_run(Kernel::kBoundaryMap, "literal");
  basin2lines_literal(in, out, width, height);
}
int boundary_image_literal(int32_t* v, char* o_file, unsigned int height, unsigned int width) {
  record_kernel_run(Kernel::kBoundaryImage, "literal");
  return exportPGM_literal(v, o_file, height, width);
}
int label_text_portable(int32_t* v, unsigned int height, unsigned int width, char* r_file) {
  record_kernel_run(Kernel::kLabelText, "portable");
  return exportRAW_fast(v, height, width, r_file);
}
void boundary_map_portable(int32_t* in, int32_t* out, unsigned int width, unsigned int height) {
  record_kernel_run(Kernel::kBoundaryMap, "portable");
  basin2lines_fast(in, out, width, height);
}
int boundary_image_portable(int32_t* v, char* o_file, unsigned int height, unsigned int width) {
  record_kernel_run(Kernel::kBoundaryImage, "portable");
  return exportPGM_fast(v, o_file, height, width);
}
const ExportKernels kLiteral = {&label_text_literal, &boundary_map_literal,
                                &boundary_image_literal};
const ExportKernels kPortable = {&label_text_portable, &boundary_map_portable,
                                 &boundary_image_portable};

const ExportKernels& kernels(const Execution& execution, Kernel kernel) {
  static const KernelTable<ExportKernels> table = make_portable_kernel_table(&kLiteral, &kPortable);
  return kernel_entry(table, kernel, execution.simd);
}

}  // namespace

int exportRAW(const Execution& execution, int32_t* v, unsigned int height, unsigned int width,
              char* r_file) {
  return kernels(execution, Kernel::kLabelText).label_text(v, height, width, r_file);
}

void basin2lines(const Execution& execution, int32_t* in, int32_t* out, unsigned int width,
                 unsigned int height) {
  kernels(execution, Kernel::kBoundaryMap).boundary_map(in, out, width, height);
}

int exportPGM(const Execution& execution, int32_t* v, char* o_file, unsigned int height,
              unsigned int width) {
  return kernels(execution, Kernel::kBoundaryImage).boundary_image(v, o_file, height, width);
}

}  // namespace kep
