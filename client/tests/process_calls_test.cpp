// The client's calls on processes, watched from inside the caller: waitid,
// kill, open, ioctl and recvmsg of this test binary stand in front of the C
// library's, so that a caller's SIGCHLD handler can take the launcher's
// status at the worst moment, every time, that a kill by pid is seen, that
// this process can run out of descriptors exactly when /proc is read (on a
// kernel that answers no PIDFD_GET_INFO, which needs none) or the handoff
// is received, and that the kernel can say nothing of a program's end.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kova/client.h"
#include "launcher_run.h"

namespace kc = kova::client;
using namespace std::chrono_literals;

namespace {

// After a look that leaves the status in place (WNOWAIT), the child is
// collected here, as a handler looping on waitpid(-1, WNOHANG) would
// between the client's look and its own reap.
std::atomic<bool> reap_after_look{false};

// Every kill() with SIGKILL, while recorded.
std::atomic<bool> record_kills{false};
std::mutex kills_mutex;
std::vector<pid_t> killed_by_pid;

// PIDFD_GET_INFO answers ENOTTY, as before Linux 6.13, while it is set:
// /proc is then read, and the kernel tells nothing of a program's end.
std::atomic<bool> no_pidfd_info{false};
constexpr unsigned long PIDFD_GET_INFO = _IOC(_IOC_READ | _IOC_WRITE, 0xFF, 11, 64);

// Descriptors left free when a message is received, while it is not -1:
// the rest of the table is taken for the length of the call, as another
// thread of the caller could take it at that moment.
std::atomic<int> room_at_recvmsg{-1};

// Opens of one kind of /proc file fail with EMFILE, while it is set.
enum class ProcFile { None, FdInfo, ProcessStat };
std::atomic<ProcFile> no_room_for{ProcFile::None};

bool is(ProcFile kind, std::string_view path) {
  if (kind == ProcFile::FdInfo) return path.starts_with("/proc/self/fdinfo/");
  return kind == ProcFile::ProcessStat && path.starts_with("/proc/") && path.ends_with("/stat") &&
         path.size() > 6 && path[6] >= '0' && path[6] <= '9';
}

}  // namespace

extern "C" int waitid(idtype_t idtype, id_t id, siginfo_t* info, int options) {
  using Waitid = int (*)(idtype_t, id_t, siginfo_t*, int);
  static const auto real = reinterpret_cast<Waitid>(dlsym(RTLD_NEXT, "waitid"));
  const int done = real(idtype, id, info, options);
  if (done == 0 && (options & WNOWAIT) != 0 && info->si_pid > 0 && reap_after_look) {
    int status;
    waitpid(info->si_pid, &status, WNOHANG);
  }
  return done;
}

extern "C" int kill(pid_t pid, int sig) {
  using Kill = int (*)(pid_t, int);
  static const auto real = reinterpret_cast<Kill>(dlsym(RTLD_NEXT, "kill"));
  if (record_kills && sig == SIGKILL) {
    const std::lock_guard lock(kills_mutex);
    killed_by_pid.push_back(pid);
  }
  return real(pid, sig);
}

extern "C" int open(const char* path, int flags, ...) {
  using Open = int (*)(const char*, int, ...);
  static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
  va_list args;
  va_start(args, flags);
  const auto mode = static_cast<mode_t>(va_arg(args, int));
  va_end(args);
  if (is(no_room_for, path)) {
    errno = EMFILE;
    return -1;
  }
  return real(path, flags, mode);
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
  using Ioctl = int (*)(int, unsigned long, ...);
  static const auto real = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (no_pidfd_info && request == PIDFD_GET_INFO) {
    errno = ENOTTY;
    return -1;
  }
  return real(fd, request, argument);
}

extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags) {
  using Recvmsg = ssize_t (*)(int, msghdr*, int);
  static const auto real = reinterpret_cast<Recvmsg>(dlsym(RTLD_NEXT, "recvmsg"));
  std::vector<int> taken;
  if (const int room = room_at_recvmsg; room >= 0) {
    for (int spare; (spare = fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) taken.push_back(spare);
    for (int i = 0; i < room && !taken.empty(); ++i) {
      close(taken.back());
      taken.pop_back();
    }
  }
  const ssize_t n = real(fd, msg, flags);
  const int error = errno;
  for (const int spare : taken) close(spare);
  errno = error;
  return n;
}

namespace {

// A temporary directory, removed with everything in it.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char name[] = "/tmp/kova-calls-XXXXXX";
    path = mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::string write_fake(const TempDir& tmp, const std::string& body) {
  const std::string path = (tmp.path / "fake").string();
  std::ofstream(path) << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

kc::Options options_for(std::vector<std::string> argv) {
  kc::Options options;
  options.launcher = kova::test::kova_path();
  options.argv = std::move(argv);
  options.timeout = 10s;
  return options;
}

// "ok", or the error's kind and exit status.
template <typename T>
std::string outcome(const kc::Result<T>& result) {
  if (result) return "ok";
  return kc::kind_name(result.error().kind) + (" " + std::to_string(result.error().exit_status));
}

TEST(CallerReapingEveryChild, TheLaunchersOutputTellsHowEveryLaunchWent) {
  TempDir tmp;
  struct Case {
    const char* name;
    bool wait;
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
    std::string outcome;
  };
  const Case cases[] = {
      {"one-shot started", false, {"/bin/echo", "started"}, std::nullopt, "ok"},
      {"one-shot program missing", false, {"/nonexistent/program"}, std::nullopt,
       "ProgramNotFound 2"},
      {"one-shot cwd missing", false, {"/bin/true"}, "/nonexistent/dir", "CwdNotFound 2"},
      {"wait mode program missing", true, {"/nonexistent/program"}, std::nullopt,
       "ProgramNotFound 2"},
      {"wait mode cwd missing", true, {"/bin/true"}, "/nonexistent/dir", "CwdNotFound 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kc::Options options = options_for(c.argv);
    options.cwd = c.cwd;
    reap_after_look = true;
    if (c.wait) {
      const auto started = kc::start(options);
      reap_after_look = false;
      EXPECT_EQ(outcome(started), c.outcome);
    } else {
      const auto launched = kc::launch(options);
      reap_after_look = false;
      EXPECT_EQ(outcome(launched), c.outcome);
      // The program was not hung up: its output reaches the master.
      if (launched) {
        EXPECT_EQ(kova::test::read_all(launched->master.get()), "started\r\n");
      }
    }
  }
  // A fake whose system error line is all there is to go by.
  kc::Options options = options_for({"/bin/true"});
  options.launcher = write_fake(
      tmp, "#!/bin/sh\necho '{\"ok\":false,\"error\":\"posix_openpt: No such device\",\"errno\":19}' "
           ">&2\nexit 2\n");
  reap_after_look = true;
  const auto failed = kc::launch(options);
  reap_after_look = false;
  EXPECT_EQ(outcome(failed), "SystemError 2");
}

TEST(NoRoomToCheckTheHandoff, IsALocalErrorNotTheLaunchers) {
  // Where other threads took the last descriptor at that moment.
  TempDir tmp;
  // A launcher whose program leads no session of the terminal handed over,
  // so that only /proc can say it is the launcher's child (it reads the
  // terminal, and ends once the master is closed).
  const std::string sessionless = write_fake(
      tmp,
      "#!/usr/bin/env python3\n"
      "import os, socket, sys\n"
      "sys.stdin.buffer.read()\n"
      "master, slave = os.openpty()\n"
      "child = os.fork()\n"
      "if child == 0:\n"
      "    os.dup2(slave, 0)\n"
      "    os.execv('/bin/cat', ['cat'])\n"
      "os.close(slave)\n"
      "socket.send_fds(socket.socket(fileno=3), [b'x'], [master, os.pidfd_open(child)])\n"
      "print('{\"ok\":true,\"pid\":%d}' % child, flush=True)\n"
      "os.waitpid(child, 0)\n");
  struct Case {
    ProcFile file;
    std::string launcher;
    const char* description;
  };
  const Case cases[] = {
      {ProcFile::FdInfo, kova::test::kova_path(), "open(/proc/self/fdinfo): Too many open files"},
      {ProcFile::ProcessStat, sessionless, "open(/proc/PID/stat): Too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    kc::Options options = options_for({"/bin/sleep", "30"});
    options.launcher = c.launcher;
    no_pidfd_info = true;
    no_room_for = c.file;
    const auto started = kc::start(options);
    no_room_for = ProcFile::None;
    no_pidfd_info = false;
    ASSERT_FALSE(started);
    EXPECT_EQ(kc::describe(started.error()), c.description);
    EXPECT_EQ(started.error().kind, kc::ErrorKind::LocalError);
    EXPECT_EQ(started.error().error_number, EMFILE);
    // The launch is undone: its launcher killed and collected.
    siginfo_t info{};
    EXPECT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
  }
}

TEST(NoRoomForTheHandoff, IsALocalErrorWhateverTheLaunchGoesThrough) {
  // Under a limit low enough to take the whole table quickly.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(256, old.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto spares = std::make_unique<kc::Launcher>();
  struct Case {
    const char* name;
    int room;  // 1: the master fits, the program's pidfd does not
    std::function<std::string(const kc::Options&)> launch;
  };
  const auto error_of = [](const auto& result) {
    if (result) return std::string("ok");
    return kc::kind_name(result.error().kind) + (": " + kc::describe(result.error()));
  };
  const Case cases[] = {
      {"launch(), no room", 0, [&](const kc::Options& o) { return error_of(kc::launch(o)); }},
      {"start(), no room", 0, [&](const kc::Options& o) { return error_of(kc::start(o)); }},
      {"start(), room for one", 1, [&](const kc::Options& o) { return error_of(kc::start(o)); }},
      {"through a spare, room for one", 1,
       [&](const kc::Options& o) {
         if (spares->prepare(o.launcher) != 0) return std::string("no spare");
         return error_of(spares->start(o));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const kc::Options options = options_for({"/bin/sleep", "30"});
    room_at_recvmsg = c.room;
    const std::string error = c.launch(options);
    room_at_recvmsg = -1;
    EXPECT_EQ(error, "LocalError: recvmsg: Too many open files");
  }
  spares.reset();
  setrlimit(RLIMIT_NOFILE, &old);
  // Each launch undone: its launcher killed and collected.
  siginfo_t info{};
  EXPECT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
}

TEST(LauncherKilledOnAFailedLaunch, ThroughItsPidfdNeverByPid) {
  TempDir tmp;
  struct Case {
    const char* name;
    bool wait;
    std::string fake;
    std::chrono::milliseconds timeout;
    kc::ErrorKind kind;
  };
  const Case cases[] = {
      {"hangs", false, "#!/bin/sh\nexec sleep 30\n", 300ms, kc::ErrorKind::Timeout},
      {"writes without end", false, "#!/bin/sh\nexec yes\n", 10s, kc::ErrorKind::ProtocolError},
      {"a success line with a broken handoff, then waits", true,
       "#!/bin/sh\ncat >/dev/null\necho '{\"ok\":true,\"pid\":1}'\nexec sleep 30\n", 10s,
       kc::ErrorKind::ProtocolError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kc::Options options = options_for({"/bin/true"});
    options.launcher = write_fake(tmp, c.fake);
    options.timeout = c.timeout;
    killed_by_pid.clear();
    record_kills = true;
    const kc::Error error =
        c.wait ? kc::start(options).error() : kc::launch(options).error();
    record_kills = false;
    EXPECT_EQ(kc::kind_name(error.kind), std::string(kc::kind_name(c.kind)));
    EXPECT_EQ(killed_by_pid, std::vector<pid_t>{});
    // Killed all the same, and collected.
    siginfo_t info{};
    EXPECT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
  }
}

TEST(NoExitStatusFromTheKernel, ALookWhileTheProgramRunsTellsTheLaunchersOwnEnd) {
  // Only while the program runs is a launcher's own end told apart: an
  // event loop then looks now and then (try_wait) besides status_fd().
  struct Case {
    const char* name;
    bool launcher_killed;
  };
  const Case cases[] = {{"the program exits 3", false},
                        {"the launcher is killed, then the program exits 3", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    no_pidfd_info = true;
    auto started = kc::start(options_for({"/bin/sh", "-c", "read x; exit 3"}));
    ASSERT_TRUE(started) << kc::describe(started.error());
    if (c.launcher_killed) {
      ASSERT_EQ(kill(started->launcher_pid(), SIGKILL), 0);
      siginfo_t info{};
      ASSERT_EQ(waitid(P_PID, static_cast<id_t>(started->launcher_pid()), &info,
                       WEXITED | WNOWAIT),
                0);
      errno = 0;
      EXPECT_EQ(started->try_wait(), std::nullopt);
      EXPECT_EQ(errno, EOWNERDEAD);
    }
    ASSERT_EQ(write(started->master(), "\n", 1), 1);
    pollfd ended{started->status_fd(), POLLIN, 0};
    ASSERT_EQ(poll(&ended, 1, 10000), 1);
    errno = 0;
    const auto status = started->try_wait();
    no_pidfd_info = false;
    if (c.launcher_killed) {
      EXPECT_EQ(status, std::nullopt);
      EXPECT_EQ(errno, EOWNERDEAD);
      EXPECT_EQ(started->launcher_end(), (kc::ExitStatus{-1, SIGKILL}));
    } else {
      EXPECT_EQ(status, (kc::ExitStatus{3, 0}));
    }
  }
}

}  // namespace
