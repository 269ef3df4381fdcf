/*
 * Changes process-wide state in constructors and puts it back in destructors: the working
 * directory, a standard stream's descriptor, the message sink and two signal handlers. As the
 * state belongs to the whole process, other threads see each change, and guards of the same kind
 * must end in the reverse order of their making. The sink guard is the exception: it leaves an
 * empty sink behind, not the one before it, so it does not nest.
 */
#include "scoped_guards.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "failures.h"
#include "host_services.h"

namespace kep_host {

ScopedChdir::ScopedChdir(const std::string& dir) {
  // Kept as an open descriptor and not as a path, so the way back still works if the directory is
  // renamed meanwhile.
  previous_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (previous_ < 0 || ::chdir(dir.c_str()) != 0) {
    // Read before close, which may set errno anew.
    const std::string reason = std::strerror(errno);
    if (previous_ >= 0) ::close(previous_);
    throw Failure("cannot enter the working directory " + dir + ": " + reason);
  }
}

ScopedChdir::~ScopedChdir() {
  if (::fchdir(previous_) != 0) std::perror("kep-host: cannot return to the directory");
  ::close(previous_);
}

void flush_streams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

ScopedStreamRedirect::ScopedStreamRedirect(int fd, Target target) : fd_(fd) {
  if (target == Target::kNone) return;
  // Text still buffered would otherwise come out at the new target; the destructor flushes again
  // for the same reason the other way round.
  flush_streams();
  saved_ = ::dup(fd_);
  const int to = target == Target::kNull ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                                         : ::dup(STDERR_FILENO);
  // The descriptor is moved only when its old target could be saved; if dup failed, saved_ stays
  // -1 and the destructor has nothing to undo.
  if (saved_ >= 0 && to >= 0) ::dup2(to, fd_);
  if (to >= 0) ::close(to);
}

ScopedStreamRedirect::~ScopedStreamRedirect() {
  if (saved_ < 0) return;
  flush_streams();
  ::dup2(saved_, fd_);
  ::close(saved_);
}

ScopedMessageSink::ScopedMessageSink(std::function<void(const std::string&)> on_message) {
  // The sink holds this, so the object must stay where it is until the destructor takes the sink
  // away.
  host_services::set_message_sink([this, on_message = std::move(on_message)](const char* text) {
    const std::string message = text;
    // 11 is the length of the prefix. A later error report replaces an earlier one.
    if (message.rfind("KEP error: ", 0) == 0) last_error_ = message.substr(11);
    on_message(message);
  });
}

ScopedMessageSink::~ScopedMessageSink() { host_services::set_message_sink({}); }

std::string ScopedMessageSink::last_error() const {
  std::string text = last_error_;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

namespace {

// The one kind of plain variable the C standard lets a signal handler write.
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void note_interrupt(int) { g_interrupted = 1; }

}  // namespace

ScopedInterruptFlag::ScopedInterruptFlag() {
  // Forgets a signal noted under an earlier guard.
  g_interrupted = 0;
  // Zeroed flags mean no SA_RESTART, so a blocking call can return with EINTR and its caller gets
  // to look at raised.
  struct sigaction action {};
  action.sa_handler = note_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &previous_int_);
  ::sigaction(SIGTERM, &action, &previous_term_);
}

ScopedInterruptFlag::~ScopedInterruptFlag() {
  ::sigaction(SIGINT, &previous_int_, nullptr);
  ::sigaction(SIGTERM, &previous_term_, nullptr);
}

bool ScopedInterruptFlag::raised() { return g_interrupted != 0; }

}  // namespace kep_host
