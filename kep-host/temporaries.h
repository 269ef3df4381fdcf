// kep-host's temporary names, and how they are told from a user's files:
// private directories ".kepXXXXXX" (mkdtemp's six letters or digits) that
// hold an owner marker, and the plug-in's temporary files ".kep-XXXXXX" (six
// of [a-z0-9]). A name that only looks like one of them is never touched.
#pragma once

#include <signal.h>

#include <string>

namespace kep_host {

// The file in each private directory that marks it as kep-host's.
inline constexpr char kOwnerMarker[] = ".kep-host-owner";

// Whether name is exactly ".kep" and six ASCII letters or digits.
// Async-signal-safe.
bool is_private_dir_name(const char* name);

// Whether name is exactly ".kep-" and six of [a-z0-9], as the plug-in names
// the result files it is writing. Async-signal-safe.
bool is_plugin_temporary_name(const char* name);

// Whether name is the host saver's temporary "NAME.part" for one of the
// plug-in's file names. Async-signal-safe.
bool is_saver_temporary_name(const char* name);

// Whether dir is a private directory of ours: the exact name, a directory
// and not a link, with the owner marker as a regular file in it.
bool is_private_dir(const std::string& dir);

// Removes parent/name with everything in it when it is a private directory
// of ours: the exact name, a directory and not a link, with the owner
// marker as a regular file in it; an empty one of the exact name and
// mkdtemp's mode 0700 too (what a run killed while it made or removed one
// leaves). Anything else is left as it is (a directory of the exact name is
// only looked into for the marker).
void remove_if_private_dir(const std::string& parent, const std::string& name);

// A private directory (mode 0700) in parent, with its owner marker, that
// lives as long as the object: the destructor removes it with everything in
// it, and so does SIGINT or SIGTERM meanwhile, which then ends the process
// as the signal would have (the handler makes only async-signal-safe calls
// and works through a descriptor of parent, so a change of working
// directory does not mislead it). Throws Failure(failure + the reason)
// when the directory cannot be made.
class PrivateDir {
 public:
  PrivateDir(const std::string& parent, const std::string& failure);
  ~PrivateDir();
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  void remove();
  std::string path_;
  int slot_ = -1;  // in the handler's table; -1: the handler does not know it
};

// Holds SIGINT and SIGTERM off while it lives, on every thread: a signal
// that comes meanwhile takes effect when it goes. For steps that must not be
// split, such as putting a set of files in place.
class ScopedSignalHold {
 public:
  ScopedSignalHold();
  ~ScopedSignalHold();
  ScopedSignalHold(const ScopedSignalHold&) = delete;
  ScopedSignalHold& operator=(const ScopedSignalHold&) = delete;

 private:
  sigset_t previous_mask_;
};

}  // namespace kep_host
