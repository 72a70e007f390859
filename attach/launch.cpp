#include "launch.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kova::attach {

namespace {

namespace kc = kova::client;
using Clock = std::chrono::steady_clock;

// The launcher writes one short line; far more is a broken launcher.
constexpr std::size_t MAX_OUTCOME_BYTES = 65536;
// Descriptors taken from one handoff message: the master and the pidfd,
// and room to see (and close) any extra.
constexpr std::size_t MAX_RECEIVED_FDS = 8;
// The launcher's end of the socket.
constexpr int SOCK_FD = 3;

kc::Error make_error(kc::ErrorKind kind, std::string message, int exit_status = -1) {
  kc::Error error;
  error.kind = kind;
  error.message = std::move(message);
  error.exit_status = exit_status;
  return error;
}

kc::Error local_error(const char* label, int error_number) {
  kc::Error error = make_error(kc::ErrorKind::LocalError, std::strerror(error_number));
  error.label = label;
  error.error_number = error_number;
  return error;
}

kc::Error protocol_error(std::string message, int exit_status = -1) {
  return make_error(kc::ErrorKind::ProtocolError, std::move(message), exit_status);
}

// stty's names for the flags and control characters the request carries.
struct Flag {
  const char* name;
  tcflag_t termios::*field;
  tcflag_t bit;
};
constexpr Flag FLAGS[] = {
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
    {"echoke", &termios::c_lflag, ECHOKE},
};
struct Char {
  const char* name;
  int index;
};
constexpr Char CHARS[] = {
    {"intr", VINTR},   {"quit", VQUIT},     {"erase", VERASE}, {"kill", VKILL},
    {"eof", VEOF},     {"eol", VEOL},       {"eol2", VEOL2},   {"start", VSTART},
    {"stop", VSTOP},   {"susp", VSUSP},     {"rprnt", VREPRINT}, {"werase", VWERASE},
    {"lnext", VLNEXT}, {"discard", VDISCARD}, {"min", VMIN},   {"time", VTIME},
};

// The request's "modes" member for `modes`.
std::string modes_member(const termios& modes) {
  std::string out = "\"modes\":{";
  for (const Char& c : CHARS) {
    out += '"';
    out += c.name;
    out += "\":" + std::to_string(static_cast<unsigned>(modes.c_cc[c.index])) + ',';
  }
  for (const Flag& f : FLAGS) {
    out += '"';
    out += f.name;
    out += (modes.*f.field & f.bit) != 0 ? "\":true," : "\":false,";
  }
  out.back() = '}';
  return out;
}

// The request for `options`, with the members of the waiting mode.
kc::Result<std::string> request_for(const kc::Options& options, const termios* modes) {
  auto request = kc::encode_request(options);
  if (!request) return request;
  std::string out = std::move(request.value());
  // A JSON object: further members go before its closing brace.
  out.pop_back();
  out += ",\"wait\":true";
  if (modes != nullptr) out += "," + modes_member(*modes);
  out += '}';
  if (out.size() > kc::MAX_REQUEST_BYTES)
    return make_error(kc::ErrorKind::Refused, "request is " + std::to_string(out.size()) +
                                                  " bytes encoded, at most 65535 are allowed");
  return out;
}

// Moves `fd` above the launcher's descriptors 0 to 3, so that placing one
// of them cannot overwrite another before it is placed itself.
bool lift(kc::Fd& fd) {
  if (fd.get() > SOCK_FD) return true;
  const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, SOCK_FD + 1);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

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

// Reads what is there; false at end of file or on an error.
bool read_some(int fd, std::string& into) {
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Takes what a pipe holds without waiting.
void drain(int fd, std::string& into) {
  fcntl(fd, F_SETFL, O_NONBLOCK);
  while (into.size() <= MAX_OUTCOME_BYTES && read_some(fd, into)) {
  }
}

struct Handoff {
  int messages = 0;
  std::string bytes;
  bool truncated = false;
  std::vector<kc::Fd> fds;
};

// Takes every message queued on `sock`: the first is the handoff, the
// descriptors of any other are closed.
Handoff receive(int sock) {
  Handoff got;
  for (;;) {
    char data[16];
    alignas(cmsghdr) char control[CMSG_SPACE(MAX_RECEIVED_FDS * sizeof(int))];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do n = recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n < 0 || (n == 0 && msg.msg_controllen == 0)) return got;
    std::vector<kc::Fd> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.emplace_back(fd);
      }
    }
    if (++got.messages > 1) continue;
    got.bytes.assign(data, static_cast<std::size_t>(n));
    got.truncated = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    got.fds = std::move(fds);
  }
}

// The one outcome line of a stream, or nullopt for anything else.
std::optional<nlohmann::json> outcome_line(const std::string& text) {
  if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1)
    return std::nullopt;
  nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
  if (line.is_discarded() || !line.is_object()) return std::nullopt;
  return line;
}

bool is_success_line(const std::string& out) {
  const auto line = outcome_line(out);
  return line && line->size() == 2 && line->contains("ok") && (*line)["ok"] == true &&
         line->contains("pid") && (*line)["pid"].is_number_integer() &&
         (*line)["pid"].get<long long>() > 0;
}

// The handoff that came with a success line, checked.
std::optional<kc::Error> check_handoff(Handoff& got) {
  if (got.messages == 0) return protocol_error("success line but no descriptor was handed over");
  if (got.messages > 1) return protocol_error("more than one handoff message");
  if (got.bytes != "x" || got.truncated)
    return protocol_error("handoff message is not the single byte 'x'");
  if (got.fds.empty() || got.fds.size() > 2)
    return protocol_error("handoff message carries " + std::to_string(got.fds.size()) +
                          " descriptors, not the master and the program's pidfd");
  unsigned pty_number = 0;
  if (ioctl(got.fds[0].get(), TIOCGPTN, &pty_number) < 0)
    return protocol_error("handed-over descriptor is not a pseudo-terminal master");
  return std::nullopt;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What a launcher that ended before its success line reported.
kc::Error failure(int wait_status, const std::string& out, const std::string& err,
                  const kc::Options& options) {
  if (WIFSIGNALED(wait_status)) {
    kc::Error error = make_error(kc::ErrorKind::LauncherSignaled,
                                 "killed by signal " + std::to_string(WTERMSIG(wait_status)));
    error.signal = WTERMSIG(wait_status);
    return error;
  }
  const int status = WEXITSTATUS(wait_status);
  if (status != 1 && status != 2) {
    return protocol_error("exit status " + std::to_string(status) + " without a success line",
                          status);
  }
  if (!out.empty()) return protocol_error("output on standard output with a failure", status);
  const auto line = outcome_line(err);
  if (!line || line->size() != 3 || !line->contains("ok") || (*line)["ok"] != false ||
      !line->contains("error") || !(*line)["error"].is_string() || !line->contains("errno") ||
      !(*line)["errno"].is_number_integer())
    return protocol_error("exit status " + std::to_string(status) + " without an error line",
                          status);
  const auto text = (*line)["error"].get<std::string>();
  const auto number = (*line)["errno"].get<long long>();
  if (status == 1) {
    if (number != 0) return protocol_error("request error line with a nonzero errno", status);
    return make_error(kc::ErrorKind::Rejected, text, status);
  }
  const auto colon = text.find(": ");
  if (colon == std::string::npos || number <= 0 || number > 4095)
    return protocol_error("malformed system error line", status);
  kc::Error error = make_error(kc::ErrorKind::SystemError, text.substr(colon + 2), status);
  error.label = text.substr(0, colon);
  error.error_number = static_cast<int>(number);
  // One label covers a failed chdir and a failed exec: the working
  // directory tells them apart, looked at after the fact.
  if (error.label == "execvp" && (number == ENOENT || number == ENOTDIR)) {
    const bool cwd_missing = options.cwd && !is_directory(*options.cwd);
    error.kind = cwd_missing ? kc::ErrorKind::CwdNotFound : kc::ErrorKind::ProgramNotFound;
    error.message = cwd_missing ? *options.cwd : options.argv[0];
  }
  return error;
}

// Ended (without being reaped): 1, running: 0, -1 on an error.
int has_ended(pid_t pid) {
  siginfo_t info{};
  int done;
  do done = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
  while (done < 0 && errno == EINTR);
  if (done < 0) return -1;
  return info.si_pid == pid ? 1 : 0;
}

int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), 1 << 30)) : 0;
}

Launch failed(kc::Error error) {
  Launch result;
  result.error = std::move(error);
  return result;
}

}  // namespace

Launch launch(const kc::Options& options, const termios* modes, const sigset_t& ending) {
  auto request = request_for(options, modes);
  if (!request) return failed(request.error());

  // The launch watches the launcher's end and the ending signals; a
  // descriptor of its own leaves the others (a resize) to the relay.
  sigset_t watched = ending;
  sigaddset(&watched, SIGCHLD);
  kc::Fd signals(signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals) return failed(local_error("signalfd", errno));

  int in[2], out[2], err[2], sock[2];
  if (pipe2(in, O_CLOEXEC) < 0) return failed(local_error("pipe2", errno));
  kc::Fd in_r(in[0]), in_w(in[1]);
  if (pipe2(out, O_CLOEXEC) < 0) return failed(local_error("pipe2", errno));
  kc::Fd out_r(out[0]), out_w(out[1]);
  if (pipe2(err, O_CLOEXEC) < 0) return failed(local_error("pipe2", errno));
  kc::Fd err_r(err[0]), err_w(err[1]);
  // Records keep the handoff message whole and apart from anything else.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sock) < 0)
    return failed(local_error("socketpair", errno));
  kc::Fd sock_mine(sock[0]), sock_theirs(sock[1]);
  for (kc::Fd* fd : {&in_r, &out_w, &err_w, &sock_theirs}) {
    if (!lift(*fd)) return failed(local_error("fcntl(F_DUPFD_CLOEXEC)", errno));
  }

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_w.get(), 2);
  posix_spawn_file_actions_adddup2(&setup.actions, sock_theirs.get(), SOCK_FD);
  // Descriptors left open by whoever started kova-attach would reach the
  // program through the launcher.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, SOCK_FD + 1);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The program inherits this environment (the request carries none); a
  // socket number meant for kova-attach is not the launcher's.
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "KOVA_SOCK_FD=", 13) != 0) envp.push_back(*entry);
  }
  envp.push_back(nullptr);
  std::string path = options.launcher;
  char* argv[] = {path.data(), nullptr};
  pid_t launcher = -1;
  const int spawned =
      path.find('/') == std::string::npos
          ? posix_spawnp(&launcher, path.c_str(), &setup.actions, &setup.attr, argv, envp.data())
          : posix_spawn(&launcher, path.c_str(), &setup.actions, &setup.attr, argv, envp.data());
  if (spawned != 0) {
    kc::Error error = local_error("posix_spawn", spawned);
    error.message = options.launcher + ": " + error.message;
    return failed(error);
  }
  in_r.reset();
  out_w.reset();
  err_w.reset();
  sock_theirs.reset();

  const auto deadline = options.timeout.count() > 0 ? Clock::now() + options.timeout
                                                    : Clock::time_point::max();
  fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
  std::string_view unsent = request.value();
  std::string out_text, err_text;
  bool out_open = true, err_open = true, ended = false;
  const pid_t self = getpid();
  std::optional<kc::Error> broke;
  // Until a line is whole (the success line), or the launcher has ended.
  while (!ended && out_text.find('\n') == std::string::npos) {
    if (unsent.empty()) in_w.reset();
    pollfd fds[4] = {{in_w.get(), POLLOUT, 0},
                     {out_open ? out_r.get() : -1, POLLIN, 0},
                     {err_open ? err_r.get() : -1, POLLIN, 0},
                     {signals.get(), POLLIN, 0}};
    const int wait_ms = deadline == Clock::time_point::max() ? -1 : remaining_ms(deadline);
    const int ready = poll(fds, 4, wait_ms);
    if (ready < 0 && errno != EINTR) {
      broke = local_error("poll", errno);
      break;
    }
    if (ready == 0) {
      broke = make_error(kc::ErrorKind::Timeout,
                         "no outcome within " + std::to_string(options.timeout.count()) + " ms");
      break;
    }
    if (fds[0].revents != 0) {
      const ssize_t n = write(in_w.get(), unsent.data(), unsent.size());
      if (n > 0) {
        unsent.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // The launcher stopped reading: it has rejected the request.
        unsent = {};
      }
    }
    if (fds[1].revents != 0) out_open = read_some(out_r.get(), out_text);
    if (fds[2].revents != 0) err_open = read_some(err_r.get(), err_text);
    if (out_text.size() + err_text.size() > MAX_OUTCOME_BYTES) {
      broke = protocol_error("more than 64 KiB of output");
      break;
    }
    if (fds[3].revents != 0) {
      signalfd_siginfo info;
      while (read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int sig = static_cast<int>(info.ssi_signo);
        // A write to a launcher that stopped reading raises SIGPIPE here:
        // the write's EPIPE has said so already.
        if (sig == SIGCHLD || (sig == SIGPIPE && static_cast<pid_t>(info.ssi_pid) == self))
          continue;
        // Cut short: nothing started is left behind; a master already
        // handed over is closed unread, which hangs its program up.
        kill(launcher, SIGKILL);
        reap(launcher);
        Launch result;
        result.signal = sig;
        return result;
      }
      const int gone = has_ended(launcher);
      if (gone < 0) {
        broke = local_error("waitid", errno);
        break;
      }
      ended = gone == 1;
    }
  }
  if (broke) {
    kill(launcher, SIGKILL);
    reap(launcher);
    return failed(*broke);
  }
  if (ended) {
    // All it wrote is in the pipes now.
    drain(out_r.get(), out_text);
    drain(err_r.get(), err_text);
  }
  Handoff got = receive(sock_mine.get());
  if (!ended && !is_success_line(out_text)) {
    kill(launcher, SIGKILL);
    reap(launcher);
    return failed(protocol_error("standard output holds no success line"));
  }
  if (is_success_line(out_text)) {
    // The launcher has sent the master before its line; it now waits for
    // the program and is reaped by the relay.
    if (const auto wrong = check_handoff(got)) {
      kill(launcher, SIGKILL);
      reap(launcher);
      return failed(*wrong);
    }
    Launch result;
    result.started.emplace();
    result.started->master = std::move(got.fds[0]);
    if (got.fds.size() == 2) result.started->program = std::move(got.fds[1]);
    result.started->launcher = launcher;
    return result;
  }
  const int status = reap(launcher);
  if (got.messages > 0) {
    return failed(protocol_error("descriptor handed over by a failing launcher",
                                 WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return failed(failure(status, out_text, err_text, options));
}

}  // namespace kova::attach
