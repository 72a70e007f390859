// Chooses the handoff socket, hands the terminal's master to the caller over
// it and writes the success line.
#pragma once

#include <sys/types.h>

#include "kova.h"

namespace kova {

/// Returns the handoff socket's descriptor (KOVA_SOCK_FD, or DEFAULT_SOCK_FD
/// when it is unset or empty) once it is known to be an open socket and is
/// close-on-exec, so that the program never inherits it; or ends the process.
[[nodiscard]] int prepare_socket();

/// Sends `master` over `sock`, closes it, prints the success line with `pid`,
/// releases the request's strings and returns 0.
[[nodiscard]] int hand_off_master(Request& req, int sock, int master, pid_t pid);

}  // namespace kova
