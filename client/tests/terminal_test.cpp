// The process object: size, signals, status, hang-up and orphan reaping,
// against the real launcher and real programs.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "kova/client.h"
#include "launcher_run.h"

namespace kc = kova::client;
using kova::test::read_until;
using namespace std::chrono_literals;

namespace {

kc::Options shell(const std::string& script) {
  kc::Options options;
  options.launcher = kova::test::kova_path();
  options.argv = {"/bin/sh", "-c", script};
  options.timeout = 10s;
  return options;
}

std::optional<kc::Terminal> start_shell(const std::string& script) {
  auto started = kc::start(shell(script));
  if (!started) {
    ADD_FAILURE() << kc::describe(started.error());
    return std::nullopt;
  }
  return std::move(started.value());
}

void type(int master, std::string_view text) {
  ASSERT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '-' : text[paren + 2];
}

// Waits until `pid` is a zombie; false after 10 s.
bool becomes_zombie(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    if (state_of(pid) == 'Z') return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Whether `pid` is still an unreaped child of ours (does not reap it).
bool unreaped(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(Terminal, ResizeIsSeenByTheProgram) {
  auto t = start_shell("stty -echo; echo ready; while read x; do stty size; done");
  ASSERT_TRUE(t);
  ASSERT_TRUE(read_until(t->master(), "ready\r\n"));
  EXPECT_EQ(std::pair(t->cols(), t->rows()), std::pair(80, 24));
  struct Case {
    int cols, rows, error;
    const char* seen;
  };
  const Case cases[] = {
      {100, 30, 0, "30 100\r\n"},         {1, 1, 0, "1 1\r\n"},
      {65535, 65535, 0, "65535 65535\r\n"}, {0, 10, EINVAL, "65535 65535\r\n"},
      {10, 65536, EINVAL, "65535 65535\r\n"}, {-1, -1, EINVAL, "65535 65535\r\n"},
      {132, 43, 0, "43 132\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    EXPECT_EQ(t->resize(c.cols, c.rows), c.error);
    type(t->master(), "\n");
    EXPECT_TRUE(read_until(t->master(), c.seen));
  }
  EXPECT_EQ(std::pair(t->cols(), t->rows()), std::pair(132, 43));
  t->close();
  EXPECT_EQ(t->resize(90, 20), EBADF);
  EXPECT_EQ(std::pair(t->cols(), t->rows()), std::pair(132, 43));
}

TEST(Terminal, WaitAndTryWaitGiveTheExitCodeOrSignal) {
  struct Case {
    const char* action;
    kc::ExitStatus status;
  };
  const Case cases[] = {
      {"exit 0", {0, 0}},          {"exit 7", {7, 0}},
      {"exit 255", {255, 0}},      {"kill -TERM $$", {-1, SIGTERM}},
      {"kill -KILL $$", {-1, SIGKILL}}, {"kill -HUP $$", {-1, SIGHUP}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto t = start_shell(std::string("read x; ") + c.action);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->try_wait(), std::nullopt);
    errno = 0;
    EXPECT_EQ(t->wait(50ms), std::nullopt);
    EXPECT_EQ(errno, ETIMEDOUT);
    type(t->master(), "\n");
    const auto status = t->wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, c.status.code);
    EXPECT_EQ(status->signal, c.status.signal);
    // Kept once collected, whichever way it is asked for again.
    EXPECT_EQ(t->try_wait(), c.status);
    EXPECT_EQ(t->wait(), c.status);
    EXPECT_EQ(t->signal(SIGTERM), ESRCH);
  }
}

TEST(Terminal, SignalReachesTheProgramThroughItsPidfd) {
  struct Case {
    int sig;
    kc::ExitStatus status;
  };
  const Case cases[] = {{SIGTERM, {-1, SIGTERM}}, {SIGKILL, {-1, SIGKILL}},
                        {SIGUSR1, {-1, SIGUSR1}}, {SIGINT, {-1, SIGINT}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    auto t = start_shell("exec sleep 30");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->signal(0), 0);
    EXPECT_EQ(t->signal(100000), EINVAL);
    EXPECT_EQ(t->signal(c.sig), 0);
    EXPECT_EQ(t->wait(10s), c.status);
  }
}

TEST(Terminal, PidfdBecomesReadableWhenTheProgramEnds) {
  auto t = start_shell("read x; exit 3");
  ASSERT_TRUE(t);
  ASSERT_GE(t->pidfd(), 0);
  EXPECT_FALSE(readable(t->pidfd(), 0));
  type(t->master(), "\n");
  EXPECT_TRUE(readable(t->pidfd(), 10000));
  EXPECT_EQ(t->try_wait(), (kc::ExitStatus{3, 0}));
  EXPECT_TRUE(readable(t->pidfd(), 0));
}

TEST(Terminal, CloseHangsUpAndReleaseHandsTheMasterOver) {
  auto hung = start_shell("exec sleep 30");
  ASSERT_TRUE(hung);
  hung->close();
  EXPECT_EQ(hung->master(), -1);
  EXPECT_EQ(hung->wait(10s), (kc::ExitStatus{-1, SIGHUP}));

  auto t = start_shell("read x; exit 4");
  ASSERT_TRUE(t);
  kc::Fd master = t->release_master();
  EXPECT_EQ(t->master(), -1);
  EXPECT_EQ(t->resize(90, 20), EBADF);
  // Closing the object's (now empty) master hangs nothing up.
  t->close();
  type(master.get(), "\n");
  EXPECT_EQ(t->wait(10s), (kc::ExitStatus{4, 0}));
}

TEST(ReapOrphans, ReapsOrphansAndDroppedTerminalsButNeverOwnedOrKeptChildren) {
  ASSERT_EQ(kc::become_subreaper(), 0);

  // An orphan: a grandchild whose parent ended first, inherited as a zombie.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    const pid_t grandchild = fork();
    if (grandchild == 0) _exit(0);
    (void)!write(pipe_fds[1], &grandchild, sizeof grandchild);
    _exit(0);
  }
  pid_t orphan = -1;
  ASSERT_EQ(read(pipe_fds[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  ASSERT_EQ(kova::test::wait_for(middle), 0);

  // A child that someone else waits for, claimed through `keep`.
  const pid_t kept = fork();
  ASSERT_GE(kept, 0);
  if (kept == 0) _exit(5);

  // A program whose Terminal is alive (and was moved: the move keeps it).
  auto owner = start_shell("exit 3");
  ASSERT_TRUE(owner);
  kc::Terminal owned = std::move(*owner);
  owner.reset();
  ASSERT_TRUE(readable(owned.pidfd(), 10000));

  // A program whose Terminal was dropped: the hang-up ends it, unreaped.
  pid_t dropped = -1;
  {
    auto t = start_shell("exec sleep 30");
    ASSERT_TRUE(t);
    dropped = t->pid();
  }

  for (const pid_t pid : {orphan, kept, owned.pid(), dropped}) ASSERT_TRUE(becomes_zombie(pid));
  // At least these two: zombies that earlier tests in this process left go too.
  EXPECT_GE(kc::reap_orphans([kept](pid_t pid) { return pid == kept; }), 2u);
  EXPECT_FALSE(unreaped(orphan));
  EXPECT_FALSE(unreaped(dropped));
  EXPECT_TRUE(unreaped(kept));
  EXPECT_EQ(kova::test::wait_for(kept), 5 << 8);
  EXPECT_EQ(owned.wait(10s), (kc::ExitStatus{3, 0}));
}

TEST(ReapOrphans, ReaperInAnotherThreadNeverTakesAStartingProgram) {
  std::atomic<bool> stop = false;
  std::thread reaper([&stop] {
    while (!stop) kc::reap_orphans();
  });
  std::vector<std::string> faults;
  for (int i = 0; i < 40; ++i) {
    auto started = kc::start(shell("exit " + std::to_string(i)));
    if (!started) {
      faults.push_back(kc::describe(started.error()));
      continue;
    }
    const auto status = started->wait(10s);
    if (!status) faults.push_back(std::to_string(i) + ": " + std::strerror(errno));
    else if (*status != kc::ExitStatus{i, 0}) faults.push_back(std::to_string(i) + ": wrong status");
  }
  stop = true;
  reaper.join();
  EXPECT_EQ(faults, std::vector<std::string>{});
}

TEST(StartAsync, LaunchesRunOffTheCallersThread) {
  std::vector<std::future<kc::Result<kc::Terminal>>> futures;
  for (int i = 0; i < 8; ++i) futures.push_back(kc::start_async(shell("exit " + std::to_string(i))));
  kc::Options missing = shell("");
  missing.argv = {"/nonexistent/program"};
  auto failing = kc::start_async(missing);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(futures[static_cast<std::size_t>(i)].wait_for(20s), std::future_status::ready);
    auto started = futures[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(started) << kc::describe(started.error());
    EXPECT_EQ(started->wait(10s), (kc::ExitStatus{i, 0}));
  }
  ASSERT_EQ(failing.wait_for(20s), std::future_status::ready);
  const auto failed = failing.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, kc::ErrorKind::ProgramNotFound);
}

}  // namespace
