// Hands the terminal's master to the caller and writes the success line.
#pragma once

#include <sys/types.h>

#include "kova.h"

namespace kova {

/// Sends `master` over the handoff socket, closes it, prints the success
/// line with `pid`, releases the request's strings and returns 0.
[[nodiscard]] int hand_off_master(Request& req, int master, pid_t pid);

}  // namespace kova
