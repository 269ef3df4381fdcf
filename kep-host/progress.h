// What kep-host shows on a terminal while it works: the stage of a run with
// its elapsed time, and the progress of a batch with an estimate of the time
// left. Both draw one line on standard error, only when it is a terminal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "terminal_relay.h"

namespace kep_host {

// The stage line of a run, "[  3.2 s] quick shift", redrawn while the
// plug-in works. Whatever is printed meanwhile, on standard output or
// standard error, passes through a TerminalRelay: the line is cleared
// before the text and drawn again below it, never run into.
class RunProgress {
 public:
  explicit RunProgress(bool enabled);
  ~RunProgress();
  RunProgress(const RunProgress&) = delete;
  RunProgress& operator=(const RunProgress&) = delete;

  bool enabled() const { return enabled_; }
  void stage(const std::string& name);
  // Sets the stage's text, drawn at the next redraw: cheap enough for every
  // tile of a tiled run, from any thread.
  void note(const std::string& name);
  // Prints a message of the plug-in to out (unless out is null) and moves
  // the stage on when the message marks the start of one.
  void plugin_message(const std::string& text, std::FILE* out);
  // Clears the line for good and gives the streams back.
  void finish();

 private:
  void pass_on(int terminal, const char* data, std::size_t size);
  void draw_locked();
  void clear_locked();

  bool enabled_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string stage_;
  bool shown_ = false;
  bool line_open_ = false;  // text passed on ends within a line: no drawing until it ends
  bool stopping_ = false;
  std::optional<TerminalRelay> relay_;
  std::thread ticker_;
};

// The stage a message of the plug-in starts, or "" when it starts none.
std::string stage_of_message(const std::string& text);

// "[#####.........] 3/10 done, 1 failed, about 1 min 20 s left".
class BatchProgress {
 public:
  explicit BatchProgress(bool enabled);
  // Ends the line, so that a message printed after it starts a line of its own.
  ~BatchProgress() { finish(); }
  BatchProgress(const BatchProgress&) = delete;
  BatchProgress& operator=(const BatchProgress&) = delete;
  void show(std::size_t done, std::size_t failed, std::size_t total);
  void finish();

 private:
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_;
};

// A duration for people: "45 s", "3 min 20 s", "2 h 5 min".
std::string duration_text(double seconds);

}  // namespace kep_host
