/*
 * Changes state that belongs to the whole process while an object lives: the working directory,
 * standard output, the plug-in message sink and the SIGINT and SIGTERM actions. Constructors keep
 * what they replace and destructors put it back, except that the message sink is simply cleared.
 * Guards of one kind must therefore end in the reverse order of their making. The signal handlers
 * receive no object, so they work through variables at file level, which the guards share.
 */
#include "scoped_guards.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "host_services.h"
#include "kep_host_lib.h"
#include "temporaries.h"

namespace kep_host {

ScopedChdir::ScopedChdir(const std::string& dir) {
  previous_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (previous_ < 0 || ::chdir(dir.c_str()) != 0) {
    // Saved before close() can change errno; the destructor will not run after the throw.
    const std::string reason = std::strerror(errno);
    if (previous_ >= 0) ::close(previous_);
    throw Failure("cannot enter the working directory " + dir + ": " + reason);
  }
}

ScopedChdir::~ScopedChdir() {
  if (::fchdir(previous_) != 0) std::perror("kep-host: cannot return to the directory");
  ::close(previous_);
}

ScopedStdoutRedirect::ScopedStdoutRedirect(Target target) {
  if (target == Target::kNone) return;
  std::fflush(stdout);
  std::cout.flush();
  saved_ = ::dup(STDOUT_FILENO);
  // Standard error is duplicated rather than used directly, so the close below fits both targets
  // and leaves descriptor 2 open.
  const int to = target == Target::kNull ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                                         : ::dup(STDERR_FILENO);
  if (saved_ >= 0 && to >= 0) ::dup2(to, STDOUT_FILENO);
  if (to >= 0) ::close(to);
}

ScopedStdoutRedirect::~ScopedStdoutRedirect() {
  if (saved_ < 0) return;
  // Flushed before the restore, so text written during the redirection goes to the chosen target.
  std::fflush(stdout);
  std::cout.flush();
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
}

// on_message is called for each message without a test, so it must hold a callable. The lambda
// keeps this, which ties the object to its address until the destructor.
ScopedMessageSink::ScopedMessageSink(std::function<void(const std::string&)> on_message) {
  host_services::set_message_sink([this, on_message = std::move(on_message)](const char* text) {
    const std::string message = text;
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

volatile std::sig_atomic_t g_interrupted = 0;

// Does no more than set a flag, which is all that is sure to be allowed at any point of
// interruption; raised() polls it.
extern "C" void note_interrupt(int) { g_interrupted = 1; }

// The directory ScopedInterruptCleanup clears, open for the handler.
volatile std::sig_atomic_t g_cleanup_dir = -1;
struct sigaction g_cleanup_previous_int, g_cleanup_previous_term;

// The signal is blocked while its own handler runs, so the raised one waits until the return and
// then meets the restored action. With the default action the process ends by that signal, as its
// parent would expect.
extern "C" void clean_up_and_end(int signal_number) {
  if (g_cleanup_dir >= 0) remove_run_temporaries_at(g_cleanup_dir);
  ::sigaction(SIGINT, &g_cleanup_previous_int, nullptr);
  ::sigaction(SIGTERM, &g_cleanup_previous_term, nullptr);
  ::raise(signal_number);
}

}  // namespace

ScopedInterruptFlag::ScopedInterruptFlag() {
  // A signal noted under an earlier guard must not count for this one.
  g_interrupted = 0;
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

ScopedInterruptCleanup::ScopedInterruptCleanup(const std::string& output_dir) {
  // Opened ahead of time, as the handler needs only the descriptor. If this fails, the value is -1
  // and the handler skips the removal.
  g_cleanup_dir = ::open(output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The handler hands the signal on to what was there before: known first.
  ::sigaction(SIGINT, nullptr, &previous_int_);
  ::sigaction(SIGTERM, nullptr, &previous_term_);
  g_cleanup_previous_int = previous_int_;
  g_cleanup_previous_term = previous_term_;
  struct sigaction action {};
  action.sa_handler = clean_up_and_end;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

ScopedInterruptCleanup::~ScopedInterruptCleanup() {
  ::sigaction(SIGINT, &previous_int_, nullptr);
  ::sigaction(SIGTERM, &previous_term_, nullptr);
  // Closed only after the old actions are back, so the handler cannot meet a closed descriptor.
  if (g_cleanup_dir >= 0) ::close(g_cleanup_dir);
  g_cleanup_dir = -1;
}

}  // namespace kep_host
