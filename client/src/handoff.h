// The handoff: the launcher's message on the socket, and the checks of the
// descriptors and the pid it hands over.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "kova/client.h"
#include "launch.h"

namespace kova::client::detail {

/// What the launcher sent on the handoff socket.
struct Received {
  std::string bytes;
  std::vector<Fd> fds;
  // More bytes than the one expected.
  bool truncated = false;
  // Descriptors the kernel could not give us (MSG_CTRUNC below the room we
  // gave it): this process had no free descriptor number. The errno.
  int dropped_errno = 0;
  // Messages the launcher sent; anyone else's are dropped.
  int messages = 0;
};

/// Takes every message queued on `sock` and keeps the launcher's, told by
/// the sender's pid the kernel attached (SO_PASSCRED). Anyone else holding
/// the launcher's end (a program an older launcher left it to, or whoever
/// that program gave it to) is ignored, and the descriptors it sent closed.
Received receive_handoff(int sock, pid_t launcher);

/// The success line and the handoff, checked. In the wait mode the message
/// holds the master and, where the kernel has pidfds, the program's pidfd.
Result<Started> success(const std::string& out, const std::string& err, Received& got, bool wait,
                        pid_t launcher);

}  // namespace kova::client::detail
