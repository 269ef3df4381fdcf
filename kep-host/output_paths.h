// Where kep-host's own result files go: the checks made before the run, the
// private temporary directory each file is written in until it is complete,
// and the set of a run's files that is put in place together.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "temporaries.h"

namespace kep_host {

// 0 when a file can be made in dir, else the errno that refused it: a
// temporary directory is made there and removed (access() would pass for
// root where the file system still refuses, e.g. /proc or a read-only mount).
int directory_refuses_files(const std::string& dir);

// Throws Failure unless a file can be created at path: its directory exists
// and takes new files, and path is neither a directory nor another
// non-regular file. Checked before the run, to fail early.
void check_output_path(const std::string& path, const char* what);

// path made absolute from the current directory, its dot segments removed
// (links kept): how kep-host's records name files. path itself when the
// current directory cannot be had.
std::string absolute(const std::string& path);

// One file kep-host is to write: the option that names it (for messages)
// and its path.
struct NamedOutput {
  std::string option;  // e.g. "--labels"
  std::string path;
};

// Throws UsageError (exit 2) when one of outputs would overwrite the input
// image, another output, a file of the plug-in's (any file in
// plugin_output_dir) or the working directory's lock_file: each would
// silently destroy data. Paths are compared after resolving links, and
// existing files also by their inode.
void check_output_collisions(const std::vector<NamedOutput>& outputs, const std::string& input,
                             const std::string& plugin_output_dir, const std::string& lock_file);

// Throws UsageError (exit 2) when the directory of one of outputs does not
// exist and is not workdir (which the run makes): kep-host makes no other.
void check_output_directories(const std::vector<NamedOutput>& outputs,
                              const std::string& workdir);

// Throws UsageError (exit 2) when one of outputs would overwrite one of
// input_files, the files GDAL reads for the input (an ENVI cube's data
// file, a VRT's sources, a mask), compared as above.
void check_input_collisions(const std::vector<NamedOutput>& outputs, const std::string& input,
                            const std::vector<std::string>& input_files);

// A private directory ".kepXXXXXX" beside path (a PrivateDir, see
// temporaries.h), in which a writer creates the file (and any side files its
// format has) under path's own file name, so that drivers that go by the
// extension and formats of several files work unchanged. commit() moves
// every file in it beside path (path itself last) and removes the
// directory; otherwise the destructor, or SIGINT or SIGTERM, removes the
// directory with everything in it. The temporary name adds one short
// directory level, so any valid file name stays valid.
class TemporaryOutput {
 public:
  // stale_side_files: names beside path that belong to an earlier file of
  // that name (e.g. "labels.tif.aux.xml") and are removed at commit unless
  // this file has one of its own. in_memory: the writer creates the file in
  // GDAL's memory file system instead (/vsimem/, under path's file name), to
  // try a GDAL writer without touching the disk; it is never put in place.
  TemporaryOutput(const std::string& path, const char* what,
                  std::vector<std::string> stale_side_files = {}, bool in_memory = false);
  ~TemporaryOutput();
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;

  // Where the writer creates the file: DIR/.kepXXXXXX/<file name of path>.
  const std::string& temp() const { return temp_; }
  // Whether the file is made in GDAL's memory file system (a rehearsal).
  bool in_memory() const { return !memory_dir_.empty(); }
  // Puts the file in place now, SIGINT and SIGTERM held off meanwhile.
  void commit();

 private:
  friend class OutputSet;
  // The files to move, path's last. Throws Failure when the writer made none.
  std::vector<std::string> files_in_order() const;
  // Moves names into place, adding each one moved to placed (resolved).
  void put_in_place(const std::vector<std::string>& names, std::vector<std::string>& placed);

  std::string path_;
  std::string what_;
  std::string dir_;  // the directory path lies in
  std::optional<PrivateDir> temp_dir_;
  std::string memory_dir_;  // in_memory: the /vsimem/ directory of the file
  std::string temp_;
  std::vector<std::string> stale_side_files_;
};

// The files of one run, written under temporary names and put in place
// together once every one is complete: a run that fails midway leaves the
// earlier run's files as they were, never some of each.
class OutputSet {
 public:
  // in_memory: a rehearsal, whose files are made in GDAL's memory file
  // system (see TemporaryOutput) and go with the set; it cannot be committed.
  explicit OutputSet(bool in_memory = false) : in_memory_(in_memory) {}

  // A TemporaryOutput (see there) that commit() puts in place with the rest.
  TemporaryOutput& add(const std::string& path, const char* what,
                       std::vector<std::string> stale_side_files = {});
  // A complete file from that commit() renames to to; when from is empty or
  // does not exist, commit() removes the earlier run's file at to instead.
  // what names it in messages.
  void add_replacement(std::string from, std::string to, std::string what);
  // Puts every file in place, SIGINT and SIGTERM held off meanwhile so that
  // no signal splits the set, and first removes each of earlier (files of
  // the earlier run's set, see WorkdirLock::earlier_set) that this set does
  // not replace. Throws Failure before it moves any file when a writer made
  // no file or a directory holds a name, and when a move fails.
  void commit(const std::vector<std::string>& earlier = {});
  // The paths commit() has put in place (resolved), all of them once it
  // returns, those moved before the failure when it throws.
  const std::vector<std::string>& placed() const { return placed_; }
  // Whether path is one of placed().
  bool was_placed(const std::string& path) const;

 private:
  struct Replacement {
    std::string from, to, what;
  };
  bool in_memory_;
  std::vector<std::unique_ptr<TemporaryOutput>> outputs_;
  std::vector<Replacement> replacements_;
  std::vector<std::string> placed_;
};

}  // namespace kep_host
