// kep-host batch: many images, each segmented by a child "kep-host run" in
// its own working directory. The plug-in uses fixed file names and global
// state, so parallel runs need separate processes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "commands.h"
#include "gdal_options.h"
#include "kep_host_lib.h"
#include "resources.h"

// POSIX leaves the declaration of environ to the program. start_job hands it to posix_spawn, so
// each child runs with this process's environment.
extern char** environ;

namespace kep_host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One image's run. The state starts as kWaiting, becomes kRunning when start_job has a pid, and
// ends as kOk or kFailed; a run that cannot start or is skipped goes straight to kFailed.
struct Job {
  std::string image;
  std::string workdir;
  std::string log;
  enum class State { kWaiting, kRunning, kOk, kFailed } state = State::kWaiting;
  // Taken from the steady clock, so a change of the system time during a run cannot distort
  // seconds.
  Clock::time_point start;
  double seconds = 0;
  std::string regions = "-";
  std::string reason;
};

// volatile sig_atomic_t is the type a signal handler may portably write. Nothing here sets it back
// to 0, so one interrupt holds for the rest of the process.
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void note_interrupt(int) { g_interrupted = 1; }

// While it lives, SIGINT and SIGTERM only set g_interrupted, so that the
// batch can stop its runs and still print its table.
class ScopedInterruptFlag {
 public:
  ScopedInterruptFlag() {
    // The empty initialiser leaves sa_flags at 0, so SA_RESTART is off: a signal makes the blocked
    // waitpid return with EINTR, and the batch loop gets to look at the flag. With SA_RESTART it
    // would sleep on until some run ended.
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previous_int_);
    ::sigaction(SIGTERM, &action, &previous_term_);
  }
  ~ScopedInterruptFlag() {
    ::sigaction(SIGINT, &previous_int_, nullptr);
    ::sigaction(SIGTERM, &previous_term_, nullptr);
  }
  // A copy would put the previous handlers back a second time, and too early.
  ScopedInterruptFlag(const ScopedInterruptFlag&) = delete;
  ScopedInterruptFlag& operator=(const ScopedInterruptFlag&) = delete;

 private:
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
};

// One working directory name per image: its stem, numbered when two clash.
std::vector<std::string> workdir_names(const std::vector<std::string>& images) {
  // The result runs parallel to images. For a/x.tif, b/x.tif and c/x-2.tif the names are x, x-2
  // and x-2-2: the third stem clashes with a name that was already handed out, so it is numbered
  // in turn.
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (const std::string& image : images) {
    std::string stem = fs::path(image).stem().string();
    // A GDAL subdataset name is not a plain path: NETCDF:"f.nc":var has the stem NETCDF:"f, which
    // becomes NETCDF_"f.
    for (char& ch : stem)
      if (ch == ':' || ch == '/') ch = '_';
    // These stems would make the run work in the output directory itself or in its parent.
    if (stem.empty() || stem == "." || stem == "..") stem = "image";
    std::string name = stem;
    for (int n = 2; taken.count(name); ++n) name = stem + "-" + std::to_string(n);
    taken.insert(name);
    names.push_back(name);
  }
  return names;
}

// What the child's log says: its region count and its error line.
void read_log(Job& job) {
  std::ifstream in(job.log);
  std::string line;
  std::string last_error;
  while (std::getline(in, line)) {
    // rfind with position 0 is a prefix test; 11 and, below, 10 are the lengths of the two
    // prefixes. The last matching line wins in both cases.
    if (line.rfind("  regions: ", 0) == 0) job.regions = line.substr(11);
    if (line.rfind("kep-host: ", 0) == 0) last_error = line.substr(10);
  }
  // A reason that finish_job has set for a signal is kept; only a plain failure takes its text
  // from the log.
  if (job.state == Job::State::kFailed && job.reason.empty())
    job.reason = last_error.empty() ? "failed (see " + job.log + ")" : last_error;
}

class ProgressBar {
 public:
  explicit ProgressBar(bool enabled) : enabled_(enabled) {}
  void show(std::size_t done, std::size_t failed, std::size_t total) {
    if (!enabled_) return;
    constexpr std::size_t kWidth = 30;
    // Integer division rounds down, so the bar is full only when everything is done: 3 of 8 gives
    // 90 / 8 = 11 marks. An empty batch counts as full, which also avoids dividing by zero.
    const std::size_t filled = total ? done * kWidth / total : kWidth;
    std::string bar(filled, '#');
    bar.resize(kWidth, '.');
    // The carriage return redraws the same line. No blanks are needed to wipe the old text,
    // because the counts only grow and a new line is never shorter.
    std::fprintf(stderr, "\r[%s] %zu/%zu done%s", bar.c_str(), done, total,
                 failed ? (", " + std::to_string(failed) + " failed").c_str() : "");
    std::fflush(stderr);
  }
  void finish() {
    if (!enabled_) return;
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }

 private:
  bool enabled_;
};

std::vector<std::string> child_arguments(const BatchOptions& options, const std::string& exe,
                                         const std::string& plugin, const Job& job) {
  // Each element becomes one argument of the child without passing through a shell, so blanks and
  // quotes in file names need no escaping.
  std::vector<std::string> args = {exe, "run"};
  args.insert(args.end(), options.run_arguments.begin(), options.run_arguments.end());
  args.insert(args.end(), {"--workdir", job.workdir, "--plugin", plugin});
  if (!options.pictures) args.insert(args.end(), {"--no-preview", "--no-labels"});
  // begin and end come from two separate calls, so this relies on gdal_general_arguments returning
  // a reference to one lasting list.
  args.insert(args.end(), gdal_general_arguments().begin(), gdal_general_arguments().end());
  // The "--" keeps an image name that starts with a dash from being read as an option.
  args.insert(args.end(), {"--", job.image});
  return args;
}

// Starts the child for job; returns its pid, or -1 with job marked failed.
pid_t start_job(Job& job, const std::vector<std::string>& args) {
  std::error_code ec;
  fs::create_directories(job.workdir, ec);
  // The extra is_directory test covers the case where no error code is set although the path is
  // not a directory; the message then has its own wording.
  if (ec || !fs::is_directory(job.workdir)) {
    job.state = Job::State::kFailed;
    job.reason = "cannot create the working directory " + job.workdir + ": " +
                 (ec ? ec.message() : "a file of that name is in the way");
    return -1;
  }
  // O_TRUNC drops an earlier run's log, so read_log cannot pick up old results. O_CLOEXEC keeps
  // this descriptor out of the child; the copies that dup2 makes as its stdout and stderr do not
  // carry the flag and stay open.
  const int log = ::open(job.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (log < 0) {
    job.state = Job::State::kFailed;
    job.reason = "cannot create " + job.log + ": " + std::strerror(errno);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as its input a child cannot wait for, or take, what is typed at the terminal.
  // Both outputs are copies of one descriptor and share its file offset, so they do not overwrite
  // each other.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
  std::vector<char*> argv;
  // The pointers borrow the strings in args, which outlive the spawn call. argv must end with a
  // null pointer.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, hence the strerror(error)
  // below. It does not search PATH, so args[0] has to be a real path.
  const int error = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(log);
  if (error != 0) {
    job.state = Job::State::kFailed;
    job.reason = "cannot start " + args[0] + ": " + std::strerror(error);
    return -1;
  }
  job.state = Job::State::kRunning;
  job.start = Clock::now();
  return pid;
}

// Turns a waitpid status into the job's result. A non-zero exit leaves the reason empty on
// purpose, so that read_log fills it from the child's own error line; death by a signal is named
// here.
void finish_job(Job& job, int wait_status) {
  job.seconds = std::chrono::duration<double>(Clock::now() - job.start).count();
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) {
    job.state = Job::State::kOk;
  } else {
    job.state = Job::State::kFailed;
    const int signal_number = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    if (signal_number == SIGINT || signal_number == SIGTERM)
      job.reason = "interrupted";
    else if (signal_number != 0)
      job.reason = std::string("the run crashed (signal ") + std::to_string(WTERMSIG(wait_status)) +
                   ", " + strsignal(WTERMSIG(wait_status)) + "); see " + job.log;
  }
  // Comes last because read_log decides by the state and the reason set above.
  read_log(job);
}

void print_table(const std::vector<Job>& jobs) {
  // 5 is the length of the heading "image", the least width of that column.
  std::size_t image_width = 5;
  for (const Job& job : jobs) image_width = std::max(image_width, job.image.size());
  std::ostringstream out;
  out << std::left << std::setw(static_cast<int>(image_width)) << "image"
      << "  result  " << std::right << std::setw(8) << "regions"
      << "  " << std::setw(8) << "time"
      << "  working directory\n";
  std::size_t failed = 0;
  // setw holds for the next item only, while left and right stay in force until changed; that is
  // why each row sets them again.
  for (const Job& job : jobs) {
    const bool ok = job.state == Job::State::kOk;
    failed += ok ? 0 : 1;
    std::ostringstream time;
    time << std::fixed << std::setprecision(2) << job.seconds << " s";
    out << std::left << std::setw(static_cast<int>(image_width)) << job.image << "  "
        << std::setw(6) << (ok ? "ok" : "FAILED") << "  " << std::right << std::setw(8)
        << (ok ? job.regions : "-") << "  " << std::setw(8) << (ok ? time.str() : "-") << "  "
        << job.workdir << "\n";
  }
  // The reasons follow in a second pass, so long messages do not break up the columns.
  for (const Job& job : jobs)
    if (job.state != Job::State::kOk) out << "  " << job.image << ": " << job.reason << "\n";
  out << jobs.size() << (jobs.size() == 1 ? " image: " : " images: ") << jobs.size() - failed
      << " segmented, " << failed << " failed\n";
  std::cout << out.str() << std::flush;
}

}  // namespace

// Returns 0 when all images succeeded, 1 when at least one failed and 130 after an interrupt;
// trouble before the first run starts is thrown as a Failure.
int run_batch_command(const BatchOptions& options) {
  // A plug-in that cannot be loaded fails every image alike: say so once.
  const std::string plugin = open_plugin(options.run.plugin_path)->path();
  const std::string exe = executable_path();
  if (exe.empty())
    throw Failure("cannot tell where the kep-host executable is, to run it per image");
  std::error_code ec;
  fs::create_directories(options.out_dir, ec);
  if (ec || !fs::is_directory(options.out_dir))
    throw Failure("cannot create the output directory " + options.out_dir + ": " +
                  (ec ? ec.message() : "a file of that name is in the way"));

  std::vector<Job> jobs(options.inputs.size());
  const std::vector<std::string> names = workdir_names(options.inputs);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].image = options.inputs[i];
    jobs[i].workdir = (fs::path(options.out_dir) / names[i]).string();
    jobs[i].log = (fs::path(jobs[i].workdir) / "kep-host.log").string();
  }
  unsigned parallel = options.jobs;
  // hardware_concurrency may return 0 when the number is unknown; no run would ever start then, so
  // at least 1 is used.
  if (parallel == 0) parallel = std::max(1u, std::thread::hardware_concurrency());
  // More slots than images are of no use: 8 slots for 3 images become 3.
  parallel = static_cast<unsigned>(std::min<std::size_t>(parallel, jobs.size()));

  ProgressBar progress(!options.quiet && ::isatty(STDERR_FILENO));
  // Maps each live child's pid to its index in jobs. The vector keeps its size from here on, so
  // indexes and references into it stay valid.
  std::map<pid_t, std::size_t> running;
  // At the top of the loop next equals done plus running.size(): a started job is in running,
  // while one that has ended, could not start or was skipped counts as done. So done reaches
  // jobs.size() only once no child is left.
  std::size_t next = 0, done = 0, failed = 0;
  // Set before the first child starts. A caught signal goes back to its default action when a
  // child's program is executed, so the runs themselves still end on SIGINT and SIGTERM.
  ScopedInterruptFlag interrupt;
  bool forwarded = false;
  progress.show(0, 0, jobs.size());
  while (done < jobs.size()) {
    if (g_interrupted && !forwarded) {
      // Ctrl-C reaches the runs too; a signal sent to this process alone is
      // passed on. Runs not started yet are not started.
      for (const auto& entry : running) ::kill(entry.first, SIGTERM);
      // The signal is sent once; later passes only wait for the remaining runs to end.
      forwarded = true;
      for (; next < jobs.size(); ++next) {
        jobs[next].state = Job::State::kFailed;
        jobs[next].reason = "not run: interrupted";
        ++done;
        ++failed;
      }
    }
    // The flag is tested before each start, so an interrupt during the launches stops them at
    // once.
    while (!g_interrupted && running.size() < parallel && next < jobs.size()) {
      Job& job = jobs[next];
      const pid_t pid = start_job(job, child_arguments(options, exe, plugin, job));
      if (pid > 0) {
        running[pid] = next;
      } else {
        // A job that could not start takes no slot; the loop goes straight on to the next image.
        ++done;
        ++failed;
        progress.show(done, failed, jobs.size());
      }
      ++next;
    }
    // Without a child waitpid would fail with ECHILD and be reported as lost runs. This happens
    // when the last starts have all failed or an interrupt left nothing running.
    if (running.empty()) continue;
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) {
      // A signal arrived while waiting: the top of the loop passes it on.
      if (errno == EINTR) continue;
      throw Failure(std::string("lost track of the runs: ") + std::strerror(errno));
    }
    const auto found = running.find(pid);
    // waitpid(-1) reports any child of this process, so a pid that was not started here is
    // ignored.
    if (found == running.end()) continue;
    Job& job = jobs[found->second];
    // job refers into the vector, not the map, so it survives the erase; the index had to be read
    // first.
    running.erase(found);
    finish_job(job, status);
    ++done;
    if (job.state != Job::State::kOk) ++failed;
    progress.show(done, failed, jobs.size());
  }
  progress.finish();
  print_table(jobs);
  if (g_interrupted) {
    std::fprintf(stderr, "kep-host: interrupted\n");
    // 130 is the shell's convention for an end by SIGINT, 128 + 2. It is used for SIGTERM as well.
    return 130;
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace kep_host
