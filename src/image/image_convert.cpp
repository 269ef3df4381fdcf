/*
 * Converts between the interleaved bytes of an Image, whose row 0 is at the bottom, and the
 * planar, column-major floats of an image_t, whose row 0 is at the top. Reading fills a newly
 * allocated array; writing builds a temporary Image and streams it into a ResultFile. The target
 * name changes only when that file's commit succeeds, and failures leave as exceptions.
 */
#include "image_convert.h"

#include <ext/stdio_filebuf.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <new>
#include <ostream>

#include "base/large_array.h"
#include "image/result_file.h"

void image_to_matlab(Image& IMG, image_t& im) {
  im.N1 = IMG.getHeight();
  im.N2 = IMG.getWidth();
  im.K = IMG.getPixelSize();
  const int plane = im.N1 * im.N2;
  const std::size_t count = static_cast<std::size_t>(plane) * static_cast<std::size_t>(im.K);
  // Every feature is written below: no zero-fill.
  im.I = static_cast<float*>(kep::base::allocate_large_array(count, sizeof(float), false));
  if (!im.I) throw std::bad_alloc();
  for (int k = 0; k < im.K; ++k)
    for (int c = 0; c < im.N2; ++c)
      for (int r = 0; r < im.N1; ++r) {
        const unsigned char b = IMG.getPixelPt(c, im.N1 - 1 - r)[k];
        // With N1 = 4 and N2 = 3, plane is 12: r = 1, c = 2, k = 1 reads byte 1 of the pixel at x
        // = 2, y = 2 and fills element 1 + 8 + 12 = 21.
        im.I[r + im.N1 * c + plane * k] = kep::byte_to_feature(b);
      }
}

void write_image(image_t im, const char* filename) {
  if (im.K != 1 && im.K != 3)
    throw Exception("write_image: only 1 or 3 planes can be written as PNM");
  Image IMGOUT(im.K > 1 ? Image::RGB : Image::L, im.N2, im.N1);
  const int plane = im.N1 * im.N2;
  for (int k = 0; k < im.K; ++k)
    for (int c = 0; c < im.N2; ++c)
      for (int r = 0; r < im.N1; ++r)
        IMGOUT.getPixelPt(c, im.N1 - 1 - r)[k] =
            kep::feature_to_byte(im.I[r + im.N1 * c + plane * k]);
  kep::write_pnm(IMGOUT, filename);
}

void kep::write_pnm(const Image& image, const char* filename) {
  kep::ResultFile file(filename);
  if (!file.get()) throw Exception("Could not open the file");
  {
    // The inner scope ends the stream buffer's life before commit closes the FILE beneath it.
    __gnu_cxx::stdio_filebuf<char> buffer(file.get(), std::ios::out | std::ios::binary);
    std::ostream ofs(&buffer);
    ofs << image;
    ofs.flush();  // into the file, whose errors commit sees
    if (ofs.fail()) file.write_failed(errno);
  }
  if (!file.commit()) throw Exception("Could not write the file: " + file.error());
}
