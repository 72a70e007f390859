// Chooses the handoff socket, hands the terminal's master to the caller over
// it and writes the success line.
#pragma once

#include <sys/types.h>

#include "kova.h"
#include "pty_launch.h"

namespace kova {

/// Returns the handoff socket's descriptor (KOVA_SOCK_FD, or DEFAULT_SOCK_FD
/// when it is unset or empty) once it is known to be a connected
/// Unix-domain socket whose peer is there, and is close-on-exec, so that the
/// program never inherits it; or ends the process. KOVA_SOCK_FD is taken out
/// of the environment.
[[nodiscard]] int prepare_socket();

/// Sends the master over `sock`, with the program's pidfd after it when there
/// is one, closes both, prints the success line with the program's pid and
/// releases the request's strings.
void hand_off_master(Request& req, int sock, const Started& started);

}  // namespace kova
