// The launcher as a process: spawned with its streams and socket, fed its
// request, waited for and collected.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "kova/client.h"

namespace kova::client::detail {

using Clock = std::chrono::steady_clock;

/// The most the launcher ever writes is one short line; anything far beyond
/// it is a broken launcher, not a reason to grow without bound.
inline constexpr std::size_t MAX_OUTCOME_BYTES = 65536;

/// Blocks SIGPIPE in the calling thread and restores its mask; throws away
/// the SIGPIPE that a write to a closed pipe raised while it was blocked.
class SigpipeBlock {
 public:
  SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  // Taken at once, so that a cancel_fd that is a signalfd for SIGPIPE does
  // not take our own write's signal for the caller's.
  void raised();
  ~SigpipeBlock();

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool taken_ = false;
};

/// A launcher spawned, with the caller's ends of its streams and socket.
struct Spawned {
  pid_t pid = -1;
  // Readable once the launcher has ended; empty where pidfd_open is missing.
  Fd exited;
  Fd in, out, err, sock;
};

/// What the launcher wrote, and how the exchange with it ended.
struct Exchanged {
  std::string out, err;
  bool timed_out = false;
  bool too_much = false;
  // The caller's cancel_fd turned readable.
  bool cancelled = false;
  // Its pidfd turned readable (everything it wrote is then in `out`/`err`).
  bool ended = false;
};

/// The launcher's own environment, which the program inherits: the caller's
/// or the one asked for (a later duplicate taking the place of the first).
/// KOVA_SOCK_FD is the launcher's: set here only when the socket is not on
/// `sock_fd` 3.
std::vector<std::string> launcher_environment(const Options& options, int sock_fd);

/// Spawns the launcher with its streams on pipes, the socket on its number,
/// the named descriptors and nothing else of ours, an empty signal mask and
/// default actions, and the program's environment as its own. With
/// `ahead_environment`, a launcher started ahead of its request (whose
/// `pass_fds` must be empty): that environment as its own, and the root
/// directory as its working directory, so that it holds none of the
/// caller's.
Result<Spawned> spawn_launcher(const Options& options,
                               const std::vector<std::string>* ahead_environment = nullptr);

/// Writes the request while reading both streams, until the launcher has
/// ended (its pidfd), in the wait mode until its line is in, or, without a
/// pidfd, until both streams have ended; or until the deadline or too much
/// output.
Exchanged exchange(Spawned& launcher, std::string_view request, bool wait, int cancel_fd,
                   Clock::time_point deadline, SigpipeBlock& sigpipe);

/// Waits for the launcher to end (killing it when it must not go on, or
/// when the deadline passes first) without collecting it. 0, or an errno.
int await_launcher(const Spawned& launcher, Exchanged& got, int cancel_fd,
                   Clock::time_point deadline);

/// The launcher as a path: searched along PATH as the spawn does when it
/// holds no '/' (itself when it is not found).
std::string launcher_path(const std::string& launcher);

/// Kills the launcher through its pidfd, which no other process can have
/// taken over; by pid only where there is none (or pidfd_send_signal
/// answers ENOSYS), which stays the launcher's until it is collected.
void kill_launcher(const Spawned& launcher);

/// Collects the launcher, retrying on EINTR; its wait status, or -1.
int reap(pid_t pid);

}  // namespace kova::client::detail
