/*
 * Names, creates, locks and tidies the directory a run works in. The directory must exist before
 * WorkdirLock is made, since the lock file is created inside it and its parents are not.
 * remove_stale_temporaries() takes no lock itself, and a live run's files bear the same names as
 * leftovers, so it belongs under a held lock.
 */
#include "workdir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "kep_host_lib.h"
#include "temporaries.h"

namespace kep_host {
namespace {

namespace fs = std::filesystem;

constexpr char kLockName[] = "kep-host.lock";

// The process id written in the lock file, or 0 when it cannot be read.
long lock_holder(int fd) {
  // One byte more than is read, so the text is terminated; "4711\n" gives 4711, and text without a
  // number gives 0.
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  return std::strtol(text, nullptr, 10);
}

}  // namespace

std::string workdir_name(const std::string& image) {
  std::string stem = fs::path(image).stem().string();
  // The cast matters where char is signed: bytes of UTF-8 letters would be negative there and be
  // replaced as control characters.
  for (char& ch : stem)
    if (ch == ':' || ch == '/' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20) ch = '_';
  // "." and ".." would name the parent directory or the one above it instead of a new one.
  if (stem.empty() || stem == "." || stem == "..") stem = "image";
  return stem;
}

void make_workdir(const std::string& workdir) {
  const fs::path output = fs::path(workdir) / "plugins" / "output";
  std::error_code ec;
  fs::create_directories(output, ec);
  if (ec || !fs::is_directory(output))
    throw Failure("cannot create the working directory " + output.string() + ": " +
                  (ec ? ec.message() : "a file of that name is in the way"));
  if (::access(output.c_str(), W_OK | X_OK) != 0)
    throw Failure("cannot write into the working directory " + output.string() + ": " +
                  std::strerror(errno));
}

WorkdirLock::WorkdirLock(const std::string& workdir, bool wait, void (*on_wait)(long pid)) {
  const std::string path = (fs::path(workdir) / kLockName).string();
  // O_NOFOLLOW refuses a link in place of the lock file, which is truncated and written below.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd_ < 0)
    throw Failure("cannot lock the working directory " + workdir + ": cannot open " + path +
                  ": " + std::strerror(errno));
  // Tried without blocking first, so that a waiting caller can be told who holds the lock. The
  // kernel drops the lock when the descriptor closes, also when the process dies, so a leftover
  // file does not block later runs.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // Saved because lock_holder() and close() may change errno.
    const int error = errno;
    const long holder = lock_holder(fd_);
    if (error != EWOULDBLOCK || !wait) {
      ::close(fd_);
      if (error != EWOULDBLOCK)
        throw Failure("cannot lock the working directory " + workdir + ": " +
                      std::strerror(error));
      throw Failure("the working directory " + workdir +
                    " is in use by another kep-host run (process " +
                    (holder > 0 ? std::to_string(holder) : std::string("unknown")) +
                    "); wait for it with --wait, or choose another --workdir");
    }
    if (on_wait) on_wait(holder);
    while (::flock(fd_, LOCK_EX) != 0) {
      // A signal that was handled during the wait is no reason to give up.
      if (errno == EINTR) continue;
      const std::string reason = std::strerror(errno);
      ::close(fd_);
      throw Failure("cannot lock the working directory " + workdir + ": " + reason);
    }
  }
  const std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
  // Emptied first, or "123" written over "98765" would leave digits of the old process id.
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) < 0) {
    // The lock holds without the note; only the message to a waiting run
    // loses the process id.
  }
}

WorkdirLock::~WorkdirLock() {
  // The file stays: removing it would let a waiting run lock a file that a
  // third run no longer sees.
  if (fd_ >= 0) ::close(fd_);
}

void remove_stale_temporaries(const std::string& workdir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(workdir, ec))
    remove_if_private_dir(workdir, entry.path().filename().string());
  const fs::path output = fs::path(workdir) / "plugins" / "output";
  // symlink_status() does not follow a link, so an output directory that is itself a link is left
  // alone.
  if (!fs::is_directory(fs::symlink_status(output, ec))) return;
  for (const auto& entry : fs::directory_iterator(output, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code ignored;
    if (!fs::is_regular_file(entry.symlink_status(ignored))) continue;
    if (is_plugin_temporary_name(name.c_str()) || is_saver_temporary_name(name.c_str()))
      fs::remove(entry.path(), ignored);
  }
}

}  // namespace kep_host
