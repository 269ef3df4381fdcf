#include "image/result_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kep {
namespace {

// Six characters that differ between calls and processes: the name needs
// only to be new, O_EXCL makes sure it is.
std::string random_suffix() {
  static std::atomic<uint64_t> counter{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
               (static_cast<uint64_t>(getpid()) << 40) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15u);
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9u;
  x ^= x >> 29;
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix(6, 'a');
  for (char& ch : suffix) {
    ch = kAlphabet[x % 36];
    x /= 36;
  }
  return suffix;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash + 1);
}

}  // namespace

std::string set_aside(const char* path) {
  const std::string dir = directory_of(path);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp = dir + ".kep-" + random_suffix();
    if (::renameat2(AT_FDCWD, path, AT_FDCWD, temp.c_str(), RENAME_NOREPLACE) == 0) return temp;
    if (errno != EEXIST) break;
  }
  return std::string();
}

ResultFile::ResultFile(const char* path) : path_(path) {
  struct stat info {};
  if (::lstat(path, &info) == 0 && !S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
    error_ = "it is not a regular file";
    return;
  }
  const std::string dir = directory_of(path_);
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp_ = dir + ".kep-" + random_suffix();
    const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      file_ = ::fdopen(fd, "wb");
      if (!file_) {
        error_ = std::strerror(errno);
        ::close(fd);
        ::unlink(temp_.c_str());
      }
      return;
    }
    if (errno != EEXIST) break;
  }
  error_ = std::strerror(errno);
}

ResultFile::~ResultFile() {
  if (!file_) return;
  std::fclose(file_);
  ::unlink(temp_.c_str());
}

void ResultFile::write_failed(int error_number) {
  if (!write_errno_) write_errno_ = error_number ? error_number : EIO;
}

bool ResultFile::commit() {
  if (!file_) return false;
  // The reason of a failed write: the one noted, else the flush's (what is
  // still buffered fails again there), else unknown (EIO).
  int error = write_errno_;
  errno = 0;
  if (!error && std::fflush(file_) != 0) error = errno ? errno : EIO;
  if (!error && std::ferror(file_)) error = EIO;
  std::FILE* file = file_;
  file_ = nullptr;
  if (std::fclose(file) != 0 && !error) error = errno ? errno : EIO;
  if (!error && std::rename(temp_.c_str(), path_.c_str()) != 0) error = errno;
  if (!error) return true;
  error_ = std::strerror(error);
  ::unlink(temp_.c_str());
  return false;
}

}  // namespace kep
