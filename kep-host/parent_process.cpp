#include "parent_process.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "failures.h"

namespace kep_host {

void end_with_parent(long parent_pid) {
  if (parent_pid <= 0) return;
  // SIGTERM ignored or blocked by the parent would stay so across exec.
  std::signal(SIGTERM, SIG_DFL);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
    throw Failure(std::string("cannot arrange to end with the parent process: ") +
                  std::strerror(errno));
  // The signal is tied to the parent of the moment: one that ended before
  // the call has already handed this process to another (init or a
  // subreaper), which the check below sees.
  if (::getppid() == parent_pid) return;
  if (::kill(static_cast<pid_t>(parent_pid), 0) != 0 && errno == ESRCH) {
    ::raise(SIGTERM);
    std::_Exit(128 + SIGTERM);  // not reached: SIGTERM ends the process
  }
  throw Failure("--parent-pid " + std::to_string(parent_pid) +
                " is not the process that started kep-host (that is process " +
                std::to_string(static_cast<long>(::getppid())) +
                "); a script between them must exec kep-host");
}

}  // namespace kep_host
