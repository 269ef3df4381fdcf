/*
 * Writes a label map as text or as a grey image, and derives a boundary map from labels. Both
 * writers follow one path: open a ResultFile, write until the first failure, record errno, commit,
 * then print either the failure line or the save notice. The writers read column-major labels and
 * emit rows from the top, while basin2lines works along lines of width elements.
 */
#include "label_export_cpu.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "image/result_file.h"

// Returns 1 so that a writer can report and leave in one statement.
int kep::label_export_failure(const char* path, const std::string& why, std::string* reason) {
  std::fprintf(stderr, "Failed to save data to file: %s\n", path);
  if (reason) *reason = why;
  return 1;
}

void kep::label_export_saved(const char* path, unsigned int height, unsigned int width) {
  const unsigned int pixels = height * width;
  std::printf("(INFO) Saved '%s', %d x %d (%i pixels) (%li Kb)\n", path,
              static_cast<int>(width), static_cast<int>(height), static_cast<int>(pixels),
              static_cast<long>(pixels / 1024));
}

using kep::label_export_failure;
using kep::label_export_saved;
using kep::ResultFile;

int exportRAW(int32_t* v, unsigned int height, unsigned int width, char* r_file,
              std::string* reason) {
  ResultFile result(r_file);
  std::FILE* file = result.get();
  if (!file) return label_export_failure(r_file, result.error(), reason);
  bool written = true;  // until a write fails, whose errno is the reason
  for (unsigned int r = 0; r < height && written; ++r) {
    for (unsigned int c = 0; c < width && written; ++c)
      written = std::fprintf(file, "%d ", v[r + height * c]) >= 0;
    written = written && std::fputc('\n', file) != EOF;
  }
  // errno is read straight after the loop, before another call can overwrite it.
  if (!written) result.write_failed(errno);
  if (!result.commit()) return label_export_failure(r_file, result.error(), reason);
  label_export_saved(r_file, height, width);
  return 0;
}

void basin2lines(int32_t* in, int32_t* out, unsigned int width, unsigned int height) {
  for (unsigned int y = 0; y < height; ++y) {
    for (unsigned int x = 0; x < width; ++x) {
      const unsigned int p = x + width * y;
      const int32_t value = in[p];
      // in and out must be separate arrays, since later pixels still read in[p - 1] and in[p -
      // width].
      out[p] = 255;
      if ((x > 0 && in[p - 1] > value) || (y > 0 && in[p - width] > value) ||
          (x + 1 < width && in[p + 1] > value) || (y + 1 < height && in[p + width] > value))
        out[p] = 0;
    }
  }
}

int exportPGM(int32_t* v, char* o_file, unsigned int height, unsigned int width,
              std::string* reason) {
  const std::size_t pixels = static_cast<std::size_t>(height) * width;
  std::unique_ptr<int32_t[], decltype(&std::free)> rows(
      static_cast<int32_t*>(std::malloc((pixels == 0 ? 1 : pixels) * sizeof(int32_t))),
      &std::free);
  // Checked before the ResultFile is made, so running out of memory here leaves the target alone.
  if (!rows) return label_export_failure(o_file, "out of memory", reason);
  // Transposes to row order: with height 2 and width 3, row 1 of column 0 moves from v[1] to
  // rows[3].
  for (unsigned int c = 0; c < width; ++c)
    for (unsigned int r = 0; r < height; ++r) rows[c + width * r] = v[r + height * c];

  ResultFile result(o_file);
  std::FILE* file = result.get();
  if (!file) return label_export_failure(o_file, result.error(), reason);
  bool written = std::fprintf(file, "P5\n# CREATOR: wshed-cpu-CA algorithm\n%d %d\n255\n",
                              static_cast<int>(width), static_cast<int>(height)) >= 0;
  // The cast keeps the label modulo 256: 0 and 255 pass unchanged, 300 becomes 44.
  for (std::size_t i = 0; i < pixels && written; ++i)
    written = std::fputc(static_cast<unsigned char>(rows[i]), file) != EOF;
  if (!written) result.write_failed(errno);
  if (!result.commit()) return label_export_failure(o_file, result.error(), reason);
  label_export_saved(o_file, height, width);
  return 0;
}
