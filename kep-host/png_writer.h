// A PNG file of 8-bit planes, its compression split over threads: each run
// of rows is filtered and deflated on its own (a fresh window, ended by a
// sync flush), and the pieces form one zlib stream with the combined
// checksum, which every PNG reader decodes as usual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct z_stream_s;

namespace kep_host {

// Writes channels planes (1: grey, 2: grey and alpha, 3: RGB, 4: RGBA) of
// width x height bytes, plane k at planes + k * width * height, row-major,
// to path at zlib level `level`, on up to `threads` threads. Each row takes
// the filter with the smallest sum of absolute values, as libpng chooses.
// The compressed stream goes into IDAT chunks of at most max_chunk bytes
// (a PNG chunk holds at most 2^31 - 1; readers refuse a longer one).
// zlib, which counts in 32 bits, takes the rows and gives the stream in
// windows of at most zlib_window bytes. Throws Failure naming path.
constexpr std::size_t kPngChunkBytes = std::size_t{1} << 20;
constexpr std::size_t kZlibWindowBytes = std::size_t{1} << 30;
void write_png(const std::string& path, const uint8_t* planes, uint32_t width, uint32_t height,
               int channels, int level, unsigned threads,
               std::size_t max_chunk = kPngChunkBytes,
               std::size_t zlib_window = kZlibWindowBytes);

struct PngFileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// The PNG write_png makes on `threads` threads, byte for byte, written a
// strip of rows at a time, top to bottom: its runs of rows deflated one
// after the other as their rows come, so that only a strip and a chunk's
// output are held. Throws Failure naming path.
class PngStripWriter {
 public:
  PngStripWriter(const std::string& path, uint32_t width, uint32_t height, int channels,
                 int level, unsigned threads, std::size_t max_chunk = kPngChunkBytes);
  ~PngStripWriter();
  PngStripWriter(const PngStripWriter&) = delete;
  PngStripWriter& operator=(const PngStripWriter&) = delete;
  // The next `rows` rows: channels planes of width x rows bytes, plane k at
  // planes + k * width * rows, row-major.
  void write_rows(const uint8_t* planes, uint32_t rows);
  // Once every row is written: the checksum and the end, the file closed.
  void finish();

 private:
  struct Room;
  void start_piece();
  // Writes the full chunks of what is made (all: the rest too).
  void drain(bool all);

  std::string path_;
  uint32_t width_, height_;
  int channels_, level_;
  unsigned parts_, part_ = 0;
  std::size_t chunk_limit_;
  uint32_t row_index_ = 0;
  std::vector<uint8_t> row_, prior_, filtered_;
  std::unique_ptr<Room> room_;
  std::unique_ptr<z_stream_s> zs_;
  std::unique_ptr<z_stream_s, int (*)(z_stream_s*)> stream_;
  std::unique_ptr<std::FILE, PngFileCloser> file_;
  unsigned long adler_ = 0, piece_adler_ = 0, piece_length_ = 0;
  bool ok_ = true;
};

}  // namespace kep_host
