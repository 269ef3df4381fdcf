// Fast label writers: the bytes of the literal ones without a formatted call
// per label or a character call per byte, on up to a given number of
// threads; the writers on the run's path.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/large_array.h"
#include "base/parallel_for.h"
#include "image/result_file.h"
#include "segmentation/label_export_cpu.h"
#include "segmentation/label_export_fast.h"
#include "simd/kernel_record.h"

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

// Parts hold at least this many labels.
constexpr size_t kMinLabels = size_t{1} << 14;

// Rows r0..r1 of the column-major labels as text, one line each, at out;
// block holds kRowBlock rows of width labels. Returns the end.
char* format_rows(const int32_t* v, unsigned int height, unsigned int width, unsigned int r0,
                  unsigned int r1, int32_t* block, char* out) {
  char* p = out;
  for (unsigned int b0 = r0; b0 < r1; b0 += kRowBlock) {
    const unsigned int rows = r1 - b0 < kRowBlock ? r1 - b0 : kRowBlock;
    for (unsigned int c = 0; c < width; ++c) {
      const int32_t* col = v + b0 + static_cast<size_t>(height) * c;
      for (unsigned int i = 0; i < rows; ++i) block[static_cast<size_t>(i) * width + c] = col[i];
    }
    for (unsigned int i = 0; i < rows; ++i) {
      const int32_t* row = block + static_cast<size_t>(i) * width;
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
  return p;
}

// The characters of label x's text but its blank: its sign and digits,
// without a branch.
inline size_t label_characters(int32_t x) {
  const uint32_t u = x < 0 ? 0u - static_cast<uint32_t>(x) : static_cast<uint32_t>(x);
  return size_t{1} + (x < 0) + (u >= 10u) + (u >= 100u) + (u >= 1000u) + (u >= 10000u) +
         (u >= 100000u) + (u >= 1000000u) + (u >= 10000000u) + (u >= 100000000u) +
         (u >= 1000000000u);
}

// The length of the text format_rows makes of rows r0..r1: each label's
// sign, digits and blank, and a newline a row.
size_t text_length(const int32_t* v, unsigned int height, unsigned int width, unsigned int r0,
                   unsigned int r1) {
  size_t n = static_cast<size_t>(r1 - r0) * (static_cast<size_t>(width) + 1);
  for (unsigned int c = 0; c < width; ++c) {
    const int32_t* col = v + static_cast<size_t>(height) * c;
    for (unsigned int r = r0; r < r1; ++r) n += label_characters(col[r]);
  }
  return n;
}

// Lines [y0, y1) of the boundary map, with the literal conditions and no
// branches: a neighbour outside the image is replaced by the pixel itself,
// which is never strictly greater.
void boundary_lines(const int32_t* in, int32_t* out, unsigned int width, unsigned int height,
                    unsigned int y0, unsigned int y1) {
  for (unsigned int y = y0; y < y1; ++y) {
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

}  // namespace

void row_major_low_bytes(const int32_t* v, unsigned int height, unsigned int width, uint8_t* out,
                         unsigned threads) {
  // Blocks of rows, each a pass over the columns.
  const size_t blocks = height / kRowBlock + (height % kRowBlock != 0);
  const size_t min_blocks =
      std::max<size_t>(1, kMinLabels / (static_cast<size_t>(kRowBlock) * (width ? width : 1)));
  parallel_for(threads, blocks, min_blocks, [&](size_t b0, size_t b1) {
    for (size_t b = b0; b < b1; ++b) {
      const unsigned int r0 = static_cast<unsigned int>(b) * kRowBlock;
      const unsigned int rows = height - r0 < kRowBlock ? height - r0 : kRowBlock;
      for (unsigned int c = 0; c < width; ++c) {
        const int32_t* col = v + r0 + static_cast<size_t>(height) * c;
        for (unsigned int i = 0; i < rows; ++i)
          out[c + static_cast<size_t>(width) * (r0 + i)] = static_cast<uint8_t>(col[i]);
      }
    }
  });
}

namespace {

// The label text as exportRAW writes it, formatted in blocks on up to
// `threads` threads and written with a few large writes.
int write_label_text(int32_t* v, unsigned int height, unsigned int width, char* r_file,
                     unsigned threads, std::string* reason) {
  // The text goes out in chunks of whole rows, a few large writes per file.
  // On several threads, each part takes a band of rows: the first pass
  // measures every band's text, the second formats each band chunk by chunk
  // and writes it at its own offset. Two parallel steps whatever the size:
  // no rounds that would each wait for threads to be scheduled.
  const size_t row_max = static_cast<size_t>(width) * 12 + 17;  // "-2147483648 " a label, "\n", slack
  const unsigned int chunk_rows = static_cast<unsigned int>(
      std::max<size_t>(kRowBlock, (size_t{1} << 18) / row_max / kRowBlock * kRowBlock));
  const size_t chunk_bytes = static_cast<size_t>(chunk_rows) * row_max;
  const size_t block_ints = static_cast<size_t>(kRowBlock) * (width ? width : 1);
  const size_t min_rows = std::max<size_t>(chunk_rows, kMinLabels / (width ? width : 1));
  const unsigned wanted = part_count(height, threads, min_rows);
  // As many parts as there are buffers for (the literal writer, which needs
  // none, when there is room for none).
  std::vector<kep::base::LargeArray<char>> text;
  std::vector<kep::base::LargeArray<int32_t>> block;
  std::vector<size_t> offset;
  try {
    text.reserve(wanted);
    block.reserve(wanted);  // the pushes below cannot throw
    offset.assign(wanted + 1, 0);
    for (unsigned i = 0; i < wanted; ++i) {
      kep::base::LargeArray<char> t(static_cast<char*>(std::malloc(chunk_bytes)));
      kep::base::LargeArray<int32_t> b(
          static_cast<int32_t*>(std::malloc(sizeof(int32_t) * block_ints)));
      if (!t || !b) break;
      text.push_back(std::move(t));
      block.push_back(std::move(b));
    }
  } catch (const std::bad_alloc&) {
    text.clear();
  }
  if (text.empty()) return ::exportRAW(v, height, width, r_file, reason);
  const unsigned parts = static_cast<unsigned>(text.size());
  ResultFile result(r_file);
  std::FILE* file = result.get();
  if (!file) return label_export_failure(r_file, result.error(), reason);
  auto band = [&](unsigned part, unsigned int& r0, unsigned int& r1) {
    r0 = static_cast<unsigned int>(part_begin(height, parts, part));
    r1 = static_cast<unsigned int>(part_begin(height, parts, part + 1));
  };
  if (parts == 1) {
    for (unsigned int r0 = 0; r0 < height; r0 += chunk_rows) {
      const unsigned int r1 = std::min(height, r0 + chunk_rows);
      char* const out = text[0].get();
      const size_t bytes =
          static_cast<size_t>(format_rows(v, height, width, r0, r1, block[0].get(), out) - out);
      if (std::fwrite(out, 1, bytes, file) != bytes) {
        result.write_failed(errno);
        break;
      }
    }
  } else {
    run_parts(parts, [&](unsigned part) {
      unsigned int r0, r1;
      band(part, r0, r1);
      offset[part + 1] = text_length(v, height, width, r0, r1);
    });
    for (unsigned part = 0; part < parts; ++part) offset[part + 1] += offset[part];
    // Each part's text goes into the mapped file at its offset (the parts
    // copy at once), else out with pwrite, one part at a time under the
    // file's lock.
    char* const mapped = result.map(offset[parts]);
    const int fd = fileno(file);
    std::vector<int> failed(parts, 0);  // the errno of a part's failed write
    run_parts(parts, [&](unsigned part) {
      unsigned int r0, r1;
      band(part, r0, r1);
      size_t at = offset[part];
      for (unsigned int c0 = r0; c0 < r1 && !failed[part]; c0 += chunk_rows) {
        const unsigned int c1 = std::min(r1, c0 + chunk_rows);
        char* const out = text[part].get();
        const char* p = out;
        const char* const end = format_rows(v, height, width, c0, c1, block[part].get(), out);
        if (mapped) {
          if (at + static_cast<size_t>(end - out) > offset[part + 1]) {
            failed[part] = EIO;  // longer than measured: never past the part's bytes
            break;
          }
          std::memcpy(mapped + at, out, static_cast<size_t>(end - out));
          at += static_cast<size_t>(end - out);
          if (c1 == r1) ResultFile::release_stored(mapped + offset[part], at - offset[part]);
          continue;
        }
        while (p < end) {
          const ssize_t n = ::pwrite(fd, p, static_cast<size_t>(end - p), static_cast<off_t>(at));
          if (n <= 0) {
            failed[part] = n < 0 ? errno : EIO;
            break;
          }
          p += n;
          at += static_cast<size_t>(n);
        }
      }
    });
    for (const int error : failed)
      if (error) result.write_failed(error);
  }
  if (!result.commit()) return label_export_failure(r_file, result.error(), reason);
  label_export_saved(r_file, height, width);
  return 0;
}

// The boundary map as basin2lines makes it, bands of lines on up to `threads`
// threads.
void boundary_map(int32_t* in, int32_t* out, unsigned int width, unsigned int height,
                  unsigned threads) {
  if (width == 0 || height == 0) return;
  const size_t min_lines = std::max<size_t>(1, kMinLabels / width);
  parallel_for(threads, height, min_lines, [&](size_t y0, size_t y1) {
    boundary_lines(in, out, width, height, static_cast<unsigned int>(y0),
                   static_cast<unsigned int>(y1));
  });
}

// The boundary image as exportPGM writes it, its bytes gathered on up to
// `threads` threads in place in the mapped file (else in a buffer written at
// once).
int write_boundary_image(int32_t* v, char* o_file, unsigned int height, unsigned int width,
                         unsigned threads, std::string* reason) {
  char header[64];
  std::snprintf(header, sizeof header, "P5\n# CREATOR: wshed-cpu-CA algorithm\n%d %d\n255\n",
                static_cast<int>(width), static_cast<int>(height));
  ResultFile result(o_file);
  if (!result.get()) return label_export_failure(o_file, result.error(), reason);
  if (!write_filled(result, header, static_cast<size_t>(height) * width, [&](unsigned char* out) {
        row_major_low_bytes(v, height, width, out, threads);
      }))
    return label_export_failure(o_file, "out of memory", reason);
  if (!result.commit()) return label_export_failure(o_file, result.error(), reason);
  label_export_saved(o_file, height, width);
  return 0;
}

}  // namespace

int exportRAW(const Execution& execution, int32_t* v, unsigned int height, unsigned int width,
              char* r_file, std::string* reason) {
  if (on_literal_path(execution, Kernel::kLabelText))
    return ::exportRAW(v, height, width, r_file, reason);
  return write_label_text(v, height, width, r_file, execution.threads, reason);
}

void basin2lines(const Execution& execution, int32_t* in, int32_t* out, unsigned int width,
                 unsigned int height) {
  if (on_literal_path(execution, Kernel::kBoundaryMap))
    return ::basin2lines(in, out, width, height);
  boundary_map(in, out, width, height, execution.threads);
}

int exportPGM(const Execution& execution, int32_t* v, char* o_file, unsigned int height,
              unsigned int width, std::string* reason) {
  if (on_literal_path(execution, Kernel::kBoundaryImage))
    return ::exportPGM(v, o_file, height, width, reason);
  return write_boundary_image(v, o_file, height, width, execution.threads, reason);
}

}  // namespace kep
