/*
 * Checks where outputs may go, and lets a writer fill a private directory beside the target before
 * its files are renamed into place. Path checks come first, then TemporaryOutput creates the
 * directory, the writer works in it, and commit() moves the result; without a commit the
 * destructor deletes it. The directory's name is also held in a global buffer, from which a SIGINT
 * or SIGTERM handler can remove it. That shared state serves one TemporaryOutput at a time.
 */
#include "output_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "kep_host_lib.h"
#include "temporaries.h"

namespace kep_host {
namespace {

namespace fs = std::filesystem;

// The probe directory of directory_refuses_files() starts with this, and the leading dot keeps it
// out of ordinary listings.
constexpr char kTempPrefix[] = ".kep";

// The temporary directory being filled, for the signal handler: an
// interrupted run must not leave it behind. One output is written at a time.
char g_pending_dir[4096];
// The actions found by watch(), put back by unwatch() or by the handler. A second watch() without
// an unwatch() between would save on_signal here as the previous action.
struct sigaction g_previous_int, g_previous_term;

// Empties and removes g_pending_dir with async-signal-safe calls only
// (getdents64 instead of readdir).
void remove_pending_dir() {
  // O_NOFOLLOW refuses a symbolic link put in place of the directory, and the deletions below go
  // through this descriptor, not through the path.
  const int fd = ::open(g_pending_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // The kernel packs records of varying length into the buffer; the alignment is what their
    // 64-bit fields need.
    alignas(8) char buffer[4096];
    long got;
    while ((got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
      for (long offset = 0; offset < got;) {
        // Mirrors the record layout that getdents64 returns, so the order and types of the fields
        // must not change. The name runs on past its declared length of 1.
        struct Entry {
          uint64_t ino;
          int64_t off;
          unsigned short reclen;
          unsigned char type;
          char name[1];
        };
        const auto* entry = reinterpret_cast<const Entry*>(buffer + offset);
        const char* name = entry->name;
        // Skips "." and "..". Subdirectories are not removed by unlinkat with flag 0, so the final
        // rmdir needs a directory that held plain files.
        if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))))
          ::unlinkat(fd, name, 0);
        offset += entry->reclen;
      }
    }
    ::close(fd);
  }
  ::rmdir(g_pending_dir);
}

// Cleans up, restores the earlier actions and raises the signal again, so that the process ends,
// or reacts, as it would have without this handler.
void on_signal(int signal_number) {
  if (g_pending_dir[0] != '\0') remove_pending_dir();
  ::sigaction(SIGINT, &g_previous_int, nullptr);
  ::sigaction(SIGTERM, &g_previous_term, nullptr);
  ::raise(signal_number);
}

void watch(const std::string& dir) {
  // A path that does not fit is not watched. The destructor still removes the directory, but an
  // interrupt does not.
  if (dir.size() >= sizeof g_pending_dir) return;
  // The path is complete before the handler is installed, so the handler cannot see half of it.
  std::memcpy(g_pending_dir, dir.c_str(), dir.size() + 1);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &g_previous_int);
  ::sigaction(SIGTERM, &action, &g_previous_term);
}

// Hands the signals back once the directory is gone.
void unwatch() {
  // An empty buffer means nothing was watched, and the saved actions would hold nothing to
  // restore.
  if (g_pending_dir[0] == '\0') return;
  ::sigaction(SIGINT, &g_previous_int, nullptr);
  ::sigaction(SIGTERM, &g_previous_term, nullptr);
  g_pending_dir[0] = '\0';
}

// "out.tif" gives "." and "maps/out.tif" gives "maps", so the result can be joined with a file
// name.
std::string directory_of(const std::string& path) {
  const fs::path target(path);
  return target.has_parent_path() ? target.parent_path().string() : std::string(".");
}

// A path with its links and dot segments resolved as far as it exists.
std::string resolved(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  const fs::path canonical = fs::weakly_canonical(abs, ec);
  // When links cannot be resolved, the dot segments are at least removed by text alone.
  return (ec ? abs.lexically_normal() : canonical).string();
}

// Whether two paths name one existing file (hard links included).
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

// Returns 0 or the errno of the attempt. Creating a directory for real also reveals refusals that
// permission bits do not show, such as a read-only file system.
int directory_refuses_files(const std::string& dir) {
  std::string probe = (fs::path(dir) / (std::string(kTempPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(probe.data())) return errno;
  ::rmdir(probe.c_str());
  return 0;
}

// Throws UsageError on the first clash. Paths are compared both as resolved text, which works for
// files that do not exist yet, and as files, which finds hard links.
void check_output_collisions(const std::vector<NamedOutput>& outputs, const std::string& input,
                             const std::string& plugin_output_dir) {
  const std::string input_path = resolved(input);
  const std::string plugin_dir = resolved(plugin_output_dir);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const NamedOutput& out = outputs[i];
    const std::string path = resolved(out.path);
    if (path == input_path || same_file(out.path, input))
      throw UsageError("run", out.option + " " + out.path +
                                  " names the input image, which it would overwrite");
    // Compares the immediate parent, so an output in a subdirectory of the plug-in's directory is
    // accepted.
    if (fs::path(path).parent_path() == fs::path(plugin_dir))
      throw UsageError("run", out.option + " " + out.path + " lies in " + plugin_output_dir +
                                  ", where the plug-in writes its own files");
    // Looking back at earlier outputs only meets each pair once.
    for (std::size_t j = 0; j < i; ++j)
      if (path == resolved(outputs[j].path) || same_file(out.path, outputs[j].path))
        throw UsageError("run", out.option + " " + out.path + " and " + outputs[j].option + " " +
                                    outputs[j].path + " name the same file");
  }
}

void check_output_path(const std::string& path, const char* what) {
  const fs::path target(path);
  const std::string dir = directory_of(path);
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    throw Failure(std::string("cannot write ") + what + " " + path + ": the directory " + dir +
                  " does not exist");
  if (fs::is_directory(target, ec))
    throw Failure(std::string("cannot write ") + what + " " + path + ": it is a directory");
  // The finished file replaces the target by a rename: never a device,
  // pipe or socket (as root that would replace /dev/full itself).
  const fs::file_status status = fs::status(target, ec);
  // A target that does not exist yet passes, since exists() is false for it.
  if (fs::exists(status) && !fs::is_regular_file(status))
    throw Failure(std::string("cannot write ") + what + " " + path + ": it is not a regular file");
  if (const int error = directory_refuses_files(dir))
    throw Failure(std::string("cannot write ") + what + " " + path + ": " + std::strerror(error));
}

TemporaryOutput::TemporaryOutput(const std::string& path, const char* what,
                                 std::vector<std::string> stale_side_files)
    : path_(path), what_(what), dir_(directory_of(path)),
      stale_side_files_(std::move(stale_side_files)) {
  check_output_path(path, what);
  // The directory lies beside the target, so the later rename stays on one file system and needs
  // no copying.
  temp_dir_ = make_private_dir(dir_);
  if (temp_dir_.empty())
    throw Failure("cannot write " + what_ + " " + path + ": " + std::strerror(errno));
  // The file already has its final name, so side files that the writer names after it are right
  // without renaming.
  temp_ = (fs::path(temp_dir_) / fs::path(path).filename()).string();
  watch(temp_dir_);
}

TemporaryOutput::~TemporaryOutput() {
  // commit() clears temp_dir_, so this is the case where the files are already in place.
  if (temp_dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(temp_dir_, ec);
  unwatch();
}

// Moves what the writer made into the target's directory. If a rename fails, the files already
// moved stay there and the destructor removes the rest.
void TemporaryOutput::commit() {
  const std::string main_name = fs::path(path_).filename().string();
  std::vector<std::string> names;
  std::error_code ec;
  // If the directory cannot be read, the loop sees no entries and the check below reports that no
  // file was made. The owner marker is housekeeping and is not moved, unless the output itself has
  // that name.
  for (const auto& entry : fs::directory_iterator(temp_dir_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name != kOwnerMarker || name == main_name) names.push_back(name);
  }
  if (std::find(names.begin(), names.end(), main_name) == names.end())
    throw Failure("cannot write " + what_ + " " + path_ + ": the writer made no file");
  // The main file last: once it is in place, its side files are too.
  std::stable_partition(names.begin(), names.end(),
                        [&](const std::string& name) { return name != main_name; });
  // The temporary directory is private; the files are ordinary outputs.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // Side files from an earlier output go away if this run made no replacement, so they cannot be
  // read together with the new main file.
  for (const std::string& stale : stale_side_files_)
    if (std::find(names.begin(), names.end(), stale) == names.end())
      ::unlink((fs::path(dir_) / stale).c_str());
  for (const std::string& name : names) {
    const std::string from = (fs::path(temp_dir_) / name).string();
    const std::string to = (fs::path(dir_) / name).string();
    ::chmod(from.c_str(), 0666 & ~mask);
    if (std::rename(from.c_str(), to.c_str()) != 0)
      throw Failure("cannot write " + what_ + " " + to + ": " + std::strerror(errno));
  }
  ::unlink((fs::path(temp_dir_) / kOwnerMarker).c_str());
  ::rmdir(temp_dir_.c_str());
  // Tells the destructor that nothing is left to remove.
  temp_dir_.clear();
  unwatch();
}

}  // namespace kep_host
