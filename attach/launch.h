// Starting the program through the launcher in its waiting mode: the
// launcher stays kova-attach's child and ends with the program's status.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <optional>

#include "kova/client.h"

namespace kova::attach {

/// A started program.
struct Started {
  /// The terminal's master side, close-on-exec.
  client::Fd master;
  /// The program's pidfd, readable once the program has ended; not open
  /// where the kernel has no pidfd_open.
  client::Fd program;
  /// The launcher, a child of this process that has not been reaped yet.
  pid_t launcher = -1;
};

/// How a launch ended: started, failed with `error`, or cut short by an
/// ending signal (`signal`; the launcher has then been killed and reaped).
struct Launch {
  std::optional<Started> started;
  client::Error error;
  int signal = 0;
};

/// Starts `options.argv` through `options.launcher` (a path, or a name
/// looked for along PATH) with `modes`, when given, set on the new terminal
/// before the program starts. `ending` holds signals that are blocked in
/// this thread: one of them arriving cuts the launch short; SIGCHLD must be
/// blocked too. The launcher gets this process's environment without
/// KOVA_SOCK_FD, and no descriptor but its standard streams and the socket.
Launch launch(const client::Options& options, const termios* modes, const sigset_t& ending);

}  // namespace kova::attach
