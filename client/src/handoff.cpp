#include "handoff.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>

#include <cerrno>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "errors.h"
#include "outcome.h"
#include "proc_files.h"

namespace kova::client::detail {

namespace {

// Descriptors accepted in one handoff message, so that extras can be closed.
constexpr std::size_t MAX_RECEIVED_FDS = 16;
// Messages read from the handoff socket, the launcher's among them.
constexpr int MAX_QUEUED_MESSAGES = 64;

// Whether `pid` can be the program on the terminal of `master`: the leader
// of its session (the kernel tells the master's holder, TIOCGSID), or, when
// that session has already ended, a process that is ending or gone. A live
// process leading no session of this terminal is someone else.
bool leads_terminal(int master, pid_t pid) {
  pid_t session = 0;
  if (ioctl(master, TIOCGSID, &session) == 0) return session == pid;
  const auto st = read_proc_stat(pid);
  return !st || st->exiting || st->state == 'Z' || st->state == 'X';
}

// Whether a /proc read failed for want of a descriptor or of memory: this
// process's own shortage, never the launcher's doing.
bool short_locally(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// Whether `pid`, from a launcher in the wait mode, is its program: the
// process the handed pidfd refers to (`target`), and the launcher's child
// or the leader of the terminal's session (a child reparented once the
// launcher has ended); without a pidfd the launcher's child. Once the
// program has been reaped neither can say, and the terminal's session
// decides. nullopt, with `error`, when /proc could not be read for want of
// a descriptor.
std::optional<bool> is_program(const Fd& master, const std::optional<PidfdTarget>& target,
                               pid_t launcher, pid_t pid, int& error) {
  error = 0;
  if (target) {
    if (target->pid > 0 && target->pid != pid) return false;
    if (target->pid > 0) {
      if (target->ppid == launcher) return true;
      // The launcher's program leads its terminal's session: the kernel
      // says so to the master's holder at once, /proc only at a cost.
      pid_t session = 0;
      if (ioctl(master.get(), TIOCGSID, &session) == 0 && session == pid) return true;
      if (target->ppid == 0) {
        const auto st = read_proc_stat(pid, error);
        if (!st && short_locally(error)) return std::nullopt;
        if (st && st->ppid == launcher) return true;
      }
    }
  } else if (const auto st = read_proc_stat(pid); st && st->ppid == launcher) {
    return true;
  }
  return leads_terminal(master.get(), pid);
}

}  // namespace

Received receive_handoff(int sock, pid_t launcher) {
  Received got;
  // A sender that never stops cannot keep the launch here for ever.
  for (int round = 0; round < MAX_QUEUED_MESSAGES; ++round) {
    char data[16];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) +
                                  CMSG_SPACE(MAX_RECEIVED_FDS * sizeof(int))];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
      n = recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    // Nothing more queued, or every sender has closed its end.
    if (n < 0 || (n == 0 && msg.msg_controllen == 0)) break;
    pid_t sender = 0;
    std::vector<Fd> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        sender = cred.pid;
      } else if (c->cmsg_type == SCM_RIGHTS) {
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          fds.emplace_back(fd);
        }
      }
    }
    if (sender != launcher) continue;
    if (++got.messages > 1) continue;
    got.bytes.assign(data, static_cast<std::size_t>(n));
    got.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    // The kernel stops at the first descriptor it cannot install and sets
    // MSG_CTRUNC: with room left in our buffer, the fault is ours (out of
    // descriptor numbers), not the launcher's.
    if ((msg.msg_flags & MSG_CTRUNC) != 0) {
      if (fds.size() < MAX_RECEIVED_FDS) {
        const int probe = fcntl(sock, F_DUPFD_CLOEXEC, 0);
        got.dropped_errno = probe < 0 && (errno == EMFILE || errno == ENFILE) ? errno : EMFILE;
        if (probe >= 0) ::close(probe);
      } else {
        got.truncated = true;
      }
    }
    got.fds = std::move(fds);
  }
  return got;
}

Result<Started> success(const std::string& out, const std::string& err, Received& got, bool wait,
                        pid_t launcher) {
  const auto line = outcome_line(out);
  if (!line || line->size() != 2 || !line->contains("ok") || (*line)["ok"] != true ||
      !line->contains("pid") || !(*line)["pid"].is_number_integer())
    return protocol_error("exit status 0 without a success line", 0);
  const auto pid = (*line)["pid"].get<long long>();
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
    return protocol_error("success line with an impossible pid", 0);
  if (!err.empty()) return protocol_error("success with output on standard error", 0);
  if (got.messages == 0)
    return protocol_error("success line but no descriptor was handed over", 0);
  if (got.messages > 1) return protocol_error("more than one handoff message", 0);
  if (got.dropped_errno != 0) return local_error("recvmsg", got.dropped_errno);
  if (got.bytes != "x" || got.truncated)
    return protocol_error("handoff message is not the single byte 'x'", 0);
  if (!wait && got.fds.size() != 1)
    return protocol_error(
        "handoff message carries " + std::to_string(got.fds.size()) + " descriptors, not one", 0);
  if (wait && got.fds.size() != 1 && got.fds.size() != 2)
    return protocol_error("handoff message carries " + std::to_string(got.fds.size()) +
                              " descriptors, not one or two",
                          0);
  unsigned pty_number = 0;
  if (ioctl(got.fds[0].get(), TIOCGPTN, &pty_number) < 0)
    return protocol_error("handed-over descriptor is not a pseudo-terminal master", 0);
  Started started;
  started.master = std::move(got.fds[0]);
  started.pid = static_cast<pid_t>(pid);
  // Where the kernel cannot say it at once, the descriptor's /proc entry is
  // opened to check it: a process out of descriptors fails here, and that
  // is its own shortage.
  int error = 0;
  std::optional<PidfdTarget> target;
  if (got.fds.size() == 2) {
    target = pidfd_target(got.fds[1].get(), error);
    if (!target) {
      if (error != 0) return local_error("open(/proc/self/fdinfo)", error);
      return protocol_error("second handed-over descriptor is not a pidfd", 0);
    }
    started.pidfd = std::move(got.fds[1]);
  }
  std::optional<bool> named = true;
  if (wait) {
    named = is_program(started.master, target, launcher, started.pid, error);
    if (!named) return local_error("open(/proc/PID/stat)", error);
  } else {
    named = leads_terminal(started.master.get(), started.pid);
  }
  if (!*named)
    return protocol_error("success line names pid " + std::to_string(pid) +
                              ", which is not the program on the terminal handed over",
                          0);
  return started;
}

}  // namespace kova::client::detail
