/*
 * Changes process-wide state for a test and undoes the change in a destructor: working directory,
 * environment, message sink, file-size limit and C streams. Apart from the message sink, which is
 * simply emptied, each guard saves what it finds and puts it back, so guards over the same state
 * must end in reverse order of creation. The free functions handle small files, build inputs and
 * count threads.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "host_services.h"

namespace kep_test {

ScopedWorkdir::ScopedWorkdir(bool with_output_dir) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kep-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so pattern is copied to path_ only after
  // the call.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  if (with_output_dir) std::filesystem::create_directories(path_ + "/plugins/output");
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

ScopedWorkdir::~ScopedWorkdir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  // Entries cannot be removed from a directory without write permission, so the owner's bits come
  // back first in case a test took them away. The error codes keep these calls from throwing in a
  // destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The text is copied because setenv may invalidate getenv's pointer. had_ tells a variable set
  // to an empty text from one that was not set.
  if (const char* old = std::getenv(name)) previous_ = old, had_ = true;
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_) ::setenv(name_.c_str(), previous_.c_str(), 1);
  else ::unsetenv(name_.c_str());
}

MessageCapture::MessageCapture() {
  host_services::set_message_sink([this](const char* text) { messages_.emplace_back(text); });
}

MessageCapture::~MessageCapture() { host_services::set_message_sink({}); }

ScopedFileSizeLimit::ScopedFileSizeLimit(uint64_t bytes, bool armed) : bytes_(bytes) {
  // SIGXFSZ ends the process by default, so it is ignored before a limit can be armed; the
  // destructor likewise restores the handler only after the limit.
  previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0) {
    previous_soft_ = limit.rlim_cur;
    previous_saved_ = true;
  }
  if (armed) arm();
}

void ScopedFileSizeLimit::arm() {
  struct rlimit limit {};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  // Just the soft limit moves: an unprivileged process could not raise a lowered hard limit again.
  limit.rlim_cur = bytes_;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ADD_FAILURE() << "setrlimit(RLIMIT_FSIZE) failed";
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  if (previous_saved_) {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = previous_soft_;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  std::signal(SIGXFSZ, previous_handler_);
}

StreamCapture::StreamCapture(std::FILE** stream, std::function<void(const std::string&)> on_write)
    : stream_(stream), previous_(*stream), on_write_(std::move(on_write)) {
  std::fflush(previous_);
  cookie_io_functions_t io{};
  io.write = &StreamCapture::write;
  std::FILE* capture = ::fopencookie(this, "w", io);
  std::setvbuf(capture, nullptr, _IONBF, 0);
  *stream_ = capture;
}

StreamCapture::~StreamCapture() {
  // The old stream goes back in place before the capture is closed, so that nothing prints to a
  // closed stream.
  std::FILE* capture = *stream_;
  *stream_ = previous_;
  std::fclose(capture);
}

ssize_t StreamCapture::write(void* self, const char* data, size_t size) {
  auto* capture = static_cast<StreamCapture*>(self);
  capture->text_.append(data, size);
  if (capture->on_write_) capture->on_write_(capture->text_);
  return static_cast<ssize_t>(size);
}

std::vector<std::string> directory_entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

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
  // Text beyond four bytes is cut: "12345" is stored as 1234 with no NUL.
  for (std::size_t i = 0; i < 4 && i < sigma.size(); ++i) block[i] = sigma[i];
  for (std::size_t i = 0; i < 4 && i < tau.size(); ++i) block[4 + i] = tau[i];
  return block;
}

global_data::ImagePtr make_host_image(uint32_t width, uint32_t height, uint32_t bands,
                                      data_type_enum layout, const std::vector<double>& bv) {
  auto image = global_data::make_image(width, height, bands, layout);
  double* data = get_image_data(image.get());
  const std::size_t pixels = std::size_t{width} * height;
  // With 2 x 2 pixels and 3 bands, pixel 2 of band 1 comes from bv[6] and goes to data[6] for BV,
  // else to data[2 * 3 + 1] = data[7]. at() throws when bv is too short.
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

int live_threads() {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  int n = 0;
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

int live_threads_settled(int most) {
  int n = live_threads();
  // Gives up after 2000 naps of 5 ms and returns the last count, even one above most, for the
  // caller to judge.
  for (int waited_ms = 0; n > most && waited_ms < 10000; waited_ms += 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = live_threads();
  }
  return n;
}

}  // namespace kep_test
