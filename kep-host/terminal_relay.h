// Standard output and standard error passed through pipes, so that a line
// kep-host draws on the terminal can be cleared before any text reaches it,
// whoever writes the text (the plug-in's printf, GDAL, kep-host itself).
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace kep_host {

// While it lives, what the process writes on standard error, and on
// standard output when that is a terminal too, goes into a pipe; a thread
// of its own hands each piece to writer with the descriptor where the
// stream went before, and writer writes it there. Standard output is made
// line-buffered, so that the plug-in's lines pass as they are printed.
class TerminalRelay {
 public:
  using Writer = std::function<void(int terminal, const char* data, std::size_t size)>;
  explicit TerminalRelay(Writer writer);
  // Puts the streams back, then hands on what is still in the pipes.
  ~TerminalRelay();
  TerminalRelay(const TerminalRelay&) = delete;
  TerminalRelay& operator=(const TerminalRelay&) = delete;

  // Where standard error went before: the terminal.
  int terminal() const { return terminal_; }

 private:
  struct Stream {
    int fd;        // STDOUT_FILENO or STDERR_FILENO
    int saved;     // where it went before
    int read_end;  // of its pipe
  };
  void relay();

  Writer writer_;
  int terminal_;
  std::vector<Stream> streams_;
  int wake_[2] = {-1, -1};  // written once the streams are back: drain and stop
  std::thread thread_;
};

// Writes all of data to fd, as far as fd takes it.
void write_all(int fd, const char* data, std::size_t size);

}  // namespace kep_host
