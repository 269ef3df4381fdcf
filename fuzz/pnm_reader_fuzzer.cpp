// Feeds arbitrary bytes to the PNM reader. An accepted image must write and
// read back to the same pixels; anything else must be an ImageException.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "image/Image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  Image image;
  try {
    in >> image;
  } catch (const ImageException&) {
    return 0;
  }
  if (image.getDataSize() != 0 && !image.getDataPt()) std::abort();
  std::ostringstream out;
  out << image;
  std::istringstream again(out.str());
  Image copy;
  again >> copy;
  if (copy.getWidth() != image.getWidth() || copy.getHeight() != image.getHeight() ||
      copy.getPixelType() != image.getPixelType() ||
      std::memcmp(copy.getDataPt(), image.getDataPt(), image.getDataSize()) != 0)
    std::abort();
  return 0;
}
