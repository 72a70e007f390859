// kova-attach: runs a program in a new terminal through the kova launcher
// and attaches the user's terminal to it.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kova/client.h"

extern char** environ;

namespace {

namespace kc = kova::client;

constexpr int EXIT_USAGE = 2;
// Each direction buffers at most this much before it stops reading.
constexpr std::size_t MAX_PENDING = 65536;

const char* const USAGE =
    "Usage: kova-attach [options] [--] [PROGRAM [ARGS...]]\n"
    "Runs PROGRAM (default: $SHELL, else /bin/sh) in a new pseudo-terminal\n"
    "started by the kova launcher, and attaches this terminal to it.\n"
    "\n"
    "  -C, --cwd DIR          start the program in DIR\n"
    "  -e, --env NAME=VALUE   set NAME in the program's environment; the program\n"
    "                         gets this environment plus every entry given\n"
    "                         (repeatable, a later entry wins)\n"
    "  -s, --size COLSxROWS   terminal size (default: this terminal's, else 80x24);\n"
    "                         a given size stays fixed when this terminal resizes\n"
    "      --kova PATH        the launcher (default: kova beside kova-attach,\n"
    "                         else kova along PATH)\n"
    "  -h, --help             show this help\n"
    "  -V, --version          show the version\n"
    "\n"
    "When standard input is not a terminal it is relayed as typed input; once it\n"
    "has ended and the program has read it all and gone quiet, the program gets\n"
    "the terminal's end-of-file character (^D), as if typed.\n"
    "Exit status: the program's, 128+N when signal N ended it; 127 when the\n"
    "program is not found, 126 when it cannot be executed, 1 for other launch\n"
    "errors, 2 for a wrong command line.\n";

struct Args {
  kc::Options options;
  bool size_given = false;
};

bool parse_size(const char* text, int& cols, int& rows) {
  char* end = nullptr;
  errno = 0;
  const long c = std::strtol(text, &end, 10);
  if (end == text || *end != 'x' || errno != 0) return false;
  const char* second = end + 1;
  const long r = std::strtol(second, &end, 10);
  if (end == second || *end != '\0' || errno != 0) return false;
  if (c < 1 || c > kc::MAX_TERMINAL_SIZE || r < 1 || r > kc::MAX_TERMINAL_SIZE) return false;
  cols = static_cast<int>(c);
  rows = static_cast<int>(r);
  return true;
}

// The kova installed beside this program, else the one along PATH.
std::string default_launcher() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string path(self, static_cast<std::size_t>(n));
    path = path.substr(0, path.rfind('/') + 1) + "kova";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "kova";
}

// This process's environment as the base of --env. A KOVA_SOCK_FD in it was
// meant for someone else's launcher; the program never gets it from here,
// as it does not when no --env is given.
std::vector<std::pair<std::string, std::string>> own_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    if (eq == nullptr || eq == *entry) continue;
    if (std::strncmp(*entry, "KOVA_SOCK_FD=", 13) == 0) continue;
    env.emplace_back(std::string(*entry, static_cast<std::size_t>(eq - *entry)),
                     std::string(eq + 1));
  }
  return env;
}

void set_env(std::vector<std::pair<std::string, std::string>>& env, std::string name,
             std::string value) {
  for (auto& entry : env) {
    if (entry.first == name) {
      entry.second = std::move(value);
      return;
    }
  }
  env.emplace_back(std::move(name), std::move(value));
}

// Returns the exit status to end with when the command line says so.
std::optional<int> parse_args(int argc, char** argv, Args& args) {
  static const option long_options[] = {{"cwd", required_argument, nullptr, 'C'},
                                        {"env", required_argument, nullptr, 'e'},
                                        {"size", required_argument, nullptr, 's'},
                                        {"kova", required_argument, nullptr, 'K'},
                                        {"help", no_argument, nullptr, 'h'},
                                        {"version", no_argument, nullptr, 'V'},
                                        {nullptr, 0, nullptr, 0}};
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  args.options.launcher.clear();
  int opt;
  // '+': options end at PROGRAM, so its own options pass through untouched.
  while ((opt = getopt_long(argc, argv, "+C:e:s:hV", long_options, nullptr)) != -1) {
    switch (opt) {
      case 'C':
        args.options.cwd = optarg;
        break;
      case 'e': {
        const char* eq = std::strchr(optarg, '=');
        if (eq == nullptr || eq == optarg) {
          std::fprintf(stderr, "kova-attach: --env wants NAME=VALUE, not '%s'\n", optarg);
          return EXIT_USAGE;
        }
        if (!env) env = own_environment();
        set_env(*env, std::string(optarg, static_cast<std::size_t>(eq - optarg)),
                std::string(eq + 1));
        break;
      }
      case 's':
        if (!parse_size(optarg, args.options.cols, args.options.rows)) {
          std::fprintf(stderr, "kova-attach: --size wants COLSxROWS (1 to 65535), not '%s'\n",
                       optarg);
          return EXIT_USAGE;
        }
        args.size_given = true;
        break;
      case 'K':
        args.options.launcher = optarg;
        break;
      case 'h':
        std::fputs(USAGE, stdout);
        return 0;
      case 'V':
        std::printf("kova-attach %s\n", KOVA_VERSION);
        return 0;
      default:
        std::fputs(USAGE, stderr);
        return EXIT_USAGE;
    }
  }
  args.options.env = std::move(env);
  if (args.options.launcher.empty()) args.options.launcher = default_launcher();
  for (int i = optind; i < argc; ++i) args.options.argv.emplace_back(argv[i]);
  if (args.options.argv.empty()) {
    const char* shell = std::getenv("SHELL");
    args.options.argv.emplace_back(shell != nullptr && shell[0] != '\0' ? shell : "/bin/sh");
  }
  return std::nullopt;
}

// The terminal whose size the program's terminal follows, or -1.
int size_source() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (isatty(fd)) return fd;
  }
  return -1;
}

bool terminal_size(int fd, winsize& size) {
  return fd >= 0 && ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0;
}

int launch_error_status(const kc::Error& error, const kc::Options& options) {
  const std::string& program = options.argv[0];
  switch (error.kind) {
    case kc::ErrorKind::ProgramNotFound:
      std::fprintf(stderr, "kova-attach: %s: command not found\n", program.c_str());
      return 127;
    case kc::ErrorKind::CwdNotFound:
      std::fprintf(stderr, "kova-attach: %s: no such directory\n", options.cwd->c_str());
      return 1;
    case kc::ErrorKind::SystemError:
      if (error.label == "execvp") {
        // One label covers chdir and exec: an unusable directory is ours.
        if (options.cwd && access(options.cwd->c_str(), X_OK) != 0) {
          std::fprintf(stderr, "kova-attach: %s: cannot change to directory: %s\n",
                       options.cwd->c_str(), error.message.c_str());
          return 1;
        }
        std::fprintf(stderr, "kova-attach: %s: cannot execute: %s\n", program.c_str(),
                     error.message.c_str());
        return 126;
      }
      break;
    case kc::ErrorKind::LocalError:
      if (error.label == "posix_spawn") {
        std::fprintf(stderr, "kova-attach: cannot run the launcher %s\n", error.message.c_str());
        return 1;
      }
      break;
    default:
      break;
  }
  std::fprintf(stderr, "kova-attach: %s\n", kc::describe(error).c_str());
  return 1;
}

// Puts the user's terminal in raw mode and restores it on every way out;
// also around a stop (SIGTSTP), so that the user's shell gets its modes back.
class RawMode {
 public:
  explicit RawMode(int fd) {
    if (tcgetattr(fd, &saved_) != 0) return;
    raw_ = saved_;
    cfmakeraw(&raw_);
    if (tcsetattr(fd, TCSADRAIN, &raw_) == 0) fd_ = fd;
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode() { restore(); }
  void restore() {
    if (fd_ >= 0) tcsetattr(fd_, TCSADRAIN, &saved_);
    fd_ = -1;
  }
  void suspend() {
    if (fd_ >= 0) tcsetattr(fd_, TCSADRAIN, &saved_);
  }
  void resume() {
    if (fd_ >= 0) tcsetattr(fd_, TCSADRAIN, &raw_);
  }

 private:
  int fd_ = -1;
  termios saved_{};
  termios raw_{};
};

// How long one write to standard output may block before it is broken off.
constexpr suseconds_t WRITE_LIMIT_US = 100000;

// SIGALRM only breaks off a write that blocks.
void on_alarm(int) {}

// The program's output on its way to standard output. It is written only
// when poll finds standard output writable, so that a reader that stops
// reading never keeps the relay from its signals; standard output stays
// blocking, as others may share it.
class Output {
 public:
  // Whether the master may be read: output nobody takes any more is
  // dropped, the program runs on.
  bool room() const { return !open_ || pending_.size() < MAX_PENDING; }
  bool waiting() const { return open_ && !pending_.empty(); }
  void add(const char* data, std::size_t size) {
    if (open_) pending_.append(data, size);
  }
  // Writes what standard output takes now. A terminal with less room than
  // the write blocks for the rest; a repeating timer breaks that off.
  void write_some() {
    const itimerval limit{{0, WRITE_LIMIT_US}, {0, WRITE_LIMIT_US}}, off{};
    setitimer(ITIMER_REAL, &limit, nullptr);
    const ssize_t n = write(1, pending_.data(), pending_.size());
    const int error = errno;
    setitimer(ITIMER_REAL, &off, nullptr);
    if (n > 0) {
      pending_.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && error != EINTR && error != EAGAIN) {
      open_ = false;
      pending_.clear();
    }
  }

 private:
  std::string pending_;
  bool open_ = true;
};

using Clock = std::chrono::steady_clock;
// After piped input ends: how often the program's terminal is looked at, how
// long it must be quiet before ^D, how long the first ^D waits for quiet at
// most (a program that never stops writing), and how many ^D are sent.
constexpr int EOF_CHECK_MS = 50;
constexpr auto QUIET_BEFORE_EOF = std::chrono::milliseconds(200);
constexpr auto EOF_WAIT_LIMIT = std::chrono::seconds(2);
constexpr int MAX_EOFS = 3;
// How long output is still read after the program has ended.
constexpr auto DRAIN_LIMIT = std::chrono::seconds(1);

// True when the program's terminal holds no input it has yet to read,
// looked at through a descriptor of the terminal's own side.
bool input_drained(int master) {
  const int peer = ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (peer < 0) return true;
  pollfd fd{peer, POLLIN, 0};
  const bool readable = poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
  close(peer);
  return !readable;
}

struct Ending {
  int status = 0;
  int signal = 0;  // kova-attach itself was told to end by this signal
};

// Collects every ended child (orphans of the program come to us as the
// subreaper); true once `pid` is among them.
bool reap(pid_t pid, int& status) {
  bool found = false;
  int st;
  pid_t got;
  while ((got = waitpid(-1, &st, WNOHANG)) > 0) {
    if (got == pid) {
      status = st;
      found = true;
    }
  }
  return found;
}

int exit_status_of(int wait_status) {
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return WEXITSTATUS(wait_status);
}

Ending relay(kc::Launched& program, int signals, bool follow_size, RawMode* raw) {
  const int master = program.master.get();
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  const bool stdin_tty = isatty(0);
  const int size_fd = size_source();
  std::string to_master;
  Output output;
  bool stdin_open = true, master_open = true, line_start = true, was_canonical = true;
  int wait_status = 0;
  bool exited = false;
  int eofs_sent = 0;
  Clock::time_point eof_deadline{}, quiet_since{};
  char buffer[16384];
  // Reads every pending signal; gives the one that ends kova-attach, or 0.
  const auto take_signals = [&]() -> int {
    signalfd_siginfo info;
    while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const int sig = static_cast<int>(info.ssi_signo);
      if (sig == SIGCHLD) {
        exited = reap(program.pid, wait_status) || exited;
      } else if (sig == SIGWINCH) {
        winsize size{};
        if (follow_size && terminal_size(size_fd, size)) ioctl(master, TIOCSWINSZ, &size);
      } else if (sig == SIGTSTP) {
        // Stop with the user's modes in place; SIGCONT brings raw back.
        if (raw != nullptr) raw->suspend();
        raise(SIGSTOP);
      } else if (sig == SIGCONT) {
        if (raw != nullptr) raw->resume();
        winsize size{};
        if (follow_size && terminal_size(size_fd, size)) ioctl(master, TIOCSWINSZ, &size);
      } else {
        return sig;
      }
    }
    return 0;
  };

  while (!exited) {
    // End of piped input: the program gets ^D as a user would type it,
    // once it has read everything and gone quiet (nothing unread, no output,
    // no change of mode for a moment). A ^D that arrives while the terminal
    // is canonical becomes an end-of-line marker, which a line editor that
    // reads raw gets as a NUL byte; so while the program runs on and has
    // taken the last ^D, another follows, up to MAX_EOFS.
    const bool eof_phase =
        !stdin_open && to_master.empty() && eofs_sent < MAX_EOFS && master_open && !stdin_tty;
    if (eof_phase) {
      const auto now = Clock::now();
      termios modes{};
      const bool have_modes = tcgetattr(master, &modes) == 0;
      const bool canonical = (modes.c_lflag & ICANON) != 0;
      const bool drained = input_drained(master);
      if (!drained || canonical != was_canonical) quiet_since = now;
      was_canonical = canonical;
      if (drained &&
          (now - quiet_since >= QUIET_BEFORE_EOF || (eofs_sent == 0 && now >= eof_deadline))) {
        const char veof = have_modes ? static_cast<char>(modes.c_cc[VEOF]) : '\x04';
        // A last line without newline needs one ^D to be read, one more for EOF.
        to_master.assign(line_start ? 1 : 2, veof);
        line_start = true;
        ++eofs_sent;
        quiet_since = now;
      }
    }
    // While standard output holds back, the master is not read: the
    // program is held back as its terminal fills.
    const short master_events =
        static_cast<short>((output.room() ? POLLIN : 0) | (to_master.empty() ? 0 : POLLOUT));
    pollfd fds[4] = {
        {stdin_open && master_open && to_master.size() < MAX_PENDING ? 0 : -1, POLLIN, 0},
        {master_open && master_events != 0 ? master : -1, master_events, 0},
        {signals, POLLIN, 0},
        {output.waiting() ? 1 : -1, POLLOUT, 0}};
    if (poll(fds, 4, eof_phase ? EOF_CHECK_MS : -1) < 0 && errno != EINTR) break;

    if (fds[2].revents & POLLIN) {
      if (const int sig = take_signals(); sig != 0) return Ending{128 + sig, sig};
    }
    if (fds[3].revents != 0) output.write_some();
    if (fds[0].revents != 0) {
      const ssize_t n = read(0, buffer, sizeof buffer);
      if (n > 0) {
        to_master.append(buffer, static_cast<std::size_t>(n));
        line_start = buffer[static_cast<std::size_t>(n) - 1] == '\n';
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        stdin_open = false;
        quiet_since = Clock::now();
        eof_deadline = quiet_since + EOF_WAIT_LIMIT;
      }
    }
    if (fds[1].revents & POLLOUT) {
      const ssize_t n = write(master, to_master.data(), to_master.size());
      if (n > 0) {
        to_master.erase(0, static_cast<std::size_t>(n));
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) {
        quiet_since = Clock::now();
        output.add(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // EIO: every descriptor of the program's side is closed.
        master_open = false;
      }
    }
  }
  // The program has ended: its last output is still in the terminal. A
  // descendant that keeps the terminal open and writing on is cut off.
  // What standard output has yet to take is waited for, signals still read.
  const auto drain_until = Clock::now() + DRAIN_LIMIT;
  for (;;) {
    while (master_open && output.room() && Clock::now() < drain_until) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) {
        output.add(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        master_open = false;
      }
    }
    if (!output.waiting()) break;
    pollfd fds[2] = {{1, POLLOUT, 0}, {signals, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      if (const int sig = take_signals(); sig != 0) return Ending{128 + sig, sig};
    }
    if (fds[0].revents != 0) output.write_some();
  }
  return Ending{exit_status_of(wait_status), 0};
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (const auto done = parse_args(argc, argv, args)) return *done;

  const int size_fd = size_source();
  winsize size{};
  if (!args.size_given && terminal_size(size_fd, size)) {
    args.options.cols = size.ws_col;
    args.options.rows = size.ws_row;
  }

  // Signals arrive through a descriptor, in the relay loop; the launcher and
  // the program get an empty mask and default actions from the client.
  sigset_t handled;
  sigemptyset(&handled);
  for (const int sig : {SIGCHLD, SIGWINCH, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT})
    sigaddset(&handled, sig);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction alarm_action {};
  alarm_action.sa_handler = on_alarm;  // no SA_RESTART: the write ends
  sigaction(SIGALRM, &alarm_action, nullptr);
  const int signals = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) {
    std::fprintf(stderr, "kova-attach: signalfd: %s\n", std::strerror(errno));
    return 1;
  }
  if (const int e = kc::become_subreaper(); e != 0) {
    std::fprintf(stderr, "kova-attach: prctl(PR_SET_CHILD_SUBREAPER): %s\n", std::strerror(e));
    return 1;
  }

  auto launched = kc::launch(args.options);
  if (!launched) return launch_error_status(launched.error(), args.options);

  Ending ending;
  {
    std::optional<RawMode> raw;
    if (isatty(0)) raw.emplace(0);
    ending = relay(launched.value(), signals, !args.size_given, raw ? &*raw : nullptr);
  }
  if (ending.signal != 0) {
    // Hang up the program's terminal, then end as the signal asked.
    launched->master.reset();
    signal(ending.signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, ending.signal);
    raise(ending.signal);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
  }
  return ending.status;
}
