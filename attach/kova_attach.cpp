// kova-attach: runs a program in a new terminal through the kova launcher
// and attaches the user's terminal to it.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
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
    "  -e, --env NAME=VALUE   set NAME in the program's environment, which is\n"
    "                         this one plus every entry given (repeatable, a\n"
    "                         later entry wins)\n"
    "  -s, --size COLSxROWS   terminal size (default: this terminal's, else 80x24);\n"
    "                         a given size stays fixed when this terminal resizes\n"
    "      --kova PATH        the launcher (default: kova beside kova-attach,\n"
    "                         else kova along PATH)\n"
    "  -h, --help             show this help\n"
    "  -V, --version          show the version\n"
    "\n"
    "When standard input is not a terminal it is relayed as typed input. Once it\n"
    "has ended and the program has read it all and gone quiet, its end is typed\n"
    "as a user would: Enter for an unfinished last line when the program reads\n"
    "keys (a line editor), then the end-of-file character (^D), at most three\n"
    "times; kova-attach then waits for the program to end.\n"
    "Exit status: the program's, 128+N when signal N ended it; 127 when the\n"
    "program is not found, 126 when it cannot be executed, 1 for other launch\n"
    "errors and when the launcher or the relay fails while the program runs,\n"
    "2 for a wrong command line.\n";

// The line after every command-line error.
void usage_error_hint() { std::fputs("Try 'kova-attach --help' for more information.\n", stderr); }

struct Args {
  kc::Options options;
  bool size_given = false;
  // NAME=VALUE entries of --env, set in this environment before the launch.
  std::vector<const char*> env_entries;
};

// Decimal digits alone, up to `stop`: strtol would take white space and a
// sign before them.
bool read_number(const char*& text, char stop, long& value) {
  const char* start = text;
  value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > kc::MAX_TERMINAL_SIZE) return false;
  }
  return text != start && *text == stop;
}

bool parse_size(const char* text, int& cols, int& rows) {
  long c = 0, r = 0;
  if (!read_number(text, 'x', c)) return false;
  ++text;
  if (!read_number(text, '\0', r)) return false;
  if (c < 1 || r < 1) return false;
  cols = static_cast<int>(c);
  rows = static_cast<int>(r);
  return true;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The file a program named with a '/' is, seen from here (relative to -C);
// empty for a name that is looked for along PATH.
std::string program_path(const kc::Options& options) {
  const std::string& program = options.argv[0];
  if (program.find('/') == std::string::npos) return {};
  if (program[0] == '/' || !options.cwd || options.cwd->empty()) return program;
  return *options.cwd + "/" + program;
}

// Where `name` is found along `path` as execvp would look, relative entries
// taken from `dir`; empty when it is not.
std::string find_in_path(const std::string& name, const char* path, const std::string& dir) {
  const std::string entries = path != nullptr ? path : "/bin:/usr/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = entries.find(':', start);
    std::string entry = entries.substr(start, colon - start);
    if (entry.empty()) entry = ".";
    if (entry[0] != '/' && !dir.empty()) entry = dir + "/" + entry;
    const std::string candidate = entry + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string::npos) return {};
    start = colon + 1;
  }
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

// Returns the exit status to end with when the command line says so.
std::optional<int> parse_args(int argc, char** argv, Args& args) {
  static const option long_options[] = {{"cwd", required_argument, nullptr, 'C'},
                                        {"env", required_argument, nullptr, 'e'},
                                        {"size", required_argument, nullptr, 's'},
                                        {"kova", required_argument, nullptr, 'K'},
                                        {"help", no_argument, nullptr, 'h'},
                                        {"version", no_argument, nullptr, 'V'},
                                        {nullptr, 0, nullptr, 0}};
  // getopt names the program by argv[0] in its messages: one name for all.
  static char name[] = "kova-attach";
  argv[0] = name;
  args.options.launcher.clear();
  int opt;
  // '+': options end at PROGRAM, so its own options pass through untouched.
  while ((opt = getopt_long(argc, argv, "+C:e:s:hV", long_options, nullptr)) != -1) {
    // A separate "--" ends the options: "--cwd -- prog" lacks its directory
    // rather than naming one called "--" (./-- does).
    if (optarg != nullptr && optarg == argv[optind - 1] && std::strcmp(optarg, "--") == 0) {
      const option* named = long_options;
      while (named->val != opt) ++named;
      if (std::strncmp(argv[optind - 2], "--", 2) == 0) {
        std::fprintf(stderr, "kova-attach: option '--%s' requires an argument\n", named->name);
      } else {
        std::fprintf(stderr, "kova-attach: option requires an argument -- '%c'\n", opt);
      }
      usage_error_hint();
      return EXIT_USAGE;
    }
    switch (opt) {
      case 'C':
        args.options.cwd = optarg;
        break;
      case 'e': {
        const char* eq = std::strchr(optarg, '=');
        if (eq == nullptr || eq == optarg) {
          std::fprintf(stderr, "kova-attach: --env wants NAME=VALUE, not '%s'\n", optarg);
          usage_error_hint();
          return EXIT_USAGE;
        }
        args.env_entries.push_back(optarg);
        break;
      }
      case 's':
        if (!parse_size(optarg, args.options.cols, args.options.rows)) {
          std::fprintf(stderr, "kova-attach: --size wants COLSxROWS (1 to 65535), not '%s'\n",
                       optarg);
          usage_error_hint();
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
        // getopt has said what is wrong, in one line.
        usage_error_hint();
        return EXIT_USAGE;
    }
  }
  for (int i = optind; i < argc; ++i) args.options.argv.emplace_back(argv[i]);
  if (args.options.argv.empty()) {
    const char* shell = std::getenv("SHELL");
    args.options.argv.emplace_back(shell != nullptr && shell[0] != '\0' ? shell : "/bin/sh");
  }
  if (args.options.launcher.empty()) args.options.launcher = default_launcher();
  // The launcher is looked for along this PATH, not one that --env sets.
  if (args.options.launcher.find('/') == std::string::npos) {
    const std::string found = find_in_path(args.options.launcher, std::getenv("PATH"), "");
    if (!found.empty()) args.options.launcher = found;
  }
  return std::nullopt;
}

// --env entries go into this process's environment, which the launcher and
// through it the program inherit: the request then carries no env, so that
// whatever environment works without --env works with it.
bool apply_env(const Args& args) {
  for (const char* entry : args.env_entries) {
    const char* eq = std::strchr(entry, '=');
    const std::string name(entry, static_cast<std::size_t>(eq - entry));
    if (setenv(name.c_str(), eq + 1, 1) != 0) {
      std::fprintf(stderr, "kova-attach: --env %s: %s\n", entry, std::strerror(errno));
      return false;
    }
  }
  return true;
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

// The interpreter named on a "#!" first line of `path`, or empty.
std::string script_interpreter(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char head[256];
  const ssize_t n = read(fd, head, sizeof head);
  close(fd);
  if (n < 2 || head[0] != '#' || head[1] != '!') return {};
  std::size_t at = 2;
  const auto size = static_cast<std::size_t>(n);
  while (at < size && (head[at] == ' ' || head[at] == '\t')) ++at;
  std::size_t end = at;
  while (end < size && head[end] != ' ' && head[end] != '\t' && head[end] != '\n') ++end;
  return std::string(head + at, end - at);
}

// A program that was "not found" although an executable file of that name
// is there: what it needs to run is missing. Tells which, or returns
// nullopt when the file is not there (looked at after the launch, as
// execvp would have found it).
std::optional<int> missing_interpreter(const kc::Options& options) {
  const std::string& program = options.argv[0];
  const std::string dir = options.cwd.value_or("");
  std::string path = program_path(options);
  if (!path.empty()) {
    if (!is_executable_file(path)) return std::nullopt;
  } else {
    path = find_in_path(program, std::getenv("PATH"), dir);
    if (path.empty()) return std::nullopt;
  }
  const std::string interpreter = script_interpreter(path);
  if (!interpreter.empty()) {
    std::fprintf(stderr, "kova-attach: %s: %s: bad interpreter: No such file or directory\n",
                 program.c_str(), interpreter.c_str());
  } else {
    // An executable whose loader or libraries are missing.
    std::fprintf(stderr, "kova-attach: %s: cannot execute: required file not found\n",
                 program.c_str());
  }
  return 126;
}

int launch_error_status(const kc::Error& error, const kc::Options& options) {
  const std::string& program = options.argv[0];
  switch (error.kind) {
    case kc::ErrorKind::ProgramNotFound:
      if (const auto status = missing_interpreter(options)) return *status;
      std::fprintf(stderr, "kova-attach: %s: command not found\n", program.c_str());
      return 127;
    case kc::ErrorKind::CwdNotFound: {
      struct stat st {};
      if (stat(options.cwd->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "kova-attach: %s: not a directory\n", options.cwd->c_str());
      } else {
        std::fprintf(stderr, "kova-attach: %s: no such directory\n", options.cwd->c_str());
      }
      return 1;
    }
    case kc::ErrorKind::SystemError:
      if (error.label == "execvp") {
        // One label covers chdir and exec: an unusable directory is ours.
        if (options.cwd && access(options.cwd->c_str(), X_OK) != 0) {
          std::fprintf(stderr, "kova-attach: %s: cannot change to directory: %s\n",
                       options.cwd->c_str(), error.message.c_str());
          return 1;
        }
        // exec says EACCES for a directory; a shell names it.
        if (error.error_number == EACCES && is_directory(program_path(options))) {
          std::fprintf(stderr, "kova-attach: %s: Is a directory\n", program.c_str());
          return 126;
        }
        std::fprintf(stderr, "kova-attach: %s: cannot execute: %s\n", program.c_str(),
                     error.message.c_str());
        return 126;
      }
      break;
    case kc::ErrorKind::LauncherTooOld:
      std::fprintf(stderr,
                   "kova-attach: the launcher %s is older than kova-attach: it does not know "
                   "the request's \"wait\", \"modes\" or pixel size (unknown key); use the kova of "
                   "this release (--kova PATH)\n",
                   options.launcher.c_str());
      return 1;
    case kc::ErrorKind::Refused:
      // Only the command line can outgrow a request: the environment is
      // inherited, the size checked above.
      std::fprintf(stderr,
                   "kova-attach: %s; let a shell in the new terminal run it: "
                   "kova-attach -- sh -c '...'\n",
                   kc::describe(error).c_str());
      return 1;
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

// The user's modes, for a handler that must put them back before the
// process dies: -1 while nothing is to be restored.
volatile sig_atomic_t restore_fd = -1;
termios saved_modes{};

// Puts the user's terminal in raw mode and restores it on every way out;
// also around a stop (SIGTSTP), so that the user's shell gets its modes back.
class RawMode {
 public:
  explicit RawMode(int fd) {
    if (tcgetattr(fd, &saved_modes) != 0) return;
    raw_ = saved_modes;
    cfmakeraw(&raw_);
    if (tcsetattr(fd, TCSADRAIN, &raw_) == 0) restore_fd = fd;
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode() { restore(TCSADRAIN); }
  // TCSANOW on the way to a signal's end: a terminal that takes no output
  // would keep a drain waiting.
  void restore(int when) {
    const int fd = restore_fd;
    restore_fd = -1;
    if (fd >= 0) tcsetattr(fd, when, &saved_modes);
  }
  void suspend() {
    if (restore_fd >= 0) tcsetattr(restore_fd, TCSADRAIN, &saved_modes);
  }
  void resume() {
    if (restore_fd >= 0) tcsetattr(restore_fd, TCSADRAIN, &raw_);
  }

 private:
  termios raw_{};
};

// A fault (or one of its signals sent from outside) ends the process where
// it stands: the modes come back here, then the signal ends it as it would
// have. The handler is reset on entry (SA_RESETHAND) and not blocked.
void on_fault(int sig) {
  const int fd = restore_fd;
  if (fd >= 0) tcsetattr(fd, TCSANOW, &saved_modes);
  raise(sig);
}

// Signals that end a process whether or not it is at fault somewhere;
// these are read from a signalfd. One that whoever started kova-attach left
// ignored (SIGHUP under nohup) stays ignored and out of the set: blocked, it
// would be kept and taken as an end. SIGALRM is the write timer's.
void add_ending_signals(sigset_t& set) {
  const auto add = [&set](int sig) {
    struct sigaction was {};
    if (sig != SIGALRM && sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) return;
    sigaddset(&set, sig);
  };
  for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE,
                        SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT})
    add(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) add(sig);
}

// Signals that come from a fault in this process, which no signalfd can
// take in its place.
constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT};

// How long one write to standard output may block before it is broken off.
constexpr suseconds_t WRITE_LIMIT_US = 100000;

// A SIGALRM that is not our own timer's, seen while a write had it
// unblocked: it ends kova-attach once the write is over.
volatile sig_atomic_t alarm_from_outside = 0;

void on_alarm(int, siginfo_t* info, void*) {
  if (info->si_code != SI_KERNEL) alarm_from_outside = 1;
}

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
  // the write blocks for the rest; a repeating timer breaks that off, its
  // SIGALRM let through only for the write. Returns SIGALRM when one sent
  // from outside arrived meanwhile, else 0.
  int write_some() {
    const itimerval limit{{0, WRITE_LIMIT_US}, {0, WRITE_LIMIT_US}}, off{};
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    setitimer(ITIMER_REAL, &limit, nullptr);
    sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
    const ssize_t n = write(1, pending_.data(), pending_.size());
    const int error = errno;
    sigprocmask(SIG_BLOCK, &alarm, nullptr);
    setitimer(ITIMER_REAL, &off, nullptr);
    if (n > 0) {
      pending_.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && error != EINTR && error != EAGAIN) {
      open_ = false;
      pending_.clear();
    }
    return alarm_from_outside ? SIGALRM : 0;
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
// How long output is still read after the program has ended, counting only
// the time that standard output takes it: a descendant that writes on is
// cut off, a slow reader loses nothing.
constexpr auto DRAIN_LIMIT = std::chrono::seconds(1);
// How long a master that nobody's side holds is left alone between looks.
constexpr auto HUNG_UP_REST = std::chrono::milliseconds(100);

// True when the program's terminal holds no input it has yet to read,
// looked at through a descriptor of the terminal's own side.
bool input_drained(int slave) {
  if (slave < 0) return true;
  pollfd fd{slave, POLLIN, 0};
  return !(poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0);
}

struct Ending {
  int status = 0;
  int signal = 0;  // kova-attach itself was told to end by this signal
  // Why the relay could not go on while the program may still run, said
  // once the user's modes are back; the program is then hung up.
  std::string failure;
};

// A relay that cannot go on ends with a failure, never with a status the
// program did not give.
Ending relay_failed(const char* call) {
  return Ending{1, 0, std::string(call) + ": " + std::strerror(errno)};
}

// Looks at the launcher, our only child: false while it runs; once it has
// ended, true with `end` holding the program's status, or the failure when
// the launcher ended on its own while its program runs on.
bool launcher_ended(kc::Terminal& program, Ending& end) {
  const std::optional<kc::ExitStatus> status = program.try_wait();
  if (!status && errno == 0) return false;
  if (!status && errno == EOWNERDEAD) {
    const kc::ExitStatus launcher = program.launcher_end().value_or(kc::ExitStatus{});
    end = Ending{1, 0,
                 launcher.signal != 0
                     ? "the launcher was killed by signal " + std::to_string(launcher.signal) +
                           " while its program ran"
                     : "the launcher ended with status " + std::to_string(launcher.code) +
                           " while its program ran"};
  } else if (!status) {
    end = relay_failed("waitid");
  } else {
    end = Ending{status->signal != 0 ? 128 + status->signal : status->code, 0, {}};
  }
  return true;
}

// Stops as SIGTSTP would by default, with the user's modes in place. The
// system discards that stop in an orphaned process group, where nobody
// would ever continue it; kova-attach then runs on.
void stop_as_asked(RawMode* raw) {
  if (raw != nullptr) raw->suspend();
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  raise(SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  if (raw != nullptr) raw->resume();
}

Ending relay(kc::Terminal& program, int signals, bool follow_size, RawMode* raw) {
  const int master = program.master();
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  // A descriptor of the terminal's own side, held until the program ends:
  // a program that closes every one it has (and may open /dev/tty again)
  // neither hangs the master up, which would leave poll nothing to wait
  // for, nor makes typed keys fail with EIO, so ^C still reaches it.
  kc::Fd slave(ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  // Without one (a kernel before 4.13), a hung-up master rests a while
  // between looks instead.
  Clock::time_point rest_until{};
  const bool stdin_tty = isatty(0);
  const int size_fd = size_source();
  const pid_t self = getpid();
  std::string to_master;
  Output output;
  bool stdin_open = true, master_open = true, line_start = true, was_canonical = true;
  // How the relay ends once the launcher has.
  Ending end;
  bool exited = false;
  int eofs_sent = 0;
  Clock::time_point eof_deadline{}, quiet_since{};
  char buffer[16384];
  const auto follow = [&] {
    winsize size{};
    if (follow_size && terminal_size(size_fd, size)) ioctl(master, TIOCSWINSZ, &size);
  };
  // Reads every pending signal; gives the one that ends kova-attach, or 0.
  const auto take_signals = [&]() -> int {
    signalfd_siginfo info;
    while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const int sig = static_cast<int>(info.ssi_signo);
      if (sig == SIGCHLD) {
        exited = exited || launcher_ended(program, end);
      } else if (sig == SIGWINCH) {
        follow();
      } else if (sig == SIGTSTP) {
        stop_as_asked(raw);
        follow();
      } else if (sig == SIGCONT) {
        if (raw != nullptr) raw->resume();
        follow();
      } else if (sig == SIGALRM && info.ssi_code == SI_KERNEL) {
        // The write timer, expired just after its write.
      } else if (sig == SIGPIPE && static_cast<pid_t>(info.ssi_pid) == self) {
        // Our own write to a reader that has gone: the write said so too.
      } else {
        return sig;
      }
    }
    return 0;
  };

  // The launch may have taken the SIGCHLD of a program that ended at once.
  exited = launcher_ended(program, end);
  while (!exited) {
    // End of piped input: the program gets its end as a user would type
    // it, once it has read everything and gone quiet (nothing unread, no
    // output, no change of mode for a moment). An unfinished last line is
    // pushed with ^D while the terminal is canonical (where it cannot be
    // seen whether it was read); a program reading keys (a line editor)
    // takes a line only at Enter, so it gets Enter first. A ^D that
    // arrives while the terminal is canonical becomes an
    // end-of-line marker, which a line editor that reads raw gets as a NUL
    // byte; so while the program runs on and has taken the last ^D, another
    // follows, up to MAX_EOFS.
    const bool eof_phase =
        !stdin_open && to_master.empty() && eofs_sent < MAX_EOFS && master_open && !stdin_tty;
    const auto now = Clock::now();
    const bool resting = now < rest_until;
    int timeout_ms = -1;
    if (resting) {
      timeout_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(rest_until - now).count());
    }
    if (eof_phase) timeout_ms = timeout_ms < 0 ? EOF_CHECK_MS : std::min(timeout_ms, EOF_CHECK_MS);
    if (eof_phase) {
      termios modes{};
      const bool have_modes = tcgetattr(master, &modes) == 0;
      const bool canonical = !have_modes || (modes.c_lflag & ICANON) != 0;
      const bool drained = input_drained(slave.get());
      if (!drained || canonical != was_canonical) quiet_since = now;
      was_canonical = canonical;
      if (drained &&
          (now - quiet_since >= QUIET_BEFORE_EOF || (eofs_sent == 0 && now >= eof_deadline))) {
        const char veof =
            have_modes && modes.c_cc[VEOF] != 0 ? static_cast<char>(modes.c_cc[VEOF]) : '\x04';
        if (!line_start && !canonical) {
          to_master = "\r";
          line_start = true;
          eof_deadline = now + EOF_WAIT_LIMIT;
        } else {
          // In canonical mode an unfinished line needs one ^D to be read,
          // one more for end of file. It stays unfinished for a program
          // that reads keys later (a shell still starting when this came).
          to_master.assign(line_start ? 1 : 2, veof);
          ++eofs_sent;
        }
        quiet_since = now;
      }
    }
    // While standard output holds back, the master is not read: the
    // program is held back as its terminal fills.
    const short master_events =
        static_cast<short>((output.room() ? POLLIN : 0) | (to_master.empty() ? 0 : POLLOUT));
    pollfd fds[4] = {
        {stdin_open && master_open && to_master.size() < MAX_PENDING ? 0 : -1, POLLIN, 0},
        {master_open && !resting && master_events != 0 ? master : -1, master_events, 0},
        {signals, POLLIN, 0},
        {output.waiting() ? 1 : -1, POLLOUT, 0}};
    if (poll(fds, 4, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return relay_failed("poll");
    }

    if (fds[2].revents & POLLIN) {
      if (const int sig = take_signals(); sig != 0) return Ending{128 + sig, sig, {}};
    }
    if (fds[3].revents != 0) {
      if (const int sig = output.write_some(); sig != 0) return Ending{128 + sig, sig, {}};
    }
    if (fds[0].revents != 0) {
      const ssize_t n = read(0, buffer, sizeof buffer);
      if (n > 0) {
        to_master.append(buffer, static_cast<std::size_t>(n));
        const char last = buffer[static_cast<std::size_t>(n) - 1];
        line_start = last == '\n' || last == '\r';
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
      } else if (n < 0 && errno == EIO) {
        // Nothing holds the program's side now, but the program may open
        // it again: it has ended only when its status says so.
        rest_until = Clock::now() + HUNG_UP_REST;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        master_open = false;
      }
    }
  }
  if (!end.failure.empty()) return end;
  // What the program left in its terminal can only end once our own hold
  // on its side is gone.
  slave.reset();
  // The program has ended: its last output is still in the terminal, read
  // until the terminal has no more to give. A descendant that keeps the
  // terminal open and writing on is cut off after DRAIN_LIMIT of reading;
  // the time spent waiting for standard output does not count.
  Clock::duration reading{};
  for (;;) {
    const auto started = Clock::now();
    while (master_open && output.room() && reading + (Clock::now() - started) < DRAIN_LIMIT) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) {
        output.add(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        master_open = false;
      }
    }
    reading += Clock::now() - started;
    if (!output.waiting()) break;
    pollfd fds[2] = {{1, POLLOUT, 0}, {signals, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return relay_failed("poll");
    }
    if (fds[1].revents & POLLIN) {
      if (const int sig = take_signals(); sig != 0) return Ending{128 + sig, sig, {}};
    }
    if (fds[0].revents != 0) {
      if (const int sig = output.write_some(); sig != 0) return Ending{128 + sig, sig, {}};
    }
  }
  return end;
}

// Ends this process by `sig` at its default action, as if it had not been
// taken over.
[[noreturn]] void end_by(int sig) {
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  raise(sig);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  _exit(128 + sig);
}

// Signals arrive through a descriptor, in the relay loop; the launcher and
// the program get an empty mask and default actions.
// Returns the descriptor, or -1 with errno set.
int take_over_signals() {
  sigset_t handled;
  sigemptyset(&handled);
  for (const int sig : {SIGCHLD, SIGWINCH, SIGTSTP, SIGCONT}) sigaddset(&handled, sig);
  add_ending_signals(handled);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  // SIGCHLD ignored by whoever started us (and inherited) would have the
  // launcher, whose status is the program's, reaped unseen.
  signal(SIGCHLD, SIG_DFL);
  struct sigaction alarm_action {};
  alarm_action.sa_sigaction = on_alarm;  // no SA_RESTART: the write ends
  alarm_action.sa_flags = SA_SIGINFO;
  sigaction(SIGALRM, &alarm_action, nullptr);
  struct sigaction fault_action {};
  fault_action.sa_handler = on_fault;
  fault_action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
  for (const int sig : FAULT_SIGNALS) sigaction(sig, &fault_action, nullptr);
  return signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard stream would be taken by the next descriptor opened
  // (the signalfd on 1, say) and then read or written as if it were ours.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) return 1;
  }
  Args args;
  if (const auto done = parse_args(argc, argv, args)) return *done;
  if (!apply_env(args)) return 1;

  // Signals are taken over before the size is read, so that a resize in
  // between waits in the signalfd instead of being lost.
  const int signals = take_over_signals();
  if (signals < 0) {
    std::fprintf(stderr, "kova-attach: signalfd: %s\n", std::strerror(errno));
    return 1;
  }
  winsize size{};
  if (!args.size_given && terminal_size(size_source(), size)) {
    args.options.cols = size.ws_col;
    args.options.rows = size.ws_row;
    // All four, as script(1) copies them: a program drawing images needs
    // the pixels too.
    args.options.width_px = size.ws_xpixel;
    args.options.height_px = size.ws_ypixel;
  }
  // The program's terminal starts with the user's modes, as script(1) and
  // ssh -t give it: set by the launcher before the program runs.
  termios user_modes{};
  if (isatty(0) && tcgetattr(0, &user_modes) == 0) args.options.modes = kc::modes_of(user_modes);
  // The launch ends at once on a signal that would end kova-attach: a
  // descriptor of its own for them (blocked already) cancels it, leaving a
  // resize or a stop to the relay's.
  sigset_t ending;
  sigemptyset(&ending);
  add_ending_signals(ending);
  const kc::Fd cancel(signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!cancel) {
    std::fprintf(stderr, "kova-attach: signalfd: %s\n", std::strerror(errno));
    return 1;
  }
  args.options.cancel_fd = cancel.get();
  auto launched = kc::start(args.options);
  if (!launched && launched.error().kind == kc::ErrorKind::Cancelled) {
    signalfd_siginfo info;
    if (read(cancel.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      end_by(static_cast<int>(info.ssi_signo));
  }
  if (!launched) return launch_error_status(launched.error(), args.options);
  kc::Terminal& program = launched.value();

  Ending result;
  {
    std::optional<RawMode> raw;
    if (isatty(0)) raw.emplace(0);
    result = relay(program, signals, !args.size_given, raw ? &*raw : nullptr);
    if (result.signal != 0 && raw) raw->restore(TCSANOW);
  }
  // The program's terminal is hung up on the way out: a failed relay does
  // not leave it on a terminal nobody reads, a signal ends both.
  program.close();
  if (!result.failure.empty()) std::fprintf(stderr, "kova-attach: %s\n", result.failure.c_str());
  if (result.signal != 0) end_by(result.signal);
  return result.status;
}
