// Opens the pseudo-terminal and starts the requested program in it.
#pragma once

#include <sys/types.h>

#include "kova.h"

namespace kova {

/// What the launcher holds once the program has started.
struct Started {
  int master;
  pid_t pid;
  /// The program's pidfd in wait mode; -1 in one-shot mode or where the
  /// kernel has no pidfd_open.
  int pidfd;
};

/// Opens the terminal pair, sets its size, forks and waits on the status
/// pipe; returns only when the program has started.
[[nodiscard]] Started start_child(const Request& req);

/// Ends the started program `pid` and reaps it: SIGKILL to its process
/// group, which it leads, so that what it started there ends too. A program
/// the launcher may not signal (one that changed its real user) is left.
void end_program(pid_t pid);

/// The child's sequence between fork and exec: becomes the program or sends
/// errno through `status_write` and ends with status 127. With
/// `ignore_sigchld` it first gives SIGCHLD back the caller's SIG_IGN.
[[noreturn]] void run_child(const Request& req, int master, int slave, int status_read,
                            int status_write, bool ignore_sigchld);

}  // namespace kova
