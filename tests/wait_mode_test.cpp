// The launcher in wait mode, the test acting as its caller: kova stays the
// program's parent, lets go of everything of the caller's once its line is
// out, and ends with the program's own status. The test process is a child
// subreaper, so that a launcher whose caller ended comes back to it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "launcher_run.h"

namespace kova::test {
namespace {

using namespace std::chrono_literals;

std::string pid_line(pid_t pid) { return "{\"ok\":true,\"pid\":" + std::to_string(pid) + "}\n"; }

std::string link_of(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink(path, error);
  return error ? "<" + error.message() + ">" : target.string();
}

// Each open descriptor of `pid` with what it refers to.
std::map<int, std::string> descriptors(pid_t pid) {
  std::map<int, std::string> fds;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    fds[std::stoi(entry.path().filename())] = link_of(entry.path());
  return fds;
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

class WaitMode : public ::testing::Test {
 protected:
  void SetUp() override {
    become_clean_caller();
    char pattern[] = "/tmp/kova-wait-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = std::filesystem::canonical(pattern);
  }

  void TearDown() override {
    // Nothing is left when a test passes: what is running now fails it.
    reap_all(0ms);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path dir_;
};

// A launcher started in wait mode on `argv`, left running with its line read.
RunResult start_waiting(std::vector<std::string> argv, RunOptions options = {}) {
  options.input = LaunchRequest{.argv = std::move(argv), .wait = true}.json();
  options.leave_running = true;
  return run_kova(options);
}

// The launcher's status is the program's: its exit code, or death by the
// same signal, with no core of the launcher's own. The program's core in
// its own directory shows that dumps are on here, so the launcher's empty
// directory is its own doing.
TEST_F(WaitMode, EndsWithTheProgramsStatus) {
  struct Case {
    std::string name;
    std::string script;
    int status;  // -1: a signal
    int signal;
  };
  const std::vector<Case> cases = {
      {"exit 0", "exit 0", 0, 0},
      {"exit 1", "exit 1", 1, 0},
      {"exit 2", "exit 2", 2, 0},
      {"exit 3", "exit 3", 3, 0},
      {"exit 255", "exit 255", 255, 0},
      {"SIGTERM", "kill -TERM $$", -1, SIGTERM},
      {"SIGKILL", "kill -KILL $$", -1, SIGKILL},
      // Ignored by the launcher itself once the program has started.
      {"SIGPIPE", "kill -PIPE $$", -1, SIGPIPE},
      {"SIGSEGV", "kill -SEGV $$", -1, SIGSEGV},
  };
  const char* asan = std::getenv("ASAN_OPTIONS");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path program_dir = dir_ / (c.name + "-program");
    const std::filesystem::path launcher_dir = dir_ / (c.name + "-launcher");
    std::filesystem::create_directory(program_dir);
    std::filesystem::create_directory(launcher_dir);
    const RunResult r =
        run_kova({.input = LaunchRequest{.argv = {"/bin/sh", "-c", c.script},
                                         .cwd = program_dir.string(),
                                         .wait = true}
                               .json(),
                  // A sanitized launcher would turn the limit down for the program too.
                  .env = {std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                          ":disable_coredump=0"},
                  .cwd = launcher_dir.string(),
                  .allow_core = true});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_FALSE(r.core_dumped);
    EXPECT_TRUE(std::filesystem::is_empty(launcher_dir));
    if (c.signal == SIGSEGV) {
      EXPECT_FALSE(std::filesystem::is_empty(program_dir)) << "the program dumped no core here";
    }
    ASSERT_TRUE(r.pid());
    EXPECT_EQ(r.out, pid_line(*r.pid()));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.handoff, "x");
    // The master, then the program's pidfd, readable now that it has ended.
    ASSERT_EQ(r.fds.size(), 2u);
    EXPECT_EQ(link_of("/proc/self/fd/" + std::to_string(r.fds[0].get())), "/dev/ptmx");
    EXPECT_EQ(link_of("/proc/self/fd/" + std::to_string(r.fds[1].get())), "anon_inode:[pidfd]");
    EXPECT_TRUE(readable_now(r.fds[1].get()));
  }
}

// "wait":false is the one-shot launch: the master alone, status 0 while the
// program still runs.
TEST_F(WaitMode, FalseIsTheOneShotLaunch) {
  const RunResult r = run_kova(
      {.input = LaunchRequest{.argv = {"/bin/sh", "-c", "read x; exit 3"}, .wait = false}.json()});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.pid());
  ASSERT_EQ(r.fds.size(), 1u);
  EXPECT_EQ(kill(*r.pid(), 0), 0) << "the program should still run";
  ASSERT_EQ(write(r.fds[0].get(), "x\n", 2), 2);
  EXPECT_TRUE(WIFEXITED(wait_for(*r.pid())));
}

// Once the caller has end of file on the launcher's streams, the launcher
// holds /dev/null on 0 to 2 and nothing else: no pipe, no socket, no master,
// no pidfd, not the descriptor the caller let it inherit. Also where the
// kernel has no close_range (forced in the dynamically linked launcher).
TEST_F(WaitMode, HoldsNothingOfTheCallersWhileItWaits) {
  const UniqueFd extra(open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(extra);
  const char* asan = std::getenv("ASAN_OPTIONS");
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {"close_range", "", {}},
      // The socket on 0 brought the request too; /dev/null replaces it.
      {"the socket on 0", "", {"KOVA_SOCK_FD=0"}},
      {"one by one",
       KOVA_DYNAMIC_BIN,
       {std::string("LD_PRELOAD=") + KOVA_FAULT_LIB, "KOVA_FAULT=close_range=ENOSYS",
        std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
            ":verify_asan_link_order=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool on_0 = c.name == "the socket on 0";
    RunResult r = start_waiting(
        {"/bin/sh", "-c", "read x; exit 7"},
        {.env = c.env, .sock_fd = on_0 ? 0 : 3, .inherit = {extra.get()}, .program = c.program});
    ASSERT_TRUE(r.pid()) << r.err;
    ASSERT_EQ(r.fds.size(), 2u);
    const std::map<int, std::string> want = {{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
    EXPECT_EQ(descriptors(r.launcher), want);
    ASSERT_EQ(write(r.fds[0].get(), "x\n", 2), 2);
    const int wstatus = wait_for(r.launcher);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 7) << wstatus;
  }
}

// The signals of the caller's terminal and job control, and the SIGTERM of
// a stop of the caller's whole group or service, sent to the launcher's
// process group, neither end nor stop it: it still ends with the program's
// status once the program ends.
TEST_F(WaitMode, CallersStopSignalsToItsGroupDoNotEndIt) {
  RunResult r = start_waiting({"/bin/sh", "-c", "read x; exit 7"}, {.own_group = true});
  ASSERT_TRUE(r.pid()) << r.err;
  ASSERT_EQ(r.fds.size(), 2u);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU})
    ASSERT_EQ(kill(-r.launcher, sig), 0) << sig;
  // Each signal is pending or handled by now; the program has not seen them.
  EXPECT_FALSE(readable_now(r.fds[1].get()));
  ASSERT_EQ(write(r.fds[0].get(), "x\n", 2), 2);
  const int wstatus = wait_for(r.launcher);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 7) << wstatus;
}

// A launcher killed on its own while its program runs is told apart from
// the program's end by the pidfd: not readable after the launcher has been
// reaped, readable once the program has really ended.
TEST_F(WaitMode, KilledLauncherIsToldApartByThePidfd) {
  RunResult r = start_waiting({"/bin/sh", "-c", "read x; exit 7"});
  ASSERT_TRUE(r.pid()) << r.err;
  ASSERT_EQ(r.fds.size(), 2u);
  ASSERT_EQ(kill(r.launcher, SIGKILL), 0);
  const int wstatus = wait_for(r.launcher);
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << wstatus;
  EXPECT_FALSE(readable_now(r.fds[1].get())) << "the program has not ended";
  // The orphaned program is this subreaper's child now; let it end.
  ASSERT_EQ(write(r.fds[0].get(), "x\n", 2), 2);
  const int program_status = wait_for(*r.pid());
  EXPECT_TRUE(WIFEXITED(program_status) && WEXITSTATUS(program_status) == 7) << program_status;
  EXPECT_TRUE(readable_now(r.fds[1].get()));
}

// A caller that ends first closes the master: the terminal hangs up, the
// program dies of SIGHUP and the launcher after it, of the same signal.
// Nothing is left: the launcher reaped the program.
TEST_F(WaitMode, CallerEndingFirstLeavesNothingBehind) {
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const UniqueFd report_read(report[0]);
  const pid_t caller = fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    const RunResult r = start_waiting({"/bin/sleep", "30"});
    const pid_t pids[2] = {r.launcher, r.pid().value_or(-1)};
    const ssize_t ignored = write(report[1], pids, sizeof pids);
    (void)ignored;
    _exit(r.fds.size() == 2 ? 0 : 1);
  }
  close(report[1]);
  pid_t pids[2] = {-1, -1};
  ASSERT_EQ(read(report_read.get(), pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
  const int caller_status = wait_for(caller);
  ASSERT_TRUE(WIFEXITED(caller_status) && WEXITSTATUS(caller_status) == 0) << caller_status;
  ASSERT_GT(pids[1], 0);
  // The orphaned launcher is this subreaper's child now.
  const int wstatus = wait_for(pids[0]);
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGHUP) << wstatus;
  EXPECT_EQ(kill(pids[1], 0), -1);
  EXPECT_EQ(errno, ESRCH);
  int ignored;
  EXPECT_EQ(waitpid(-1, &ignored, WNOHANG), -1) << "a process was left behind";
}

// A caller that ignores SIGCHLD would have the kernel drop the program's
// status: the launcher still ends with it (a lost one ends it with 2), and
// the program still starts with SIGCHLD ignored, as without wait mode.
TEST_F(WaitMode, CallerIgnoringSigchld) {
  const RunResult r = run_kova(
      {.input =
           LaunchRequest{.argv = {"/bin/grep", "SigIgn", "/proc/self/status"}, .wait = true}.json(),
       .ignored = {SIGCHLD}});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.fds.size(), 2u);
  // SIGCHLD is signal 17: bit 16 of the mask.
  EXPECT_EQ(read_all(r.fds[0].get()), "SigIgn:\t0000000000010000\r\n");
}

}  // namespace
}  // namespace kova::test
