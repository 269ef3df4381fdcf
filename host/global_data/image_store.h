// C++ side of the stand-in host library: how a host creates, fills and
// destroys the images it hands to a plug-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "global_data.h"

namespace global_data {

// Creates a zero-filled image of width x height x bands doubles in the given
// layout. Returns null when the sizes overflow or memory runs out.
image_struct* create_image(uint32_t width, uint32_t height, uint32_t bands,
                           data_type_enum layout);
// The same with the samples left unset, for a host that writes every one
// before handing the image over.
image_struct* create_image_uninitialised(uint32_t width, uint32_t height, uint32_t bands,
                                         data_type_enum layout);
void destroy_image(image_struct* image);

// Number of samples (width * height * bands) of the image.
std::size_t sample_count(const image_struct* image);

struct ImageDeleter {
  void operator()(image_struct* image) const { destroy_image(image); }
};
using ImagePtr = std::unique_ptr<image_struct, ImageDeleter>;

inline ImagePtr make_image(uint32_t width, uint32_t height, uint32_t bands,
                           data_type_enum layout) {
  return ImagePtr(create_image(width, height, bands, layout));
}
inline ImagePtr make_uninitialised_image(uint32_t width, uint32_t height, uint32_t bands,
                                         data_type_enum layout) {
  return ImagePtr(create_image_uninitialised(width, height, bands, layout));
}

}  // namespace global_data
