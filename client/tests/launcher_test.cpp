// The Launcher object and its spare, against the real launcher: a spare
// launch gives the program what a cold one gives, each rule that keeps a
// spare unused, and no trace of a spare at the end.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "kova/client.h"
#include "launcher_run.h"
#include "probe.h"

extern char** environ;

namespace kc = kova::client;
using kova::test::Probe;
using kova::test::probe_options;
using namespace std::chrono_literals;

namespace {

kc::Options sleeper() {
  kc::Options options = probe_options();
  options.argv = {"/bin/sleep", "30"};
  return options;
}

// The probe's report through `start`, and the launcher's pid.
std::optional<Probe> probe_through(const std::function<kc::Result<kc::Terminal>()>& start,
                                   pid_t* launcher = nullptr) {
  auto started = start();
  if (!started) {
    ADD_FAILURE() << kc::describe(started.error());
    return std::nullopt;
  }
  if (launcher != nullptr) *launcher = started->launcher_pid();
  auto probe = kova::test::parse_probe(kova::test::read_all(started->master()));
  EXPECT_EQ(started->wait(10s), (kc::ExitStatus{0, 0}));
  if (!probe) ADD_FAILURE() << "no probe line";
  return probe;
}

// What the probe saw, with the numbers that differ from one terminal to the
// next (its pty's, the inodes) taken out.
std::string seen(const Probe& probe) {
  std::string text;
  for (const auto& a : probe.argv) text += "argv " + a + "\n";
  text += "cwd " + probe.cwd + "\n";
  for (const auto& e : probe.env) text += "env " + e + "\n";
  const std::regex numbers("(pts/|\\[)[0-9]+");
  for (const auto& [fd, target] : probe.fds)
    text += "fd " + std::to_string(fd) + " " + std::regex_replace(target, numbers, "$1N") + "\n";
  text += "signals " + probe.sig_blocked + " " + probe.sig_ignored + "\n";
  for (const auto* list : {&probe.winsize, &probe.termios, &probe.session}) {
    for (const auto& word : *list) text += word + " ";
    text += "\n";
  }
  return text + "umask " + probe.umask + "\n";
}

// A temporary directory, removed with everything in it.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char name[] = "/tmp/kova-spare-XXXXXX";
    path = mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Runs in `dir` until it goes, then back where it was.
struct InDirectory {
  std::filesystem::path was = std::filesystem::current_path();
  explicit InDirectory(const std::filesystem::path& dir) { std::filesystem::current_path(dir); }
  ~InDirectory() { std::filesystem::current_path(was); }
};

// The state letter of `pid`, '-' when there is no such process.
char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '-' : text[paren + 2];
}

bool has_children() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

std::set<int> open_fds() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    fds.insert(std::stoi(entry.path().filename()));
  return fds;
}

TEST(Spare, ALaunchThroughItGivesTheProgramWhatAColdOneGives) {
  TempDir tmp;
  std::filesystem::create_directory(tmp.path / "sub");
  setenv("KOVA_SPARE_TEST_MARK", "inherited", 1);
  struct Case {
    const char* name;
    std::function<void(kc::Options&)> set;
  };
  const Case cases[] = {
      {"defaults: this process's environment and directory", [](kc::Options&) {}},
      {"environment and directory named",
       [&](kc::Options& o) {
         o.env = std::vector<std::pair<std::string, std::string>>{
             {"A", "1"}, {"AWKWARD", "\"\\\x01\xc3\xa9"}, {"A", "2"}, {"KOVA_SOCK_FD", "9"}};
         o.cwd = tmp.path.string();
       }},
      {"a directory relative to this process's", [](kc::Options& o) { o.cwd = "sub"; }},
      {"size, pixels, modes, arguments",
       [](kc::Options& o) {
         o.cols = 132;
         o.rows = 43;
         o.width_px = 1320;
         o.height_px = 860;
         o.modes = {{"echo", false}, {"intr", 7}};
         o.argv.insert(o.argv.end(), {"", "two words", "\xff"});
       }},
  };
  const InDirectory here(tmp.path);
  kc::Launcher launcher;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kc::Options options = probe_options();
    c.set(options);
    const auto cold = probe_through([&] { return kc::start(options); });
    ASSERT_EQ(launcher.prepare(options.launcher), 0);
    const pid_t spare = launcher.spare_pid();
    ASSERT_GT(spare, 0);
    pid_t served_by = -1;
    const auto warm = probe_through([&] { return launcher.start(options); }, &served_by);
    EXPECT_EQ(served_by, spare) << "the launch did not go through the spare";
    ASSERT_TRUE(cold && warm);
    EXPECT_EQ(seen(*warm), seen(*cold));
  }
  unsetenv("KOVA_SPARE_TEST_MARK");
}

TEST(Spare, NoneIsUsedWhereItCouldDiffer) {
  TempDir tmp;
  const std::filesystem::path kova = kova::test::kova_path();
  // The same name from another directory: a link to the launcher there.
  std::filesystem::create_symlink(kova, tmp.path / kova.filename());
  struct Case {
    const char* name;
    // Changes what the spare took at its start; the result undoes it.
    std::function<std::function<void()>(pid_t spare)> change;
    bool needs_root = false;
    // The launcher named as "./kova" from its own directory.
    bool relative = false;
  };
  const auto with_groups = [](std::vector<gid_t> groups) {
    std::vector<gid_t> old(static_cast<std::size_t>(getgroups(0, nullptr)));
    getgroups(static_cast<int>(old.size()), old.data());
    EXPECT_EQ(setgroups(groups.size(), groups.data()), 0) << std::strerror(errno);
    return std::function<void()>([old] { setgroups(old.size(), old.data()); });
  };
  constexpr auto keep_uid = static_cast<uid_t>(-1);
  constexpr auto keep_gid = static_cast<gid_t>(-1);
  const Case cases[] = {
      {"the spare killed from outside",
       [](pid_t spare) {
         kill(spare, SIGKILL);
         // Ended for sure, not collected.
         siginfo_t info{};
         waitid(P_PID, static_cast<id_t>(spare), &info, WEXITED | WNOWAIT);
         return std::function<void()>([] {});
       }},
      {"the spare stopped",
       [](pid_t spare) {
         kill(spare, SIGSTOP);
         siginfo_t info{};
         waitid(P_PID, static_cast<id_t>(spare), &info, WSTOPPED | WNOWAIT);
         return std::function<void()>([] {});
       }},
      {"the umask changed",
       [](pid_t) {
         const mode_t old = umask(077);
         return std::function<void()>([old] { umask(old); });
       }},
      {"the real user id changed",
       [](pid_t) {
         EXPECT_EQ(setresuid(4242, keep_uid, keep_uid), 0);
         return std::function<void()>([] { setresuid(0, keep_uid, keep_uid); });
       },
       true},
      {"the saved user id changed",
       [](pid_t) {
         EXPECT_EQ(setresuid(keep_uid, keep_uid, 4242), 0);
         return std::function<void()>([] { setresuid(keep_uid, keep_uid, 0); });
       },
       true},
      {"the effective group id changed",
       [](pid_t) {
         EXPECT_EQ(setresgid(keep_gid, 4242, keep_gid), 0);
         return std::function<void()>([] { setresgid(keep_gid, 0, keep_gid); });
       },
       true},
      {"the supplementary groups changed", [&](pid_t) { return with_groups({4242, 4343}); },
       true},
      {"the same relative launcher path from another directory",
       [&](pid_t) {
         auto moved = std::make_shared<InDirectory>(tmp.path);
         return std::function<void()>([moved]() mutable { moved.reset(); });
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) {
      if (std::getenv("CI") != nullptr) ADD_FAILURE() << "needs root under CI";
      continue;
    }
    kc::Options options = sleeper();
    std::optional<InDirectory> at;
    if (c.relative) {
      at.emplace(kova.parent_path());
      options.launcher = "./" + kova.filename().string();
    }
    kc::Launcher launcher;
    ASSERT_EQ(launcher.prepare(options.launcher), 0);
    const pid_t spare = launcher.spare_pid();
    auto undo = c.change(spare);
    auto started = launcher.start(options);
    undo();
    if (!started) {
      ADD_FAILURE() << kc::describe(started.error());
      continue;
    }
    EXPECT_NE(started->launcher_pid(), spare) << "the spare was used";
    // Discarded: killed and collected, not left a zombie.
    EXPECT_EQ(state_of(spare), '-');
    EXPECT_EQ(started->signal(SIGKILL), 0);
    EXPECT_EQ(started->wait(10s), (kc::ExitStatus{-1, SIGKILL}));
  }
}

TEST(Spare, ChangesOfDirectoryAndEnvironmentAreTakenUpByTheNextLaunch) {
  TempDir tmp;
  kc::Launcher launcher;
  kc::Options options = probe_options();
  ASSERT_EQ(launcher.prepare(options.launcher), 0);
  const pid_t spare = launcher.spare_pid();
  const InDirectory moved(tmp.path);
  setenv("KOVA_SPARE_TEST_LATER", "set after the spare started", 1);
  pid_t served_by = -1;
  const auto probe = probe_through([&] { return launcher.start(options); }, &served_by);
  unsetenv("KOVA_SPARE_TEST_LATER");
  EXPECT_EQ(served_by, spare);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->cwd, tmp.path.string());
  EXPECT_NE(std::find(probe->env.begin(), probe->env.end(),
                      "KOVA_SPARE_TEST_LATER=set after the spare started"),
            probe->env.end());
}

TEST(Spare, LaunchesItCannotServeAreCold) {
  TempDir tmp;
  std::filesystem::create_symlink(kova::test::kova_path(), tmp.path / "kova");
  int passed[2];
  ASSERT_EQ(pipe2(passed, O_CLOEXEC), 0);
  struct Case {
    const char* name;
    std::function<void(kc::Options&)> set;
  };
  const Case cases[] = {
      {"a descriptor to pass", [&](kc::Options& o) { o.pass_fds = {passed[0]}; }},
      {"more variables than a request takes",
       [](kc::Options& o) {
         o.env.emplace();
         for (int i = 0; i < 300; ++i) o.env->emplace_back("V" + std::to_string(i), "x");
       }},
      {"another launcher", [&](kc::Options& o) { o.launcher = (tmp.path / "kova").string(); }},
      // A request names an empty environment only as the launcher's own.
      {"an empty environment", [](kc::Options& o) { o.env.emplace(); }},
  };
  kc::Launcher launcher;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kc::Options options = sleeper();
    ASSERT_EQ(launcher.prepare(options.launcher), 0);
    const pid_t spare = launcher.spare_pid();
    c.set(options);
    auto started = launcher.start(options);
    ASSERT_TRUE(started) << kc::describe(started.error());
    EXPECT_NE(started->launcher_pid(), spare);
    EXPECT_EQ(started->signal(SIGKILL), 0);
    EXPECT_EQ(started->wait(10s), (kc::ExitStatus{-1, SIGKILL}));
  }
  close(passed[0]);
  close(passed[1]);
}

// prepare() is the last ask: a spare that a launch asked for of another
// launcher, which the object's thread has not begun yet, does not take the
// place of the one prepare() started. The thread is kept from beginning it
// until prepare() has returned: this process runs first-in-first-out on one
// CPU, where the thread, made by it, waits its turn (root only).
TEST(Spare, PrepareOutranksASpareAskedForBeforeIt) {
  TempDir tmp;
  std::filesystem::create_symlink(kova::test::kova_path(), tmp.path / "kova");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    const sched_param first_in{1};
    if (sched_setaffinity(0, sizeof one, &one) != 0 || sched_setscheduler(0, SCHED_FIFO, &first_in) != 0)
      _exit(errno == EPERM ? 20 : 21);
    // The object and the terminal end (their launchers collected) before _exit.
    _exit([&] {
      kc::Launcher launcher;
      kc::Options other = sleeper();
      other.launcher = (tmp.path / "kova").string();
      auto started = launcher.start(other);
      if (!started) return 10;
      if (launcher.prepare(kova::test::kova_path()) != 0) return 11;
      const pid_t spare = launcher.spare_pid();
      // The thread's turn: whatever it still had to start, it starts now.
      const sched_param normal{0};
      sched_setscheduler(0, SCHED_OTHER, &normal);
      std::this_thread::sleep_for(300ms);
      const pid_t after = launcher.spare_pid();
      if (started->signal(SIGKILL) != 0 || started->wait(10s) != kc::ExitStatus{-1, SIGKILL}) return 13;
      return spare > 0 && after == spare ? 0 : 12;
    }());
  }
  const int status = kova::test::wait_for(child, 30s);
  if (status == -1) kill(child, SIGKILL);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 20) GTEST_SKIP() << "SCHED_FIFO needs root";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "wait status " << status << ": the check that failed is numbered in the test";
}

TEST(Spare, AForkedChildLaunchesColdAndLeavesTheParentsSpareAlone) {
  kc::Launcher launcher;
  const kc::Options options = sleeper();
  ASSERT_EQ(launcher.prepare(options.launcher), 0);
  const pid_t spare = launcher.spare_pid();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);
    auto started = launcher.start(options);
    if (!started) _exit(10);
    if (started->launcher_pid() == spare) _exit(11);
    if (started->signal(SIGKILL) != 0 || started->wait(10s) != kc::ExitStatus{-1, SIGKILL})
      _exit(12);
    // The parent's spare is alive and still the parent's.
    if (kill(spare, 0) != 0 || getppid() == spare) _exit(13);
    _exit(0);
  }
  const int status = kova::test::wait_for(child, 30s);
  if (status == -1) kill(child, SIGKILL);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "wait status " << status << ": the check that failed is numbered in the test";
  auto started = launcher.start(options);
  ASSERT_TRUE(started) << kc::describe(started.error());
  EXPECT_EQ(started->launcher_pid(), spare) << "the parent's spare was not used";
  EXPECT_EQ(started->signal(SIGKILL), 0);
  EXPECT_EQ(started->wait(10s), (kc::ExitStatus{-1, SIGKILL}));
}

TEST(Spare, AChildHoldingCopiesOfItsChannelDoesNotDelayTheLaunch) {
  kc::Launcher launcher;
  kc::Options options = sleeper();
  options.timeout = 5s;
  ASSERT_EQ(launcher.prepare(options.launcher), 0);
  const pid_t spare = launcher.spare_pid();
  // Holds a copy of every descriptor this process has, the spare's request
  // socket among them, and never execs.
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    for (;;) pause();
  }
  auto started = launcher.start(options);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ASSERT_TRUE(started) << kc::describe(started.error());
  EXPECT_EQ(started->launcher_pid(), spare);
  EXPECT_EQ(started->signal(SIGKILL), 0);
  EXPECT_EQ(started->wait(10s), (kc::ExitStatus{-1, SIGKILL}));
}

TEST(Spare, EachLaunchStartsTheNextAndThreadsShareOne) {
  const auto before = open_fds();
  {
    kc::Launcher launcher;
    std::vector<std::thread> threads;
    std::vector<std::string> faults(6);
    for (std::size_t t = 0; t < faults.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          kc::Options options = probe_options();
          options.argv = {"/bin/sh", "-c", "exit " + std::to_string(i)};
          auto started = launcher.start(options);
          if (!started) {
            faults[t] += kc::describe(started.error()) + "; ";
          } else if (started->wait(10s) != kc::ExitStatus{i, 0}) {
            faults[t] += "wrong status; ";
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& fault : faults) EXPECT_EQ(fault, "");
    // The last launch asked for a spare: it comes.
    for (int i = 0; i < 500 && launcher.spare_pid() < 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(launcher.spare_pid(), 0);
  }
  EXPECT_EQ(open_fds(), before);
  EXPECT_FALSE(has_children());
}

// What a process leaves of a spare at its end, run in a child of the test
// with its standard error on a pipe.
struct Ending {
  const char* name;
  std::function<void(int report)> body;
};

TEST(Spare, NoTraceAtTheEnd) {
  static std::unique_ptr<kc::Launcher> kept;
  const Ending endings[] = {
      {"the object freed",
       [](int report) {
         pid_t spare;
         {
           kc::Launcher launcher;
           launcher.prepare(kova::test::kova_path());
           spare = launcher.spare_pid();
         }
         (void)!write(report, &spare, sizeof spare);
         _exit(has_children() ? 3 : 0);
       }},
      {"the object freed on a thread that ends",
       [](int report) {
         pid_t spare = -1;
         std::thread([&] {
           kc::Launcher launcher;
           launcher.prepare(kova::test::kova_path());
           spare = launcher.spare_pid();
         }).join();
         (void)!write(report, &spare, sizeof spare);
         _exit(has_children() ? 3 : 0);
       }},
      {"exit() with the object alive",
       [](int report) {
         kept = std::make_unique<kc::Launcher>();
         kept->prepare(kova::test::kova_path());
         const pid_t spare = kept->spare_pid();
         (void)!write(report, &spare, sizeof spare);
         std::exit(0);
       }},
      {"_exit() with the object alive",
       [](int report) {
         auto* leaked = new kc::Launcher;
         leaked->prepare(kova::test::kova_path());
         const pid_t spare = leaked->spare_pid();
         (void)!write(report, &spare, sizeof spare);
         _exit(0);
       }},
  };
  // Orphans come to this process, so that the spare's end can be seen.
  int was_subreaper = 0;
  prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper, 0, 0, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    int report[2], err[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(30);
      dup2(err[1], 2);
      ending.body(report[1]);
      _exit(4);
    }
    close(report[1]);
    close(err[1]);
    pid_t spare = -1;
    EXPECT_EQ(read(report[0], &spare, sizeof spare), static_cast<ssize_t>(sizeof spare));
    const int status = kova::test::wait_for(child, 30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_GT(spare, 0);
    // Whatever is left ends by itself, started nothing and wrote nothing.
    for (int i = 0; i < 1000 && spare > 0 && state_of(spare) != '-' && state_of(spare) != 'Z'; ++i)
      std::this_thread::sleep_for(10ms);
    if (spare > 0 && state_of(spare) == 'Z') {
      // The empty request's rejection, or SIGPIPE from writing it into the
      // pipe its reader closed.
      const int spare_status = kova::test::wait_for(spare, 1s);
      EXPECT_TRUE((WIFEXITED(spare_status) && WEXITSTATUS(spare_status) == 1) ||
                  (WIFSIGNALED(spare_status) && WTERMSIG(spare_status) == SIGPIPE))
          << "the spare's wait status " << spare_status;
    }
    EXPECT_EQ(state_of(spare), '-');
    EXPECT_EQ(kova::test::read_all(err[0], 1s), "");
    EXPECT_FALSE(has_children());
    close(report[0]);
    close(err[0]);
  }
  prctl(PR_SET_CHILD_SUBREAPER, static_cast<unsigned long>(was_subreaper), 0, 0, 0);
}

std::atomic<pid_t> handled_on{0};

TEST(Spare, ItsThreadTakesNoSignalOfTheCallers) {
  struct sigaction action {}, old{};
  action.sa_handler = [](int) { handled_on = static_cast<pid_t>(syscall(SYS_gettid)); };
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  kc::Launcher launcher;
  auto started = launcher.start(sleeper());
  ASSERT_TRUE(started) << kc::describe(started.error());
  // The object's thread is there once a spare is.
  for (int i = 0; i < 500 && launcher.spare_pid() < 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(launcher.spare_pid(), 0);
  // Blocked here, the signal goes to any thread that takes it, or waits.
  sigset_t usr1, was;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &was);
  handled_on = 0;
  kill(getpid(), SIGUSR1);
  std::this_thread::sleep_for(50ms);
  const pid_t before_unblocking = handled_on;
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(before_unblocking, 0) << "handled on thread " << before_unblocking;
  EXPECT_EQ(handled_on.load(), static_cast<pid_t>(syscall(SYS_gettid)));
  EXPECT_EQ(started->signal(SIGKILL), 0);
  EXPECT_EQ(started->wait(10s), (kc::ExitStatus{-1, SIGKILL}));
}

TEST(Spare, TurnedOffByTheEnvironmentOrTheObject) {
  setenv("KOVA_SPARE", "0", 1);
  kc::Launcher off_by_environment;
  unsetenv("KOVA_SPARE");
  kc::Launcher off(false);
  for (kc::Launcher* launcher : {&off_by_environment, &off}) {
    EXPECT_FALSE(launcher->spares());
    EXPECT_EQ(launcher->prepare(kova::test::kova_path()), 0);
    auto started = launcher->start(sleeper());
    ASSERT_TRUE(started) << kc::describe(started.error());
    EXPECT_EQ(launcher->spare_pid(), -1);
    EXPECT_EQ(started->signal(SIGKILL), 0);
    EXPECT_EQ(started->wait(10s), (kc::ExitStatus{-1, SIGKILL}));
  }
  EXPECT_TRUE(kc::Launcher().spares());
  kc::Launcher on;
  EXPECT_EQ(on.prepare("/nonexistent/kova"), ENOENT);
}

}  // namespace
