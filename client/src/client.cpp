#include "kova/client.h"
#include "kova/kova.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "launch.h"

extern char** environ;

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

namespace {

using Clock = std::chrono::steady_clock;

// The most the launcher ever writes is one short line; anything far beyond
// it is a broken launcher, not a reason to grow without bound.
constexpr std::size_t MAX_OUTCOME_BYTES = 65536;
// Descriptors accepted in one handoff message, so that extras can be closed.
constexpr std::size_t MAX_RECEIVED_FDS = 16;
// Messages read from the handoff socket, the launcher's among them.
constexpr int MAX_QUEUED_MESSAGES = 64;

Error make_error(ErrorKind kind, std::string message) {
  Error error;
  error.kind = kind;
  error.message = std::move(message);
  return error;
}

using detail::local_error;

Error refused(std::string message) { return make_error(ErrorKind::Refused, std::move(message)); }

Error protocol_error(std::string message, int exit_status = -1) {
  Error error = make_error(ErrorKind::ProtocolError, std::move(message));
  error.exit_status = exit_status;
  return error;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Writes `text` as a JSON string the launcher decodes back to the same
// bytes: its \u escapes stop at 0x7F, so bytes from 0x80 up go raw.
void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(byte));
          out += escape;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// The modes a request can carry, by stty's names: a flag of one of the
// termios flag words, or (no word) a control character's index in c_cc.
struct ModeName {
  const char* name;
  tcflag_t termios::*word;
  unsigned bit_or_index;
};
constexpr ModeName MODES[] = {
    {"ignbrk", &termios::c_iflag, IGNBRK},   {"brkint", &termios::c_iflag, BRKINT},
    {"ignpar", &termios::c_iflag, IGNPAR},   {"parmrk", &termios::c_iflag, PARMRK},
    {"inpck", &termios::c_iflag, INPCK},     {"istrip", &termios::c_iflag, ISTRIP},
    {"inlcr", &termios::c_iflag, INLCR},     {"igncr", &termios::c_iflag, IGNCR},
    {"icrnl", &termios::c_iflag, ICRNL},     {"ixon", &termios::c_iflag, IXON},
    {"ixoff", &termios::c_iflag, IXOFF},     {"ixany", &termios::c_iflag, IXANY},
    {"imaxbel", &termios::c_iflag, IMAXBEL}, {"iutf8", &termios::c_iflag, IUTF8},
    {"opost", &termios::c_oflag, OPOST},     {"onlcr", &termios::c_oflag, ONLCR},
    {"ocrnl", &termios::c_oflag, OCRNL},     {"onocr", &termios::c_oflag, ONOCR},
    {"onlret", &termios::c_oflag, ONLRET},   {"isig", &termios::c_lflag, ISIG},
    {"icanon", &termios::c_lflag, ICANON},   {"iexten", &termios::c_lflag, IEXTEN},
    {"echo", &termios::c_lflag, ECHO},       {"echoe", &termios::c_lflag, ECHOE},
    {"echok", &termios::c_lflag, ECHOK},     {"echonl", &termios::c_lflag, ECHONL},
    {"noflsh", &termios::c_lflag, NOFLSH},   {"tostop", &termios::c_lflag, TOSTOP},
    {"echoctl", &termios::c_lflag, ECHOCTL}, {"echoprt", &termios::c_lflag, ECHOPRT},
    {"echoke", &termios::c_lflag, ECHOKE},   {"intr", nullptr, VINTR},
    {"quit", nullptr, VQUIT},                {"erase", nullptr, VERASE},
    {"kill", nullptr, VKILL},                {"eof", nullptr, VEOF},
    {"eol", nullptr, VEOL},                  {"eol2", nullptr, VEOL2},
    {"start", nullptr, VSTART},              {"stop", nullptr, VSTOP},
    {"susp", nullptr, VSUSP},                {"rprnt", nullptr, VREPRINT},
    {"werase", nullptr, VWERASE},            {"lnext", nullptr, VLNEXT},
    {"discard", nullptr, VDISCARD},          {"min", nullptr, VMIN},
    {"time", nullptr, VTIME},
};

const ModeName* find_mode(std::string_view name) {
  for (const ModeName& mode : MODES) {
    if (name == mode.name) return &mode;
  }
  return nullptr;
}

// The request's "modes" member, or the refusal of a mode it cannot carry.
Result<std::string> modes_member(const TerminalModes& modes) {
  std::string out = ",\"modes\":{";
  for (const auto& [name, value] : modes) {
    const ModeName* mode = find_mode(name);
    if (mode == nullptr) return refused("unknown terminal mode '" + name + "'");
    if (out.back() != '{') out += ',';
    append_string(out, name);
    out += ':';
    if (mode->word != nullptr) {
      if (!std::holds_alternative<bool>(value))
        return refused("terminal mode '" + name + "' is a flag: true or false, not a number");
      out += std::get<bool>(value) ? "true" : "false";
    } else {
      if (!std::holds_alternative<int>(value))
        return refused("terminal mode '" + name + "' is a control character: a number, not " +
                       (std::get<bool>(value) ? "true" : "false"));
      const int byte = std::get<int>(value);
      if (byte < 0 || byte > 255)
        return refused("terminal mode '" + name + "' " + std::to_string(byte) +
                       " is out of 0..255");
      out += std::to_string(byte);
    }
  }
  out += '}';
  return out;
}

// Blocks SIGPIPE in the calling thread and restores its mask; throws away
// the SIGPIPE that a write to a closed pipe raised while it was blocked.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    const sigset_t pipe_only = only_sigpipe();
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  // Taken at once, so that a cancel_fd that is a signalfd for SIGPIPE does
  // not take our own write's signal for the caller's.
  void raised() {
    if (was_pending_ || taken_) return;
    taken_ = true;
    const sigset_t pipe_only = only_sigpipe();
    const timespec zero{};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ~SigpipeBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  static sigset_t only_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
  }
  sigset_t old_;
  bool was_pending_ = false;
  bool taken_ = false;
};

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

// Takes every message queued on `sock` and keeps the launcher's, told by
// the sender's pid the kernel attached (SO_PASSCRED). Anyone else holding
// the launcher's end (a program an older launcher left it to, or whoever
// that program gave it to) is ignored, and the descriptors it sent closed.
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

// The one outcome line of a stream, or nullopt when the stream holds
// anything else.
std::optional<nlohmann::json> outcome_line(const std::string& text) {
  if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1)
    return std::nullopt;
  nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
  if (line.is_discarded() || !line.is_object()) return std::nullopt;
  return line;
}

// The fields of /proc/PID/stat a launch checks.
struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t session = 0;
  // In do_exit (PF_EXITING), past the point where it gives up its terminal.
  bool exiting = false;
};

// The start of a small /proc file as a string in `text`; false when it
// cannot be read.
bool read_proc_file(const char* path, char (&text)[1024]) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  return true;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  char text[1024];
  if (!read_proc_file(path, text)) return std::nullopt;
  // The command name can hold spaces and parentheses: fields start after
  // the last ')'.
  const char* rest = std::strrchr(text, ')');
  ProcStat st;
  int ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
  unsigned flags = 0;
  if (rest == nullptr || std::sscanf(rest + 1, " %c %d %d %d %d %d %u", &st.state, &ppid, &pgrp,
                                     &session, &tty, &tpgid, &flags) != 7)
    return std::nullopt;
  constexpr unsigned PF_EXITING = 0x4;
  st.ppid = ppid;
  st.session = session;
  st.exiting = (flags & PF_EXITING) != 0;
  return st;
}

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

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The pid in the pidfd's /proc/self/fdinfo entry: the pid, -1 once the
// process has been reaped, nullopt when the descriptor is not a pidfd.
std::optional<long> pidfd_pid(int fd) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  char text[1024];
  if (!read_proc_file(path, text)) return std::nullopt;
  const char* line = std::strstr(text, "\nPid:\t");
  if (line == nullptr) return std::nullopt;
  return std::strtol(line + 6, nullptr, 10);
}

// Whether `pid`, from a launcher in the wait mode, is its program: the
// process the handed pidfd refers to, or without a pidfd the launcher's
// child; once the program has been reaped neither can say, and the
// terminal's session decides.
bool is_program(const Fd& master, const Fd& pidfd, pid_t launcher, pid_t pid) {
  if (pidfd) {
    const auto named = pidfd_pid(pidfd.get());
    if (named && *named > 0) return *named == pid;
  } else if (const auto st = read_proc_stat(pid); st && st->ppid == launcher) {
    return true;
  }
  return leads_terminal(master.get(), pid);
}

// The success line and the handoff, checked. In the wait mode the message
// holds the master and, where the kernel has pidfds, the program's pidfd.
Result<detail::Started> success(const std::string& out, const std::string& err, Received& got,
                                bool wait, pid_t launcher) {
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
  detail::Started started;
  started.master = std::move(got.fds[0]);
  started.pid = static_cast<pid_t>(pid);
  if (got.fds.size() == 2) {
    if (!pidfd_pid(got.fds[1].get()))
      return protocol_error("second handed-over descriptor is not a pidfd", 0);
    started.pidfd = std::move(got.fds[1]);
  }
  const bool named = wait ? is_program(started.master, started.pidfd, launcher, started.pid)
                          : leads_terminal(started.master.get(), started.pid);
  if (!named)
    return protocol_error("success line names pid " + std::to_string(pid) +
                              ", which is not the program on the terminal handed over",
                          0);
  return started;
}

Error failure(int status, const std::string& out, const std::string& err, const Options& options) {
  if (!out.empty()) return protocol_error("output on standard output with a failure", status);
  const auto line = outcome_line(err);
  if (!line || line->size() != 3 || !line->contains("ok") || (*line)["ok"] != false ||
      !line->contains("error") || !(*line)["error"].is_string() || !line->contains("errno") ||
      !(*line)["errno"].is_number_integer())
    return protocol_error("exit status " + std::to_string(status) + " without an error line",
                          status);
  const auto text = (*line)["error"].get<std::string>();
  const auto number = (*line)["errno"].get<long long>();
  Error error;
  error.exit_status = status;
  if (status == 1) {
    if (number != 0) return protocol_error("request error line with a nonzero errno", status);
    error.kind = ErrorKind::Rejected;
    error.message = text;
    return error;
  }
  const auto colon = text.find(": ");
  if (colon == std::string::npos || number <= 0 || number > 4095)
    return protocol_error("malformed system error line", status);
  error.kind = ErrorKind::SystemError;
  error.label = text.substr(0, colon);
  error.message = text.substr(colon + 2);
  error.error_number = static_cast<int>(number);
  // The launcher reports a failed chdir and a failed exec under one label;
  // the working directory tells them apart, looked at after the fact.
  if (error.label == "execvp" && (number == ENOENT || number == ENOTDIR)) {
    const bool cwd_missing = options.cwd && !is_directory(*options.cwd);
    error.kind = cwd_missing ? ErrorKind::CwdNotFound : ErrorKind::ProgramNotFound;
  }
  return error;
}

// The launcher's own environment, which the program inherits: the caller's
// or the one asked for (a later duplicate taking the place of the first).
// KOVA_SOCK_FD is the launcher's: set here only when the socket is not on 3.
std::vector<std::string> launcher_environment(const Options& options, int sock_fd) {
  std::vector<std::string> result;
  const auto is_sock_var = [](std::string_view entry) {
    return entry.starts_with("KOVA_SOCK_FD=");
  };
  if (!options.env) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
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

}  // namespace

Error detail::local_error(const char* label, int error_number) {
  Error error;
  error.kind = ErrorKind::LocalError;
  error.message = std::strerror(error_number);
  error.label = label;
  error.error_number = error_number;
  return error;
}

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Refused:
      return "Refused";
    case ErrorKind::LocalError:
      return "LocalError";
    case ErrorKind::Rejected:
      return "Rejected";
    case ErrorKind::SystemError:
      return "SystemError";
    case ErrorKind::ProgramNotFound:
      return "ProgramNotFound";
    case ErrorKind::CwdNotFound:
      return "CwdNotFound";
    case ErrorKind::LauncherSignaled:
      return "LauncherSignaled";
    case ErrorKind::ProtocolError:
      return "ProtocolError";
    case ErrorKind::Timeout:
      return "Timeout";
    case ErrorKind::LauncherTooOld:
      return "LauncherTooOld";
    case ErrorKind::Cancelled:
      return "Cancelled";
  }
  return "Unknown";
}

std::string describe(const Error& error) {
  switch (error.kind) {
    case ErrorKind::Refused:
      return "request refused: " + error.message;
    case ErrorKind::LocalError:
      return error.label + ": " + error.message;
    case ErrorKind::Rejected:
      return "launcher rejected the request: " + error.message;
    case ErrorKind::SystemError:
      return error.label + ": " + error.message;
    case ErrorKind::ProgramNotFound:
      return "program not found: " + error.message;
    case ErrorKind::CwdNotFound:
      return "working directory not found: " + error.message;
    case ErrorKind::LauncherSignaled:
      return "launcher killed by signal " + std::to_string(error.signal);
    case ErrorKind::ProtocolError:
      return "launcher broke the protocol: " + error.message;
    case ErrorKind::Timeout:
      return "launcher timed out: " + error.message;
    case ErrorKind::LauncherTooOld:
      return error.message;
    case ErrorKind::Cancelled:
      return "launch cancelled: " + error.message;
  }
  return error.message;
}

TerminalModes modes_of(const ::termios& attributes) {
  TerminalModes modes;
  modes.reserve(std::size(MODES));
  for (const ModeName& mode : MODES) {
    if (mode.word != nullptr) {
      modes.emplace_back(mode.name, (attributes.*mode.word & mode.bit_or_index) != 0);
    } else {
      modes.emplace_back(mode.name, static_cast<int>(attributes.c_cc[mode.bit_or_index]));
    }
  }
  return modes;
}

Result<std::string> encode_request(const Options& options, bool wait) {
  if (options.argv.empty()) return refused("argv is empty: a program is required");
  if (options.argv.size() > MAX_ARGS)
    return refused("argv has " + std::to_string(options.argv.size()) +
                   " strings, at most 64 are allowed");
  for (std::size_t i = 0; i < options.argv.size(); ++i) {
    if (has_nul(options.argv[i]))
      return refused("argv[" + std::to_string(i) + "] holds a NUL byte");
  }
  if (options.cwd && has_nul(*options.cwd)) return refused("cwd holds a NUL byte");
  if (options.env) {
    for (const auto& [name, value] : *options.env) {
      if (name.empty()) return refused("env name is empty");
      if (name.find('=') != std::string::npos) return refused("env name holds '=': " + name);
      if (has_nul(name) || has_nul(value)) return refused("env entry holds a NUL byte");
    }
  }
  if (options.cols < 1 || options.cols > MAX_TERMINAL_SIZE)
    return refused("cols " + std::to_string(options.cols) + " is out of 1..65535");
  if (options.rows < 1 || options.rows > MAX_TERMINAL_SIZE)
    return refused("rows " + std::to_string(options.rows) + " is out of 1..65535");

  std::string out = "{\"argv\":[";
  for (std::size_t i = 0; i < options.argv.size(); ++i) {
    if (i > 0) out += ',';
    append_string(out, options.argv[i]);
  }
  out += ']';
  if (options.cwd) {
    out += ",\"cwd\":";
    append_string(out, *options.cwd);
  }
  out += ",\"cols\":" + std::to_string(options.cols) + ",\"rows\":" + std::to_string(options.rows);
  if (!options.modes.empty()) {
    auto modes = modes_member(options.modes);
    if (!modes) return modes.error();
    out += modes.value();
  }
  if (wait) out += ",\"wait\":true";
  out += '}';
  if (out.size() > MAX_REQUEST_BYTES)
    return refused("request is " + std::to_string(out.size()) +
                   " bytes encoded, at most 65535 are allowed");
  return out;
}

Result<Launched> launch(const Options& options) {
  auto started = detail::launch(options, false);
  if (!started) return started.error();
  return Launched{std::move(started->master), started->pid};
}

namespace {

// A launcher spawned, with the caller's ends of its streams and socket.
struct Spawned {
  pid_t pid = -1;
  // Readable once the launcher has ended; empty where pidfd_open is missing.
  Fd exited;
  Fd in, out, err, sock;
};

// What the launcher wrote, and how the exchange with it ended.
struct Exchanged {
  std::string out, err;
  bool timed_out = false;
  bool too_much = false;
  // The caller's cancel_fd turned readable.
  bool cancelled = false;
  // Its pidfd turned readable (everything it wrote is then in `out`/`err`).
  bool ended = false;
};

// Spawns the launcher with its streams on pipes, the socket on its number,
// the named descriptors and nothing else of ours, an empty signal mask and
// default actions, and the program's environment as its own.
Result<Spawned> spawn_launcher(const Options& options) {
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

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_strings = launcher_environment(options, sock_no);
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (auto& entry : env_strings) envp.push_back(entry.data());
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

// Writes the request while reading both streams, until the launcher has
// ended (its pidfd), in the wait mode until its line is in, or, without a
// pidfd, until both streams have ended; or until the deadline or too much
// output.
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

// Waits for the launcher to end (killing it when it must not go on, or
// when the deadline passes first) without collecting it. 0, or an errno.
int await_launcher(const Spawned& launcher, Exchanged& got, int cancel_fd,
                   Clock::time_point deadline) {
  int ended;
  if (got.timed_out || got.too_much || got.cancelled) {
    kill(launcher.pid, SIGKILL);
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
    if (got.timed_out || got.cancelled) kill(launcher.pid, SIGKILL);
    ended = await_end(launcher.pid, true);
  } else {
    // No pidfd: the streams have ended, the launcher is about to.
    while ((ended = await_end(launcher.pid, false)) == 0) {
      pollfd cancel{cancel_fd, POLLIN, 0};
      got.cancelled = poll(&cancel, 1, 0) > 0;
      got.timed_out = !got.cancelled && Clock::now() >= deadline;
      if (got.timed_out || got.cancelled) {
        kill(launcher.pid, SIGKILL);
        ended = await_end(launcher.pid, true);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return ended < 0 ? errno : 0;
}

// The launcher as a path, for a message: searched along PATH as the spawn
// did when it holds no '/'.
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

// What the launcher's end and its output say about a launch that did not
// start a program.
Error failed(const Options& options, bool wait, int status, const Exchanged& got,
             const Received& handoff) {
  if (WIFSIGNALED(status)) {
    Error error = make_error(ErrorKind::LauncherSignaled,
                             "killed by signal " + std::to_string(WTERMSIG(status)));
    error.signal = WTERMSIG(status);
    return error;
  }
  const int code = WEXITSTATUS(status);
  if (code == 0) return protocol_error("exit status 0 without a success line", 0);
  if (code != 1 && code != 2)
    return protocol_error("unexpected exit status " + std::to_string(code), code);
  if (handoff.messages > 0)
    return protocol_error("descriptor handed over by a failing launcher", code);
  Error error = failure(code, got.out, got.err, options);
  if (error.kind == ErrorKind::ProgramNotFound) error.message = options.argv[0];
  if (error.kind == ErrorKind::CwdNotFound) error.message = *options.cwd;
  // The only members an older launcher does not know: everything else in
  // the request is the original protocol's.
  const bool modes = !options.modes.empty();
  if ((wait || modes) && error.kind == ErrorKind::Rejected && error.message == "unknown key") {
    const char* asked = wait && modes ? "\"wait\" and \"modes\"" : wait ? "\"wait\"" : "\"modes\"";
    error.kind = ErrorKind::LauncherTooOld;
    error.message = "the launcher " + launcher_path(options.launcher) +
                    " is older than this client library: it answered \"unknown key\" to " +
                    asked + "; install a kova of version " KOVA_VERSION " or later";
  }
  return error;
}

Error cancelled(int cancel_fd) {
  return make_error(ErrorKind::Cancelled,
                    "descriptor " + std::to_string(cancel_fd) + " became readable");
}

// The wait status that the launcher's output stands for, when its own is
// gone: exit 0 after a line on standard output, 1 or 2 by the errno of its
// error line (0 for a rejected request); -1 when the output says neither.
int implied_status(const Exchanged& got) {
  if (!got.out.empty()) return 0;
  const auto line = outcome_line(got.err);
  if (!line || !line->contains("errno") || !(*line)["errno"].is_number_integer()) return -1;
  return W_EXITCODE((*line)["errno"] == 0 ? 1 : 2, 0);
}

// Collects the launcher, retrying on EINTR; its wait status, or -1.
int reap(pid_t pid) {
  int status = 0;
  pid_t waited;
  do waited = waitpid(pid, &status, 0);
  while (waited < 0 && errno == EINTR);
  return waited < 0 ? -1 : status;
}

}  // namespace

Result<detail::Started> detail::launch(const Options& options, bool wait) {
  auto request = encode_request(options, wait);
  if (!request) return request.error();
  const int cancel_fd = options.cancel_fd;
  if (cancel_fd >= 0) {
    if (fcntl(cancel_fd, F_GETFD) < 0)
      return refused("cancel descriptor " + std::to_string(cancel_fd) + " is not open");
    // Cancelled already: nothing is started.
    pollfd cancel{cancel_fd, POLLIN, 0};
    if (poll(&cancel, 1, 0) > 0) return cancelled(cancel_fd);
  }
  SigpipeBlock sigpipe;
  auto spawned = spawn_launcher(options);
  if (!spawned) return spawned.error();
  Spawned& launcher = spawned.value();
  const auto deadline =
      options.timeout.count() > 0 ? Clock::now() + options.timeout : Clock::time_point::max();
  Exchanged got = exchange(launcher, request.value(), wait, cancel_fd, deadline, sigpipe);

  // In the wait mode a launcher that started the program goes on waiting
  // for it (or has already ended with its status): the line and the
  // handoff are all there is to have, and the launcher is left running.
  if (wait && !got.timed_out && !got.too_much && !got.cancelled && !got.out.empty() &&
      got.err.empty()) {
    Received handoff = receive_handoff(launcher.sock.get(), launcher.pid);
    launcher.sock.reset();
    auto started = success(got.out, got.err, handoff, true, launcher.pid);
    if (started) {
      started->launcher = launcher.pid;
      started->launcher_pidfd = std::move(launcher.exited);
      return started;
    }
    // Not a launcher to leave running: it goes, and with it the program,
    // whose terminal hangs up as the descriptors handed over are closed.
    kill(launcher.pid, SIGKILL);
    reap(launcher.pid);
    return started.error();
  }

  // ECHILD: the launcher's status is gone (this process ignores SIGCHLD,
  // or other code took it); its output then stands for it.
  const int e = await_launcher(launcher, got, cancel_fd, deadline);
  if (e != 0 && e != ECHILD) return local_error("waitid", e);
  // Taken before anything returns, so that a master handed over before a
  // timeout or a broken outcome is closed here: the program hangs up.
  Received handoff = receive_handoff(launcher.sock.get(), launcher.pid);
  launcher.sock.reset();
  const int status = e == 0 ? reap(launcher.pid) : implied_status(got);
  if (status < 0 && e != 0) errno = e;
  if (got.cancelled) return cancelled(cancel_fd);
  if (got.timed_out) {
    return make_error(ErrorKind::Timeout,
                      "no outcome within " + std::to_string(options.timeout.count()) + " ms");
  }
  if (got.too_much) return protocol_error("more than 64 KiB of output");
  if (status < 0) return local_error("waitpid", errno);
  if (!wait && WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return success(got.out, got.err, handoff, false, launcher.pid);
  return failed(options, wait, status, got, handoff);
}

// Called directly: glibc 2.36's header lacks C linkage for it.
int detail::open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace kova::client
