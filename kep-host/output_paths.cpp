/*
 * Compares output paths with the input, the lock file and each other before a run, then moves
 * finished files to their final names. Paths are resolved before they are compared, so different
 * spellings of one file match. A TemporaryOutput has its file written in a private directory
 * beside the target, and an OutputSet gathers several of these along with plain renames.
 * Committing lists and checks the files first, then holds signals off and starts to delete and
 * rename. The paths moved so far are recorded, so a caller can tell after a failure what was
 * replaced.
 */
#include "output_paths.h"

#include <cpl_vsi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "failures.h"
#include "temporaries.h"

namespace kep_host {
namespace {

namespace fs = std::filesystem;

constexpr char kTempPrefix[] = ".kep";

// A bare name such as "labels.tif" has no parent and gives ".", while "/data/labels.tif" gives
// "/data".
std::string directory_of(const std::string& path) {
  const fs::path target(path);
  return target.has_parent_path() ? target.parent_path().string() : std::string(".");
}

// A path with its links and dot segments resolved as far as it exists.
std::string resolved(const std::string& path) {
  // Errors fall back to a purely lexical form instead of throwing. An output that does not exist
  // yet still resolves, since weakly_canonical follows links in the leading part that exists and
  // appends the rest.
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  const fs::path canonical = fs::weakly_canonical(abs, ec);
  return (ec ? abs.lexically_normal() : canonical).string();
}

// Whether two paths name one existing file (hard links included).
bool same_file(const std::string& a, const std::string& b) {
  // stat follows symbolic links. When either file is missing the answer is false, so outputs not
  // made yet can match by name only.
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Whether path (resolved: its resolved form) and other name one file, by
// name or by inode.
bool same_target(const std::string& path, const std::string& resolved_path,
                 const std::string& other) {
  return resolved_path == resolved(other) || same_file(path, other);
}

}  // namespace

std::string absolute(const std::string& path) {
  // Lexical only: from /work, "a/../b.tif" becomes "/work/b.tif" without looking at whether a is a
  // link.
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

int directory_refuses_files(const std::string& dir) {
  // Unmarked, the probe would outlive a signal for good.
  const ScopedSignalHold hold;
  // mkdtemp replaces the X characters in this buffer, so afterwards probe holds the name to
  // remove.
  std::string probe = (fs::path(dir) / (std::string(kTempPrefix) + "XXXXXX")).string();
  // errno is copied into the return value before the destructor of hold runs, so nothing done
  // there can change it.
  if (!::mkdtemp(probe.data())) return errno;
  ::rmdir(probe.c_str());
  return 0;
}

void check_output_collisions(const std::vector<NamedOutput>& outputs, const std::string& input,
                             const std::string& plugin_output_dir, const std::string& lock_file) {
  const std::string plugin_dir = resolved(plugin_output_dir);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const NamedOutput& out = outputs[i];
    const std::string path = resolved(out.path);
    if (same_target(out.path, path, input))
      throw UsageError("run", out.option + " " + out.path +
                                  " names the input image, which it would overwrite");
    if (same_target(out.path, path, lock_file))
      throw UsageError("run", out.option + " " + out.path +
                                  " names the working directory's lock file, which it would "
                                  "overwrite");
    // Both sides are resolved, so reaching the plug-in's directory through a link is caught as
    // well.
    if (fs::path(path).parent_path() == fs::path(plugin_dir))
      throw UsageError("run", out.option + " " + out.path + " lies in " + plugin_output_dir +
                                  ", where the plug-in writes its own files");
    // Looking only at earlier entries tests each pair once. Side files in the list count too:
    // polygons in out.shp and statistics in out.csv both list out.prj and are refused.
    for (std::size_t j = 0; j < i; ++j)
      if (same_target(out.path, path, outputs[j].path))
        throw UsageError("run", out.option + " " + out.path + " and " + outputs[j].option + " " +
                                    outputs[j].path + " name the same file");
  }
}

void check_output_directories(const std::vector<NamedOutput>& outputs,
                              const std::string& workdir) {
  const std::string workdir_path = resolved(workdir);
  for (const NamedOutput& out : outputs) {
    const std::string dir = directory_of(out.path);
    const std::string dir_path = resolved(dir);
    std::error_code ec;
    // The working directory is let through by name because it may not exist yet. With ec given, a
    // failed lookup reads as "no directory" and does not throw.
    if (dir_path != workdir_path && !fs::is_directory(dir_path, ec))
      throw UsageError("run", out.option + " " + out.path + ": the directory " + dir +
                                  " does not exist");
  }
}

void check_input_collisions(const std::vector<NamedOutput>& outputs, const std::string& input,
                            const std::vector<std::string>& input_files) {
  for (const NamedOutput& out : outputs) {
    const std::string path = resolved(out.path);
    // The message depends on spelling: "is" when the output was given exactly as the input file is
    // listed, else "names FILE," for a match found through a link or another form.
    for (const std::string& file : input_files)
      if (same_target(out.path, path, file))
        throw UsageError("run", out.option + " " + out.path +
                                    (file == out.path ? " is" : " names " + file + ",") +
                                    " a file of the input " + input + ", which it would overwrite");
  }
}

// The cheap lookups come first, each with its own message; the probe that really creates a
// directory runs last.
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
  // status follows links, so a link to a device is refused too. A path that does not exist yet
  // passes.
  if (fs::exists(status) && !fs::is_regular_file(status))
    throw Failure(std::string("cannot write ") + what + " " + path + ": it is not a regular file");
  if (const int error = directory_refuses_files(dir))
    throw Failure(std::string("cannot write ") + what + " " + path + ": " + std::strerror(error));
}

TemporaryOutput::TemporaryOutput(const std::string& path, const char* what,
                                 std::vector<std::string> stale_side_files, bool in_memory)
    : path_(path), what_(what), dir_(directory_of(path)),
      stale_side_files_(std::move(stale_side_files)) {
  if (in_memory) {
    static std::atomic<unsigned> count{0};
    // The process id and a counter give every rehearsal its own directory, even when two outputs
    // share a file name or are made on different threads.
    memory_dir_ = "/vsimem/.kep-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
    temp_ = memory_dir_ + "/" + fs::path(path).filename().string();
    // Some writers (CSV) look for the directory a file goes in.
    VSIMkdir(memory_dir_.c_str(), 0700);
    return;
  }
  // Must come before the temporary directory is made, so that a bad path is reported with its
  // specific reason.
  check_output_path(path, what);
  temp_dir_.emplace(dir_, "cannot write " + what_ + " " + path + ": ");
  temp_ = (fs::path(temp_dir_->path()) / fs::path(path).filename()).string();
}

TemporaryOutput::~TemporaryOutput() {
  if (!memory_dir_.empty()) VSIRmdirRecursive(memory_dir_.c_str());
}

// For outputs on disk, and only once: put_in_place resets temp_dir_, which files_in_order
// dereferences. Listing the files first means a missing main file throws before anything beside
// path is touched.
void TemporaryOutput::commit() {
  const std::vector<std::string> names = files_in_order();
  ScopedSignalHold hold;
  std::vector<std::string> placed;
  put_in_place(names, placed);
}

std::vector<std::string> TemporaryOutput::files_in_order() const {
  const std::string main_name = fs::path(path_).filename().string();
  std::vector<std::string> names;
  std::error_code ec;
  // If the directory cannot be read the loop does not run, and the check for the main file below
  // reports it.
  for (const auto& entry : fs::directory_iterator(temp_dir_->path(), ec)) {
    const std::string name = entry.path().filename().string();
    // The owner marker is bookkeeping and stays behind, unless the output itself bears that name.
    if (name != kOwnerMarker || name == main_name) names.push_back(name);
  }
  if (std::find(names.begin(), names.end(), main_name) == names.end())
    throw Failure("cannot write " + what_ + " " + path_ + ": the writer made no file");
  // The main file last: once it is in place, its side files are too.
  std::stable_partition(names.begin(), names.end(),
                        [&](const std::string& name) { return name != main_name; });
  return names;
}

void TemporaryOutput::put_in_place(const std::vector<std::string>& names,
                                   std::vector<std::string>& placed) {
  // The temporary directory is private; the files are ordinary outputs.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // A stale file with a new counterpart is left for the rename to replace. The others go before
  // the new main file appears, so it is never seen beside them.
  for (const std::string& stale : stale_side_files_)
    if (std::find(names.begin(), names.end(), stale) == names.end())
      ::unlink((fs::path(dir_) / stale).c_str());
  for (const std::string& name : names) {
    // The mode is what an ordinary create would give: with umask 022, 0666 & ~022 is 0644.
    const std::string from = (fs::path(temp_dir_->path()) / name).string();
    const std::string to = (fs::path(dir_) / name).string();
    ::chmod(from.c_str(), 0666 & ~mask);
    // Source and target lie in neighbouring directories, so the rename replaces an existing file
    // in one step.
    if (std::rename(from.c_str(), to.c_str()) != 0)
      throw Failure("cannot write " + what_ + " " + to + ": " + std::strerror(errno));
    // Resolved after the move: a link formerly at to has been replaced by the file, so this gives
    // the file's own path.
    placed.push_back(resolved(to));
  }
  temp_dir_.reset();
}

TemporaryOutput& OutputSet::add(const std::string& path, const char* what,
                                std::vector<std::string> stale_side_files) {
  // Held by pointer, so the returned reference stays valid as more outputs are added.
  outputs_.push_back(
      std::make_unique<TemporaryOutput>(path, what, std::move(stale_side_files), in_memory_));
  return *outputs_.back();
}

void OutputSet::add_replacement(std::string from, std::string to, std::string what) {
  replacements_.push_back({std::move(from), std::move(to), std::move(what)});
}

void OutputSet::commit(const std::vector<std::string>& earlier) {
  if (in_memory_) throw std::logic_error("a rehearsal in memory cannot be put in place");
  for (const Replacement& file : replacements_) {
    // lstat looks at the name itself: a link to a directory passes, since rename replaces the
    // link.
    struct stat info {};
    if (::lstat(file.to.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      throw Failure("cannot write " + file.what + " " + file.to + ": it is a directory");
  }
  // names[i] belongs to outputs_[i]; the final loop relies on the two staying parallel.
  std::vector<std::vector<std::string>> names;
  std::vector<std::string> replaced;
  for (const Replacement& file : replacements_) replaced.push_back(resolved(file.to));
  for (const auto& output : outputs_) {
    names.push_back(output->files_in_order());
    for (const std::string& name : names.back())
      replaced.push_back(resolved((fs::path(output->dir_) / name).string()));
  }
  ScopedSignalHold hold;
  // The earlier set's files that none of this set's replaces would stay
  // beside files of another image.
  for (const std::string& file : earlier)
    if (std::find(replaced.begin(), replaced.end(), resolved(file)) == replaced.end())
      ::unlink(file.c_str());
  for (const Replacement& file : replacements_) {
    struct stat info {};
    // An empty from fails lstat like a missing one, so both take the removal branch, where a
    // target already absent (ENOENT) counts as success.
    const bool made = ::lstat(file.from.c_str(), &info) == 0;
    if (made ? std::rename(file.from.c_str(), file.to.c_str()) != 0
             : ::unlink(file.to.c_str()) != 0 && errno != ENOENT)
      throw Failure("cannot write " + file.what + " " + file.to + ": " + std::strerror(errno));
    if (made) placed_.push_back(resolved(file.to));
  }
  // Sharing placed_ keeps the record right if a later output throws after earlier ones have moved.
  for (std::size_t i = 0; i < outputs_.size(); ++i) outputs_[i]->put_in_place(names[i], placed_);
}

// False for everything before commit(). The argument is resolved like the stored paths, so a
// relative spelling matches.
bool OutputSet::was_placed(const std::string& path) const {
  return std::find(placed_.begin(), placed_.end(), resolved(path)) != placed_.end();
}

}  // namespace kep_host
