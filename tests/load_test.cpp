// 1000 launches, 32 at a time: each gets a terminal of its own, the program
// holds only what it should, and nothing is left behind in the caller or
// in the system.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher_run.h"

namespace kova::test {
namespace {

constexpr int LAUNCHES = 1000;
constexpr int AT_A_TIME = 32;

int open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count - 1;  // the directory's own
}

// Where it may (as root), the test takes a terminal instance of its own: a
// new mount namespace with a fresh devpts on /dev/pts, from which every pty
// the launches open comes (/dev/ptmx opens the devpts beside it). Its
// terminals are then exactly this test's, whatever else runs on the machine.
// Where the mounts are refused (in a chroot whose / is not a mount point the
// first gives EINVAL) the system-wide count serves: the new namespace, which
// nothing has changed, sees the same terminals.
bool own_terminal_instance() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0) {
    std::printf("load test: no devpts instance of its own (%s); counting the system's ptys\n",
                std::strerror(errno));
    return false;
  }
  return true;
}

// The terminals open in this test's own instance (every /dev/pts entry but
// ptmx), else in the whole system.
long open_ptys(bool own_instance) {
  if (own_instance) {
    DIR* dir = opendir("/dev/pts");
    if (dir == nullptr) return -1;
    long count = 0;
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.' && std::strcmp(entry->d_name, "ptmx") != 0) ++count;
    closedir(dir);
    return count;
  }
  std::ifstream nr("/proc/sys/kernel/pty/nr");
  long value = -1;
  nr >> value;
  return value;
}

// What a launch found wrong, or empty.
class Launches {
 public:
  void fail(const std::string& what) {
    std::lock_guard lock(mutex_);
    if (failures_.size() < 10) failures_.push_back(what);
    ++failed_;
  }
  // A terminal number may be in use by one launch at a time only.
  bool take(int pty) {
    std::lock_guard lock(mutex_);
    return held_.insert(pty).second;
  }
  void give_back(int pty) {
    std::lock_guard lock(mutex_);
    held_.erase(pty);
  }
  int failed() const { return failed_; }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  std::mutex mutex_;
  std::set<int> held_;
  std::vector<std::string> failures_;
  int failed_ = 0;
};

void launch_one(Launches& launches, int given_fd) {
  RunOptions launch;
  launch.input = "{\"argv\":[\"" + helper_path("list_fds") + "\"]}";
  launch.inherit = {given_fd};
  RunResult r = run_kova(launch);
  if (r.status != 0 || !r.pid() || r.fds.size() != 1 || r.handoff != "x") {
    launches.fail("launch: status " + std::to_string(r.status) + " " + r.out + r.err);
    return;
  }
  const int master = r.fds[0].get();
  int pty = -1;
  if (ioctl(master, TIOCGPTN, &pty) < 0) {
    launches.fail("TIOCGPTN failed");
    return;
  }
  if (!launches.take(pty)) launches.fail("terminal " + std::to_string(pty) + " handed out twice");

  // The program's standard streams and the descriptor the caller gave: no
  // handoff socket, no status pipe end, no master.
  const std::optional<std::string> line = read_until(master, "end");
  std::vector<std::string> held;
  std::istringstream words(line.value_or(""));
  for (std::string word; words >> word;) held.push_back(word);
  const std::string slave = "/dev/pts/" + std::to_string(pty);
  if (held.size() != 5 || held[0] != "0:" + slave || held[1] != "1:" + slave ||
      held[2] != "2:" + slave || held[3] != std::to_string(given_fd) + ":/dev/null" ||
      held[4] != "end")
    launches.fail("program holds: " + line.value_or("(nothing)"));

  read_all(master);
  launches.give_back(pty);
  r.fds.clear();
  const int status = wait_for(*r.pid());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    launches.fail("program " + std::to_string(*r.pid()) + " not reaped with status 0");
}

TEST(Load, ThousandLaunchesThirtyTwoAtATime) {
  // Before any thread starts: unshare needs a single-threaded process.
  const bool own_instance = own_terminal_instance();
  become_subreaper();
  keep_inherited_to_this_process();
  // Given to every launch under its own number, clear of the socket's 3.
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  const int given_fd = fcntl(null_fd, F_DUPFD_CLOEXEC, 20);
  ASSERT_GE(given_fd, 20);
  close(null_fd);
  const int descriptors_before = open_descriptors();
  const long ptys_before = open_ptys(own_instance);
  ASSERT_GE(ptys_before, 0);

  Launches launches;
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < AT_A_TIME; ++w)
    workers.emplace_back([&] {
      while (next++ < LAUNCHES) launch_one(launches, given_fd);
    });
  for (std::thread& t : workers) t.join();

  EXPECT_EQ(launches.failed(), 0);
  for (const std::string& f : launches.failures()) ADD_FAILURE() << f;
  EXPECT_EQ(open_descriptors(), descriptors_before);
  // Every program has been reaped: this process has no child left.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // A terminal is released when its last descriptor closes; allow the
  // system a moment for that. Counted in the whole system (no instance of
  // our own), one that an earlier program still held at the start may be
  // gone by now, so it may end lower, never higher.
  long ptys_after = open_ptys(own_instance);
  for (int i = 0; i < 100 && ptys_after > ptys_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ptys_after = open_ptys(own_instance);
  }
  EXPECT_LE(ptys_after, ptys_before);
  close(given_fd);
}

}  // namespace
}  // namespace kova::test
