// The scoped guards of kep-host: each changes one piece of process state
// while it lives and puts it back when it goes.
#pragma once

#include <signal.h>

#include <csignal>
#include <functional>
#include <string>

namespace kep_host {

// Makes dir the working directory while it lives; the plug-in's file names
// are relative to it. Throws Failure when dir cannot be entered.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  int previous_ = -1;
};

// Writes out what the C and C++ streams hold, before a stream is moved.
void flush_streams();

// Sends standard output or standard error (the file descriptor fd: the
// plug-in prints its notices and failure lines there directly) to /dev/null
// or to standard error while it lives.
class ScopedStreamRedirect {
 public:
  enum class Target { kNone, kNull, kStderr };
  ScopedStreamRedirect(int fd, Target target);
  ~ScopedStreamRedirect();
  ScopedStreamRedirect(const ScopedStreamRedirect&) = delete;
  ScopedStreamRedirect& operator=(const ScopedStreamRedirect&) = delete;

 private:
  int fd_;
  int saved_ = -1;
};

// Hands every message of the plug-in to on_message while it lives and keeps
// its error report ("KEP error: ...") for the failure message.
class ScopedMessageSink {
 public:
  explicit ScopedMessageSink(std::function<void(const std::string&)> on_message);
  ~ScopedMessageSink();
  ScopedMessageSink(const ScopedMessageSink&) = delete;
  ScopedMessageSink& operator=(const ScopedMessageSink&) = delete;
  std::string last_error() const;

 private:
  std::string last_error_;
};

// While it lives, SIGINT and SIGTERM only set a flag (batch stops its runs
// and still reports).
class ScopedInterruptFlag {
 public:
  ScopedInterruptFlag();
  ~ScopedInterruptFlag();
  ScopedInterruptFlag(const ScopedInterruptFlag&) = delete;
  ScopedInterruptFlag& operator=(const ScopedInterruptFlag&) = delete;
  static bool raised();

 private:
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
};

}  // namespace kep_host
