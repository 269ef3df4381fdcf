// Ending with the process that started kep-host (--parent-pid), so that a
// program killed outright takes its runs with it instead of leaving them to
// run on, holding their working directories.
#pragma once

namespace kep_host {

// Makes this process receive SIGTERM when parent_pid, the process that
// started it, ends (PR_SET_PDEATHSIG; SIGTERM is unblocked and its default
// action restored, so that the parent's ignoring it cannot defeat it). When
// the parent has already ended, the process ends at once as that signal
// would end it. Throws Failure when parent_pid lives but is not the parent.
// Does nothing for 0.
void end_with_parent(long parent_pid);

}  // namespace kep_host
