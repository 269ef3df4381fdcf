#include "temporaries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "failures.h"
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

// How deep a removal descends into a private directory.
constexpr int kMaxDepth = 16;

// Removes the entry name of the directory open as parent_fd, a directory
// with everything in it (down to depth levels); a link is removed, not
// followed. Whether it is gone. Async-signal-safe.
bool remove_entry_at(int parent_fd, const char* name, int depth) {
  if (::unlinkat(parent_fd, name, 0) == 0) return true;
  if (errno == ENOENT) return false;
  if ((errno != EISDIR && errno != EPERM) || depth == 0) return false;
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  each_entry_until_none_removed(
      fd, [fd, depth](const char* entry) { return remove_entry_at(fd, entry, depth - 1); });
  ::close(fd);
  return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0;
}

// Removes the private directory name of the directory open as parent_fd,
// its owner marker last: a removal cut short (SIGKILL) leaves it marked, for
// the next run's sweep, never unmarked for good. Async-signal-safe.
void remove_private_dir_at(int parent_fd, const char* name) {
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  each_entry_until_none_removed(fd, [fd](const char* entry) {
    return std::strcmp(entry, kOwnerMarker) != 0 && remove_entry_at(fd, entry, kMaxDepth);
  });
  ::unlinkat(fd, kOwnerMarker, 0);
  ::close(fd);
  ::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

// The private directories that live, for the signal handler: a descriptor
// of the parent and the name in it of each, in storage it reads without
// allocating. The handler is installed while one is known.
struct WatchedDir {
  volatile std::sig_atomic_t parent_fd = -1;  // -1: a free slot
  char name[16] = {};
};
constexpr int kMaxWatched = 16;
WatchedDir g_watched[kMaxWatched];
int g_watched_count = 0;
struct sigaction g_previous_int, g_previous_term;
volatile std::sig_atomic_t g_holding = 0;  // ScopedSignalHold objects alive
volatile std::sig_atomic_t g_held_signal = 0;

void remove_watched(int slot) {
  const int parent_fd = g_watched[slot].parent_fd;
  if (parent_fd >= 0) remove_private_dir_at(parent_fd, g_watched[slot].name);
}

extern "C" void remove_watched_and_end(int signal_number) {
  if (g_holding) {
    g_held_signal = signal_number;
    return;
  }
  for (int slot = 0; slot < kMaxWatched; ++slot) remove_watched(slot);
  ::sigaction(SIGINT, &g_previous_int, nullptr);
  ::sigaction(SIGTERM, &g_previous_term, nullptr);
  ::raise(signal_number);
}

// The slot that now holds parent/name for the handler, or -1 when the table
// is full or parent cannot be opened.
int watch(const std::string& parent, const std::string& name) {
  int slot = 0;
  while (slot < kMaxWatched && g_watched[slot].parent_fd >= 0) ++slot;
  if (slot == kMaxWatched || name.size() >= sizeof g_watched[slot].name) return -1;
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::memcpy(g_watched[slot].name, name.c_str(), name.size() + 1);
  g_watched[slot].parent_fd = fd;
  if (g_watched_count++ == 0) {
    struct sigaction action {};
    action.sa_handler = remove_watched_and_end;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &g_previous_int);
    ::sigaction(SIGTERM, &action, &g_previous_term);
  }
  return slot;
}

// Frees a slot; the last one hands the signals back.
void unwatch(int slot) {
  const int fd = g_watched[slot].parent_fd;
  g_watched[slot].parent_fd = -1;
  ::close(fd);
  if (--g_watched_count == 0) {
    ::sigaction(SIGINT, &g_previous_int, nullptr);
    ::sigaction(SIGTERM, &g_previous_term, nullptr);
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

bool is_private_dir(const std::string& dir) {
  const fs::path path(dir);
  std::error_code ec;
  return is_private_dir_name(path.filename().c_str()) &&
         fs::is_directory(fs::symlink_status(path, ec)) &&
         fs::is_regular_file(fs::symlink_status(path / kOwnerMarker, ec));
}

void remove_if_private_dir(const std::string& parent, const std::string& name) {
  if (!is_private_dir_name(name.c_str())) return;
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return;
  const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat marker {};
  const bool ours = fd >= 0 && ::fstatat(fd, kOwnerMarker, &marker, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(marker.st_mode);
  struct stat dir {};
  const bool mkdtemp_mode = fd >= 0 && ::fstat(fd, &dir) == 0 && (dir.st_mode & 07777) == 0700;
  if (fd >= 0) ::close(fd);
  if (ours)
    remove_private_dir_at(parent_fd, name.c_str());
  else if (mkdtemp_mode)
    // Unmarked, as a run killed between mkdtemp and its marker, or between
    // the marker's removal and the directory's, leaves it: removed only if
    // empty (rmdir refuses any other), so nothing in it can be lost.
    ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
  ::close(parent_fd);
}

PrivateDir::PrivateDir(const std::string& parent, const std::string& failure) {
  // Made, known to the handler and marked before a signal can act: an
  // unmarked one would stay for good.
  ScopedSignalHold hold;
  std::string path = (fs::path(parent) / ".kepXXXXXX").string();
  if (!::mkdtemp(path.data())) throw Failure(failure + std::strerror(errno));
  path_ = path;
  slot_ = watch(parent, fs::path(path).filename().string());
  const std::string marker = path + "/" + kOwnerMarker;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || ::close(fd) != 0) {
    const std::string reason = std::strerror(errno);
    remove();
    throw Failure(failure + reason);
  }
}

PrivateDir::~PrivateDir() { remove(); }

void PrivateDir::remove() {
  if (slot_ >= 0) {
    remove_watched(slot_);
    unwatch(slot_);
  } else if (const int parent_fd =
                 ::open(fs::path(path_).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             parent_fd >= 0) {
    remove_private_dir_at(parent_fd, fs::path(path_).filename().c_str());
    ::close(parent_fd);
  }
}

ScopedSignalHold::ScopedSignalHold() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals, &previous_mask_);
  g_holding = g_holding + 1;  // on other threads the handler only notes the signal
}

ScopedSignalHold::~ScopedSignalHold() {
  g_holding = g_holding - 1;
  // A signal blocked on this thread is handled here; one another thread
  // noted is raised again once the outermost hold goes.
  ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  if (g_holding != 0) return;
  if (const int held = g_held_signal) {
    g_held_signal = 0;
    ::raise(held);
  }
}

}  // namespace kep_host
