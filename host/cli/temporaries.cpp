#include "temporaries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <filesystem>

#include "workdir.h"

namespace kep_host {
namespace {

namespace fs = std::filesystem;

bool is_digit_or_lower(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z'); }
bool is_alphanumeric(char ch) { return is_digit_or_lower(ch) || (ch >= 'A' && ch <= 'Z'); }

// Whether name is prefix followed by exactly six characters that pass.
bool is_prefix_and_six(const char* name, const char* prefix, bool (*passes)(char)) {
  const std::size_t length = std::strlen(prefix);
  if (std::strncmp(name, prefix, length) != 0) return false;
  for (std::size_t i = length; i < length + 6; ++i)
    if (!passes(name[i])) return false;  // the terminator fails too
  return name[length + 6] == '\0';
}

// Calls visit(name) for each entry of the directory open as dir_fd but "."
// and "..", from its start; visit returns whether it removed the entry.
// Passes are repeated until one removes nothing, as removing entries while
// reading a directory may make the reading skip some. Async-signal-safe.
template <typename Visit>
void each_entry_until_none_removed(int dir_fd, Visit visit) {
  struct Entry {  // struct linux_dirent64
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
  };
  for (int pass = 0; pass < 8; ++pass) {
    if (::lseek(dir_fd, 0, SEEK_SET) != 0) return;
    bool removed = false;
    alignas(8) char buffer[2048];
    long got;
    while ((got = ::syscall(SYS_getdents64, dir_fd, buffer, sizeof buffer)) > 0) {
      for (long offset = 0; offset < got;) {
        const auto* entry = reinterpret_cast<const Entry*>(buffer + offset);
        const char* name = entry->name;
        if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))))
          removed = visit(name) || removed;
        offset += entry->reclen;
      }
    }
    if (!removed) return;
  }
}

}  // namespace

bool is_private_dir_name(const char* name) {
  return is_prefix_and_six(name, ".kep", is_alphanumeric);
}

bool is_plugin_temporary_name(const char* name) {
  return is_prefix_and_six(name, ".kep-", is_digit_or_lower);
}

bool is_saver_temporary_name(const char* name) {
  for (const auto& [kind, file] : kPluginOutputs) {
    const std::size_t length = std::strlen(file);
    if (std::strncmp(name, file, length) == 0 && std::strcmp(name + length, ".part") == 0)
      return true;
  }
  return false;
}

void remove_run_temporaries_at(int dir_fd) {
  each_entry_until_none_removed(dir_fd, [dir_fd](const char* name) {
    if (!is_plugin_temporary_name(name) && !is_saver_temporary_name(name)) return false;
    struct stat info {};
    return ::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
           ::unlinkat(dir_fd, name, 0) == 0;
  });
}

std::string make_private_dir(const std::string& parent) {
  std::string path = (fs::path(parent) / ".kepXXXXXX").string();
  if (!::mkdtemp(path.data())) return {};
  const std::string marker = path + "/" + kOwnerMarker;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(marker.c_str());
    ::rmdir(path.c_str());
    errno = error;
    return {};
  }
  return path;
}

void remove_if_private_dir(const std::string& parent, const std::string& name) {
  if (!is_private_dir_name(name.c_str())) return;
  const std::string path = (fs::path(parent) / name).string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat marker {};
  const bool ours =
      ::fstatat(fd, kOwnerMarker, &marker, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(marker.st_mode);
  ::close(fd);
  // remove_all takes a link inside away without following it.
  std::error_code ignored;
  if (ours) fs::remove_all(path, ignored);
}

}  // namespace kep_host
