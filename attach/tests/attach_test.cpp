// kova-attach driven from a pseudo-terminal of the test's own, and with
// piped standard streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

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

struct Argv {
  std::vector<std::string> strings;
  std::vector<char*> pointers;
  explicit Argv(const std::vector<std::string>& args) : strings(args) {
    strings.insert(strings.begin(), KOVA_ATTACH_BIN);
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
};

// Environment of kova-attach: the test's own, with a known shell.
struct Env {
  std::vector<std::string> strings;
  std::vector<char*> pointers;
  Env() {
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "SHELL=", 6) != 0 && std::strncmp(*e, "ENV=", 4) != 0)
        strings.emplace_back(*e);
    }
    strings.emplace_back("SHELL=/bin/sh");
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
};

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// kova-attach on a terminal of the test's own, as a user would run it.
struct Session {
  pid_t pid = -1;
  UniqueFd master;
  termios before{};

  Session(const std::vector<std::string>& args, winsize size) {
    int m, s;
    if (openpty(&m, &s, nullptr, nullptr, &size) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return;
    }
    master = UniqueFd(m);
    fcntl(m, F_SETFD, FD_CLOEXEC);
    tcgetattr(s, &before);
    Argv argv(args);
    Env env;
    pid = fork();
    if (pid == 0) {
      close(m);
      if (login_tty(s) != 0) _exit(120);
      execve(argv.pointers[0], argv.pointers.data(), env.pointers.data());
      _exit(121);
    }
    // Only kova-attach holds the outer terminal: its end is our end of file.
    close(s);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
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
  // Reads everything until kova-attach has closed the terminal, then reaps.
  int finish(std::string* output = nullptr) {
    const std::string rest = read_all(master.get(), 10s);
    if (output != nullptr) *output = rest;
    const int status = wait_for(pid, 10s);
    pid = -1;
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

TEST(AttachTerminal, SizeFollowsTheOuterTerminalUnlessGiven) {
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
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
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
  Session session(with_launcher({"/bin/sh"}), winsize{24, 80, 0, 0});
  session.type("echo $((6*7))x\r");
  ASSERT_TRUE(session.expect("42x"));
  kill(session.pid, SIGTSTP);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (waitpid(session.pid, &status, WNOHANG | WUNTRACED) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  EXPECT_TRUE(same_modes(session.modes(), session.before));
  kill(session.pid, SIGCONT);
  while ((session.modes().c_lflag & ICANON) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(session.modes().c_lflag & ICANON, 0u) << "raw mode not taken again";
  session.type("echo $((6*8))y\r");
  EXPECT_TRUE(session.expect("48y"));
  session.type("exit\r");
  EXPECT_EQ(session.finish(), 0);
  EXPECT_TRUE(same_modes(session.modes(), session.before));
}

struct Piped {
  int status = -1;
  std::string output;  // standard output and error together
};

// kova-attach with pipes for its standard streams: no terminal at all.
Piped run_piped(const std::vector<std::string>& args, const std::string& input) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
  Argv argv(args);
  Env env;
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
  Piped result;
  result.output = read_all(from.get(), 10s);
  const int status = wait_for(pid, 10s);
  if (status < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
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
    const char* input;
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

TEST(AttachPiped, LaunchErrorsGiveShellStatusesAndOneLine) {
  char dir_template[] = "/tmp/kova-attach-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string plain = dir + "/plain";
  std::ofstream(plain) << "data\n";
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
      {{"-s", "0x5"}, 2, "kova-attach: --size wants COLSxROWS (1 to 65535), not '0x5'\n"},
      {{"-e", "NOEQUALS"}, 2, "kova-attach: --env wants NAME=VALUE, not 'NOEQUALS'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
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

// Ends kova-attach with SIGTERM and gives its wait status, -1 when it did
// not end in time.
int terminate(pid_t pid) {
  kill(pid, SIGTERM);
  const int status = wait_for(pid, 5s);
  if (status < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return status;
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
