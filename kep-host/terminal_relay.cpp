/*
 * Swaps standard error, and standard output when it is a terminal, for pipes whose read ends a
 * thread polls, passing each chunk to the writer with the saved descriptor. The constructor fills
 * the stream list before it starts the thread, which reads it without a lock. The destructor
 * restores the descriptors, wakes the thread through a further pipe and joins it before closing
 * what it uses.
 */
#include "terminal_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "scoped_guards.h"

namespace kep_host {

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

TerminalRelay::TerminalRelay(Writer writer) : writer_(std::move(writer)), terminal_(STDERR_FILENO) {
  flush_streams();
  if (::isatty(STDOUT_FILENO)) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  // Without the wake pipe the thread could not be told to stop, so nothing is redirected.
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (fd == STDOUT_FILENO && !::isatty(fd)) continue;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) continue;
    const int saved = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (saved < 0 || ::dup2(ends[1], fd) < 0) {
      // This stream stays as it was.
      if (saved >= 0) ::close(saved);
      ::close(ends[0]);
      ::close(ends[1]);
      continue;
    }
    ::close(ends[1]);
    streams_.push_back({fd, saved, ends[0]});
    if (fd == STDERR_FILENO) terminal_ = saved;
  }
  thread_ = std::thread([this] { relay(); });
}

TerminalRelay::~TerminalRelay() {
  if (thread_.joinable()) {
    flush_streams();
    // Restoring comes before the wake byte, so that later output bypasses the pipes and the
    // relay's last drain has an end.
    for (const Stream& stream : streams_) ::dup2(stream.saved, stream.fd);
    write_all(wake_[1], "x", 1);
    thread_.join();
  }
  for (const Stream& stream : streams_) {
    ::close(stream.saved);
    ::close(stream.read_end);
  }
  for (const int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void TerminalRelay::relay() {
  std::vector<pollfd> polled;
  for (const Stream& stream : streams_) polled.push_back({stream.read_end, POLLIN, 0});
  polled.push_back({wake_[0], POLLIN, 0});
  char buffer[4096];
  bool stopping = false;
  while (true) {
    // Once woken, only what the pipes still hold: a copy of a write end
    // left elsewhere must not keep the relay waiting.
    if (::poll(polled.data(), polled.size(), stopping ? 0 : -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bool passed = false;
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      if (!(polled[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = ::read(streams_[i].read_end, buffer, sizeof buffer);
      if (n > 0) {
        writer_(streams_[i].saved, buffer, static_cast<std::size_t>(n));
        passed = true;
      } else if (n == 0 || errno != EINTR) {
        // poll skips a negative descriptor; an ended pipe left in would report POLLHUP on every
        // call and keep the loop spinning.
        polled[i].fd = -1;  // ended
      }
    }
    if (polled.back().revents & POLLIN) stopping = true;
    if (stopping && !passed) return;
  }
}

}  // namespace kep_host
