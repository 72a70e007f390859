// The process object: size, signals, status, hang-up, the launcher that
// waits for the program, and the caller's own children beside it, against
// the real launcher and real programs.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sstream>
#include <mutex>
#include <set>
#include <thread>

#include "kova/client.h"
#include "launcher_run.h"

namespace kc = kova::client;
using kova::test::read_until;
using namespace std::chrono_literals;

namespace {

// Runs the script as `/bin/sh -c script`, so each test can state its program's whole behaviour in
// one line. The launcher is the one that kova_path() names.
kc::Options shell(const std::string& script) {
  kc::Options options;
  options.launcher = kova::test::kova_path();
  options.argv = {"/bin/sh", "-c", script};
  options.timeout = 10s;
  return options;
}

// A failed start is recorded with ADD_FAILURE and returned as nullopt, because gtest's ASSERT
// macros need a void function. The caller still has to stop by itself, hence the ASSERT_TRUE(t)
// after the calls.
std::optional<kc::Terminal> start_shell(const std::string& script) {
  auto started = kc::start(shell(script));
  if (!started) {
    ADD_FAILURE() << kc::describe(started.error());
    return std::nullopt;
  }
  return std::move(started.value());
}

// Writing to the master is what typing at the keyboard would be: a "\n" completes the line that a
// script's `read x` is blocked on. A failed ASSERT here leaves only this helper, and the calling
// test goes on.
void type(int master, std::string_view text) {
  ASSERT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// With a timeout of 0 this looks once and returns at once. A hang-up or error reported without
// POLLIN counts as not readable, and so does a failed poll.
bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

// The whole of a /proc file, or "" when it or its process is gone (read
// with read(2): a filebuf throws when a process ends while it reads).
std::string proc_file(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  // A read error ends the loop just as end of file does, and the text read up to then is returned.
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

// The state letter of `pid`, '-' when there is no such process.
char state_of(pid_t pid) {
  const std::string text = proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold a ')', so the last one is searched
  // for. In "12 (sh) S 1" it is at index 6 and the state letter two further on, at 8.
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '-' : text[paren + 2];
}

TEST(Terminal, ResizeIsSeenByTheProgram) {
  // Echo is switched off so that the newlines typed below do not come back and mix with the sizes
  // being matched. "ready" is printed after that, so nothing is typed too early. The terminal
  // turns the script's "\n" into "\r\n".
  auto t = start_shell("stty -echo; echo ready; while read x; do stty size; done");
  ASSERT_TRUE(t);
  ASSERT_TRUE(read_until(t->master(), "ready\r\n"));
  EXPECT_EQ(std::pair(t->cols(), t->rows()), std::pair(80, 24));
  struct Case {
    int cols, rows, error;
    const char* seen;
  };
  // `stty size` prints rows first, so 100x30 is seen as "30 100". The cases run in order on one
  // terminal: a rejected size must leave the previous one in force, which is why the EINVAL rows
  // expect 65535 again. 65535 is the largest value winsize's 16-bit fields can hold.
  const Case cases[] = {
      {100, 30, 0, "30 100\r\n"},         {1, 1, 0, "1 1\r\n"},
      {65535, 65535, 0, "65535 65535\r\n"}, {0, 10, EINVAL, "65535 65535\r\n"},
      {10, 65536, EINVAL, "65535 65535\r\n"}, {-1, -1, EINVAL, "65535 65535\r\n"},
      {132, 43, 0, "43 132\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    EXPECT_EQ(t->resize(c.cols, c.rows), c.error);
    // An empty line is enough to let `read x` return, and the loop then prints the size once.
    type(t->master(), "\n");
    EXPECT_TRUE(read_until(t->master(), c.seen));
  }
  EXPECT_EQ(std::pair(t->cols(), t->rows()), std::pair(132, 43));

  // The pixel size goes with the size, in the same winsize the program reads.
  const auto window = [&] {
    winsize size{};
    EXPECT_EQ(ioctl(t->master(), TIOCGWINSZ, &size), 0);
    return std::array<int, 4>{size.ws_col, size.ws_row, size.ws_xpixel, size.ws_ypixel};
  };
  EXPECT_EQ(t->resize(100, 30, 800, 600), 0);
  EXPECT_EQ(window(), (std::array<int, 4>{100, 30, 800, 600}));
  EXPECT_EQ(t->resize(100, 30, -1, 600), EINVAL);
  EXPECT_EQ(t->resize(100, 30, 800, 65536), EINVAL);
  // Resizing without pixel values sets them back to 0 and does not keep the 800x600 given before.
  EXPECT_EQ(t->resize(132, 43), 0);
  EXPECT_EQ(window(), (std::array<int, 4>{132, 43, 0, 0}));
  EXPECT_EQ(std::pair(t->cols(), t->rows()), std::pair(132, 43));
  t->close();
  // Without a master there is nothing to resize, but the last size that was accepted can still be
  // asked for.
  EXPECT_EQ(t->resize(90, 20), EBADF);
  EXPECT_EQ(std::pair(t->cols(), t->rows()), std::pair(132, 43));
}

TEST(Terminal, WaitAndTryWaitGiveTheExitCodeOrSignal) {
  struct Case {
    const char* action;
    kc::ExitStatus status;
  };
  // An exit gives its code with signal 0, and a death by signal gives code -1 with the signal's
  // number, so the two cannot be confused.
  const Case cases[] = {
      {"exit 0", {0, 0}},          {"exit 7", {7, 0}},
      {"exit 255", {255, 0}},      {"kill -TERM $$", {-1, SIGTERM}},
      {"kill -KILL $$", {-1, SIGKILL}}, {"kill -HUP $$", {-1, SIGHUP}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // `read x` holds the shell until the newline is typed. Without it the program could end before
    // try_wait() and the short wait() have seen it running.
    auto t = start_shell(std::string("read x; ") + c.action);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->try_wait(), std::nullopt);
    // nullopt alone does not say why there is no status. errno does, so it is cleared first to
    // keep an older value from passing for ETIMEDOUT.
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
    // `exec` puts sleep in the shell's place under the same pid, so the signal strikes sleep
    // itself with no shell in between to turn it into an exit code.
    auto t = start_shell("exec sleep 30");
    ASSERT_TRUE(t);
    // Signal 0 only asks whether the process can be signalled, and 100000 is no signal number.
    // Neither may disturb the program, or the status checked below would differ.
    EXPECT_EQ(t->signal(0), 0);
    EXPECT_EQ(t->signal(100000), EINVAL);
    EXPECT_EQ(t->signal(c.sig), 0);
    EXPECT_EQ(t->wait(10s), c.status);
  }
}

TEST(Terminal, PidfdAndStatusFdBecomeReadableWhenTheProgramEnds) {
  auto t = start_shell("read x; exit 3");
  ASSERT_TRUE(t);
  ASSERT_GE(t->pidfd(), 0);
  EXPECT_FALSE(readable(t->pidfd(), 0));
  EXPECT_FALSE(readable(t->status_fd(), 0));
  type(t->master(), "\n");
  EXPECT_TRUE(readable(t->pidfd(), 10000));
  // The status is the launcher's to give: ready once its descriptor says so.
  EXPECT_TRUE(readable(t->status_fd(), 10000));
  EXPECT_EQ(t->try_wait(), (kc::ExitStatus{3, 0}));
  // Collecting the status does not use up the readiness: both descriptors stay readable, so a poll
  // loop that looks late still sees the end.
  EXPECT_TRUE(readable(t->pidfd(), 0));
  EXPECT_TRUE(readable(t->status_fd(), 0));
}

TEST(Terminal, CloseHangsUpAndReleaseHandsTheMasterOver) {
  auto hung = start_shell("exec sleep 30");
  ASSERT_TRUE(hung);
  // Closing the master hangs up the terminal, and SIGHUP's default action ends sleep. The status
  // comes by another way than the master, so wait() still works afterwards.
  hung->close();
  EXPECT_EQ(hung->master(), -1);
  EXPECT_EQ(hung->wait(10s), (kc::ExitStatus{-1, SIGHUP}));

  auto t = start_shell("read x; exit 4");
  ASSERT_TRUE(t);
  // From here on this local owns the terminal. It has to stay open until the shell has read its
  // line, since closing it would hang the shell up before it reached `exit 4`.
  kc::Fd master = t->release_master();
  EXPECT_EQ(t->master(), -1);
  EXPECT_EQ(t->resize(90, 20), EBADF);
  // Closing the object's (now empty) master hangs nothing up.
  t->close();
  type(master.get(), "\n");
  EXPECT_EQ(t->wait(10s), (kc::ExitStatus{4, 0}));
}

// This process's zombie children, whichever thread is their parent.
std::vector<pid_t> zombie_children() {
  std::vector<pid_t> zombies;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::istringstream children(proc_file(task.path() / "children"));
    for (pid_t pid; children >> pid;) {
      // A child that is collected between the listing and this look reads as '-' and is not
      // counted.
      if (state_of(pid) == 'Z') zombies.push_back(pid);
    }
  }
  return zombies;
}

TEST(Terminal, StartReturnsWhileTheLauncherWaitsForTheProgram) {
  auto t = start_shell("read x; exit 6");
  ASSERT_TRUE(t);
  ASSERT_GE(t->status_fd(), 0);
  ASSERT_GE(t->pidfd(), 0);
  // The launcher is our child and runs on beside its program.
  const char running = state_of(t->launcher_pid());
  EXPECT_TRUE(running != '-' && running != 'Z') << "launcher state " << running;
  EXPECT_FALSE(readable(t->status_fd(), 0));
  EXPECT_FALSE(readable(t->pidfd(), 0));
  type(t->master(), "\n");
  EXPECT_TRUE(readable(t->status_fd(), 10000));
  EXPECT_EQ(t->try_wait(), (kc::ExitStatus{6, 0}));
  // Collected by that look or, once it has ended, by the next: the
  // launcher is gone, not a zombie of ours.
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(t->launcher_pid()), &info, WEXITED | WNOWAIT);
  EXPECT_EQ(t->try_wait(), (kc::ExitStatus{6, 0}));
  EXPECT_EQ(state_of(t->launcher_pid()), '-');
}

// Waits, at most 10 s, until `pid` (a child of this process) has ended.
bool ended(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    if (state_of(pid) == 'Z') return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(Terminal, LauncherKilledOnItsOwnIsNotTakenForTheProgramsEnd) {
  struct Case {
    int sig;
    // Seen by a blocking wait at once, or by an event loop that watches
    // status_fd() alone once the program, orphaned, has exited 3 on its own.
    bool event_loop;
  };
  const Case cases[] = {{SIGKILL, false}, {SIGUSR1, false}, {SIGKILL, true}, {SIGUSR1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.event_loop ? ", event loop" : ", wait"));
    auto t = start_shell("read x; exit 3");
    ASSERT_TRUE(t);
    ASSERT_EQ(kill(t->launcher_pid(), c.sig), 0);
    errno = 0;
    if (c.event_loop) {
      ASSERT_TRUE(ended(t->launcher_pid()));
      type(t->master(), "\n");
      ASSERT_TRUE(readable(t->status_fd(), 10000));
      EXPECT_EQ(t->try_wait(), std::nullopt);
    } else {
      EXPECT_EQ(t->wait(10s), std::nullopt);
    }
    EXPECT_EQ(errno, EOWNERDEAD);
    EXPECT_EQ(t->launcher_end(), (kc::ExitStatus{-1, c.sig}));
    errno = 0;
    EXPECT_EQ(t->try_wait(), std::nullopt);
    EXPECT_EQ(errno, EOWNERDEAD);
    if (!c.event_loop) {
      // The program runs on, orphaned, and can still be signalled.
      EXPECT_FALSE(readable(t->pidfd(), 0));
      EXPECT_EQ(t->signal(SIGKILL), 0);
      EXPECT_TRUE(readable(t->pidfd(), 10000));
    }
  }
}

TEST(Terminal, AStoppedLauncherHoldsTheStatusBackWithoutBlockingTryWait) {
  auto t = start_shell("read x; exit 3");
  ASSERT_TRUE(t);
  ASSERT_EQ(kill(t->launcher_pid(), SIGSTOP), 0);
  // Stopped before its program ends (the look leaves the stop to be seen).
  siginfo_t stopped{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(t->launcher_pid()), &stopped, WSTOPPED | WNOWAIT), 0);
  type(t->master(), "\n");
  ASSERT_TRUE(readable(t->status_fd(), 10000));
  // The program has ended; its launcher, which has its status, cannot run.
  errno = EINVAL;
  EXPECT_EQ(t->try_wait(), std::nullopt);
  EXPECT_EQ(errno, 0);
  ASSERT_EQ(kill(t->launcher_pid(), SIGCONT), 0);
  EXPECT_EQ(t->wait(10s), (kc::ExitStatus{3, 0}));
}

std::set<int> open_fds() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    fds.insert(std::stoi(entry.path().filename()));
  return fds;
}

TEST(Terminal, MovedFromHoldsNothing) {
  auto t = start_shell("exec sleep 30");
  ASSERT_TRUE(t);
  const pid_t pid = t->pid();
  const pid_t launcher = t->launcher_pid();
  kc::Terminal moved = std::move(*t);
  EXPECT_EQ(moved.pid(), pid);
  EXPECT_EQ(moved.launcher_pid(), launcher);
  EXPECT_EQ((std::array<int, 5>{t->pid(), t->launcher_pid(), t->master(), t->pidfd(),
                                t->status_fd()}),
            (std::array<int, 5>{-1, -1, -1, -1, -1}));
  EXPECT_EQ(t->signal(SIGTERM), EBADF);
  errno = 0;
  EXPECT_EQ(t->try_wait(), std::nullopt);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(moved.signal(SIGTERM), 0);
  EXPECT_EQ(moved.wait(10s), (kc::ExitStatus{-1, SIGTERM}));
}

TEST(Terminal, DroppedTerminalsHoldNoDescriptor) {
  // Programs that ignore the hang-up outlive their dropped Terminals.
  const auto before = open_fds();
  std::vector<pid_t> programs;
  for (int i = 0; i < 48; ++i) {
    auto t = start_shell("trap '' HUP; echo ready; exec sleep 60");
    ASSERT_TRUE(t);
    ASSERT_TRUE(read_until(t->master(), "ready\r\n"));
    programs.push_back(t->pid());
  }
  EXPECT_EQ(open_fds(), before);
  for (const pid_t program : programs) kill(program, SIGKILL);
  // Each is collected by a later start() or Terminal's end, a few at a time.
  bool clean = false;
  for (int i = 0; i < 200 && !clean; ++i) {
    auto t = start_shell("exit 0");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->wait(10s), (kc::ExitStatus{0, 0}));
    t.reset();
    clean = zombie_children().empty() && state_of(programs.back()) == '-';
    if (!clean) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(clean) << zombie_children().size() << " zombies left";
}

TEST(Terminal, FourHundredAndEightyLiveUnderTheDefaultLimitThenACleanEmfile) {
  // Debian's default soft limit; two descriptors a live terminal.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit limit = old;
  limit.rlim_cur = std::min<rlim_t>(1024, old.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<kc::Terminal> live;
  kc::Options options = shell("");
  options.argv = {"/bin/cat"};
  std::optional<kc::Error> refused;
  std::set<int> fds_before_failure;
  while (!refused && live.size() < 1024) {
    fds_before_failure = open_fds();
    auto started = kc::start(options);
    if (started) {
      live.push_back(std::move(started.value()));
    } else {
      refused = started.error();
    }
  }
  // Nothing of the failed launch is left: no descriptor, no child.
  const std::set<int> fds_after_failure = open_fds();
  const std::size_t children = zombie_children().size();
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_GE(live.size(), 480u);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, kc::ErrorKind::LocalError) << kc::describe(*refused);
  EXPECT_EQ(refused->error_number, EMFILE) << kc::describe(*refused);
  EXPECT_EQ(fds_after_failure, fds_before_failure);
  EXPECT_EQ(children, 0u);
  std::size_t signalled = 0;
  for (auto& t : live) signalled += t.signal(SIGTERM) == 0 ? 1 : 0;
  EXPECT_EQ(signalled, live.size());
  std::size_t waited = 0;
  for (auto& t : live) waited += t.wait(20s) == kc::ExitStatus{-1, SIGTERM} ? 1 : 0;
  EXPECT_EQ(waited, live.size());
  std::printf("%zu live terminals under a soft limit of %llu descriptors, then %s\n", live.size(),
              static_cast<unsigned long long>(limit.rlim_cur), kc::describe(*refused).c_str());
}

TEST(Terminal, DroppedTerminalsLeaveNoZombie) {
  for (int i = 0; i < 4; ++i) {
    auto t = start_shell("exec sleep 30");
    ASSERT_TRUE(t);
  }
  // Dropped, the programs hang up and their launchers end; each is
  // collected by a later start() or Terminal's end in this process.
  bool clean = false;
  // The hung-up launchers end in their own time, so the check is repeated: up to 200 rounds with
  // 50ms between them, about 10s of sleeping at most.
  for (int i = 0; i < 200 && !clean; ++i) {
    auto t = start_shell("exit 0");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->wait(10s), (kc::ExitStatus{0, 0}));
    // The terminal is dropped before the count, so that its destructor's collecting has been done
    // and its own launcher is not in the way.
    t.reset();
    clean = zombie_children().empty();
    if (!clean) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(clean) << zombie_children().size() << " zombies left";
}

// The caller's own children, started by the caller's own means while other
// threads launch: each status is the caller's, none is taken (ECHILD).
TEST(CallersChildren, StdSystemInThirtyTwoThreadsBesideThirtyTwoLaunchingThreads) {
  using namespace std::chrono;
  const auto until = steady_clock::now() + 3s;
  std::atomic<int> systems = 0, launches = 0;
  std::atomic<std::size_t> most_zombies = 0;
  std::mutex mutex;
  std::vector<std::string> faults;
  const auto fault = [&](std::string text) {
    const std::lock_guard lock(mutex);
    // Only the first ten faults are kept, as one broken wait could otherwise repeat in every round
    // of 64 threads.
    if (faults.size() < 10) faults.push_back(std::move(text));
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&, i] {
      // Codes run from 1 to 8, for example 2 for thread 9, so a status of 0 or one mixed up with a
      // neighbour's is noticed.
      const int code = i % 8 + 1;
      const std::string command = "exit " + std::to_string(code);
      while (steady_clock::now() < until) {
        const int status = std::system(command.c_str());
        // std::system waits for its own child. Had a launching thread collected that child first,
        // the wait would fail and -1 come back.
        if (status == -1) fault("std::system: " + std::string(std::strerror(errno)));
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != code)
          fault("std::system gave " + std::to_string(status) + " for " + command);
        ++systems;
      }
    });
    threads.emplace_back([&, i] {
      const int code = i % 5;
      while (steady_clock::now() < until) {
        auto started = kc::start(shell("exit " + std::to_string(code)));
        if (!started) {
          fault("start: " + kc::describe(started.error()));
          continue;
        }
        const auto status = started->wait(20s);
        if (!status) fault("wait: " + std::string(std::strerror(errno)));
        else if (*status != kc::ExitStatus{code, 0})
          fault("program status " + std::to_string(status->code) + " for exit " + std::to_string(code));
        ++launches;
      }
    });
  }
  threads.emplace_back([&] {
    while (steady_clock::now() < until) {
      const std::size_t now = zombie_children().size();
      // Only this thread writes the maximum, so comparing and then storing loses no update.
      if (now > most_zombies) most_zombies = now;
      std::this_thread::sleep_for(20ms);
    }
  });
  // Once all threads are joined, the faults can be read without the mutex and no child should be
  // left running or uncollected.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(faults, std::vector<std::string>{});
  // Each thread holds at most one child between its end and its wait.
  EXPECT_LE(most_zombies.load(), 64u);
  EXPECT_EQ(zombie_children(), std::vector<pid_t>{});
  // Without these two checks, the test would also pass if no round had been completed.
  EXPECT_GT(systems.load(), 0);
  EXPECT_GT(launches.load(), 0);
  std::printf("%d std::system calls and %d launches, at most %zu zombies at once\n",
              systems.load(), launches.load(), most_zombies.load());
}

TEST(CallersProcess, LaunchesLeaveItAsTheyFoundIt) {
  for (int i = 0; i < 3; ++i) {
    auto t = start_shell("exit 0");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->wait(10s), (kc::ExitStatus{0, 0}));
  }
  int subreaper = -1;
  // A subreaper inherits orphaned descendants, which the caller would then have to collect.
  // Launching must not leave that switched on.
  ASSERT_EQ(prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0), 0);
  EXPECT_EQ(subreaper, 0);
  struct sigaction action {};
  ASSERT_EQ(sigaction(SIGCHLD, nullptr, &action), 0);
  // With SIGCHLD ignored, the kernel would discard the children's statuses, and a handler would
  // run in the caller's code. SA_SIGINFO being clear confirms that sa_handler is the member in
  // use.
  EXPECT_EQ(action.sa_handler, SIG_DFL);
  EXPECT_EQ(action.sa_flags & SA_SIGINFO, 0);
}

// Makes the system call `nr` answer ENOSYS in this process and all it
// starts: pidfd_open as kernels before 5.3 and Debian 12's valgrind do,
// pidfd_send_signal as that valgrind does.
bool without(int nr) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(Terminal, WithoutPidfdsTheLauncherIsWaitedForByPid) {
  // In a child of the test, which the filter then holds for good.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);
    if (!without(SYS_pidfd_open)) _exit(10);
    auto exits = start_shell("read x; exit 7");
    if (!exits || exits->pidfd() != -1 || exits->status_fd() != -1) _exit(11);
    if (exits->try_wait() || errno != 0) _exit(12);
    errno = 0;
    if (exits->wait(50ms) || errno != ETIMEDOUT) _exit(13);
    if (write(exits->master(), "\n", 1) != 1) _exit(14);
    if (exits->wait(10s) != kc::ExitStatus{7, 0}) _exit(15);
    auto killed = start_shell("exec sleep 30");
    if (!killed || killed->signal(SIGTERM) != 0) _exit(16);
    if (killed->wait() != kc::ExitStatus{-1, SIGTERM}) _exit(17);
    if (killed->signal(SIGTERM) != ESRCH) _exit(18);
    _exit(0);
  }
  const int status = kova::test::wait_for(child, 60s);
  if (status == -1) kill(child, SIGKILL);
  EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed is numbered in the test";
}

TEST(Terminal, WithoutPidfdSignalsTheSignalGoesByPid) {
  // In a child of the test, which the filter then holds for good.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);
    if (!without(SYS_pidfd_send_signal)) _exit(10);
    auto t = start_shell("exec sleep 30");
    if (!t || t->pidfd() < 0) _exit(11);
    if (t->signal(SIGTERM) != 0) _exit(12);
    if (t->wait(10s) != kc::ExitStatus{-1, SIGTERM}) _exit(13);
    if (t->signal(SIGTERM) != ESRCH) _exit(14);
    _exit(0);
  }
  const int status = kova::test::wait_for(child, 60s);
  if (status == -1) kill(child, SIGKILL);
  EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed is numbered in the test";
}

TEST(StartAsync, LaunchesRunOffTheCallersThread) {
  std::vector<std::future<kc::Result<kc::Terminal>>> futures;
  // All eight launches are under way before the first is waited for. Each has its own exit code,
  // so a result handed to the wrong future would show.
  for (int i = 0; i < 8; ++i) futures.push_back(kc::start_async(shell("exit " + std::to_string(i))));
  kc::Options missing = shell("");
  // The missing program is started directly and not through the shell, which would itself start
  // well and then exit with 127.
  missing.argv = {"/nonexistent/program"};
  auto failing = kc::start_async(missing);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    // get() would block without limit, so the future must first be ready within 20s.
    ASSERT_EQ(futures[static_cast<std::size_t>(i)].wait_for(20s), std::future_status::ready);
    auto started = futures[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(started) << kc::describe(started.error());
    EXPECT_EQ(started->wait(10s), (kc::ExitStatus{i, 0}));
  }
  ASSERT_EQ(failing.wait_for(20s), std::future_status::ready);
  const auto failed = failing.get();
  ASSERT_FALSE(failed);
  // The failure arrives as an ordinary Result through the future, with the reason in its kind.
  EXPECT_EQ(failed.error().kind, kc::ErrorKind::ProgramNotFound);
}

}  // namespace
