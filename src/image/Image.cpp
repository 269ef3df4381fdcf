/*
 * Owns the pixel bytes of a grey or RGB image and converts them from PGM or PPM streams, plain or
 * binary, and to binary ones. Reading runs in a fixed order: magic number, header numbers with
 * comments skipped, size checks, raster into a temporary buffer, then handover to the image. Rows
 * are stored bottom up, so reader and writer both walk y from height - 1 down to 0 while the
 * stream runs from the top row. Rejected input is reported by throwing ImageException.
 */
#include "Image.h"

#include <cassert>
#include <climits>
#include <cstdint>
#include <iostream>
#include <memory>
#include <vector>

// Carries no data: its type alone selects the extraction operator that skips blanks and comments.
const _pnmws pnmws{};

namespace {

const char kNotPnm[] = "The file does not seem to be in PNM format.";
const char kNotPpmPgm[] = "The file does not seem to be in PPM/PGM format.";
const char kPbm[] = "PBM format not supported";
const char kCorrupted[] = "The PNM file seems to be corrupted.";

bool is_pnm_blank(int ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// Sample s of a file with the given maxval as a byte: s * scale in single
// precision, truncated; maxval itself (which gives 256) becomes 255.
unsigned char scale_sample(int s, float scale) {
  // With maxval 15 the scale is about 17.07, so sample 7 gives 119.47 and is stored as 119.
  const int v = static_cast<int>(static_cast<float>(s) * scale);
  return static_cast<unsigned char>(v > 255 ? 255 : v);
}

// Bytes left in a seekable stream, or -1 when it cannot tell.
int64_t remaining_bytes(std::istream& is) {
  // A stream already at its end or failed is not probed, so its state flags stay as they were for
  // the caller.
  if (is.rdstate() != std::ios::goodbit) return -1;
  const std::istream::pos_type here = is.tellg();
  if (here == std::istream::pos_type(-1)) return -1;
  is.seekg(0, std::ios::end);
  const std::istream::pos_type end = is.tellg();
  is.seekg(here);
  if (end == std::istream::pos_type(-1) || !is) {
    // A failed seek sets failbit, which would make later reads fail; clearing it and going back
    // lets the raster still be read without a size check.
    is.clear();
    is.seekg(here);
    return -1;
  }
  return static_cast<int64_t>(end - here);
}

}  // namespace

// Image ---------------------------------------------------------------------

Image::Image(PixelType _pixel, int _width, int _height)
    : type(_pixel), width(_width), height(_height) {
  // The new bytes are not initialised; the caller has to fill them before reading them.
  pt = new unsigned char[static_cast<std::size_t>(getDataSize())];
}

Image::Image(const Image& I) : type(I.type), width(I.width), height(I.height) {
  const int size = getDataSize();
  if (I.pt) {
    pt = new unsigned char[static_cast<std::size_t>(size)];
    std::copy(I.pt, I.pt + size, pt);
  }
  putDebug(std::cerr);
}

Image& Image::operator=(const Image& I) {
  // Without this test, self-assignment would free the very pixels about to be copied.
  if (this == &I) return *this;
  release();
  type = I.type;
  width = I.width;
  height = I.height;
  if (I.pt) {
    const int size = getDataSize();
    pt = new unsigned char[static_cast<std::size_t>(size)];
    std::copy(I.pt, I.pt + size, pt);
  }
  putDebug(std::cerr);
  return *this;
}

Image::~Image() { release(); }

// Can be called repeatedly: deleting null does nothing, and the reset pointer keeps the destructor
// from freeing the array twice.
void Image::release() {
  delete[] pt;
  pt = nullptr;
}

int Image::getPixelSize() const {
  switch (type) {
    case L:
      return 1;
    case RGB:
      return 3;
  }
  assert(false && "unknown pixel type");
  return 0;
}

std::ostream& Image::putDebug(std::ostream& os) const {
  return os << "[Image t:" << type << " w:" << width << " h:" << height << "]";
}

std::ostream& operator<<(std::ostream& os, Image::PixelType type) {
  switch (type) {
    case Image::L:
      return os << "L";
    case Image::RGB:
      return os << "RGB";
  }
  assert(false && "unknown pixel type");
  return os;
}

// PNM codec -----------------------------------------------------------------

std::istream& operator>>(std::istream& is, const _pnmws&) {
  for (;;) {
    const int ch = is.peek();
    if (ch == std::char_traits<char>::eof()) return is;
    if (is_pnm_blank(ch)) {
      is.get();
    } else if (ch == '#') {
      is.get();
      for (;;) {
        const int c = is.get();
        if (c == std::char_traits<char>::eof()) {
          // Hitting the end inside a comment sets failbit as well as eofbit. Only eofbit is kept,
          // so a comment that ends the stream is no error in itself, but a number expected after
          // it still fails to parse.
          is.clear(is.rdstate() & ~std::ios::failbit);
          return is;
        }
        if (c == '\n' || c == '\r') break;
      }
    } else {
      return is;
    }
  }
}

std::istream& operator>>(std::istream& is, Image& I) {
  // The old pixels go first, so they are lost even if the read fails. After an exception, width
  // and height may already hold the header's values although there is no pixel array.
  I.release();
  I.width = 0;
  I.height = 0;

  if (is.get() != 'P') throw ImageException(kNotPnm);
  int magic = 0;
  if (!(is >> magic)) throw ImageException(kNotPnm);
  bool plain = false;
  switch (magic) {
    case 1:
    case 4:
      throw ImageException(kPbm);
    case 2:
      I.type = Image::L, plain = true;
      break;
    case 3:
      I.type = Image::RGB, plain = true;
      break;
    case 5:
      I.type = Image::L;
      break;
    case 6:
      I.type = Image::RGB;
      break;
    default:
      throw ImageException(kNotPpmPgm);
  }

  int maxval = 0;
  is >> pnmws >> I.width >> pnmws >> I.height >> pnmws >> maxval;
  // One test covers the three numbers, because a failed extraction makes those after it fail too.
  if (is.fail()) throw ImageException(kCorrupted);
  const int pixel_size = I.getPixelSize();
  // The byte count, pixel size x width x height, is a 32-bit signed int, and
  // so is every partial product on the way to it.
  const int64_t row_bytes = static_cast<int64_t>(pixel_size) * I.width;
  // The order matters: once row_bytes is known to be at most INT_MAX, its product with the height
  // stays below 2^62 and cannot overflow 64 bits.
  if (I.width < 0 || I.height < 0 || maxval < 1 || maxval > 65535 || row_bytes > INT_MAX ||
      row_bytes * I.height > INT_MAX)
    throw ImageException(kCorrupted);

  if (plain) {
    is >> pnmws;
  } else {
    const int ch = is.peek();
    // At most one line-end byte is taken, since a following 10 or 13 may already be a sample.
    if (ch == '\n' || ch == '\r') is.get();
  }

  // A raster larger than what is left of a seekable stream cannot be there:
  // refuse it before allocating (a tiny file may claim gigabytes).
  const int64_t samples = static_cast<int64_t>(pixel_size) * I.width * I.height;
  // A plain sample needs at least one digit, with a separator between neighbours: three samples
  // such as "0 0 0" take 2 * 3 - 1 = 5 bytes.
  const int64_t least_bytes =
      plain ? 2 * samples - 1 : samples * (maxval > 255 ? 2 : 1);
  const int64_t available = remaining_bytes(is);
  if (available >= 0 && least_bytes > available) throw ImageException(kCorrupted);

  // The pixels become the image's only once the whole raster has been read,
  // so a failed read leaves it without a pixel array.
  std::unique_ptr<unsigned char[]> pixels(
      new unsigned char[static_cast<std::size_t>(I.getDataSize())]);
  const float scale = 256.0f / static_cast<float>(maxval);
  const int row_samples = pixel_size * I.width;
  auto row_of = [&](int y) { return pixels.get() + static_cast<std::size_t>(row_samples) * y; };

  if (samples == 0) {
    // No raster to read: a width of 0 may come with any height.
  } else if (plain) {
    for (int y = I.height - 1; y >= 0; --y) {
      unsigned char* row = row_of(y);
      for (int i = 0; i < row_samples; ++i) {
        int s = 0;
        // The range check keeps the scaled value within 0 to 256, which scale_sample relies on.
        if (!(is >> s) || s < 0 || s > maxval) throw ImageException(kCorrupted);
        row[i] = scale_sample(s, scale);
      }
    }
  } else if (maxval <= 255) {
    for (int y = I.height - 1; y >= 0; --y) {
      is.read(reinterpret_cast<char*>(row_of(y)), row_samples);
      // A short count means that the stream ended within the row.
      if (is.gcount() != row_samples) throw ImageException(kCorrupted);
    }
  } else {
    // Two bytes per sample, most significant first.
    std::vector<unsigned char> wide(static_cast<std::size_t>(row_samples) * 2);
    for (int y = I.height - 1; y >= 0; --y) {
      is.read(reinterpret_cast<char*>(wide.data()), static_cast<std::streamsize>(wide.size()));
      if (is.gcount() != static_cast<std::streamsize>(wide.size()))
        throw ImageException(kCorrupted);
      unsigned char* row = row_of(y);
      for (int i = 0; i < row_samples; ++i) {
        // The shift binds tighter than the or: bytes 1 and 2 give 256 + 2 = 258.
        const int s = wide[2 * i] << 8 | wide[2 * i + 1];
        if (s > maxval) throw ImageException(kCorrupted);
        row[i] = scale_sample(s, scale);
      }
    }
  }
  // Ownership passes to the image, whose release() frees the array with delete[].
  I.pt = pixels.release();
  return is;
}

// The maxval is fixed at 255 because pixels are held as bytes; an RGB image 4 wide and 2 high gets
// "P6", then "4 2 255", each ended by a newline.
std::string pnm_header(Image::PixelType type, int width, int height) {
  return std::string("P") + (type == Image::L ? '5' : '6') + '\n' + std::to_string(width) + ' ' +
         std::to_string(height) + " 255" + '\n';
}

std::ostream& operator<<(std::ostream& os, const Image& I) {
  os << pnm_header(I.getPixelType(), I.getWidth(), I.getHeight()) << std::flush;
  const std::streamsize row_bytes =
      static_cast<std::streamsize>(I.getPixelSize()) * I.getWidth();
  // Testing row_bytes spares an image of width 0 from looping over a possibly huge height.
  for (int y = I.getHeight() - 1; y >= 0 && row_bytes > 0; --y)
    os.write(reinterpret_cast<const char*>(I.getPixelPt(0, y)), row_bytes);
  return os << std::flush;
}
