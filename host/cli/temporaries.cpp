#include "temporaries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kep_host {
namespace {

namespace fs = std::filesystem;

bool is_digit_or_lower(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z');
}
bool is_alphanumeric(char ch) {
  return is_digit_or_lower(ch) || (ch >= 'A' && ch <= 'Z');
}

// Whether name is prefix followed by exactly six characters that pass.
bool is_prefix_and_six(const char *name, const char *prefix,
                       bool (*passes)(char)) {
  const std::size_t length = std::strlen(prefix);
  if (std::strncmp(name, prefix, length) != 0)
    return false;
  for (std::size_t i = length; i < length + 6; ++i)
    if (!passes(name[i]))
      return false; // the terminator fails too
  return name[length + 6] == '\0';
}

} // namespace

bool is_private_dir_name(const char *name) {
  return is_prefix_and_six(name, ".kep", is_alphanumeric);
}

bool is_plugin_temporary_name(const char *name) {
  return is_prefix_and_six(name, ".kep-", is_digit_or_lower);
}

std::string make_private_dir(const std::string &parent) {
  std::string path = (fs::path(parent) / ".kepXXXXXX").string();
  if (!::mkdtemp(path.data()))
    return {};
  const std::string marker = path + "/" + kOwnerMarker;
  const int fd =
      ::open(marker.c_str(),
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(marker.c_str());
    ::rmdir(path.c_str());
    errno = error;
    return {};
  }
  return path;
}

void remove_if_private_dir(const std::string &parent, const std::string &name) {
  if (!is_private_dir_name(name.c_str()))
    return;
  const std::string path = (fs::path(parent) / name).string();
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return;
  struct stat marker {};
  const bool ours =
      ::fstatat(fd, kOwnerMarker, &marker, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(marker.st_mode);
  ::close(fd);
  // remove_all takes a link inside away without following it.
  std::error_code ignored;
  if (ours)
    fs::remove_all(path, ignored);
}

} // namespace kep_host
