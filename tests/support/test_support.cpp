#include "test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "host_services.h"

namespace kep_test {

ScopedWorkdir::ScopedWorkdir(bool with_output_dir) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kep-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  if (with_output_dir) std::filesystem::create_directories(path_ + "/plugins/output");
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

ScopedWorkdir::~ScopedWorkdir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

MessageCapture::MessageCapture() {
  host_services::set_message_sink([this](const char* text) { messages_.emplace_back(text); });
}

MessageCapture::~MessageCapture() { host_services::set_message_sink({}); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::array<unsigned char, 8> parameter_block(const std::string& sigma, const std::string& tau) {
  std::array<unsigned char, 8> block{};
  for (std::size_t i = 0; i < 4 && i < sigma.size(); ++i) block[i] = sigma[i];
  for (std::size_t i = 0; i < 4 && i < tau.size(); ++i) block[4 + i] = tau[i];
  return block;
}

global_data::ImagePtr make_host_image(uint32_t width, uint32_t height, uint32_t bands,
                                      data_type_enum layout, const std::vector<double>& bv) {
  auto image = global_data::make_image(width, height, bands, layout);
  double* data = get_image_data(image.get());
  const std::size_t pixels = std::size_t{width} * height;
  for (std::size_t b = 0; b < bands; ++b)
    for (std::size_t p = 0; p < pixels; ++p)
      data[layout == BV ? b * pixels + p : p * bands + b] = bv.at(b * pixels + p);
  return image;
}

std::string pgm_bytes(int width, int height, const std::vector<uint8_t>& top_down) {
  std::string file = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  file.append(top_down.begin(), top_down.end());
  return file;
}

}  // namespace kep_test
