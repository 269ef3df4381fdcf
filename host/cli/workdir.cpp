#include "workdir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "kep_host_lib.h"

namespace kep_host {
namespace {

namespace fs = std::filesystem;

constexpr char kLockName[] = "kep-host.lock";

// The process id written in the lock file, or 0 when it cannot be read.
long lock_holder(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  return std::strtol(text, nullptr, 10);
}

}  // namespace

std::string workdir_name(const std::string& image) {
  std::string stem = fs::path(image).stem().string();
  for (char& ch : stem)
    if (ch == ':' || ch == '/' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20) ch = '_';
  if (stem.empty() || stem == "." || stem == "..") stem = "image";
  return stem;
}

std::string workdir_lock_path(const std::string& workdir) {
  return (fs::path(workdir) / kLockName).string();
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
  const std::string path = workdir_lock_path(workdir);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd_ < 0)
    throw Failure("cannot lock the working directory " + workdir + ": cannot open " + path +
                  ": " + std::strerror(errno));
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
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
      if (errno == EINTR) continue;
      const std::string reason = std::strerror(errno);
      ::close(fd_);
      throw Failure("cannot lock the working directory " + workdir + ": " + reason);
    }
  }
  const std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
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
  const fs::path output = fs::path(workdir) / "plugins" / "output";
  for (const fs::path& dir : {fs::path(workdir), output}) {
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      std::error_code ignored;
      const bool part = name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
      const bool temp_dir = name.rfind(".kep", 0) == 0 && entry.is_directory(ignored) &&
                            !entry.is_symlink(ignored);
      // The plug-in's own temporaries: result files being written and an
      // earlier run's files set aside for removal.
      const bool plugin_temp = dir == output && name.size() == 11 && name.rfind(".kep-", 0) == 0;
      // remove_all takes a link away without following it.
      if ((part && dir == output) || temp_dir || plugin_temp) fs::remove_all(entry.path(), ignored);
    }
  }
}

}  // namespace kep_host
