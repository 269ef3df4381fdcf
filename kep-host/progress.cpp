/*
 * Keeps one status line current on the terminal: a run's stage with its elapsed time, or a batch's
 * bar with an estimate. In a run, a ticker thread and the stage calls draw the line, while printed
 * output arrives through the relay in pass_on, which clears the line first. One mutex guards the
 * stage text and drawing flags, and the functions ending in _locked expect it held. The batch
 * display has no thread or lock of its own.
 */
#include "progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace kep_host {

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto kRedrawEvery = std::chrono::milliseconds(200);
}  // namespace

std::string stage_of_message(const std::string& text) {
  // The plug-in's messages mark its stages: the banner opens the gradient,
  // "Mode:" quick shift, after which the products follow without a message
  // to the sink (their notices go to standard output).
  if (text.rfind("###", 0) == 0) return "gradient";
  if (text.rfind("Mode:", 0) == 0) return "quick shift and products";
  return {};
}

RunProgress::RunProgress(bool enabled) : enabled_(enabled), start_(Clock::now()) {
  if (!enabled_) return;
  // Set up before the ticker starts, since draw_locked dereferences relay_.
  relay_.emplace([this](int terminal, const char* data, std::size_t size) {
    pass_on(terminal, data, size);
  });
  ticker_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      draw_locked();
      // The wait releases the mutex, letting output and stage changes in between redraws.
      wake_.wait_for(lock, kRedrawEvery);
    }
  });
}

RunProgress::~RunProgress() { finish(); }

void RunProgress::finish() {
  if (!enabled_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated call, such as the destructor's after an explicit finish, ends here.
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined with the mutex free, as the ticker must retake it to leave its wait.
  ticker_.join();
  // What the pipes still hold passes first, then the line goes.
  relay_.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  clear_locked();
}

void RunProgress::stage(const std::string& name) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  stage_ = name;
  draw_locked();
}

void RunProgress::note(const std::string& name) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  stage_ = name;
}

void RunProgress::plugin_message(const std::string& text, std::FILE* out) {
  // Written without the lock: on a terminal it passes through the relay,
  // which takes it.
  if (out) {
    std::fputs(text.c_str(), out);
    std::fflush(out);
  }
  if (!enabled_) return;
  const std::string next = stage_of_message(text);
  if (next.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  stage_ = next;
  draw_locked();
}

void RunProgress::pass_on(int terminal, const char* data, std::size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  clear_locked();
  write_all(terminal, data, size);
  // A piece such as "50%" without a newline holds drawing back until a later piece ends in one.
  // size must be at least 1.
  line_open_ = data[size - 1] != '\n';
}

void RunProgress::draw_locked() {
  // Once stopping_ is set, this returns before touching relay_, which finish resets.
  if (stopping_ || stage_.empty() || line_open_) return;
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  char time[32];
  std::snprintf(time, sizeof time, "\r[%6.1f s] ", seconds);
  const std::string line = time + stage_ + "\033[K";
  write_all(relay_->terminal(), line.data(), line.size());
  shown_ = true;
}

void RunProgress::clear_locked() {
  if (!shown_) return;
  // finish gets here with the relay already gone, hence the fallback.
  write_all(relay_ ? relay_->terminal() : STDERR_FILENO, "\r\033[K", 4);
  shown_ = false;
}

BatchProgress::BatchProgress(bool enabled) : enabled_(enabled), start_(Clock::now()) {}

void BatchProgress::show(std::size_t done, std::size_t failed, std::size_t total) {
  if (!enabled_) return;
  shown_ = true;
  constexpr std::size_t kWidth = 30;
  // 3 of 10 fills 9 of the 30 places; a total of 0 gives a full bar.
  const std::size_t filled = total ? done * kWidth / total : kWidth;
  std::string bar(filled, '#');
  bar.resize(kWidth, '.');
  std::string line = "\r[" + bar + "] " + std::to_string(done) + "/" + std::to_string(total) +
                     " done";
  if (failed) line += ", " + std::to_string(failed) + " failed";
  // The images so far, as the rate for the rest (runs in parallel included).
  if (done > 0 && done < total) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    // 3 of 10 done in 30 s is 10 s each, so 70 s for the other 7.
    line += ", about " + duration_text(elapsed / done * (total - done)) + " left";
  }
  std::fprintf(stderr, "%s\033[K", line.c_str());
  std::fflush(stderr);
}

void BatchProgress::finish() {
  if (!shown_) return;
  shown_ = false;
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

std::string duration_text(double seconds) {
  // Rounding comes before the choice of unit, so 59.6 gives "1 min 0 s".
  const long s = std::lround(std::max(0.0, seconds));
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

}  // namespace kep_host
