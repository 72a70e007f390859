// kova-attach driven from a pseudo-terminal of the test's own, and with
// piped standard streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher_run.h"

using kova::test::read_all;
using kova::test::read_until;
using kova::test::UniqueFd;
using kova::test::wait_for;
using namespace std::chrono_literals;

extern char** environ;

namespace {

std::vector<std::string> with_launcher(std::vector<std::string> args) {
  args.insert(args.begin(), {"--kova", kova::test::kova_path()});
  return args;
}

// kova-attach's command line, after `wrapper` (a program that runs it).
struct Argv {
  std::vector<std::string> strings;
  std::vector<char*> pointers;
  explicit Argv(const std::vector<std::string>& args, const std::vector<std::string>& wrapper = {})
      : strings(args) {
    strings.insert(strings.begin(), KOVA_ATTACH_BIN);
    strings.insert(strings.begin(), wrapper.begin(), wrapper.end());
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
};

// Environment of kova-attach: the test's own, with a known shell, and
// `extra` entries in place of any of the same name.
struct Env {
  std::vector<std::string> strings;
  std::vector<char*> pointers;
  explicit Env(const std::vector<std::string>& extra = {}) {
    const auto replaced = [&](const char* entry) {
      for (const std::string& e : extra) {
        const std::size_t name = e.find('=') + 1;
        if (std::strncmp(entry, e.c_str(), name) == 0) return true;
      }
      return std::strncmp(entry, "SHELL=", 6) == 0 || std::strncmp(entry, "ENV=", 4) == 0;
    };
    for (char** e = environ; *e != nullptr; ++e) {
      if (!replaced(*e)) strings.emplace_back(*e);
    }
    strings.emplace_back("SHELL=/bin/sh");
    strings.insert(strings.end(), extra.begin(), extra.end());
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
};

// Signals whose default action ends a process, each of which must give the
// user's terminal back before it ends kova-attach.
const int ENDING_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1,   SIGUSR2,
                              SIGALRM, SIGPIPE, SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGPROF,
                              SIGIO,   SIGPWR,  SIGSTKFLT, SIGSEGV, SIGBUS,    SIGILL,
                              SIGFPE,  SIGTRAP, SIGSYS,    SIGABRT};

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// How kova-attach is started on the test's terminal.
enum class Start {
  // As the terminal's session leader. Its process group is orphaned: no
  // process outside it in its session could continue it after a stop.
  Alone,
  // As a job of a shell: a session leader puts it in a process group of its
  // own in the foreground, waits for it and reports each change of state.
  AsJob,
};

// kova-attach on a terminal of the test's own, as a user would run it.
struct Session {
  pid_t pid = -1;    // kova-attach
  pid_t shell = -1;  // the session leader that started it as a job
  UniqueFd master;
  UniqueFd reports;  // from the shell: kova-attach's pid, then wait statuses
  termios before{};

  // `user_modes`, when given, changes the outer terminal's modes first, as
  // stty would.
  Session(const std::vector<std::string>& args, winsize size, Start start = Start::Alone,
          void (*user_modes)(termios&) = nullptr) {
    int m, s, report[2];
    if (openpty(&m, &s, nullptr, nullptr, &size) != 0 || pipe2(report, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return;
    }
    master = UniqueFd(m);
    fcntl(m, F_SETFD, FD_CLOEXEC);
    if (user_modes != nullptr) {
      termios modes{};
      tcgetattr(s, &modes);
      user_modes(modes);
      tcsetattr(s, TCSANOW, &modes);
    }
    tcgetattr(s, &before);
    Argv argv(args);
    Env env;
    const pid_t child = fork();
    if (child == 0) {
      close(m);
      // The signals that dump core here leave no core file behind.
      const rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      if (login_tty(s) != 0) _exit(120);
      if (start == Start::AsJob) run_as_job(argv, env, report[1]);
      execve(argv.pointers[0], argv.pointers.data(), env.pointers.data());
      _exit(121);
    }
    close(report[1]);
    reports = UniqueFd(report[0]);
    if (start == Start::Alone) {
      pid = child;
    } else {
      shell = child;
      if (!next_report(pid)) ADD_FAILURE() << "the shell did not start kova-attach";
    }
    // Only kova-attach (and its shell) hold the outer terminal: their end
    // is our end of file.
    close(s);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    const pid_t leader = shell > 0 ? shell : pid;
    if (leader > 0 && waitpid(leader, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(leader, nullptr, 0);
    }
  }

  // In the shell, after fork: starts kova-attach as a foreground job, then
  // reports its pid and every stop, continue and end through `report`.
  [[noreturn]] static void run_as_job(Argv& argv, Env& env, int report) {
    const pid_t job = fork();
    if (job == 0) {
      // As a job control shell does: the job's group is made foreground
      // from both sides, SIGTTOU ignored while a background group does so.
      setpgid(0, 0);
      signal(SIGTTOU, SIG_IGN);
      tcsetpgrp(0, getpid());
      signal(SIGTTOU, SIG_DFL);
      execve(argv.pointers[0], argv.pointers.data(), env.pointers.data());
      _exit(121);
    }
    setpgid(job, job);
    if (write(report, &job, sizeof job) != sizeof job) _exit(122);
    int status;
    while (waitpid(job, &status, WUNTRACED | WCONTINUED) == job) {
      if (write(report, &status, sizeof status) != sizeof status) _exit(122);
      if (WIFEXITED(status) || WIFSIGNALED(status)) _exit(0);
    }
    _exit(123);
  }

  // The shell's next report, within 10 s.
  template <typename T>
  bool next_report(T& value) const {
    pollfd fd{reports.get(), POLLIN, 0};
    return poll(&fd, 1, 10000) == 1 && read(reports.get(), &value, sizeof value) == sizeof value;
  }

  void type(const std::string& text) const {
    ASSERT_EQ(write(master.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  bool expect(const std::string& needle) const {
    const auto got = read_until(master.get(), needle, 10s);
    if (!got) ADD_FAILURE() << "never saw: " << needle;
    return got.has_value();
  }
  // The outer terminal's modes, read through the master, which on Linux
  // reports its slave's.
  termios modes() const {
    termios now{};
    tcgetattr(master.get(), &now);
    return now;
  }
  // Reads everything until kova-attach has closed the terminal, then gives
  // its wait status (-1 when it did not end in time).
  int finish(std::string* output = nullptr) {
    const std::string rest = read_all(master.get(), 10s);
    if (output != nullptr) *output = rest;
    if (shell < 0) {
      const int status = wait_for(pid, 10s);
      pid = -1;
      return status;
    }
    int status = -1;
    while (next_report(status) && !WIFEXITED(status) && !WIFSIGNALED(status)) {
    }
    return status;
  }
};

TEST(AttachTerminal, TypedCommandRunsInRawModeAndModesComeBack) {
  Session session(with_launcher({}), winsize{24, 80, 0, 0});
  ASSERT_GT(session.pid, 0);
  // $SHELL is the default program.
  session.type("echo $((6*7))x-$0\r");
  ASSERT_TRUE(session.expect("42x-/bin/sh"));
  const termios during = session.modes();
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u) << "outer terminal not raw";
  session.type("exit 3\r");
  const int status = session.finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(same_modes(session.modes(), session.before));
}

// The program's terminal has the user's modes from the program's first
// instant: here its first command reads them, and the user's own interrupt
// character then interrupts it.
TEST(AttachTerminal, ProgramStartsWithTheUsersModes) {
  const auto stty = [](termios& modes) {
    // stty intr ^G erase ^H tostop -echoctl
    modes.c_cc[VINTR] = 007;
    modes.c_cc[VERASE] = 010;
    modes.c_lflag = (modes.c_lflag | TOSTOP) & ~static_cast<tcflag_t>(ECHOCTL);
  };
  Session session(with_launcher({"/bin/sh", "-c", "stty -a; echo shown-$((6*7)); exec sleep 20"}),
                  winsize{24, 200, 0, 0}, Start::Alone, stty);
  const auto got = read_until(session.master.get(), "shown-42", 10s);
  ASSERT_TRUE(got);
  for (const char* mode : {"intr = ^G;", "erase = ^H;", " tostop ", " -echoctl "}) {
    EXPECT_NE(got->find(mode), std::string::npos) << mode << " in " << *got;
  }
  session.type("\a");
  const int status = session.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << status;
  EXPECT_TRUE(same_modes(session.modes(), session.before));
}

TEST(AttachTerminal, SizeFollowsTheOuterTerminalUnlessGiven) {
  // The pixel size too, from the program's first look, as script(1) copies it.
  Session first_look(with_launcher({"python3", "-c",
                                    "import fcntl, struct, termios; print('window', *struct.unpack("
                                    "'4H', fcntl.ioctl(0, termios.TIOCGWINSZ, bytes(8))))"}),
                     winsize{30, 100, 800, 600});
  EXPECT_TRUE(first_look.expect("window 30 100 800 600"));
  EXPECT_EQ(first_look.finish(), 0);

  Session follows(with_launcher({"/bin/sh"}), winsize{30, 100, 0, 0});
  follows.type("stty size\r");
  ASSERT_TRUE(follows.expect("30 100"));
  const winsize bigger{50, 132, 0, 0};
  ASSERT_EQ(ioctl(follows.master.get(), TIOCSWINSZ, &bigger), 0);
  follows.type("stty size\r");
  EXPECT_TRUE(follows.expect("50 132"));
  follows.type("exit\r");
  EXPECT_EQ(follows.finish(), 0);

  Session fixed(with_launcher({"-s", "77x22", "/bin/sh"}), winsize{30, 100, 0, 0});
  fixed.type("stty size\r");
  ASSERT_TRUE(fixed.expect("22 77"));
  ASSERT_EQ(ioctl(fixed.master.get(), TIOCSWINSZ, &bigger), 0);
  fixed.type("stty size; echo $((40+2))done\r");
  const auto got = read_until(fixed.master.get(), "42done", 10s);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("22 77"), std::string::npos) << *got;
  fixed.type("exit\r");
  EXPECT_EQ(fixed.finish(), 0);
}

TEST(AttachTerminal, ProgramsStatusBecomesKovaAttachsAndNoOutputIsLost) {
  struct Case {
    const char* script;
    int exit_code;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 7", 7},
      {"kill -KILL $$", 128 + SIGKILL},
      {"seq 1 20000; echo END$((1+1)); exit 9", 9},
      // A descendant writing on after the program's end does not keep
      // kova-attach (its loop ends once the terminal is hung up).
      {"(while echo busy; do :; done) & sleep 0.2; exit 4", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Session session(with_launcher({"/bin/sh", "-c", c.script}), winsize{24, 80, 0, 0});
    std::string output;
    const int status = session.finish(&output);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    if (c.exit_code == 9) {
      EXPECT_NE(output.find("19999\r\n20000\r\nEND2\r\n"), std::string::npos)
          << output.substr(output.size() > 200 ? output.size() - 200 : 0);
    }
    EXPECT_TRUE(same_modes(session.modes(), session.before));
  }
}

TEST(AttachTerminal, OutputLeftInTheTerminalWhenTheProgramEndsIsDrained) {
  Session session(with_launcher({"/bin/sh", "-c",
                                 "echo ready; sleep 0.3; head -c 12000 /dev/zero | tr '\\0' a; "
                                 "echo; echo END$((1+1)); exit 9"}),
                  winsize{24, 80, 0, 0});
  ASSERT_TRUE(session.expect("ready"));
  // While kova-attach is stopped the program writes 12 KB into its terminal
  // (a Linux pty holds about 17 KB; one read of the master returns at most
  // 4 KB) and ends: what is left must be read after its end is seen.
  kill(session.pid, SIGSTOP);
  std::this_thread::sleep_for(800ms);
  kill(session.pid, SIGCONT);
  std::string output;
  const int status = session.finish(&output);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 9);
  EXPECT_NE(output.find(std::string(12000, 'a') + "\r\nEND2\r\n"), std::string::npos)
      << output.size() << " bytes, ending "
      << output.substr(output.size() > 80 ? output.size() - 80 : 0);
}

TEST(AttachTerminal, SignalsToKovaAttachRestoreTheModes) {
  std::vector<int> signals(std::begin(ENDING_SIGNALS), std::end(ENDING_SIGNALS));
  signals.insert(signals.end(), {SIGRTMIN, SIGRTMAX});
  for (const int sig : signals) {
    SCOPED_TRACE(strsignal(sig));
    Session session(with_launcher({"/bin/sh"}), winsize{24, 80, 0, 0});
    session.type("echo $((6*7))x\r");
    ASSERT_TRUE(session.expect("42x"));
    ASSERT_EQ(session.modes().c_lflag & ICANON, 0u);
    kill(session.pid, sig);
    const int status = session.finish();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(same_modes(session.modes(), session.before));
  }
}

TEST(AttachTerminal, StopGivesTheModesBackAndContinueTakesThemAgain) {
  Session session(with_launcher({"/bin/sh"}), winsize{24, 80, 0, 0}, Start::AsJob);
  ASSERT_GT(session.pid, 0);
  session.type("echo $((6*7))x\r");
  ASSERT_TRUE(session.expect("42x"));
  kill(session.pid, SIGTSTP);
  int status = 0;
  ASSERT_TRUE(session.next_report(status));
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  EXPECT_TRUE(same_modes(session.modes(), session.before));
  kill(session.pid, SIGCONT);
  ASSERT_TRUE(session.next_report(status));
  EXPECT_TRUE(WIFCONTINUED(status)) << status;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((session.modes().c_lflag & ICANON) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(session.modes().c_lflag & ICANON, 0u) << "raw mode not taken again";
  session.type("echo $((6*8))y\r");
  EXPECT_TRUE(session.expect("48y"));
  session.type("exit\r");
  const int end = session.finish();
  EXPECT_TRUE(WIFEXITED(end) && WEXITSTATUS(end) == 0) << end;
  EXPECT_TRUE(same_modes(session.modes(), session.before));
}

// Nobody could continue a stop in an orphaned process group: the stop is
// not taken, as the system discards it for a program with default actions.
TEST(AttachTerminal, StopInAnOrphanedProcessGroupIsNotTaken) {
  Session session(with_launcher({"/bin/sh"}), winsize{24, 80, 0, 0});
  session.type("echo $((6*7))x\r");
  ASSERT_TRUE(session.expect("42x"));
  kill(session.pid, SIGTSTP);
  session.type("echo $((6*8))y\r");
  ASSERT_TRUE(session.expect("48y")) << "kova-attach stopped";
  int status = 0;
  EXPECT_EQ(waitpid(session.pid, &status, WNOHANG | WUNTRACED), 0) << status;
  EXPECT_EQ(session.modes().c_lflag & ICANON, 0u) << "raw mode not kept";
  session.type("exit 5\r");
  const int end = session.finish();
  EXPECT_TRUE(WIFEXITED(end) && WEXITSTATUS(end) == 5) << end;
  EXPECT_TRUE(same_modes(session.modes(), session.before));
}

// Reaps kova-attach within `timeout` and gives its wait status; -1, once
// it has been killed, when it did not end in time.
int wait_or_kill(pid_t pid, std::chrono::milliseconds timeout) {
  const int status = wait_for(pid, timeout);
  if (status < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return status;
}

// Starts kova-attach reading /dev/null, its output and errors into `out`.
pid_t start_into(const Argv& argv, const Env& env, int out) {
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(open("/dev/null", O_RDONLY), 0);
    dup2(out, 1);
    dup2(out, 2);
    execve(argv.pointers[0], argv.pointers.data(), env.pointers.data());
    _exit(121);
  }
  return pid;
}

struct Piped {
  int status = -1;
  std::string output;  // standard output and error together
};

// How kova-attach is run with pipes. Every member has an initializer, so
// that a designated initializer may leave any of them out.
struct PipedRun {
  // Entries added to its environment.
  std::vector<std::string> env = {};
  // When set, its output pipe is full from the start and first read after
  // that time.
  std::chrono::milliseconds slow_reader{};
  // A program that runs kova-attach with the rest of its command line.
  std::vector<std::string> wrapper = {};
};

// kova-attach with pipes for its standard streams: no terminal at all.
Piped run_piped(const std::vector<std::string>& args, const std::string& input,
                const PipedRun& run = {}) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
  std::size_t filler = 0;
  if (run.slow_reader.count() > 0) {
    filler = static_cast<std::size_t>(fcntl(out[0], F_GETPIPE_SZ));
    const std::string full(filler, '.');
    EXPECT_EQ(write(out[1], full.data(), filler), static_cast<ssize_t>(filler));
  }
  Argv argv(args, run.wrapper);
  Env env(run.env);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execve(argv.pointers[0], argv.pointers.data(), env.pointers.data());
    _exit(121);
  }
  close(in[0]);
  close(out[1]);
  UniqueFd to(in[1]), from(out[0]);
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) {
    EXPECT_EQ(write(to.get(), input.data(), input.size()), ssize_t(input.size()));
  }
  to = UniqueFd();
  std::this_thread::sleep_for(run.slow_reader);
  Piped result;
  result.output = read_all(from.get(), 10s).substr(filler);
  const int status = wait_or_kill(pid, 10s);
  if (status < 0) {
    ADD_FAILURE() << "kova-attach did not end; output: " << result.output;
    return result;
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(AttachPiped, PipedInputIsTypedAndItsEndIsEndOfFile) {
  struct Case {
    const char* name;
    std::vector<std::string> program;
    std::string input;
    int status;
    const char* needle;
    std::size_t times;
  };
  const Case cases[] = {
      {"shell reads commands", {"/bin/sh"}, "echo piped-$((6*7))\n", 0, "piped-42", 1},
      {"shell exits with its status", {"/bin/sh"}, "echo a\nexit 4\n", 4, "", 0},
      // A line editor reads raw: ^D must come once the command has been read.
      {"bash with its line editor",
       {"/bin/bash", "--norc", "--noprofile"},
       "echo piped-$((6*7))\nsleep 0.4\n",
       0,
       "piped-42",
       1},
      {"cat ends at end of input", {"/bin/cat"}, "one line\n", 0, "one line", 2},
      // A last line without newline still reaches the program, then EOF.
      {"unterminated last line", {"/bin/cat"}, "no newline", 0, "no newline", 2},
      {"sh, unterminated last line", {"/bin/sh"}, "echo piped-$((6*7))", 0, "piped-42", 1},
      // A line editor takes an unfinished line at Enter only.
      {"bash, unterminated last line",
       {"/bin/bash", "--norc", "--noprofile"},
       "echo piped-$((6*7))",
       0,
       "piped-42",
       1},
      {"bash, unterminated line after others",
       {"/bin/bash", "--norc", "--noprofile"},
       "echo one\necho piped-$((6*7))",
       0,
       "piped-42",
       1},
      // Its input waits in the terminal, more than that holds, and the
      // program's end is kova-attach's.
      {"a program that never reads",
       {"/bin/sh", "-c", "sleep 0.3; exit 3"},
       std::string(50000, 'x'),
       3,
       "",
       0},
      {"no input at all", {"/bin/cat"}, "", 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Piped got = run_piped(with_launcher(c.program), c.input);
    EXPECT_EQ(got.status, c.status) << got.output;
    if (c.times > 0) {
      EXPECT_GE(count(got.output, c.needle), c.times) << got.output;
    }
  }
}

// Everything the program writes arrives, however slowly it is read, and
// its status is kept. The program's end comes while kova-attach's buffer
// is full and the rest of its output waits in its terminal.
TEST(AttachPiped, SlowReaderGetsEveryByte) {
  const Piped got =
      run_piped(with_launcher({"/bin/sh", "-c", "head -c 72000 /dev/zero | tr '\\0' a; exit 7"}),
                "", {.slow_reader = 2s});
  EXPECT_EQ(got.status, 7);
  EXPECT_EQ(got.output.size(), 72000u);
  EXPECT_EQ(got.output.find_first_not_of('a'), std::string::npos);
}

// An executable whose interpreter is missing: a script with a #! line and a
// copy of an executable of the system with its loader renamed.
void make_without_interpreter(const std::string& dir) {
  const std::string script = dir + "/script";
  std::ofstream(script) << "#!/nonexistent/interp -x\necho\n";
  chmod(script.c_str(), 0755);
  std::ifstream in("/bin/true", std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = image.find("/ld-linux");
  ASSERT_NE(at, std::string::npos) << "no loader named in /bin/true";
  image[at + 1] = 'X';
  const std::string binary = dir + "/binary";
  std::ofstream(binary, std::ios::binary) << image;
  chmod(binary.c_str(), 0755);
}

TEST(AttachPiped, LaunchErrorsGiveShellStatusesAndOneLine) {
  char dir_template[] = "/tmp/kova-attach-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string plain = dir + "/plain";
  std::ofstream(plain) << "data\n";
  make_without_interpreter(dir);
  const std::string try_help = "Try 'kova-attach --help' for more information.\n";
  // A launcher older than the request's members of the waiting mode.
  const std::string older = dir + "/older-kova";
  std::ofstream(older) << "#!/bin/sh\ncat >/dev/null\n"
                          "echo '{\"ok\":false,\"error\":\"unknown key\",\"errno\":0}' >&2\nexit 1\n";
  chmod(older.c_str(), 0755);
  const std::string bad_interpreter =
      ": /nonexistent/interp: bad interpreter: No such file or directory\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {with_launcher({"/nonexistent/prog"}), 127,
       "kova-attach: /nonexistent/prog: command not found\n"},
      {with_launcher({"kova-no-such-command", "arg"}), 127,
       "kova-attach: kova-no-such-command: command not found\n"},
      {with_launcher({plain}), 126,
       "kova-attach: " + plain + ": cannot execute: Permission denied\n"},
      {with_launcher({"-C", "/nonexistent", "/bin/true"}), 1,
       "kova-attach: /nonexistent: no such directory\n"},
      {{"--kova", "/nonexistent/kova", "/bin/true"},
       1,
       "kova-attach: cannot run the launcher /nonexistent/kova: No such file or directory\n"},
      {with_launcher({"-C", plain, "/bin/true"}), 1,
       "kova-attach: " + plain + ": not a directory\n"},
      {with_launcher({dir + "/script"}), 126, "kova-attach: " + dir + "/script" + bad_interpreter},
      // Found along the PATH that the program gets, and relative to -C.
      {with_launcher({"-e", "PATH=/nonexistent:" + dir, "script"}), 126,
       "kova-attach: script" + bad_interpreter},
      {with_launcher({"-C", dir, "./binary"}), 126,
       "kova-attach: ./binary: cannot execute: required file not found\n"},
      {{"-s", "0x5"},
       2,
       "kova-attach: --size wants COLSxROWS (1 to 65535), not '0x5'\n" + try_help},
      {{"-s", " 80x+24"},
       2,
       "kova-attach: --size wants COLSxROWS (1 to 65535), not ' 80x+24'\n" + try_help},
      {{"-s", "80x-24"},
       2,
       "kova-attach: --size wants COLSxROWS (1 to 65535), not '80x-24'\n" + try_help},
      {{"-s", "80x24 "},
       2,
       "kova-attach: --size wants COLSxROWS (1 to 65535), not '80x24 '\n" + try_help},
      {{"-s", "65536x24"},
       2,
       "kova-attach: --size wants COLSxROWS (1 to 65535), not '65536x24'\n" + try_help},
      {{"-e", "NOEQUALS"}, 2, "kova-attach: --env wants NAME=VALUE, not 'NOEQUALS'\n" + try_help},
      {{"-x", "/bin/true"}, 2, "kova-attach: invalid option -- 'x'\n" + try_help},
      {{"--no-such-option"}, 2, "kova-attach: unrecognized option '--no-such-option'\n" + try_help},
      {{"--cwd"}, 2, "kova-attach: option '--cwd' requires an argument\n" + try_help},
      {{"-C"}, 2, "kova-attach: option requires an argument -- 'C'\n" + try_help},
      // A separate "--" ends the options; it is no directory or launcher.
      {{"--cwd", "--", "/bin/true"}, 2, "kova-attach: option '--cwd' requires an argument\n" + try_help},
      {{"-C", "--", "/bin/true"}, 2, "kova-attach: option requires an argument -- 'C'\n" + try_help},
      {{"--kova", "--", "/bin/true"}, 2, "kova-attach: option '--kova' requires an argument\n" + try_help},
      {with_launcher({dir}), 126, "kova-attach: " + dir + ": Is a directory\n"},
      {{"--kova", older, "/bin/true"},
       1,
       "kova-attach: the launcher " + older +
           " is older than kova-attach: it does not know the request's \"wait\", \"modes\" or "
           "pixel size (unknown key); use the kova of this release (--kova PATH)\n"},
      {with_launcher({"-C", "/", "./tmp"}), 126, "kova-attach: ./tmp: Is a directory\n"},
      {with_launcher(std::vector<std::string>(65, "/bin/true")), 1,
       "kova-attach: request refused: argv has 65 strings, at most 64 are allowed; let a shell "
       "in the new terminal run it: kova-attach -- sh -c '...'\n"},
      {with_launcher({"/bin/echo", std::string(65600, 'a')}), 1,
       "kova-attach: request refused: request is 65657 bytes encoded, at most 65535 are allowed; "
       "let a shell in the new terminal run it: kova-attach -- sh -c '...'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back().substr(0, 40));
    const Piped got = run_piped(c.args, "");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.output, c.output);
  }
  std::filesystem::remove_all(dir);
}

TEST(AttachPiped, OptionsReachTheProgram) {
  setenv("KOVA_ATTACH_KEPT", "kept", 1);
  // A socket variable left by whoever started kova-attach is not passed on.
  setenv("KOVA_SOCK_FD", "99", 1);
  const Piped got = run_piped(
      with_launcher({"-C", "/tmp", "-e", "KOVA_ATTACH_SET=given", "-e", "KOVA_ATTACH_KEPT=over",
                     "--", "/bin/sh", "-c",
                     "echo \"[$(pwd)] [$KOVA_ATTACH_SET] [$KOVA_ATTACH_KEPT] [${PATH:+path}] "
                     "[${KOVA_SOCK_FD-unset}]\""}),
      "");
  EXPECT_EQ(got.status, 0);
  EXPECT_NE(got.output.find("[/tmp] [given] [over] [path] [unset]"), std::string::npos)
      << got.output;
}

// More variables than a request can carry: --env works wherever no --env
// does.
TEST(AttachPiped, EnvWorksWithManyInheritedVariables) {
  std::vector<std::string> many;
  for (int i = 1; i <= 300; ++i)
    many.push_back("KOVA_ATTACH_V" + std::to_string(i) + "=" + std::to_string(i));
  const Piped got = run_piped(
      with_launcher({"-e", "TERM=dumb", "-e", "KOVA_ATTACH_V7=seven", "--", "/bin/sh", "-c",
                     "echo \"[$TERM] [$KOVA_ATTACH_V1] [$KOVA_ATTACH_V7] "
                     "[$KOVA_ATTACH_V300]\""}),
      "", {.env = many});
  EXPECT_EQ(got.status, 0) << got.output;
  EXPECT_NE(got.output.find("[dumb] [1] [seven] [300]"), std::string::npos) << got.output;
}

// Started by a process that ignores SIGCHLD, which a child inherits: the
// launcher and the program are still waited for.
TEST(AttachPiped, ChildSignalIgnoredByWhoeverStartedIt) {
  const Piped got = run_piped(with_launcher({"/bin/sh", "-c", "echo ran-$((6*7)); exit 3"}), "",
                              {.wrapper = {"/usr/bin/env", "--ignore-signal=CHLD"}});
  EXPECT_EQ(got.status, 3) << got.output;
  EXPECT_NE(got.output.find("ran-42"), std::string::npos) << got.output;
}

// Started with signals ignored (nohup's SIGHUP, a shell's background job's
// SIGINT and SIGQUIT), which a child inherits: they stay ignored, and
// neither kova-attach nor its program ends by them.
TEST(AttachPiped, SignalsIgnoredByWhoeverStartedItStayIgnored) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  UniqueFd from(out[0]);
  Argv argv(with_launcher({"/bin/sh", "-c", "echo ready; sleep 0.5; echo done; exit 5"}),
            {"/usr/bin/env", "--ignore-signal=HUP", "--ignore-signal=INT", "--ignore-signal=QUIT"});
  const pid_t pid = start_into(argv, Env(), out[1]);
  close(out[1]);
  std::string output = read_until(from.get(), "ready", 10s).value_or("");
  for (const int sig : {SIGHUP, SIGINT, SIGQUIT}) kill(pid, sig);
  output += read_all(from.get(), 10s);
  const int status = wait_or_kill(pid, 10s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
  EXPECT_EQ(output, "ready\r\ndone\r\n");
}

TEST(AttachPiped, LauncherBesideItselfIsTheDefault) {
  const Piped got = run_piped({"/bin/echo", "beside-$((1))"}, "");
  EXPECT_EQ(got.status, 0);
  EXPECT_NE(got.output.find("beside-$((1))"), std::string::npos) << got.output;
  const Piped help = run_piped({"--help"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.output.rfind("Usage: kova-attach [options] [--] [PROGRAM [ARGS...]]\n", 0), 0u);
  const Piped version = run_piped({"--version"}, "");
  EXPECT_EQ(version.output, "kova-attach " KOVA_VERSION "\n");
}

// kova-attach's standard streams in a case that once hung.
enum class Streams {
  Piped,     // 0 from /dev/null, 1 and 2 into the test's pipe
  Terminal,  // a terminal of the test's own, kova-attach its session leader
  NoInput,   // 0 closed, 1 and 2 into the pipe
  NoOutput,  // 0 from /dev/null, 1 closed, 2 into the pipe
  NoneOpen,  // 0 to 2 closed
};

struct HangCase {
  const char* name;
  std::vector<std::string> args;
  Streams streams;
  // Once this has been written (nothing: at once) and `delay` has passed,
  // `keys` are typed on its terminal or `signal` is sent to it.
  const char* after;
  std::chrono::milliseconds delay;
  std::string keys;
  int signal;
  // Its end: exit code, or the signal that ended it.
  int exit_code;
  int killed_by;
  // All it wrote; on a terminal, how that starts (the keys echo after).
  std::string output;
  // Run as on a kernel before 4.13, where ioctl(TIOCGPTPEER) fails.
  bool without_peer_ioctl = false;
};

// Makes ioctl(fd, TIOCGPTPEER, ...) fail with ENOTTY, as kernels before 4.13
// answer it, for this process and all it starts.
bool without_peer_ioctl() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCGPTPEER, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOTTY),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

struct HangRun {
  int status = -1;
  std::string output;
  std::chrono::steady_clock::duration took{};
};

HangRun run_hang_case(const HangCase& c) {
  HangRun run;
  int reader = -1, writer = -1;
  if (c.streams == Streams::Terminal) {
    const winsize size{24, 80, 0, 0};
    if (openpty(&reader, &writer, nullptr, nullptr, &size) != 0) return run;
    fcntl(reader, F_SETFD, FD_CLOEXEC);
  } else if (c.streams != Streams::NoneOpen) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    reader = out[0];
    writer = out[1];
  }
  UniqueFd from(reader);
  Argv argv(c.args);
  Env env;
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (c.without_peer_ioctl && !without_peer_ioctl()) _exit(122);
    if (c.streams == Streams::Terminal) {
      if (login_tty(writer) != 0) _exit(120);
    } else {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(writer >= 0 ? writer : null, 1);
      dup2(writer >= 0 ? writer : null, 2);
      if (c.streams == Streams::NoInput || c.streams == Streams::NoneOpen) close(0);
      if (c.streams == Streams::NoOutput || c.streams == Streams::NoneOpen) close(1);
      if (c.streams == Streams::NoneOpen) close(2);
    }
    execve(argv.pointers[0], argv.pointers.data(), env.pointers.data());
    _exit(121);
  }
  if (writer >= 0) close(writer);
  if (c.after[0] != '\0') {
    const auto seen = read_until(from.get(), c.after, 10s);
    if (!seen) ADD_FAILURE() << "never saw: " << c.after;
    run.output = seen.value_or("");
  }
  std::this_thread::sleep_for(c.delay);
  if (!c.keys.empty()) {
    EXPECT_EQ(write(from.get(), c.keys.data(), c.keys.size()), ssize_t(c.keys.size()));
  }
  if (c.signal != 0) kill(pid, c.signal);
  if (from) run.output += read_all(from.get(), 10s);
  run.status = wait_or_kill(pid, 10s);
  run.took = std::chrono::steady_clock::now() - started;
  return run;
}

// Each of these once kept kova-attach running long after there was nothing
// left to wait for, or ended it before its program had.
TEST(AttachHang, EachCaseEndsInTimeWithItsWholeOutput) {
  const auto sh = [](const char* script) {
    return with_launcher({"/bin/sh", "-c", script});
  };
  // A launcher that hangs, deaf to the signals that end kova-attach.
  char dir_template[] = "/tmp/kova-attach-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string hanging = dir + "/hanging-kova";
  std::ofstream(hanging) << "#!/bin/sh\ntrap '' INT TERM\nexec sleep 30\n";
  chmod(hanging.c_str(), 0755);
  const std::vector<std::string> hung = {"--kova", hanging, "/bin/true"};
  const HangCase cases[] = {
      // A launch that hangs ends with kova-attach, as a signal asks.
      {"SIGTERM while the launch hangs", hung, Streams::Piped, "", 300ms, "", SIGTERM, 0, SIGTERM,
       ""},
      {"^C while the launch hangs", hung, Streams::Terminal, "", 300ms, "\x03", 0, 0, SIGINT, ""},
      // Closing every descriptor of its terminal is not the program's end.
      {"program opens its terminal again",
       sh("exec </dev/null >/dev/null 2>&1; sleep .5; echo reopened >/dev/tty"), Streams::Piped, "",
       0ms, "", 0, 0, 0, "reopened\r\n"},
      {"^C reaches a program that holds no descriptor of its terminal",
       sh("echo ready; exec </dev/null >/dev/null 2>&1; exec sleep 20"), Streams::Terminal,
       "ready\r\n", 300ms, "\x03", 0, 128 + SIGINT, 0, "ready\r\n"},
      // Where the kernel gives no descriptor of the terminal's side, a
      // hung-up master is looked at again after a rest.
      {"program opens its terminal again, without TIOCGPTPEER",
       sh("exec </dev/null >/dev/null 2>&1; sleep .5; echo reopened >/dev/tty"), Streams::Piped, "",
       0ms, "", 0, 0, 0, "reopened\r\n", true},
      {"^C reaches a program that holds no descriptor of its terminal, without TIOCGPTPEER",
       sh("echo ready; exec </dev/null >/dev/null 2>&1; exec sleep 20"), Streams::Terminal,
       "ready\r\n", 300ms, "\x03", 0, 128 + SIGINT, 0, "ready\r\n", true},
      {"piped input and the program's status, without TIOCGPTPEER",
       sh("read line; echo \"[$line]\"; exit 4"), Streams::Piped, "", 0ms, "", 0, 4, 0, "[]\r\n",
       true},
      // A closed standard stream is not taken by a descriptor of its own.
      {"standard input closed", with_launcher({"/bin/echo", "hi"}), Streams::NoInput, "", 0ms, "",
       0, 0, 0, "hi\r\n"},
      {"standard output closed", with_launcher({"/bin/echo", "hi"}), Streams::NoOutput, "", 0ms,
       "", 0, 0, 0, ""},
      {"every standard stream closed", sh("exit 3"), Streams::NoneOpen, "", 0ms, "", 0, 3, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HangRun run = run_hang_case(c);
    ASSERT_GE(run.status, 0) << "kova-attach did not end; output: " << run.output;
    EXPECT_LT(run.took, 5s);
    if (c.killed_by != 0) {
      EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == c.killed_by) << run.status;
    } else {
      EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == c.exit_code) << run.status;
    }
    if (c.streams == Streams::Terminal) {
      EXPECT_EQ(run.output.substr(0, c.output.size()), c.output);
    } else {
      EXPECT_EQ(run.output, c.output);
    }
  }
  std::filesystem::remove_all(dir);
}

// kova-attach's children, from /proc.
std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child; list >> child;) children.push_back(child);
  return children;
}

// The launcher waits for the program as kova-attach's only child; killed on
// its own, it is not taken for the program's end.
TEST(AttachPiped, LauncherKilledWhileItsProgramRunsIsAnError) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  UniqueFd from(out[0]);
  Argv argv(with_launcher({"/bin/sh", "-c", "echo ready; exec sleep 20"}));
  Env env;
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = start_into(argv, env, out[1]);
  close(out[1]);
  std::string output = read_until(from.get(), "ready", 10s).value_or("");
  const std::vector<pid_t> children = children_of(pid);
  ASSERT_EQ(children.size(), 1u);
  kill(children[0], SIGKILL);
  output += read_all(from.get(), 10s);
  const int status = wait_or_kill(pid, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(output, "ready\r\nkova-attach: the launcher was killed by signal 9 while its program ran\n");
}

// A relay that can no longer poll (here a descriptor limit below what it
// polls, set from outside) says so and fails: it does not end with a status
// of 0 while its program runs on unwatched.
TEST(AttachPiped, FailedPollIsAnErrorWhileTheProgramRuns) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  UniqueFd from(out[0]);
  Argv argv(with_launcher({"/bin/sh", "-c", "echo ready; sleep 0.3; echo more; exec sleep 20"}));
  // A sanitizer's leak check at exit needs descriptors this case takes away.
  const char* asan = std::getenv("ASAN_OPTIONS");
  Env env({std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0"});
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = start_into(argv, env, out[1]);
  close(out[1]);
  std::string output = read_until(from.get(), "ready", 10s).value_or("");
  const rlimit three{3, 3};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &three, nullptr), 0) << std::strerror(errno);
  output += read_all(from.get(), 10s);
  const int status = wait_or_kill(pid, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string message = "kova-attach: poll: Invalid argument\n";
  EXPECT_EQ(output.substr(output.size() - std::min(output.size(), message.size())), message)
      << output;
}

// Ends kova-attach with SIGTERM and gives its wait status, -1 when it did
// not end in time.
int terminate(pid_t pid) {
  kill(pid, SIGTERM);
  return wait_or_kill(pid, 5s);
}

// Whoever reads kova-attach's output has stopped reading, a pipe or a
// terminal, while the program writes on: a signal still ends kova-attach.
TEST(AttachStalledOutput, SignalEndsKovaAttachWhileNobodyReadsItsOutput) {
  const auto args = with_launcher({"/bin/sh", "-c", "yes"});
  {
    SCOPED_TRACE("a pipe nobody reads");
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    UniqueFd from(out[0]);
    Argv argv(args);
    Env env;
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(out[1], 1);
      dup2(null, 2);
      execve(argv.pointers[0], argv.pointers.data(), env.pointers.data());
      _exit(121);
    }
    close(out[1]);
    // The pipe is full once what it holds stops growing (its pages fill
    // only partly, so that is less than its capacity).
    const int capacity = fcntl(from.get(), F_GETPIPE_SZ);
    int unread = 0, before = -1;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ioctl(from.get(), FIONREAD, &unread) == 0 &&
           (unread < capacity / 2 || unread != before) &&
           std::chrono::steady_clock::now() < deadline) {
      before = unread;
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(unread, before) << "the pipe never filled";
    const int status = terminate(pid);
    ASSERT_GE(status, 0) << "kova-attach did not end";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  }
  {
    SCOPED_TRACE("a terminal nobody reads");
    Session session(args, winsize{24, 80, 0, 0});
    ASSERT_GT(session.pid, 0);
    // The outer terminal fills within moments, and kova-attach's output
    // waits behind it.
    std::this_thread::sleep_for(500ms);
    const int status = terminate(session.pid);
    session.pid = -1;
    ASSERT_GE(status, 0) << "kova-attach did not end";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(same_modes(session.modes(), session.before));
  }
}

}  // namespace
