#include "launcher_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "errors.h"
#include "launch.h"

extern char** environ;

namespace kova::client::detail {

namespace {

sigset_t only_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

SigpipeBlock::SigpipeBlock() {
  sigset_t pending;
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  const sigset_t pipe_only = only_sigpipe();
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
}

void SigpipeBlock::raised() {
  if (was_pending_ || taken_) return;
  taken_ = true;
  const sigset_t pipe_only = only_sigpipe();
  const timespec zero{};
  while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
  }
}

SigpipeBlock::~SigpipeBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

namespace {

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Moves `fd` above `floor`, so that no dup2 onto the launcher's low
// descriptors can overwrite it before it is itself placed.
int lift(Fd& fd, int floor) {
  if (fd.get() > floor) return 0;
  const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, floor + 1);
  if (moved < 0) return errno;
  fd.reset(moved);
  return 0;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), 1 << 30)) : 0;
}

// Reads what is available; false at end of file or on error.
bool read_some(int fd, std::string& into) {
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Takes what is left in a pipe whose writer has ended, without waiting.
void drain(int fd, std::string& into) {
  fcntl(fd, F_SETFL, O_NONBLOCK);
  char buffer[4096];
  while (into.size() <= MAX_OUTCOME_BYTES) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

// Waits until `pid` has ended without collecting it, so that its pid stays
// its own while the handoff's sender is compared with it. 1: ended, 0: not
// yet (only without `block`), -1: errno.
int await_end(pid_t pid, bool block) {
  siginfo_t info{};
  int done;
  do done = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  while (done < 0 && errno == EINTR);
  if (done < 0) return -1;
  return info.si_pid == pid ? 1 : 0;
}

}  // namespace

std::vector<std::string> launcher_environment(const Options& options, int sock_fd) {
  std::vector<std::string> result;
  const auto is_sock_var = [](std::string_view entry) {
    return entry.starts_with("KOVA_SOCK_FD=");
  };
  if (!options.env) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (!is_sock_var(*entry)) result.emplace_back(*entry);
    }
  } else {
    std::unordered_map<std::string_view, std::size_t> index;
    result.reserve(options.env->size() + 1);
    for (const auto& [name, value] : *options.env) {
      if (name == "KOVA_SOCK_FD") continue;
      const auto [at, added] = index.try_emplace(name, result.size());
      if (added) {
        result.push_back(name + '=' + value);
      } else {
        result[at->second] = name + '=' + value;
      }
    }
  }
  if (sock_fd != 3) result.push_back("KOVA_SOCK_FD=" + std::to_string(sock_fd));
  return result;
}

Result<Spawned> spawn_launcher(const Options& options,
                               const std::vector<std::string>* ahead_environment) {
  // The launcher's descriptors: 0 to 2, the socket and the named ones.
  std::set<int> keep = {0, 1, 2};
  for (const int fd : options.pass_fds) {
    if (fd < 3)
      return refused("descriptor " + std::to_string(fd) +
                     " cannot be passed: 0 to 2 "
                     "are the program's terminal");
    if (fcntl(fd, F_GETFD) < 0)
      return refused("descriptor " + std::to_string(fd) + " to pass is not open");
    keep.insert(fd);
  }
  int sock_no = 3;
  while (keep.contains(sock_no)) ++sock_no;
  keep.insert(sock_no);
  const int top = *keep.rbegin();

  int in[2], out[2], err[2], sock[2];
  // A socket, not a pipe, for the request: shutdown() ends it for the
  // launcher even while a child that another thread forked meanwhile holds
  // a copy of our end.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) < 0)
    return local_error("socketpair", errno);
  Fd in_r(in[0]), in_w(in[1]);
  if (pipe2(out, O_CLOEXEC) < 0) return local_error("pipe2", errno);
  Fd out_r(out[0]), out_w(out[1]);
  if (pipe2(err, O_CLOEXEC) < 0) return local_error("pipe2", errno);
  Fd err_r(err[0]), err_w(err[1]);
  // Records keep the handoff message apart from anything the program,
  // which inherits the launcher's end under older launchers, might write.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sock) < 0)
    return local_error("socketpair", errno);
  Fd sock_mine(sock[0]), sock_theirs(sock[1]);
  // Set before anything can send: each message then carries its sender's pid.
  const int on = 1;
  if (setsockopt(sock_mine.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0)
    return local_error("setsockopt(SO_PASSCRED)", errno);
  for (Fd* fd : {&in_r, &out_w, &err_w, &sock_theirs}) {
    if (const int e = lift(*fd, top); e != 0) return local_error("fcntl(F_DUPFD_CLOEXEC)", e);
  }

  SpawnSetup setup;
  auto* actions = &setup.actions;
  posix_spawn_file_actions_adddup2(actions, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(actions, err_w.get(), 2);
  posix_spawn_file_actions_adddup2(actions, sock_theirs.get(), sock_no);
  // dup2 onto the same number clears close-on-exec: the named descriptors
  // stay open whatever flag the caller gave them.
  for (const int fd : options.pass_fds) posix_spawn_file_actions_adddup2(actions, fd, fd);
  for (int fd = 3; fd < top; ++fd) {
    if (!keep.contains(fd)) posix_spawn_file_actions_addclose(actions, fd);
  }
  posix_spawn_file_actions_addclosefrom_np(actions, top + 1);
  if (ahead_environment != nullptr) posix_spawn_file_actions_addchdir_np(actions, "/");

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_strings =
      ahead_environment == nullptr ? launcher_environment(options, sock_no) : std::vector<std::string>{};
  const std::vector<std::string>& environment =
      ahead_environment == nullptr ? env_strings : *ahead_environment;
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  std::string launcher_path = options.launcher;
  char* spawn_argv[] = {launcher_path.data(), nullptr};

  Spawned spawned;
  const bool search = options.launcher.find('/') == std::string::npos;
  const int rc = search ? posix_spawnp(&spawned.pid, launcher_path.c_str(), actions, &setup.attr,
                                       spawn_argv, envp.data())
                        : posix_spawn(&spawned.pid, launcher_path.c_str(), actions, &setup.attr,
                                      spawn_argv, envp.data());
  if (rc != 0) {
    Error error = local_error("posix_spawn", rc);
    error.message = options.launcher + ": " + error.message;
    return error;
  }
  in_r.reset();
  out_w.reset();
  err_w.reset();
  sock_theirs.reset();
  // Opened while the launcher cannot have been reaped: it is our child.
  spawned.exited.reset(detail::open_pidfd(spawned.pid));
  spawned.in = std::move(in_w);
  spawned.out = std::move(out_r);
  spawned.err = std::move(err_r);
  spawned.sock = std::move(sock_mine);
  return spawned;
}

Exchanged exchange(Spawned& launcher, std::string_view request, bool wait, int cancel_fd,
                   Clock::time_point deadline, SigpipeBlock& sigpipe) {
  Exchanged got;
  fcntl(launcher.in.get(), F_SETFL, O_NONBLOCK);
  std::string_view unsent = request;
  bool out_open = true, err_open = true;
  while (!got.ended && ((launcher.exited && !wait) || out_open || err_open)) {
    if (unsent.empty() && launcher.in) {
      shutdown(launcher.in.get(), SHUT_WR);
      launcher.in.reset();
    }
    pollfd fds[5] = {{launcher.in.get(), POLLOUT, 0},
                     {out_open ? launcher.out.get() : -1, POLLIN, 0},
                     {err_open ? launcher.err.get() : -1, POLLIN, 0},
                     {launcher.exited.get(), POLLIN, 0},
                     {cancel_fd, POLLIN, 0}};
    const int wait_ms = deadline == Clock::time_point::max() ? -1 : remaining_ms(deadline);
    const int ready = poll(fds, 5, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0) {
      got.timed_out = true;
      break;
    }
    if (fds[4].revents != 0) {
      got.cancelled = true;
      break;
    }
    if (fds[0].revents != 0) {
      const ssize_t n = write(launcher.in.get(), unsent.data(), unsent.size());
      if (n > 0) {
        unsent.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EPIPE) {
        // The launcher stopped reading (it rejected the request early).
        sigpipe.raised();
        unsent = {};
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        unsent = {};
      }
    }
    if (fds[1].revents != 0) out_open = read_some(launcher.out.get(), got.out);
    if (fds[2].revents != 0) err_open = read_some(launcher.err.get(), got.err);
    if (fds[3].revents != 0) got.ended = true;
    if (got.out.size() + got.err.size() > MAX_OUTCOME_BYTES) {
      got.too_much = true;
      break;
    }
    // A waiting launcher's line is all it writes, the handoff sent before
    // it; end of file may never come while a child forked elsewhere in this
    // process holds a copy of the launcher's ends.
    if (wait && got.out.find('\n') != std::string::npos) break;
  }
  launcher.in.reset();
  if (got.ended) {
    // Everything the launcher wrote is in the pipes now; take the rest
    // without waiting for end of file (a descendant may hold them open).
    drain(launcher.out.get(), got.out);
    drain(launcher.err.get(), got.err);
  }
  return got;
}

int await_launcher(const Spawned& launcher, Exchanged& got, int cancel_fd,
                   Clock::time_point deadline) {
  int ended;
  if (got.timed_out || got.too_much || got.cancelled) {
    kill_launcher(launcher);
    ended = await_end(launcher.pid, true);
  } else if (got.ended) {
    ended = await_end(launcher.pid, true);
  } else if (launcher.exited) {
    // The streams have ended: the launcher is about to.
    pollfd fds[2] = {{launcher.exited.get(), POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    int ready;
    do ready = poll(fds, 2, deadline == Clock::time_point::max() ? -1 : remaining_ms(deadline));
    while (ready < 0 && errno == EINTR);
    if (ready > 0 && fds[0].revents == 0) got.cancelled = true;
    if (ready == 0) got.timed_out = true;
    if (got.timed_out || got.cancelled) kill_launcher(launcher);
    ended = await_end(launcher.pid, true);
  } else {
    // No pidfd: the streams have ended, the launcher is about to.
    while ((ended = await_end(launcher.pid, false)) == 0) {
      pollfd cancel{cancel_fd, POLLIN, 0};
      got.cancelled = poll(&cancel, 1, 0) > 0;
      got.timed_out = !got.cancelled && Clock::now() >= deadline;
      if (got.timed_out || got.cancelled) {
        kill_launcher(launcher);
        ended = await_end(launcher.pid, true);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return ended < 0 ? errno : 0;
}

std::string launcher_path(const std::string& launcher) {
  if (launcher.find('/') != std::string::npos) return launcher;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + launcher;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return launcher;
}

void kill_launcher(const Spawned& launcher) {
  if (launcher.exited &&
      (syscall(SYS_pidfd_send_signal, launcher.exited.get(), SIGKILL, nullptr, 0) == 0 ||
       errno != ENOSYS))
    return;
  kill(launcher.pid, SIGKILL);
}

int reap(pid_t pid) {
  int status = 0;
  pid_t waited;
  do waited = waitpid(pid, &status, 0);
  while (waited < 0 && errno == EINTR);
  return waited < 0 ? -1 : status;
}

}  // namespace kova::client::detail
