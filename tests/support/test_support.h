// Shared helpers of the test suite: a scratch working directory, a capture
// of the host's message sink, file reading, and host images.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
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

// Sets an environment variable (unsets it for a null value) for the
// object's lifetime and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string previous_;
  bool had_ = false;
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

// While it lives, this process may write files of at most bytes bytes
// (RLIMIT_FSIZE) and ignores SIGXFSZ, so that a write beyond fails with
// EFBIG, as on a full disk. arm() sets the limit later than construction.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(uint64_t bytes, bool armed = true);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  void arm();

 private:
  uint64_t bytes_;
  uint64_t previous_soft_ = 0;
  bool previous_saved_ = false;
  void (*previous_handler_)(int) = nullptr;
};

// While it lives, what the process prints through one of the C streams
// (&stdout or &stderr) is collected in text() instead, unbuffered and
// without a file (so that a file-size limit does not touch it). on_write, if
// set, sees the text so far after every write.
class StreamCapture {
 public:
  explicit StreamCapture(std::FILE** stream, std::function<void(const std::string&)> on_write = {});
  ~StreamCapture();
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  const std::string& text() const { return text_; }

 private:
  static ssize_t write(void* self, const char* data, size_t size);
  std::FILE** stream_;
  std::FILE* previous_;
  std::string text_;
  std::function<void(const std::string&)> on_write_;
};

std::string read_file(const std::string& path);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> directory_entries(const std::string& dir);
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

// Threads of this process (the entries of /proc/self/task); -1 when unknown.
int live_threads();

// live_threads() once it is at most `most`, waiting up to ten seconds: a
// joined thread's entry can outlast its join by a moment (longer on a loaded
// machine), a thread left running never leaves.
int live_threads_settled(int most);

}  // namespace kep_test
