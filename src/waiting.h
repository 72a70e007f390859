// Wait mode: the launcher stays the program's parent, lets go of everything
// of the caller's once the success line is out, and ends as the program did.
#pragma once

#include <sys/types.h>

#include "kova.h"

namespace kova {

/// In wait mode, opens the /dev/null that later replaces the standard
/// streams, now, while a failure can still be reported; -1 in one-shot mode.
[[nodiscard]] int open_null_for_waiting(const Request& req);

/// One-shot mode (`null_fd` -1): returns 0. Wait mode: ignores the caller's
/// terminal and job-control signals and SIGTERM, puts `null_fd` on 0 to 2
/// and closes every other descriptor (the handoff socket among them), waits
/// for `pid` and ends with its status: returns its exit code, or dies of the
/// signal that ended it, without a core file.
[[nodiscard]] int wait_for_program(int null_fd, pid_t pid);

}  // namespace kova
