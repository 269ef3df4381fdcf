// Image: an 8-bit grey (L) or colour (RGB) raster that owns its pixel bytes,
// with its PNM reader and writer. Row y = 0 is the bottom row of the picture:
// the reader stores the file's top row at y = height - 1.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "Exception.h"

class Image;

// Tag whose extraction skips PNM whitespace and '#' comments.
struct _pnmws {};
extern const _pnmws pnmws;

std::istream& operator>>(std::istream& is, const _pnmws&);
std::istream& operator>>(std::istream& is, Image& I);
std::ostream& operator<<(std::ostream& os, const Image& I);

class Image {
 public:
  enum PixelType : int { L = 0, RGB = 1 };

  Image() = default;
  // Allocates pixel size * width * height bytes, not initialised.
  Image(PixelType _pixel, int _width, int _height);
  Image(const Image& I);
  Image& operator=(const Image& I);
  ~Image();

  unsigned char* getDataPt() { return pt; }
  const unsigned char* getDataPt() const { return pt; }
  int getDataSize() const { return getPixelSize() * width * height; }
  int getWidth() const { return width; }
  int getHeight() const { return height; }
  PixelType getPixelType() const { return type; }
  int getPixelSize() const;
  unsigned char* getPixelPt(int x, int y) { return pt + getPixelSize() * (x + width * y); }
  const unsigned char* getPixelPt(int x, int y) const {
    return pt + getPixelSize() * (x + width * y);
  }
  std::ostream& putDebug(std::ostream& os) const;

 private:
  friend std::istream& operator>>(std::istream& is, Image& I);
  void release();

  PixelType type = RGB;
  unsigned char* pt = nullptr;
  int width = 0;
  int height = 0;
};

std::ostream& operator<<(std::ostream& os, Image::PixelType type);

// The header operator<< writes before the raster: "P5" or "P6", the width,
// the height and maxval 255.
std::string pnm_header(Image::PixelType type, int width, int height);
