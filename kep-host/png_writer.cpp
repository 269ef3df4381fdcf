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

// Row r of the planes (plane k at planes + k * plane_size, rows of W bytes)
// interleaved into pixels of `channels` bytes.
void interleave(const uint8_t* planes, std::size_t plane_size, uint32_t W, int channels,
                std::size_t r, uint8_t* into) {
  for (std::size_t c = 0; c < W; ++c)
    for (int k = 0; k < channels; ++k) into[c * channels + k] = planes[k * plane_size + r * W + c];
}

// zlib counts input and output in 32 bits: both go in windows of at most
// this many bytes, so that runs of rows of any size deflate.
std::size_t window_bytes(std::size_t window) {
  return std::max<std::size_t>(1, std::min<std::size_t>(window, UINT32_MAX));
}

// Deflates one filtered row into zs, then flushes it with row_flush. Output
// room comes from room: refill(zs) when zlib has used what it had,
// exhausted(zs) when no more can be had. False when zlib fails.
template <typename Room>
bool deflate_row(z_stream& zs, const uint8_t* in, std::size_t in_left, int row_flush,
                 std::size_t window, Room& room) {
  for (;;) {
    if (zs.avail_in == 0) {
      const std::size_t take = std::min(in_left, window);
      zs.next_in = const_cast<uint8_t*>(in);
      zs.avail_in = static_cast<uInt>(take);
      in += take;
      in_left -= take;
    }
    if (zs.avail_out == 0) room.refill(zs);
    const int flush = in_left > 0 ? Z_NO_FLUSH : row_flush;
    const int status = deflate(&zs, flush);
    if (status == Z_STREAM_END) return flush == Z_FINISH && zs.avail_in == 0;
    // Z_BUF_ERROR: no progress was possible, which a bound-sized buffer
    // never causes while input or output room is left.
    if (status != Z_OK || room.exhausted(zs)) return false;
    // Done with this row once its input is in and, for a sync flush, the
    // flush is complete (deflate leaves output room when it has nothing
    // more to write); without a flush zlib keeps what is pending.
    if (zs.avail_in == 0 && in_left == 0 &&
        (flush == Z_NO_FLUSH || (flush == Z_SYNC_FLUSH && zs.avail_out > 0)))
      return true;
  }
}

// A piece's output sized once by deflateBound: zlib is given it a window at a time.
struct FixedRoom {
  uint8_t* end;
  std::size_t window;
  void refill(z_stream& zs) const {
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(end - zs.next_out, window));
  }
  bool exhausted(const z_stream& zs) const { return zs.avail_out == 0 && zs.next_out == end; }
};

// The flush after row r of a run of rows ending at row1.
int row_flush(std::size_t r, std::size_t row1, bool last) {
  return r + 1 < row1 ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
}

// A raw deflate stream (no zlib header), released on every way out.
using Deflater = std::unique_ptr<z_stream, int (*)(z_stream*)>;
Deflater start_deflate(z_stream& zs, int level) {
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Deflater(nullptr, &deflateEnd);
  return Deflater(&zs, &deflateEnd);
}

Piece deflate_rows(const uint8_t* planes, uint32_t W, uint32_t H, int channels, int level,
                   std::size_t row0, std::size_t row1, bool last, std::size_t window) {
  Piece piece;
  const std::size_t N = std::size_t{W} * H, bytes = std::size_t{W} * channels;
  std::vector<uint8_t> row(bytes), prior(bytes, 0), filtered(bytes + 1);
  std::vector<uint8_t> candidates[5];
  if (row0 > 0) interleave(planes, N, W, channels, row0 - 1, prior.data());
  z_stream zs{};
  const Deflater stream = start_deflate(zs, level);
  if (!stream) return piece;
  piece.bytes.resize(deflateBound(&zs, static_cast<uLong>((row1 - row0) * (bytes + 1))) + 64);
  FixedRoom room{piece.bytes.data() + piece.bytes.size(), window_bytes(window)};
  zs.next_out = piece.bytes.data();
  zs.avail_out = 0;
  piece.adler = adler32_z(0L, Z_NULL, 0);
  bool ok = true;
  for (std::size_t r = row0; r < row1 && ok; ++r) {
    interleave(planes, N, W, channels, r, row.data());
    filter_row(row.data(), prior.data(), bytes, channels, candidates, filtered.data());
    piece.adler = adler32_z(piece.adler, filtered.data(), filtered.size());
    piece.length += static_cast<uLong>(filtered.size());
    ok = deflate_row(zs, filtered.data(), filtered.size(), row_flush(r, row1, last), room.window,
                     room);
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

using FileCloser = PngFileCloser;

// The signature, the header and the zlib stream's header (deflate, 32 KiB
// window, check bits) in an IDAT of its own.
void put_head(std::FILE* file, uint32_t width, uint32_t height, int channels, bool& ok) {
  static const uint8_t kColourType[5] = {0, 0, 4, 2, 6};
  static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  ok = ok && std::fwrite(kSignature, 1, 8, file) == 8;
  std::vector<uint8_t> header;
  put_u32(header, width);
  put_u32(header, height);
  header.insert(header.end(), {8, kColourType[channels], 0, 0, 0});
  put_chunk(file, "IHDR", header.data(), header.size(), ok);
  const uint8_t zlib_header[2] = {0x78, 0x01};
  put_chunk(file, "IDAT", zlib_header, 2, ok);
}

// The checksum of the whole filtered image in an IDAT of its own, and the end.
void put_tail(std::FILE* file, uLong adler, bool& ok) {
  std::vector<uint8_t> checksum;
  put_u32(checksum, static_cast<uint32_t>(adler));
  put_chunk(file, "IDAT", checksum.data(), checksum.size(), ok);
  put_chunk(file, "IEND", nullptr, 0, ok);
}

// The longest IDAT chunk written: max_chunk, within what a PNG allows.
std::size_t chunk_limit(std::size_t max_chunk) {
  return std::max<std::size_t>(1, std::min(max_chunk, kLargestChunk));
}

// Flushes and closes file; throws Failure naming path when that or an
// earlier write (ok false) failed.
void close_png(std::unique_ptr<std::FILE, FileCloser>& file, bool ok, const std::string& path) {
  ok = ok && std::fflush(file.get()) == 0;
  const int saved_errno = errno;
  ok = std::fclose(file.release()) == 0 && ok;
  if (!ok)
    throw Failure("cannot write " + path + ": " + std::strerror(saved_errno ? saved_errno : errno));
}

// A new file at path, for writing; throws Failure naming it.
std::unique_ptr<std::FILE, FileCloser> open_png(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) throw Failure("cannot write " + path + ": " + std::strerror(errno));
  return file;
}

}  // namespace

void write_png(const std::string& path, const uint8_t* planes, uint32_t width, uint32_t height,
               int channels, int level, unsigned threads, std::size_t max_chunk,
               std::size_t zlib_window) {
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

  std::unique_ptr<std::FILE, FileCloser> file = open_png(path);
  bool ok = true;
  put_head(file.get(), width, height, channels, ok);
  // A piece can exceed what one chunk may hold (a run of rows of a large
  // picture on few threads): it is cut into chunks of at most max_chunk.
  const std::size_t limit = chunk_limit(max_chunk);
  for (const Piece& piece : pieces)
    for (std::size_t at = 0; at < piece.bytes.size(); at += limit)
      put_chunk(file.get(), "IDAT", piece.bytes.data() + at,
                std::min(limit, piece.bytes.size() - at), ok);
  put_tail(file.get(), adler, ok);
  close_png(file, ok, path);
}

// The stream's output: a buffer drained into chunks as they fill, always
// with room for what one row can make, so that zlib never runs out of it.
struct PngStripWriter::Room {
  std::vector<uint8_t> bytes;
  std::size_t margin = 0;  // the room a row's deflate call may need
  // Gives zs at least margin bytes of room after what it has made.
  void refill(z_stream& zs) {
    const std::size_t used = static_cast<std::size_t>(zs.next_out - bytes.data());
    if (bytes.size() - used < margin) bytes.resize(used + 2 * margin);
    zs.next_out = bytes.data() + used;
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(bytes.size() - used, UINT32_MAX));
  }
  bool exhausted(const z_stream&) const { return false; }
};

PngStripWriter::PngStripWriter(const std::string& path, uint32_t width, uint32_t height,
                               int channels, int level, unsigned threads, std::size_t max_chunk)
    : path_(path),
      width_(width),
      height_(height),
      channels_(channels),
      level_(level),
      parts_(kep::part_count(height, threads, kMinRowsPerPart)),
      chunk_limit_(chunk_limit(max_chunk)),
      row_(std::size_t{width} * channels),
      prior_(std::size_t{width} * channels, 0),
      filtered_(std::size_t{width} * channels + 1),
      room_(std::make_unique<Room>()),
      zs_(std::make_unique<z_stream>()),
      stream_(nullptr, &deflateEnd),
      file_(open_png(path)) {
  adler_ = adler32(0L, Z_NULL, 0);
  put_head(file_.get(), width, height, channels, ok_);
}

PngStripWriter::~PngStripWriter() = default;

void PngStripWriter::start_piece() {
  *zs_ = z_stream{};
  stream_ = start_deflate(*zs_, level_);
  if (!stream_) throw Failure("cannot write " + path_ + ": zlib could not compress the picture");
  // What one call can make: the row, what zlib holds back, a flush's markers.
  room_->margin = deflateBound(zs_.get(), static_cast<uLong>(filtered_.size() + (1u << 17))) + 64;
  room_->bytes.assign(chunk_limit_ + 2 * room_->margin, 0);
  zs_->next_out = room_->bytes.data();
  piece_adler_ = adler32_z(0L, Z_NULL, 0);
  piece_length_ = 0;
}

void PngStripWriter::drain(bool all) {
  const std::size_t used = static_cast<std::size_t>(zs_->next_out - room_->bytes.data());
  std::size_t at = 0;
  while (used - at >= chunk_limit_ || (all && at < used)) {
    const std::size_t size = std::min(chunk_limit_, used - at);
    put_chunk(file_.get(), "IDAT", room_->bytes.data() + at, size, ok_);
    at += size;
  }
  std::memmove(room_->bytes.data(), room_->bytes.data() + at, used - at);
  zs_->next_out = room_->bytes.data() + (used - at);
}

void PngStripWriter::write_rows(const uint8_t* planes, uint32_t rows) {
  const std::size_t plane = std::size_t{width_} * rows;
  std::vector<uint8_t> candidates[5];
  for (uint32_t i = 0; i < rows; ++i, ++row_index_) {
    if (row_index_ >= height_) throw Failure("cannot write " + path_ + ": rows past the picture");
    const std::size_t end = kep::part_begin(height_, parts_, part_ + 1);
    if (row_index_ == kep::part_begin(height_, parts_, part_)) start_piece();
    interleave(planes, plane, width_, channels_, i, row_.data());
    filter_row(row_.data(), prior_.data(), row_.size(), channels_, candidates, filtered_.data());
    piece_adler_ = adler32_z(piece_adler_, filtered_.data(), filtered_.size());
    piece_length_ += static_cast<uLong>(filtered_.size());
    room_->refill(*zs_);
    const bool last = part_ + 1 == parts_;
    if (!deflate_row(*zs_, filtered_.data(), filtered_.size(), row_flush(row_index_, end, last),
                     window_bytes(kZlibWindowBytes), *room_))
      throw Failure("cannot write " + path_ + ": zlib could not compress the picture");
    row_.swap(prior_);
    drain(row_index_ + 1 == end);
    if (row_index_ + 1 == end) {
      stream_.reset();
      adler_ = adler32_combine(adler_, piece_adler_, static_cast<z_off_t>(piece_length_));
      ++part_;
    }
  }
}

void PngStripWriter::finish() {
  if (row_index_ != height_) throw Failure("cannot write " + path_ + ": rows missing");
  put_tail(file_.get(), adler_, ok_);
  close_png(file_, ok_, path_);
}

}  // namespace kep_host
