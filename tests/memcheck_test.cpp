// The dynamically linked launcher under valgrind's memcheck: no invalid
// access on any path, no definitely lost block, on an accepted request as on
// rejected ones.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "launcher_run.h"

namespace kova::test {
namespace {

struct Memcheck {
  RunResult result;
  /// Everything valgrind reported, from the launcher and its child.
  std::string report;
};

Memcheck run_memcheck(const std::string& input) {
  char dir[] = "/tmp/kova-memcheck-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  RunOptions launch;
  launch.input = input;
  launch.program = KOVA_DYNAMIC_BIN;
  // Quiet: only errors reach the log, so a clean run leaves it empty.
  launch.wrapper = {KOVA_VALGRIND,
                    "-q",
                    "--error-exitcode=99",
                    "--leak-check=full",
                    "--show-leak-kinds=definite",
                    "--errors-for-leak-kinds=definite",
                    "--track-fds=no",
                    std::string("--log-file=") + dir + "/%p"};
  launch.timeout = std::chrono::milliseconds(60000);
  Memcheck run{run_kova(launch), {}};

  DIR* logs = opendir(dir);
  while (const dirent* entry = logs != nullptr ? readdir(logs) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = std::string(dir) + "/" + entry->d_name;
    std::ifstream log(path);
    // Errors are the lines marked ==PID==; valgrind's own notes, such as
    // the warning for pidfd_open, which it does not know, are --PID--.
    for (std::string line; std::getline(log, line);)
      if (line.rfind("--", 0) != 0) run.report += line + "\n";
    unlink(path.c_str());
  }
  if (logs != nullptr) closedir(logs);
  rmdir(dir);
  return run;
}

bool have_valgrind() {
  if (access(KOVA_VALGRIND, X_OK) == 0) return true;
  const char* ci = std::getenv("CI");
  // CI installs valgrind; there its absence is a failure, not a skip.
  if (ci != nullptr && std::strcmp(ci, "true") == 0) ADD_FAILURE() << "valgrind is missing";
  return false;
}

TEST(Memcheck, AcceptedRequestIsCleanAndLeakFree) {
  if (!have_valgrind()) GTEST_SKIP() << "valgrind is not installed";
  // Every kind of string the Request owns, a cwd that is replaced, and
  // terminal modes.
  const Memcheck run = run_memcheck(
      R"({"argv":["/bin/true","a\u0041\n"],"cwd":"/tmp","cwd":"/","env":{"A":"1","B":"x\u0000y"},)"
      R"("cols":100,"rows":30,"modes":{"echo":false,"intr":7}})");
  EXPECT_EQ(run.result.status, 0) << run.report;
  EXPECT_EQ(run.result.err, "");
  ASSERT_TRUE(run.result.pid().has_value()) << run.result.out;
  EXPECT_EQ(run.result.fds.size(), 1u);
  EXPECT_EQ(run.report, "");
}

// Wait mode: the strings are released before the wait, and the launcher
// ends with the program's status. valgrind has no pidfd_open: the master
// comes alone, as on a kernel without one.
TEST(Memcheck, WaitModeIsCleanAndLeakFree) {
  if (!have_valgrind()) GTEST_SKIP() << "valgrind is not installed";
  const Memcheck run =
      run_memcheck(R"({"argv":["/bin/sh","-c","exit 3"],"cwd":"/","env":{"A":"1"},"wait":true})");
  EXPECT_EQ(run.result.status, 3) << run.report;
  EXPECT_EQ(run.result.err, "");
  ASSERT_TRUE(run.result.pid().has_value()) << run.result.out;
  EXPECT_GE(run.result.fds.size(), 1u);
  EXPECT_EQ(run.report, "");
}

TEST(Memcheck, RejectedRequestsMakeNoInvalidAccess) {
  if (!have_valgrind()) GTEST_SKIP() << "valgrind is not installed";
  // Ended at different depths, with strings in flight; what is left is
  // still reachable from the stack that exit was called from.
  struct Case {
    const char* name;
    std::string input;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"unknown key", R"({"argv":["/bin/true"],"env":{"A":"1"},"bogus":1})", 1,
       "{\"ok\":false,\"error\":\"unknown key\",\"errno\":0}\n"},
      {"cut inside env", R"({"argv":["/bin/true"],"env":{"A":"1","B":)", 1,
       "{\"ok\":false,\"error\":\"env value must be a string\",\"errno\":0}\n"},
      {"cut inside a string", "{\"argv\":[\"/bin/tr", 1,
       "{\"ok\":false,\"error\":\"argv element must be a string\",\"errno\":0}\n"},
      {"program not found", R"({"argv":["/nonexistent/kova-test"],"env":{"A":"1"}})", 2,
       "{\"ok\":false,\"error\":\"execvp: No such file or directory\",\"errno\":2}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Memcheck run = run_memcheck(c.input);
    EXPECT_EQ(run.result.status, c.status) << run.report;
    EXPECT_EQ(run.result.err, c.err);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.report, "");
  }
}

}  // namespace
}  // namespace kova::test
