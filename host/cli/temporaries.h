// kep-host's temporary names, and how they are told from a user's files:
// private directories ".kepXXXXXX" (mkdtemp's six letters or digits) that
// hold an owner marker, and the plug-in's temporary files ".kep-XXXXXX" (six
// of [a-z0-9]). A name that only looks like one of them is never touched.
#pragma once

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

// Removes, from the directory open as dir_fd, the regular files that are
// the plug-in's or the saver's temporaries; links and anything else are
// left. Async-signal-safe (raw getdents64, fstatat, unlinkat).
void remove_run_temporaries_at(int dir_fd);

// Makes a private directory (mode 0700) in parent, with its owner marker.
// Returns its path, or an empty string with errno set.
std::string make_private_dir(const std::string& parent);

// Removes parent/name with everything in it when it is a private directory
// of ours: the exact name, a directory and not a link, with the owner
// marker as a regular file in it. Anything else is left unopened.
void remove_if_private_dir(const std::string& parent, const std::string& name);

}  // namespace kep_host
