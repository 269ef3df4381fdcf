#include "workdir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "failures.h"
#include "temporaries.h"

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

std::string holder_text(long holder) {
  return holder > 0 ? std::to_string(holder) : std::string("unknown");
}

// Takes the lock on fd, waiting at most seconds for it (infinity: as long as
// it takes). Returns 0, EWOULDBLOCK when the time ran out, or another errno.
int lock_within(int fd, double seconds) {
  using Clock = std::chrono::steady_clock;
  const bool bounded = std::isfinite(seconds);
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(bounded ? seconds : 0));
  while (::flock(fd, bounded ? LOCK_EX | LOCK_NB : LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (Clock::now() >= deadline) return EWOULDBLOCK;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// A file name the record can hold: one name directly in the directory, on
// one line.
bool is_recordable(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name != kLockName &&
         name.find_first_of("/\n") == std::string::npos;
}

// The set recorded in the lock file: the lines "DEVICE INODE NAME" after the
// process id. Lines that do not parse are passed over.
std::vector<WorkdirLock::RecordedFile> read_record(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0; text.size() < (1u << 20);) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  std::vector<WorkdirLock::RecordedFile> files;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the process id
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    WorkdirLock::RecordedFile file;
    if (!(fields >> file.device >> file.inode) || fields.get() != ' ') continue;
    std::getline(fields, file.name);
    if (is_recordable(file.name)) files.push_back(file);
  }
  return files;
}

// Writes this process's id and the record of files into the lock file. A
// write that fails leaves the lock as it is; only the note is lost (a
// waiting run's message, or the next run's tidying of the earlier set).
void write_lock_text(int fd, const std::vector<WorkdirLock::RecordedFile>& files) {
  std::string text = std::to_string(static_cast<long>(::getpid())) + "\n";
  for (const WorkdirLock::RecordedFile& file : files)
    text += std::to_string(file.device) + " " + std::to_string(file.inode) + " " + file.name +
            "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) < 0) {
  }
}

}  // namespace

std::string workdir_lock_path(const std::string& workdir) {
  return (fs::path(workdir) / kLockName).string();
}

bool is_workdir(const std::string& dir) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(fs::path(dir) / kLockName, ec)) ||
         fs::is_regular_file(fs::symlink_status(fs::path(dir) / kLogName, ec));
}

bool is_workdir_file(const std::string& path) {
  std::error_code ec;
  const fs::path file = fs::absolute(path, ec).lexically_normal();
  const std::string name = file.filename().string();
  for (const char* own : {kPreviewName, kLabelsName, kPolygonsName, kStatsName, kResultName,
                          kLogName, kLockName})
    if (name == own && is_workdir(file.parent_path().string())) return true;
  // DIR/plugins/... at any depth.
  for (fs::path dir = file.parent_path(); dir.has_relative_path(); dir = dir.parent_path())
    if (dir.filename() == "plugins" && is_workdir(dir.parent_path().string())) return true;
  return false;
}

void make_workdir(const std::string& workdir, bool plugin_output) {
  const fs::path output =
      plugin_output ? fs::path(workdir) / "plugins" / "output" : fs::path(workdir);
  std::error_code ec;
  fs::create_directories(output, ec);
  if (ec || !fs::is_directory(output))
    throw Failure("cannot create the working directory " + output.string() + ": " +
                  (ec ? ec.message() : "a file of that name is in the way"));
  if (::access(output.c_str(), W_OK | X_OK) != 0)
    throw Failure("cannot write into the working directory " + output.string() + ": " +
                  std::strerror(errno));
}

WorkdirLock::WorkdirLock(const std::string& workdir, double wait_seconds,
                         void (*on_wait)(long pid))
    : workdir_(workdir) {
  const std::string path = workdir_lock_path(workdir);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd_ < 0)
    throw Failure("cannot lock the working directory " + workdir + ": cannot open " + path +
                  ": " + std::strerror(errno));
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    const long holder = lock_holder(fd_);
    if (error != EWOULDBLOCK || !(wait_seconds > 0)) {
      ::close(fd_);
      if (error != EWOULDBLOCK)
        throw Failure("cannot lock the working directory " + workdir + ": " +
                      std::strerror(error));
      throw Failure("the working directory " + workdir +
                    " is in use by another kep-host run (process " + holder_text(holder) +
                    "); wait for it with --wait, or choose another --workdir");
    }
    if (on_wait) on_wait(holder);
    if (const int wait_error = lock_within(fd_, wait_seconds)) {
      const long last_holder = lock_holder(fd_);
      ::close(fd_);
      if (wait_error != EWOULDBLOCK)
        throw Failure("cannot lock the working directory " + workdir + ": " +
                      std::strerror(wait_error));
      std::ostringstream waited;
      waited << wait_seconds;
      throw Failure("the working directory " + workdir +
                    " is still in use by another kep-host run (process " +
                    holder_text(last_holder) + ") after " + waited.str() +
                    " s of waiting; wait longer with --wait-timeout, or choose another --workdir");
    }
  }
  // The record stays until this run puts a set of its own in place: a run
  // that fails leaves the earlier set, and its record, as they were.
  recorded_ = read_record(fd_);
  write_lock_text(fd_, recorded_);
}

std::vector<std::string> WorkdirLock::earlier_set() const {
  std::vector<std::string> files;
  for (const RecordedFile& file : recorded_) {
    const std::string path = (fs::path(workdir_) / file.name).string();
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<unsigned long long>(info.st_dev) == file.device &&
        static_cast<unsigned long long>(info.st_ino) == file.inode)
      files.push_back(path);
  }
  return files;
}

void WorkdirLock::record_set(const std::vector<std::string>& paths) {
  std::error_code ec;
  const fs::path dir = fs::weakly_canonical(fs::absolute(workdir_, ec), ec);
  std::vector<RecordedFile> files;
  for (const std::string& path : paths) {
    const fs::path file = fs::absolute(path, ec).lexically_normal();
    const std::string name = file.filename().string();
    struct stat info {};
    if (fs::weakly_canonical(file.parent_path(), ec) != dir || !is_recordable(name) ||
        ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
      continue;
    files.push_back({name, static_cast<unsigned long long>(info.st_dev),
                     static_cast<unsigned long long>(info.st_ino)});
  }
  write_lock_text(fd_, files);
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
  if (!fs::is_directory(fs::symlink_status(output, ec))) return;
  for (const auto& entry : fs::directory_iterator(output, ec)) {
    const std::string name = entry.path().filename().string();
    // kep-host's own directories there too: the probe of whether the
    // directory takes files, as a run killed between its mkdtemp and rmdir
    // leaves it.
    remove_if_private_dir(output.string(), name);
    std::error_code ignored;
    if (!fs::is_regular_file(entry.symlink_status(ignored))) continue;
    if (is_plugin_temporary_name(name.c_str()) || is_saver_temporary_name(name.c_str()))
      fs::remove(entry.path(), ignored);
  }
}

}  // namespace kep_host
