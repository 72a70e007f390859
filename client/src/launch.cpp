// A launch from start to end: the request, the launcher spawned and fed,
// its outcome and its handoff.
#include "launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "errors.h"
#include "handoff.h"
#include "launcher_process.h"
#include "outcome.h"

namespace kova::client {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Launched> launch(const Options& options) {
  auto started = detail::launch(options, false);
  if (!started) return started.error();
  return Launched{std::move(started->master), started->pid};
}

std::optional<Error> detail::unusable_cancel_fd(const Options& options) {
  const int cancel_fd = options.cancel_fd;
  if (cancel_fd < 0) return std::nullopt;
  if (fcntl(cancel_fd, F_GETFD) < 0)
    return refused("cancel descriptor " + std::to_string(cancel_fd) + " is not open");
  // Cancelled already: nothing is started.
  pollfd cancel{cancel_fd, POLLIN, 0};
  if (poll(&cancel, 1, 0) > 0) return cancelled(cancel_fd);
  return std::nullopt;
}

namespace {

// The launch once the launcher is started: its request, its outcome and
// its handoff.
Result<detail::Started> feed(const Options& options, bool wait, detail::Spawned& launcher,
                             std::string_view request, detail::SigpipeBlock& sigpipe) {
  using namespace detail;
  const int cancel_fd = options.cancel_fd;
  const auto deadline =
      options.timeout.count() > 0 ? Clock::now() + options.timeout : Clock::time_point::max();
  Exchanged got = exchange(launcher, request, wait, cancel_fd, deadline, sigpipe);

  // In the wait mode a launcher that started the program goes on waiting
  // for it (or has already ended with its status): the line and the
  // handoff are all there is to have, and the launcher is left running.
  // Output on standard error beside a whole line fails the launch at once:
  // such a launcher may wait for its program for ever.
  const bool line_in = got.out.find('\n') != std::string::npos;
  if (wait && !got.timed_out && !got.too_much && !got.cancelled && !got.out.empty() &&
      (got.err.empty() || line_in)) {
    Received handoff = receive_handoff(launcher.sock.get(), launcher.pid);
    launcher.sock.reset();
    auto started = success(got.out, got.err, handoff, true, launcher.pid);
    if (started) {
      started->launcher = launcher.pid;
      return started;
    }
    // Not a launcher to leave running: it goes, and with it the program,
    // whose terminal hangs up as the descriptors handed over are closed.
    kill_launcher(launcher);
    reap(launcher.pid);
    return started.error();
  }

  const int e = await_launcher(launcher, got, cancel_fd, deadline);
  if (e != 0 && e != ECHILD) return local_error("waitid", e);
  // Taken before anything returns, so that a master handed over before a
  // timeout or a broken outcome is closed here: the program hangs up.
  Received handoff = receive_handoff(launcher.sock.get(), launcher.pid);
  launcher.sock.reset();
  // ECHILD, at the first look or at the reap: the launcher's status is gone
  // (this process ignores SIGCHLD, or other code took it, as a SIGCHLD
  // handler reaping every child does at any moment); its output then
  // stands for it.
  int gone = e;
  int status = -1;
  if (e == 0) {
    status = reap(launcher.pid);
    if (status < 0) gone = errno;
  }
  if (status < 0 && gone == ECHILD) status = implied_status(got);
  if (got.cancelled) return cancelled(cancel_fd);
  if (got.timed_out) {
    return make_error(ErrorKind::Timeout,
                      "no outcome within " + std::to_string(options.timeout.count()) + " ms");
  }
  if (got.too_much) return protocol_error("more than 64 KiB of output");
  if (status < 0) return local_error("waitpid", gone);
  if (!wait && WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return success(got.out, got.err, handoff, false, launcher.pid);
  return failed(options, wait, status, got, handoff);
}

}  // namespace

Result<detail::Started> detail::launch(const Options& options, bool wait) {
  auto request = encode_request(options, wait);
  if (!request) return request.error();
  if (auto unusable = unusable_cancel_fd(options)) return *unusable;
  SigpipeBlock sigpipe;
  auto spawned = spawn_launcher(options);
  if (!spawned) return spawned.error();
  return feed(options, wait, spawned.value(), request.value(), sigpipe);
}

Result<detail::Started> detail::launch(const Options& options, bool wait, Spawned launcher,
                                       const std::string& request) {
  SigpipeBlock sigpipe;
  return feed(options, wait, launcher, request, sigpipe);
}

// Called directly: glibc 2.36's header lacks C linkage for it.
int detail::open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace kova::client
