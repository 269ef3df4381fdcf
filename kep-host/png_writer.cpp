#include "png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/parallel_for.h"
#include "failures.h"

namespace kep_host {
namespace {

// Rows per run at least: fewer would cost more in restarted windows than
// the threads win.
constexpr std::size_t kMinRowsPerPart = 64;

// The longest chunk a PNG may hold.
constexpr std::size_t kLargestChunk = 0x7FFFFFFF;

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// One row filtered five ways (None, Sub, Up, Average, Paeth) into out
// (1 + row bytes): the filter with the least sum of the bytes taken as
// signed values.
void filter_row(const uint8_t* row, const uint8_t* prior, std::size_t bytes, int bpp,
                std::vector<uint8_t> candidates[5], uint8_t* out) {
  uint64_t best_sum = UINT64_MAX;
  int best = 0;
  for (int f = 0; f < 5; ++f) {
    std::vector<uint8_t>& c = candidates[f];
    c.resize(bytes);
    uint64_t sum = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      const int a = i >= static_cast<std::size_t>(bpp) ? row[i - bpp] : 0;
      const int b = prior[i];
      const int up_left = i >= static_cast<std::size_t>(bpp) ? prior[i - bpp] : 0;
      const int predictor = f == 0 ? 0 : f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : paeth(a, b, up_left);
      const uint8_t v = static_cast<uint8_t>(row[i] - predictor);
      c[i] = v;
      sum += v < 128 ? v : 256 - v;
    }
    if (sum < best_sum) best_sum = sum, best = f;
  }
  out[0] = static_cast<uint8_t>(best);
  std::memcpy(out + 1, candidates[best].data(), bytes);
}

// One run of rows: filtered, deflated as raw deflate ending in a sync flush
// (or the final block when last), with the Adler-32 of what it deflated.
struct Piece {
  std::vector<uint8_t> bytes;
  uLong adler = 0;
  uLong length = 0;
  bool ok = false;
};

Piece deflate_rows(const uint8_t* planes, uint32_t W, uint32_t H, int channels, int level,
                   std::size_t row0, std::size_t row1, bool last, std::size_t window) {
  Piece piece;
  const std::size_t N = std::size_t{W} * H, bytes = std::size_t{W} * channels;
  std::vector<uint8_t> row(bytes), prior(bytes, 0), filtered(bytes + 1);
  std::vector<uint8_t> candidates[5];
  auto interleave = [&](std::size_t r, uint8_t* into) {
    for (std::size_t c = 0; c < W; ++c)
      for (int k = 0; k < channels; ++k) into[c * channels + k] = planes[k * N + r * W + c];
  };
  if (row0 > 0) interleave(row0 - 1, prior.data());
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return piece;
  // The stream's state is released on every way out, std::bad_alloc too.
  const std::unique_ptr<z_stream, int (*)(z_stream*)> stream(&zs, &deflateEnd);
  piece.bytes.resize(deflateBound(&zs, static_cast<uLong>((row1 - row0) * (bytes + 1))) + 64);
  // zlib counts input and output in 32 bits: both go in windows of at most
  // `window` bytes, so that runs of rows of any size deflate.
  const std::size_t window_bytes = std::max<std::size_t>(1, std::min<std::size_t>(window, UINT32_MAX));
  uint8_t* const out_end = piece.bytes.data() + piece.bytes.size();
  zs.next_out = piece.bytes.data();
  zs.avail_out = 0;
  piece.adler = adler32_z(0L, Z_NULL, 0);
  bool ok = true;
  for (std::size_t r = row0; r < row1 && ok; ++r) {
    interleave(r, row.data());
    filter_row(row.data(), prior.data(), bytes, channels, candidates, filtered.data());
    piece.adler = adler32_z(piece.adler, filtered.data(), filtered.size());
    piece.length += static_cast<uLong>(filtered.size());
    const int row_flush = r + 1 < row1 ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
    const uint8_t* in = filtered.data();
    std::size_t in_left = filtered.size();
    for (;;) {
      if (zs.avail_in == 0) {
        const std::size_t take = std::min(in_left, window_bytes);
        zs.next_in = const_cast<uint8_t*>(in);
        zs.avail_in = static_cast<uInt>(take);
        in += take;
        in_left -= take;
      }
      if (zs.avail_out == 0)
        zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out_end - zs.next_out, window_bytes));
      const int flush = in_left > 0 ? Z_NO_FLUSH : row_flush;
      const int status = deflate(&zs, flush);
      if (status == Z_STREAM_END) {
        ok = flush == Z_FINISH && zs.avail_in == 0;
        break;
      }
      // Z_BUF_ERROR: no progress was possible, which a bound-sized buffer
      // never causes while input or output room is left.
      if (status != Z_OK || (zs.avail_out == 0 && zs.next_out == out_end)) {
        ok = false;
        break;
      }
      // Done with this row once its input is in and, for a sync flush, the
      // flush is complete (deflate leaves output room when it has nothing
      // more to write); without a flush zlib keeps what is pending.
      if (zs.avail_in == 0 && in_left == 0 &&
          (flush == Z_NO_FLUSH || (flush == Z_SYNC_FLUSH && zs.avail_out > 0)))
        break;
    }
    row.swap(prior);
  }
  zs.avail_out = 0;
  piece.bytes.resize(static_cast<std::size_t>(zs.next_out - piece.bytes.data()));
  piece.ok = ok;
  return piece;
}

void put_chunk(std::FILE* file, const char* type, const uint8_t* data, std::size_t size,
               bool& ok) {
  std::vector<uint8_t> head;
  put_u32(head, static_cast<uint32_t>(size));
  head.insert(head.end(), type, type + 4);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(type), 4);
  if (size) crc = crc32_z(crc, data, size);
  std::vector<uint8_t> tail;
  put_u32(tail, static_cast<uint32_t>(crc));
  ok = ok && std::fwrite(head.data(), 1, head.size(), file) == head.size() &&
       (size == 0 || std::fwrite(data, 1, size, file) == size) &&
       std::fwrite(tail.data(), 1, tail.size(), file) == tail.size();
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

}  // namespace

void write_png(const std::string& path, const uint8_t* planes, uint32_t width, uint32_t height,
               int channels, int level, unsigned threads, std::size_t max_chunk,
               std::size_t zlib_window) {
  static const uint8_t kColourType[5] = {0, 0, 4, 2, 6};
  const std::size_t H = height;
  const unsigned parts = kep::part_count(H, threads, kMinRowsPerPart);
  std::vector<Piece> pieces(parts);
  kep::run_parts(parts, [&](unsigned i) {
    pieces[i] = deflate_rows(planes, width, height, channels, level, kep::part_begin(H, parts, i),
                             kep::part_begin(H, parts, i + 1), i + 1 == parts, zlib_window);
  });
  uLong adler = adler32(0L, Z_NULL, 0);
  for (const Piece& piece : pieces) {
    if (!piece.ok) throw Failure("cannot write " + path + ": zlib could not compress the picture");
    adler = adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.length));
  }

  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) throw Failure("cannot write " + path + ": " + std::strerror(errno));
  static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  bool ok = std::fwrite(kSignature, 1, 8, file.get()) == 8;
  std::vector<uint8_t> header;
  put_u32(header, width);
  put_u32(header, height);
  header.insert(header.end(), {8, kColourType[channels], 0, 0, 0});
  put_chunk(file.get(), "IHDR", header.data(), header.size(), ok);
  // The zlib header (deflate, 32 KiB window, check bits), the pieces, the
  // checksum of the whole filtered image.
  const uint8_t zlib_header[2] = {0x78, 0x01};
  put_chunk(file.get(), "IDAT", zlib_header, 2, ok);
  // A piece can exceed what one chunk may hold (a run of rows of a large
  // picture on few threads): it is cut into chunks of at most max_chunk.
  const std::size_t chunk_limit = std::max<std::size_t>(1, std::min(max_chunk, kLargestChunk));
  for (const Piece& piece : pieces)
    for (std::size_t at = 0; at < piece.bytes.size(); at += chunk_limit)
      put_chunk(file.get(), "IDAT", piece.bytes.data() + at,
                std::min(chunk_limit, piece.bytes.size() - at), ok);
  std::vector<uint8_t> checksum;
  put_u32(checksum, static_cast<uint32_t>(adler));
  put_chunk(file.get(), "IDAT", checksum.data(), checksum.size(), ok);
  put_chunk(file.get(), "IEND", nullptr, 0, ok);
  ok = ok && std::fflush(file.get()) == 0;
  const int saved_errno = errno;
  ok = std::fclose(file.release()) == 0 && ok;
  if (!ok)
    throw Failure("cannot write " + path + ": " + std::strerror(saved_errno ? saved_errno : errno));
}

}  // namespace kep_host
