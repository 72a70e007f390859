// The launcher's failure and retry paths that no normal run reaches, forced
// with the fault library (LD_PRELOAD into the dynamically linked launcher).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "launcher_run.h"

namespace kova::test {
namespace {

// A request whose program starts and ends at once.
const std::string START = R"({"argv":["/bin/true"]})";
// A request that sets a terminal mode.
const std::string MODES = R"({"argv":["/bin/true"],"modes":{"echo":false}})";
// A request whose program cannot be started: the child sends ENOENT.
const std::string NOT_FOUND = R"({"argv":["/nonexistent/kova-test-program"]})";

std::string sys_line(const std::string& label, int err) {
  return "{\"ok\":false,\"error\":\"" + label + ": " + std::strerror(err) +
         "\",\"errno\":" + std::to_string(err) + "}\n";
}

std::string request_line(const std::string& message) {
  return "{\"ok\":false,\"error\":\"" + message + "\",\"errno\":0}\n";
}

struct FaultRun {
  RunResult result;
  /// One line per fault the library applied, in order.
  std::vector<std::string> applied;
};

FaultRun run_with_faults(const std::string& rules, const std::string& input,
                         const std::vector<int>& closed = {},
                         const std::vector<int>& ignored = {}) {
  char log_path[] = "/tmp/kova-fault-XXXXXX";
  const int log_fd = mkstemp(log_path);
  EXPECT_GE(log_fd, 0) << std::strerror(errno);
  close(log_fd);

  RunOptions launch;
  launch.program = KOVA_DYNAMIC_BIN;
  launch.input = input;
  launch.closed = closed;
  launch.ignored = ignored;
  // The library comes before the sanitizer runtime in a sanitized build.
  const char* asan = std::getenv("ASAN_OPTIONS");
  launch.env = {
      std::string("LD_PRELOAD=") + KOVA_FAULT_LIB, "KOVA_FAULT=" + rules,
      std::string("KOVA_FAULT_LOG=") + log_path,
      std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0"};
  FaultRun run{run_kova(launch), {}};

  std::ifstream log(log_path);
  for (std::string line; std::getline(log, line);) run.applied.push_back(line);
  unlink(log_path);
  return run;
}

void expect_started(const FaultRun& run) {
  const RunResult& r = run.result;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.pid().has_value()) << r.out;
  EXPECT_EQ(r.out, "{\"ok\":true,\"pid\":" + std::to_string(*r.pid()) + "}\n");
  EXPECT_EQ(r.handoff, "x");
  EXPECT_EQ(r.fds.size(), 1u);
}

void expect_failed(const FaultRun& run, int status, const std::string& err) {
  const RunResult& r = run.result;
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.out, "");
}

struct FailCase {
  const char* name;
  std::string rules;
  std::string input;
  int status;
  std::string err;
  std::vector<std::string> applied;
};

void run_fail_cases(const std::vector<FailCase>& cases) {
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    const FaultRun run = run_with_faults(c.rules, c.input);
    expect_failed(run, c.status, c.err);
    EXPECT_EQ(run.applied, c.applied);
  }
}

struct StartCase {
  const char* name;
  std::string rules;
  std::string input;
  std::vector<std::string> applied;
};

void run_start_cases(const std::vector<StartCase>& cases) {
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    const FaultRun run = run_with_faults(c.rules, c.input);
    expect_started(run);
    EXPECT_EQ(run.applied, c.applied);
  }
}

TEST(FaultInjection, WithoutRulesTheLauncherRunsAsUsual) {
  const FaultRun run = run_with_faults("", START);
  expect_started(run);
  EXPECT_TRUE(run.applied.empty());
}

TEST(FaultInjection, StandardInput) {
  // short:3 makes every read ask for at most 3 bytes, so the document
  // arrives in many short reads with the interruptions in between.
  run_start_cases({
      {"interrupted before the first byte", "read[stdin]#1=EINTR", START, {"read[stdin]#1=EINTR"}},
      {"interrupted between short reads",
       "read[stdin]=short:3,read[stdin]#2=EINTR,read[stdin]#3=EINTR,read[stdin]#6=EINTR",
       START,
       {"read[stdin]#2=EINTR", "read[stdin]#3=EINTR", "read[stdin]#6=EINTR"}},
      {"interrupted right before end of file",
       "read[stdin]=short:64,read[stdin]#2=EINTR",
       START,
       {"read[stdin]#2=EINTR"}},
  });
  run_fail_cases({
      {"EIO on the first read",
       "read[stdin]#1=EIO",
       START,
       2,
       sys_line("read(stdin)", EIO),
       {"read[stdin]#1=EIO"}},
      {"EIO after some bytes",
       "read[stdin]=short:4,read[stdin]#3=EIO",
       START,
       2,
       sys_line("read(stdin)", EIO),
       {"read[stdin]#3=EIO"}},
      {"EIO after an interruption",
       "read[stdin]=short:4,read[stdin]#2=EINTR,read[stdin]#4=EIO",
       START,
       2,
       sys_line("read(stdin)", EIO),
       {"read[stdin]#2=EINTR", "read[stdin]#4=EIO"}},
  });
}

TEST(FaultInjection, Allocations) {
  // Each string has a length of its own, so its allocation (length + 1) is
  // the only one of that size: "argv" 5, the element 32, the cwd 18, the
  // env name 8 and value 27, their joined entry 7 + 26 + 2 = 35.
  const std::string element = R"({"argv":["/bin/true","0123456789abcdefghijklmnopqrstu"]})";
  const std::string cwd = R"({"argv":["/bin/true"],"cwd":"/usr/../usr/./bin"})";
  const std::string env =
      R"({"argv":["/bin/true"],"env":{"KOVA_XY":"abcdefghijklmnopqrstuvwxyz"}})";
  run_fail_cases({
      {"the request buffer",
       "malloc[65536]=ENOMEM",
       START,
       2,
       sys_line("malloc", ENOMEM),
       {"malloc[65536]=ENOMEM"}},
      {"a key",
       "malloc[5]#1=ENOMEM",
       START,
       1,
       request_line("key must be a string"),
       {"malloc[5]#1=ENOMEM"}},
      {"an argv element",
       "malloc[32]#1=ENOMEM",
       element,
       1,
       request_line("argv element must be a string"),
       {"malloc[32]#1=ENOMEM"}},
      {"the cwd",
       "malloc[18]#1=ENOMEM",
       cwd,
       1,
       request_line("cwd must be a string"),
       {"malloc[18]#1=ENOMEM"}},
      {"an env name",
       "malloc[8]#1=ENOMEM",
       env,
       1,
       request_line("env key must be a string"),
       {"malloc[8]#1=ENOMEM"}},
      {"an env value",
       "malloc[27]#1=ENOMEM",
       env,
       1,
       request_line("env value must be a string"),
       {"malloc[27]#1=ENOMEM"}},
      {"a joined env entry",
       "malloc[35]#1=ENOMEM",
       env,
       2,
       sys_line("malloc", ENOMEM),
       {"malloc[35]#1=ENOMEM"}},
  });
  // The same documents start their program when no allocation fails.
  run_start_cases({{"element", "", element, {}}, {"cwd", "", cwd, {}}, {"env", "", env, {}}});
}

TEST(FaultInjection, TerminalLaunchCalls) {
  run_fail_cases({
      {"posix_openpt",
       "posix_openpt=EMFILE",
       START,
       2,
       sys_line("posix_openpt", EMFILE),
       {"posix_openpt=EMFILE"}},
      {"grantpt", "grantpt=EACCES", START, 2, sys_line("grantpt", EACCES), {"grantpt=EACCES"}},
      {"unlockpt", "unlockpt=EINVAL", START, 2, sys_line("unlockpt", EINVAL), {"unlockpt=EINVAL"}},
      {"ptsname", "ptsname=ENOTTY", START, 2, sys_line("ptsname", ENOTTY), {"ptsname=ENOTTY"}},
      {"open of the slave", "open=ENXIO", START, 2, sys_line("open(slave)", ENXIO), {"open=ENXIO"}},
      {"window size",
       "ioctl[TIOCSWINSZ]=EINVAL",
       START,
       2,
       sys_line("ioctl(TIOCSWINSZ)", EINVAL),
       {"ioctl[TIOCSWINSZ]=EINVAL"}},
      {"status pipe", "pipe=ENFILE", START, 2, sys_line("pipe", ENFILE), {"pipe=ENFILE"}},
      // The first F_SETFD marks the socket, the second the status pipe.
      {"close-on-exec mark",
       "fcntl[F_SETFD]#2=EBADF",
       START,
       2,
       sys_line("fcntl(FD_CLOEXEC)", EBADF),
       {"fcntl[F_SETFD]#2=EBADF"}},
      {"fork", "fork=EAGAIN", START, 2, sys_line("fork", EAGAIN), {"fork=EAGAIN"}},
      {"reading the modes",
       "tcgetattr=EIO",
       MODES,
       2,
       sys_line("tcgetattr", EIO),
       {"tcgetattr=EIO"}},
      {"setting the modes",
       "tcsetattr=EINVAL",
       MODES,
       2,
       sys_line("tcsetattr", EINVAL),
       {"tcsetattr=EINVAL"}},
  });
  // A request without modes leaves the terminal's modes alone.
  run_start_cases({{"no modes", "tcgetattr=EIO,tcsetattr=EIO", START, {}}});
}

TEST(FaultInjection, ChildSteps) {
  // Every step fails in the child only and comes back under "execvp".
  const std::string with_cwd = R"({"argv":["/bin/true"],"cwd":"/"})";
  const std::string with_env = R"({"argv":["/bin/true"],"env":{"A":"1","B":"2"}})";
  run_fail_cases({
      {"setsid", "setsid=EPERM", START, 2, sys_line("execvp", EPERM), {"child setsid=EPERM"}},
      {"TIOCSCTTY",
       "ioctl[TIOCSCTTY]=EPERM",
       START,
       2,
       sys_line("execvp", EPERM),
       {"child ioctl[TIOCSCTTY]=EPERM"}},
      {"dup2 onto 0",
       "dup2[0]=EBADF",
       START,
       2,
       sys_line("execvp", EBADF),
       {"child dup2[0]=EBADF"}},
      {"dup2 onto 1",
       "dup2[1]=EINVAL",
       START,
       2,
       sys_line("execvp", EINVAL),
       {"child dup2[1]=EINVAL"}},
      {"dup2 onto 2",
       "dup2[2]=EMFILE",
       START,
       2,
       sys_line("execvp", EMFILE),
       {"child dup2[2]=EMFILE"}},
      {"chdir", "chdir=EACCES", with_cwd, 2, sys_line("execvp", EACCES), {"child chdir=EACCES"}},
      {"putenv, first entry",
       "putenv#1=ENOMEM",
       with_env,
       2,
       sys_line("execvp", ENOMEM),
       {"child putenv#1=ENOMEM"}},
      {"putenv, second entry",
       "putenv#2=ENOMEM",
       with_env,
       2,
       sys_line("execvp", ENOMEM),
       {"child putenv#2=ENOMEM"}},
      // The control: no fault, the exec's own error.
      {"exec", "", NOT_FOUND, 2, sys_line("execvp", ENOENT), {}},
  });
  // Without a cwd or an env the child makes no such call.
  run_start_cases({{"no cwd", "chdir=EACCES", START, {}}, {"no env", "putenv=ENOMEM", START, {}}});
}

TEST(FaultInjection, NonBlockingStandardInput) {
  // A read that would block waits in poll, and reads again once it returns.
  run_start_cases({
      {"would block at the first read", "read[stdin]#1=EAGAIN", START, {"read[stdin]#1=EAGAIN"}},
      {"would block between short reads, the wait interrupted",
       "read[stdin]=short:3,read[stdin]#2=EAGAIN,poll[stdin]#1=EINTR,read[stdin]#4=EAGAIN",
       START,
       {"read[stdin]#2=EAGAIN", "poll[stdin]#1=EINTR", "read[stdin]#4=EAGAIN"}},
  });
  run_fail_cases({
      {"the wait fails",
       "read[stdin]#1=EAGAIN,poll[stdin]=ENOMEM",
       START,
       2,
       sys_line("poll(stdin)", ENOMEM),
       {"read[stdin]#1=EAGAIN", "poll[stdin]=ENOMEM"}},
      {"EIO after a wait",
       "read[stdin]#1=EAGAIN,read[stdin]#2=EIO",
       START,
       2,
       sys_line("read(stdin)", EIO),
       {"read[stdin]#1=EAGAIN", "read[stdin]#2=EIO"}},
  });
}

TEST(FaultInjection, ClosedOutputStreams) {
  // /dev/null takes a closed 1 or 2 before anything else is opened.
  struct Case {
    const char* name;
    std::string rules;
    std::vector<int> closed;
    std::string err;
    std::vector<std::string> applied;
  };
  const std::vector<Case> cases = {
      {"open of /dev/null",
       "open#1=EMFILE",
       {1},
       sys_line("open(/dev/null)", EMFILE),
       {"open#1=EMFILE"}},
      {"open of /dev/null interrupted",
       "open#1=EINTR",
       {1},
       sys_line("open(/dev/null)", EINTR),
       {"open#1=EINTR"}},
      // With 0 closed too, /dev/null opens on 0 and is moved up.
      {"the move up from 0",
       "dup2[1]=EBADF",
       {0, 1},
       sys_line("dup2(/dev/null)", EBADF),
       {"dup2[1]=EBADF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FaultRun run = run_with_faults(c.rules, START, c.closed);
    expect_failed(run, 2, c.err);
    EXPECT_EQ(run.applied, c.applied);
  }
}

TEST(FaultInjection, StatusRead) {
  run_start_cases({
      {"interrupted", "read[status]#1=EINTR", START, {"read[status]#1=EINTR"}},
      {"interrupted twice",
       "read[status]#1=EINTR,read[status]#2=EINTR",
       START,
       {"read[status]#1=EINTR", "read[status]#2=EINTR"}},
      // The child has sent its 4 bytes; any other outcome counts as started.
      {"EBADF", "read[status]=EBADF", NOT_FOUND, {"read[status]=EBADF"}},
      {"1 byte", "read[status]=short:1", NOT_FOUND, {}},
      {"2 bytes", "read[status]=short:2", NOT_FOUND, {}},
      {"3 bytes", "read[status]=short:3", NOT_FOUND, {}},
  });
  // A child that dies before its exec sends nothing; its end closes as an
  // exec's would.
  run_start_cases({{"child killed before its exec",
                    "chdir=SIGKILL",
                    R"({"argv":["/bin/true"],"cwd":"/"})",
                    {"child chdir=SIGKILL"}}});
  // Interrupted before the child's 4 bytes: read again, and they arrive.
  run_fail_cases({{"interrupted, then the child's error",
                   "read[status]#1=EINTR",
                   NOT_FOUND,
                   2,
                   sys_line("execvp", ENOENT),
                   {"read[status]#1=EINTR"}}});
}

TEST(FaultInjection, HandoffSocket) {
  run_fail_cases({
      {"the close-on-exec mark",
       "fcntl[F_SETFD]#1=EBADF",
       START,
       2,
       sys_line("fcntl(sock)", EBADF),
       {"fcntl[F_SETFD]#1=EBADF"}},
      {"the check",
       "getsockopt=ENOMEM",
       START,
       2,
       sys_line("getsockopt(sock)", ENOMEM),
       {"getsockopt=ENOMEM"}},
  });
  // The checks that it can carry the terminal: the domain, a peer, no
  // hang-up. The first getsockopt asks for the type, the second the domain.
  run_fail_cases({
      {"the domain",
       "getsockopt#2=ENOBUFS",
       START,
       2,
       sys_line("getsockopt(SO_DOMAIN)", ENOBUFS),
       {"getsockopt#2=ENOBUFS"}},
      {"the peer",
       "getpeername=ENOBUFS",
       START,
       2,
       sys_line("getpeername(sock)", ENOBUFS),
       {"getpeername=ENOBUFS"}},
      {"the hang-up check",
       "poll[peer]=ENOMEM",
       START,
       2,
       sys_line("poll(peer)", ENOMEM),
       {"poll[peer]=ENOMEM"}},
  });
  // Both come after the request and before the terminal: a request error
  // wins, and no terminal call is made once they fail.
  run_fail_cases({
      {"a request error first",
       "getsockopt=ENOMEM",
       R"({"argv":[]})",
       1,
       request_line("argv is required and non-empty"),
       {}},
      {"no terminal after a failed check",
       "getsockopt=ENOMEM,posix_openpt=EMFILE",
       START,
       2,
       sys_line("getsockopt(sock)", ENOMEM),
       {"getsockopt=ENOMEM"}},
  });
}

TEST(FaultInjection, Handoff) {
  run_start_cases({
      {"interrupted once", "sendmsg#1=EINTR", START, {"sendmsg#1=EINTR"}},
      // A send that would block waits in poll until the socket takes more.
      {"would block", "sendmsg#1=EAGAIN", START, {"sendmsg#1=EAGAIN"}},
      {"would block, the wait and the next send interrupted",
       "sendmsg#1=EAGAIN,poll[sock]#1=EINTR,sendmsg#2=EINTR",
       START,
       {"sendmsg#1=EAGAIN", "poll[sock]#1=EINTR", "sendmsg#2=EINTR"}},
      {"interrupted three times",
       "sendmsg#1=EINTR,sendmsg#2=EINTR,sendmsg#3=EINTR",
       START,
       {"sendmsg#1=EINTR", "sendmsg#2=EINTR", "sendmsg#3=EINTR"}},
  });
  run_fail_cases({
      {"EBADF", "sendmsg=EBADF", START, 2, sys_line("sendmsg(fd)", EBADF), {"sendmsg=EBADF"}},
      {"ECONNRESET after an interruption",
       "sendmsg#1=EINTR,sendmsg#2=ECONNRESET",
       START,
       2,
       sys_line("sendmsg(fd)", ECONNRESET),
       {"sendmsg#1=EINTR", "sendmsg#2=ECONNRESET"}},
      {"the wait fails",
       "sendmsg#1=EAGAIN,poll[sock]=ENOMEM",
       START,
       2,
       sys_line("poll(sock)", ENOMEM),
       {"sendmsg#1=EAGAIN", "poll[sock]=ENOMEM"}},
      {"EPIPE after a wait",
       "sendmsg#1=EAGAIN,sendmsg#2=EPIPE",
       START,
       2,
       sys_line("sendmsg(fd)", EPIPE),
       {"sendmsg#1=EAGAIN", "sendmsg#2=EPIPE"}},
  });
}

// A program started in wait mode, whose status 3 the launcher ends with.
const std::string WAIT = R"({"argv":["/bin/sh","-c","exit 3"],"wait":true})";

TEST(FaultInjection, WaitMode) {
  struct Case {
    const char* name;
    std::string rules;
    int status;
    std::size_t fds;  // received with the handoff
    std::vector<std::string> applied;
  };
  const std::vector<Case> cases = {
      {"no faults", "", 3, 2, {}},
      // Kernels without pidfds: the master goes alone.
      {"no pidfd_open", "pidfd_open=ENOSYS", 3, 1, {"pidfd_open=ENOSYS"}},
      {"the wait interrupted",
       "waitpid#1=EINTR,waitpid#2=EINTR",
       3,
       2,
       {"waitpid#1=EINTR", "waitpid#2=EINTR"}},
      // Kernels without close_range: descriptors closed one by one.
      {"no close_range", "close_range=ENOSYS", 3, 2, {"close_range=ENOSYS"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FaultRun run = run_with_faults(c.rules, WAIT);
    const RunResult& r = run.result;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.pid().has_value()) << r.out;
    EXPECT_EQ(r.out, "{\"ok\":true,\"pid\":" + std::to_string(*r.pid()) + "}\n");
    EXPECT_EQ(r.handoff, "x");
    EXPECT_EQ(r.fds.size(), c.fds);
    EXPECT_EQ(run.applied, c.applied);
  }
  run_fail_cases({
      // Before the terminal: nothing has started.
      {"/dev/null for the wait",
       "open#1=EMFILE,posix_openpt=EMFILE",
       WAIT,
       2,
       sys_line("open(/dev/null)", EMFILE),
       {"open#1=EMFILE"}},
      // After the start: the program is ended before the line.
      {"the pidfd",
       "pidfd_open=EMFILE",
       WAIT,
       2,
       sys_line("pidfd_open", EMFILE),
       {"pidfd_open=EMFILE"}},
  });
  // After the success line the streams are /dev/null: a failed wait shows
  // only as status 2.
  const FaultRun lost = run_with_faults("waitpid=ECHILD", WAIT);
  EXPECT_EQ(lost.result.status, 2);
  EXPECT_EQ(lost.result.err, "");
  EXPECT_TRUE(lost.result.pid().has_value()) << lost.result.out;
  EXPECT_EQ(lost.applied, std::vector<std::string>{"waitpid=ECHILD"});
}

TEST(FaultInjection, SuccessLine) {
  // A full non-blocking standard output is waited on; short writes go on.
  run_start_cases({
      {"interrupted", "write[stdout]#1=EINTR", START, {"write[stdout]#1=EINTR"}},
      {"would block, the wait interrupted",
       "write[stdout]#1=EAGAIN,poll[stdout]#1=EINTR,write[stdout]#2=EINTR",
       START,
       {"write[stdout]#1=EAGAIN", "poll[stdout]#1=EINTR", "write[stdout]#2=EINTR"}},
      {"a byte at a time", "write[stdout]=short:1", START, {}},
  });
  run_fail_cases({
      {"the write fails",
       "write[stdout]=EIO",
       START,
       2,
       sys_line("write(stdout)", EIO),
       {"write[stdout]=EIO"}},
      {"the wait fails",
       "write[stdout]#1=EAGAIN,poll[stdout]=ENOMEM",
       START,
       2,
       sys_line("poll(stdout)", ENOMEM),
       {"write[stdout]#1=EAGAIN", "poll[stdout]=ENOMEM"}},
  });
}

// Every failure once the program has started ends it (and its process
// group) before the error line: the test, a subreaper, finds nothing left
// running. The program ignores SIGHUP, so that the terminal's hangup alone
// would not end it.
TEST(FaultInjection, AFailureAfterTheStartEndsTheProgram) {
  become_subreaper();
  const std::string one_shot = R"({"argv":["/bin/sleep","30"]})";
  const std::string waiting = R"({"argv":["/bin/sleep","30"],"wait":true})";
  struct Case {
    const char* name;
    std::string rules;
    std::string input;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"pidfd_open", "pidfd_open=EMFILE", waiting, sys_line("pidfd_open", EMFILE)},
      {"the send", "sendmsg=ECONNRESET", one_shot, sys_line("sendmsg(fd)", ECONNRESET)},
      {"the wait to send", "sendmsg#1=EAGAIN,poll[sock]=ENOMEM", one_shot,
       sys_line("poll(sock)", ENOMEM)},
      {"the line", "write[stdout]=EIO", one_shot, sys_line("write(stdout)", EIO)},
      {"the line, wait mode", "write[stdout]=EIO", waiting, sys_line("write(stdout)", EIO)},
      {"the wait to write the line", "write[stdout]#1=EAGAIN,poll[stdout]=ENOMEM", waiting,
       sys_line("poll(stdout)", ENOMEM)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FaultRun run = run_with_faults(c.rules, c.input, {}, {SIGHUP});
    EXPECT_EQ(run.result.status, 2);
    EXPECT_EQ(run.result.err, c.err);
    reap_all(std::chrono::seconds(2));
  }
  // The wait for the program it ended is retried when interrupted: the
  // second call is made (and given a failure, after which the launcher
  // leaves the program to this subreaper).
  run_fail_cases({{"the wait for it interrupted",
                   "write[stdout]=EIO,waitpid#1=EINTR,waitpid#2=ECHILD",
                   START,
                   2,
                   sys_line("write(stdout)", EIO),
                   {"write[stdout]=EIO", "waitpid#1=EINTR", "waitpid#2=ECHILD"}}});
  reap_all(std::chrono::seconds(2));
}

TEST(FaultInjection, InterruptedCallsAreRetriedOnlyWhereTheLauncherWaits) {
  // The reads of standard input and of the status pipe, the send, the
  // write of the line, the three polls that wait and the waits for the
  // program retry; every other call reports EINTR like any other error.
  run_fail_cases({
      {"getsockopt",
       "getsockopt=EINTR",
       START,
       2,
       sys_line("getsockopt(sock)", EINTR),
       {"getsockopt=EINTR"}},
      {"getpeername",
       "getpeername=EINTR",
       START,
       2,
       sys_line("getpeername(sock)", EINTR),
       {"getpeername=EINTR"}},
      {"the hang-up check",
       "poll[peer]=EINTR",
       START,
       2,
       sys_line("poll(peer)", EINTR),
       {"poll[peer]=EINTR"}},
      {"fcntl on the socket",
       "fcntl[F_SETFD]#1=EINTR",
       START,
       2,
       sys_line("fcntl(sock)", EINTR),
       {"fcntl[F_SETFD]#1=EINTR"}},
      {"posix_openpt",
       "posix_openpt=EINTR",
       START,
       2,
       sys_line("posix_openpt", EINTR),
       {"posix_openpt=EINTR"}},
      {"grantpt", "grantpt=EINTR", START, 2, sys_line("grantpt", EINTR), {"grantpt=EINTR"}},
      {"unlockpt", "unlockpt=EINTR", START, 2, sys_line("unlockpt", EINTR), {"unlockpt=EINTR"}},
      {"ptsname", "ptsname=EINTR", START, 2, sys_line("ptsname", EINTR), {"ptsname=EINTR"}},
      {"open", "open=EINTR", START, 2, sys_line("open(slave)", EINTR), {"open=EINTR"}},
      {"ioctl",
       "ioctl[TIOCSWINSZ]=EINTR",
       START,
       2,
       sys_line("ioctl(TIOCSWINSZ)", EINTR),
       {"ioctl[TIOCSWINSZ]=EINTR"}},
      {"tcsetattr", "tcsetattr=EINTR", MODES, 2, sys_line("tcsetattr", EINTR), {"tcsetattr=EINTR"}},
      {"pipe", "pipe=EINTR", START, 2, sys_line("pipe", EINTR), {"pipe=EINTR"}},
      {"fcntl on the status pipe",
       "fcntl[F_SETFD]#2=EINTR",
       START,
       2,
       sys_line("fcntl(FD_CLOEXEC)", EINTR),
       {"fcntl[F_SETFD]#2=EINTR"}},
      {"fork", "fork=EINTR", START, 2, sys_line("fork", EINTR), {"fork=EINTR"}},
      {"pidfd_open",
       "pidfd_open=EINTR",
       WAIT,
       2,
       sys_line("pidfd_open", EINTR),
       {"pidfd_open=EINTR"}},
      {"chdir in the child",
       "chdir=EINTR",
       R"({"argv":["/bin/true"],"cwd":"/"})",
       2,
       sys_line("execvp", EINTR),
       {"child chdir=EINTR"}},
      {"dup2 in the child",
       "dup2[1]=EINTR",
       START,
       2,
       sys_line("execvp", EINTR),
       {"child dup2[1]=EINTR"}},
  });
}

TEST(FaultInjection, ErrorTextAndNumberBelongToTheSameError) {
  // strerror leaves errno changed; the line keeps the number of its text.
  run_fail_cases({
      {"pipe",
       "pipe=EMFILE,strerror=ENOENT",
       START,
       2,
       "{\"ok\":false,\"error\":\"pipe: Too many open files\",\"errno\":24}\n",
       {"pipe=EMFILE", "strerror=ENOENT"}},
      {"read(stdin)",
       "read[stdin]#1=EIO,strerror=EINVAL",
       START,
       2,
       "{\"ok\":false,\"error\":\"read(stdin): Input/output error\",\"errno\":5}\n",
       {"read[stdin]#1=EIO", "strerror=EINVAL"}},
      {"execvp",
       "strerror=EPERM",
       NOT_FOUND,
       2,
       "{\"ok\":false,\"error\":\"execvp: No such file or directory\",\"errno\":2}\n",
       {"strerror=EPERM"}},
  });
}

}  // namespace
}  // namespace kova::test
