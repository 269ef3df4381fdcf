// kep-host batch: many images, each segmented by a child "kep-host run" in
// its own working directory. The plug-in uses fixed file names and global
// state, so parallel runs need separate processes. Each child leaves its
// result as result.json in its working directory; batch reads it from there.
#include "batch_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "batch_inputs.h"
#include "batch_policy.h"
#include "batch_summary.h"
#include "failures.h"
#include "gdal_options.h"
#include "json_text.h"
#include "output_paths.h"
#include "plugin_access.h"
#include "progress.h"
#include "resources.h"
#include "run_result.h"
#include "scoped_guards.h"
#include "workdir.h"

extern char** environ;

namespace kep_host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a run that was asked to stop may take before it is killed.
constexpr auto kGraceAfterTerm = std::chrono::seconds(5);
constexpr auto kPollEvery = std::chrono::milliseconds(20);

struct Job {
  std::string image;
  std::string workdir;
  std::string log;
  std::string result_file;
  enum class State { kWaiting, kRunning, kOk, kFailed } state = State::kWaiting;
  pid_t pid = -1;
  Clock::time_point start;
  Clock::time_point term_sent;  // when asked to stop (timeout or interrupt)
  bool stopping = false;
  bool killed = false;
  bool timed_out = false;
  double seconds = 0;
  std::string status;  // for the summary: ok, failed, timed out, interrupted, not run
  std::string reason;
  RunResult result;
};

// The child's thread setting: what was asked for, or the policy's threads
// when left to kep-host (no --threads or --threads auto, and no KEP_THREADS).
std::string child_threads(const BatchOptions& options, const BatchPolicy& policy) {
  const std::string& asked = options.run.threads;
  const char* env = std::getenv("KEP_THREADS");
  if (asked.empty() && env && *env) return {};
  if (!asked.empty() && asked != "auto") return {};  // passed on as given
  return std::to_string(policy.threads);
}

std::vector<std::string> child_arguments(const BatchOptions& options, const std::string& exe,
                                         const std::string& plugin, const std::string& threads,
                                         unsigned memory_share, const Job& job) {
  std::vector<std::string> args = {exe, "run"};
  args.insert(args.end(), options.run_arguments.begin(), options.run_arguments.end());
  // The run ends when this process does, however it ends (--parent-pid).
  args.insert(args.end(), {"--workdir", job.workdir, "--plugin", plugin,
                           "--memory-share=" + std::to_string(memory_share),
                           "--result-file=" + job.result_file,
                           "--parent-pid=" + std::to_string(static_cast<long>(::getpid()))});
  if (!threads.empty()) args.push_back("--threads=" + threads);
  if (!options.pictures) args.insert(args.end(), {"--no-preview", "--no-labels"});
  const fs::path workdir(job.workdir);
  if (options.polygons) args.push_back("--polygons=" + (workdir / kPolygonsName).string());
  if (options.stats) args.push_back("--stats=" + (workdir / kStatsName).string());
  args.insert(args.end(), gdal_general_arguments().begin(), gdal_general_arguments().end());
  args.insert(args.end(), {"--", job.image});
  return args;
}

void fail_job(Job& job, std::string status, std::string reason) {
  job.state = Job::State::kFailed;
  job.status = std::move(status);
  job.reason = std::move(reason);
}

// Starts the child for job; false with job marked failed when it cannot.
bool start_job(Job& job, const std::vector<std::string>& args) {
  std::error_code ec;
  fs::create_directories(job.workdir, ec);
  if (ec || !fs::is_directory(job.workdir)) {
    fail_job(job, "failed",
             "cannot create the working directory " + job.workdir + ": " +
                 (ec ? ec.message() : "a file of that name is in the way"));
    return false;
  }
  // An earlier batch's result must not pass for this one's.
  fs::remove(job.result_file, ec);
  // The log is made new: an earlier one, or a link planted at its name, is
  // removed first, never written through.
  fs::remove(job.log, ec);
  const int log =
      ::open(job.log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (log < 0) {
    fail_job(job, "failed", "cannot create " + job.log + ": " + std::strerror(errno));
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int error =
      ::posix_spawn(&job.pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(log);
  if (error != 0) {
    fail_job(job, "failed", "cannot start " + args[0] + ": " + std::strerror(error));
    return false;
  }
  job.state = Job::State::kRunning;
  job.start = Clock::now();
  return true;
}

// Asks a running child to stop (SIGTERM); it removes its temporary files.
void stop_job(Job& job) {
  if (job.stopping) return;
  ::kill(job.pid, SIGTERM);
  job.stopping = true;
  job.term_sent = Clock::now();
}

std::string seconds_text(double seconds) {
  std::ostringstream out;
  out << seconds;
  return out.str();
}

// The child's result file, or nothing when it left none (killed, crashed).
bool read_result(Job& job) {
  std::ifstream in(job.result_file);
  if (!in) return false;
  try {
    job.result = result_from_json(parse_json(std::string(std::istreambuf_iterator<char>(in), {})));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void finish_job(Job& job, int wait_status, double timeout_seconds) {
  job.seconds = std::chrono::duration<double>(Clock::now() - job.start).count();
  const bool have_result = read_result(job);
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0 && have_result && job.result.ok) {
    job.state = Job::State::kOk;
    job.status = "ok";
    return;
  }
  const int signal_number = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  if (job.timed_out)
    fail_job(job, "timed out", "timed out after " + seconds_text(timeout_seconds) + " s");
  else if (signal_number == SIGINT || signal_number == SIGTERM)
    fail_job(job, "interrupted", "interrupted");
  else if (signal_number != 0)
    fail_job(job, "failed",
             "the run crashed (signal " + std::to_string(signal_number) + ", " +
                 strsignal(signal_number) + "); see " + job.log);
  else if (have_result && !job.result.error.empty())
    fail_job(job, "failed", job.result.error);
  else
    fail_job(job, "failed", "failed (see " + job.log + ")");
  if (job.result.error.empty() || !have_result) {
    job.result.ok = false;
    job.result.error = job.reason;
  }
}

// The columns a name takes in the table: one per UTF-8 character (every
// byte but the continuation bytes 10xxxxxx), so that "área.tif" lines up.
std::size_t text_columns(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char ch) {
    return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  }));
}

void print_table(const std::vector<Job>& jobs) {
  std::size_t image_width = 5;
  for (const Job& job : jobs) image_width = std::max(image_width, text_columns(job.image));
  std::ostringstream out;
  out << std::left << std::setw(static_cast<int>(image_width)) << "image"
      << "  result  " << std::right << std::setw(8) << "regions"
      << "  " << std::setw(8) << "time"
      << "  working directory\n";
  std::size_t failed = 0;
  for (const Job& job : jobs) {
    const bool ok = job.state == Job::State::kOk;
    failed += ok ? 0 : 1;
    std::ostringstream time;
    time << std::fixed << std::setprecision(2) << job.seconds << " s";
    const std::string regions =
        ok && job.result.regions ? std::to_string(*job.result.regions) : "-";
    out << job.image << std::string(image_width - text_columns(job.image), ' ') << "  "
        << std::left << std::setw(6) << (ok ? "ok" : "FAILED") << "  " << std::right << std::setw(8)
        << regions << "  " << std::setw(8) << (ok ? time.str() : "-") << "  " << job.workdir
        << "\n";
  }
  for (const Job& job : jobs)
    if (job.state != Job::State::kOk) out << "  " << job.image << ": " << job.reason << "\n";
  out << jobs.size() << (jobs.size() == 1 ? " image: " : " images: ") << jobs.size() - failed
      << " segmented, " << failed << " failed\n";
  std::cout << out.str() << std::flush;
}

void write_batch_summary(const std::string& path, const std::vector<Job>& jobs) {
  std::vector<BatchRow> rows;
  for (const Job& job : jobs) {
    BatchRow row;
    row.image = job.image;
    row.status = job.status;
    row.workdir = fs::absolute(job.workdir).lexically_normal().string();
    row.seconds = job.seconds;
    row.result = job.result;
    if (row.result.input.empty()) row.result.input = job.image;
    rows.push_back(std::move(row));
  }
  write_summary(path, rows);
}

}  // namespace

int run_batch_command(const BatchOptions& options) {
  // From the start, an interrupt stops the batch in order, with its table.
  ScopedInterruptFlag interrupt;
  // A plug-in that cannot be loaded fails every image alike: say so once.
  const std::string plugin = open_plugin(options.run.plugin_path)->path();
  const std::string exe = executable_path();
  if (exe.empty())
    throw Failure("cannot tell where the kep-host executable is, to run it per image");
  const std::vector<std::string> images = batch_images(options);
  std::error_code ec;
  fs::create_directories(options.out_dir, ec);
  if (ec || !fs::is_directory(options.out_dir))
    throw Failure("cannot create the output directory " + options.out_dir + ": " +
                  (ec ? ec.message() : "a file of that name is in the way"));
  if (const int error = directory_refuses_files(options.out_dir))
    throw Failure("cannot write into the output directory " + options.out_dir + ": " +
                  std::strerror(error));
  if (!options.summary_path.empty()) check_output_path(options.summary_path, "the summary");

  std::vector<Job> jobs(images.size());
  const std::vector<std::string> names = workdir_names(images);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].image = images[i];
    jobs[i].workdir = (fs::path(options.out_dir) / names[i]).string();
    jobs[i].log = (fs::path(jobs[i].workdir) / kLogName).string();
    jobs[i].result_file = (fs::path(jobs[i].workdir) / kResultName).string();
  }
  const BatchPolicy policy = batch_policy(options.jobs, jobs.size());
  const unsigned parallel = policy.jobs;
  const std::string threads = child_threads(options, policy);
  const auto timeout = std::chrono::duration<double>(options.timeout_seconds);

  BatchProgress progress(!options.quiet && ::isatty(STDERR_FILENO));
  std::map<pid_t, std::size_t> running;
  std::size_t next = 0, done = 0, failed = 0;
  bool forwarded = false;
  progress.show(0, 0, jobs.size());
  while (done < jobs.size()) {
    if (ScopedInterruptFlag::raised() && !forwarded) {
      // Ctrl-C reaches the runs too; a signal sent to this process alone is
      // passed on. Runs not started yet are not started.
      for (const auto& entry : running) stop_job(jobs[entry.second]);
      forwarded = true;
      for (; next < jobs.size(); ++next) {
        fail_job(jobs[next], "not run", "not run: interrupted");
        jobs[next].result.error = jobs[next].reason;
        ++done;
        ++failed;
      }
    }
    while (!ScopedInterruptFlag::raised() && running.size() < parallel && next < jobs.size()) {
      Job& job = jobs[next];
      if (start_job(job, child_arguments(options, exe, plugin, threads, policy.memory_share, job))) {
        running[job.pid] = next;
      } else {
        job.result.error = job.reason;
        ++done;
        ++failed;
        progress.show(done, failed, jobs.size());
      }
      ++next;
    }
    if (running.empty()) continue;
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno != EINTR)
      throw Failure(std::string("lost track of the runs: ") + std::strerror(errno));
    if (pid <= 0) {
      // Nothing ended: stop runs past their time, kill those that ignore it.
      const auto now = Clock::now();
      for (const auto& entry : running) {
        Job& job = jobs[entry.second];
        if (options.timeout_seconds > 0 && !job.stopping && now - job.start > timeout) {
          job.timed_out = true;
          stop_job(job);
        }
        if (job.stopping && !job.killed && now - job.term_sent > kGraceAfterTerm) {
          ::kill(job.pid, SIGKILL);
          job.killed = true;
        }
      }
      std::this_thread::sleep_for(kPollEvery);
      continue;
    }
    const auto found = running.find(pid);
    if (found == running.end()) continue;
    Job& job = jobs[found->second];
    running.erase(found);
    finish_job(job, status, options.timeout_seconds);
    ++done;
    if (job.state != Job::State::kOk) ++failed;
    progress.show(done, failed, jobs.size());
  }
  progress.finish();
  print_table(jobs);
  if (!options.summary_path.empty()) write_batch_summary(options.summary_path, jobs);
  if (ScopedInterruptFlag::raised()) {
    std::fprintf(stderr, "kep-host: interrupted\n");
    return 130;
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace kep_host
