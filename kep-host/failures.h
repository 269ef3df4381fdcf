// The two ways a command fails, each reported by main_entry (kep_host_lib.h)
// with its own message and exit status.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace kep_host {

// A bad command line: main_entry prints the command's usage line and the
// reason on standard error and exits with status 2.
class UsageError : public std::runtime_error {
 public:
  UsageError(std::string command, const std::string& reason)
      : std::runtime_error(reason), command_(std::move(command)) {}
  const std::string& command() const { return command_; }

 private:
  std::string command_;
};

// A failure while working: main_entry prints "kep-host: <what>" on standard
// error and exits with status 1. The text names the file concerned.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kep_host
