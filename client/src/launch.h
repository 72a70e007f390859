// What start() and launch() share: one launch, in either mode.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "kova/client.h"
#include "launcher_process.h"

namespace kova::client::detail {

/// A launch in the wait mode: the program on its terminal, and the launcher
/// (a child of this process) that waits for it and ends with its status.
struct Started {
  Fd master;
  pid_t pid = -1;
  /// The program's pidfd from the handoff; empty where the kernel has none.
  Fd pidfd;
  pid_t launcher = -1;
};

/// launch() in the one-shot mode (`wait` false: the launcher has ended and
/// been collected, Started's launcher members are empty) or in the wait mode.
Result<Started> launch(const Options& options, bool wait);

/// The same through `launcher`, started already (a spare), with `request`
/// for it; unusable_cancel_fd() was looked at before.
Result<Started> launch(const Options& options, bool wait, Spawned launcher,
                       const std::string& request);

/// The refusal of a `cancel_fd` that is not open, or the Cancelled error of
/// one readable already; nullopt when the launch may go on.
std::optional<Error> unusable_cancel_fd(const Options& options);

/// Collects the launchers of dropped Terminals that have ended, a few of
/// them, oldest first.
void collect_dropped();

/// A descriptor that becomes readable when process `pid` ends, or -1 with
/// errno set (ENOSYS before Linux 5.3).
int open_pidfd(pid_t pid);

}  // namespace kova::client::detail
