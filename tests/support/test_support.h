// Shared helpers of the test suite: a scratch working directory, a capture
// of the host's message sink, file reading, and host images.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "image_store.h"

namespace kep_test {

// Creates a fresh directory (with plugins/output unless told otherwise) and
// makes it the working directory for the object's lifetime.
class ScopedWorkdir {
 public:
  explicit ScopedWorkdir(bool with_output_dir = true);
  ~ScopedWorkdir();
  ScopedWorkdir(const ScopedWorkdir&) = delete;
  ScopedWorkdir& operator=(const ScopedWorkdir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

// Collects every message sent to the host's sink while it lives.
class MessageCapture {
 public:
  MessageCapture();
  ~MessageCapture();
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  std::vector<std::string> messages_;
};

std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// Parameter block of two fields, each text NUL-padded to 4 bytes.
std::array<unsigned char, 8> parameter_block(const std::string& sigma, const std::string& tau);

// A host image filled from band-sequential values (b*H*W + r*W + c),
// stored in the requested layout.
global_data::ImagePtr make_host_image(uint32_t width, uint32_t height, uint32_t bands,
                                      data_type_enum layout, const std::vector<double>& bv);

// A grey raw PGM file of width x height bytes given top row first.
std::string pgm_bytes(int width, int height, const std::vector<uint8_t>& top_down);

}  // namespace kep_test
