// The client library against the real launcher and against fake launchers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <pty.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "kova/client.h"
#include "launcher_run.h"
#include "probe.h"

extern char** environ;

namespace kc = kova::client;
using kova::test::parse_probe;
using kova::test::Probe;
using kova::test::probe_options;
using kova::test::read_all;
using kova::test::words;
using namespace std::chrono_literals;

namespace {

// A failed launch or a missing probe line is recorded here as a test failure with its text.
// Callers only need ASSERT_TRUE on the result, to stop before they dereference an empty optional.
std::optional<Probe> run_probe(const kc::Options& options) {
  auto launched = kc::launch(options);
  if (!launched) {
    ADD_FAILURE() << kc::kind_name(launched.error().kind) << ": " << kc::describe(launched.error());
    return std::nullopt;
  }
  EXPECT_GT(launched->pid, 0);
  // Reads while `launched` still owns the master: it is closed when `launched` goes, and the
  // output could no longer be read.
  const std::string output = read_all(launched->master.get());
  auto probe = parse_probe(output);
  if (!probe) ADD_FAILURE() << "no probe line in: " << output;
  return probe;
}

// The iterator's own descriptor is in the set too, at the lowest free number. Two calls agree when
// nothing leaked: with 0 to 2 open both give {0,1,2,3}, while a leak at 3 pushes the iterator to 4
// and gives {0,1,2,3,4}.
std::set<int> open_fds() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    fds.insert(std::stoi(entry.path().filename()));
  return fds;
}

// Whether this process has a child, ended or not. WNOWAIT: the check
// collects nothing, so it takes no status from anyone.
bool has_children() {
  // With WNOHANG the call returns 0 when children exist, even if none has ended, and -1 with
  // ECHILD when there are none. The contents of `info` do not matter here.
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// The descriptors the probe saw, but for the launcher's end of the handoff
// socket on `sock`, which older launchers leave to the program.
std::set<int> descriptors_but_socket(const Probe& probe, int sock) {
  // Both the number and the kind must match before an entry is dropped. With `sock` 3,
  // "socket:[991]" at 3 is left out, but "pipe:[991]" at 3 is kept and makes the caller's
  // comparison fail.
  std::set<int> numbers;
  for (const auto& [fd, target] : probe.fds) {
    if (fd != sock || target.rfind("socket:", 0) != 0) numbers.insert(fd);
  }
  return numbers;
}

// The number that /proc shows in "pipe:[N]". It is the same in every process that holds the pipe,
// so a test can check that the program got this very pipe and not just some pipe.
std::string inode_of(int fd) {
  struct stat st;
  fstat(fd, &st);
  return std::to_string(st.st_ino);
}

// A temporary directory, removed with everything in it.
struct TempDir {
  std::filesystem::path path;
  // mkdtemp() replaces the X's in place, so the template has to be a writable array and not a
  // pointer to a literal.
  TempDir() {
    char name[] = "/tmp/kova-client-XXXXXX";
    path = mkdtemp(name);
  }
  // Scripts and pid files live in here, so the object has to outlive the launches that use them.
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(ClientRoundTrip, AwkwardBytesReachTheProgramUnchanged) {
  std::string every_byte;
  // Starts at 1 because a NUL ends a C string and can stand in neither an argument nor an
  // environment entry; this leaves 255 bytes.
  for (int b = 1; b < 256; ++b) every_byte += static_cast<char>(b);
  TempDir tmp;
  // Every byte a file name can hold but '/'.
  std::string dir_name;
  // Without NUL and '/' 254 bytes remain, which just fits the 255 bytes Linux allows for one file
  // name.
  for (int b = 1; b < 256; ++b) {
    if (b != '/') dir_name += static_cast<char>(b);
  }
  const std::string cwd = (tmp.path / dir_name).string();
  ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0) << std::strerror(errno);

  kc::Options options = probe_options();
  options.argv.insert(options.argv.end(), {"", "\"quoted\"", "back\\slash\\", "\x01\x1f\x7f",
                                           "caf\xc3\xa9 \xe2\x82\xac", "\xff\xfe\x80 not utf-8",
                                           "\\u0041 stays", every_byte});
  options.cwd = cwd;
  options.env = std::vector<std::pair<std::string, std::string>>{
      {"PLAIN", "value"}, {"AWKWARD", every_byte}, {"N\"\\\x01\xc3\xa9\xff", "name bytes"},
      {"EMPTY", ""},      {"DUP", "first"},        {"DUP", "second"}};
  const auto probe = run_probe(options);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->argv, options.argv);
  EXPECT_EQ(probe->cwd, cwd);
  // Order counts in this comparison. DUP was given twice and appears once, with its later value,
  // and EMPTY stays as a name with nothing after the '='.
  EXPECT_EQ(probe->env,
            (std::vector<std::string>{"PLAIN=value", "AWKWARD=" + every_byte,
                                      "N\"\\\x01\xc3\xa9\xff=name bytes", "EMPTY=", "DUP=second"}));
}

TEST(ClientRoundTrip, LargestRequestIsAcceptedByTheLauncher) {
  kc::Options options = probe_options();
  // An argument adds its content plus a comma and two quotes to the request, and 'a' needs no
  // escape. With a base of 100 bytes and a limit of 65535 the filler is 65432 letters: 100 + 3 +
  // 65432 = 65535.
  const std::size_t base = kc::encode_request(options).value().size();
  // One more argument: ,"" plus its content fills the request to the byte.
  options.argv.push_back(std::string(kc::MAX_REQUEST_BYTES - base - 3, 'a'));
  ASSERT_EQ(kc::encode_request(options).value().size(), kc::MAX_REQUEST_BYTES);
  const auto probe = run_probe(options);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->argv, options.argv);
  // One byte more crosses the limit, and the client itself has to refuse the request before a
  // launcher sees it.
  options.argv.back() += 'a';
  EXPECT_EQ(kc::encode_request(options).error().kind, kc::ErrorKind::Refused);
}

TEST(ClientRoundTrip, EncodingEscapesWhatTheLauncherNeedsEscaped) {
  kc::Options options;
  options.argv = {"a\"b\\c\n\t\r\b\f\x01\x7f\xc3\xa9\xff"};
  options.cols = 120;
  options.rows = 40;
  EXPECT_EQ(kc::encode_request(options).value(),
            "{\"argv\":[\"a\\\"b\\\\c\\n\\t\\r\\b\\f\\u0001\\u007f\xc3\xa9\xff\"],"
            "\"cols\":120,\"rows\":40}");
}

TEST(ClientRoundTrip, UnsetEnvInheritsTheCallersWithoutTheSocketVariable) {
  setenv("KOVA_CLIENT_TEST_MARK", "inherited", 1);
  // A stray KOVA_SOCK_FD in the caller must not redirect the handoff.
  setenv("KOVA_SOCK_FD", "99", 1);
  const auto probe = run_probe(probe_options());
  ASSERT_TRUE(probe);
  EXPECT_NE(std::find(probe->env.begin(), probe->env.end(), "KOVA_CLIENT_TEST_MARK=inherited"),
            probe->env.end());
  for (const auto& entry : probe->env) EXPECT_NE(entry.rfind("KOVA_SOCK_FD=", 0), 0u) << entry;

  // An empty environment is empty, not inherited.
  kc::Options options = probe_options();
  options.env.emplace();
  const auto bare = run_probe(options);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->env.empty());

  // A caller that cleared its environment (clearenv() leaves environ null)
  // passes on that empty one.
  char** const saved = environ;
  clearenv();
  const auto cleared = run_probe(probe_options());
  environ = saved;
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->env.empty());
}

struct RefusalCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything; each one breaks
  // an otherwise valid request in place.
  void (*change)(kc::Options&);
  // The exact text expected; nullptr for the cases of a request that is too large, where only the
  // part naming the limit is looked for.
  const char* message;
};

TEST(ClientRefusal, EveryUnrepresentableRequestIsRefusedBeforeAnythingStarts) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  const RefusalCase cases[] = {
      {"no argv", [](kc::Options& o) { o.argv.clear(); }, "argv is empty: a program is required"},
      {"65 arguments", [](kc::Options& o) { o.argv.resize(65, "x"); },
       "argv has 65 strings, at most 64 are allowed"},
      {"NUL in argv", [](kc::Options& o) { o.argv.push_back(std::string("a\0b", 3)); },
       "argv[1] holds a NUL byte"},
      {"NUL in cwd", [](kc::Options& o) { o.cwd = std::string("/tmp\0x", 6); },
       "cwd holds a NUL byte"},
      {"empty env name",
       [](kc::Options& o) {
         o.env = Env{{"", "v"}};
       },
       "env name is empty"},
      {"'=' in env name",
       [](kc::Options& o) {
         o.env = Env{{"A=B", "v"}};
       },
       "env name holds '=': A=B"},
      {"NUL in env name",
       [](kc::Options& o) {
         o.env = Env{{std::string("A\0B", 3), "v"}};
       },
       "env entry holds a NUL byte"},
      {"NUL in env value",
       [](kc::Options& o) {
         o.env = Env{{"A", std::string("\0", 1)}};
       },
       "env entry holds a NUL byte"},
      {"cols 0", [](kc::Options& o) { o.cols = 0; }, "cols 0 is out of 1..65535"},
      {"cols 65536", [](kc::Options& o) { o.cols = 65536; }, "cols 65536 is out of 1..65535"},
      {"rows -1", [](kc::Options& o) { o.rows = -1; }, "rows -1 is out of 1..65535"},
      {"rows 65536", [](kc::Options& o) { o.rows = 65536; }, "rows 65536 is out of 1..65535"},
      {"width_px -1", [](kc::Options& o) { o.width_px = -1; }, "width_px -1 is out of 0..65535"},
      {"height_px 65536", [](kc::Options& o) { o.height_px = 65536; },
       "height_px 65536 is out of 0..65535"},
      {"too large raw", [](kc::Options& o) { o.argv.push_back(std::string(65536, 'a')); }, nullptr},
      // 11000 control bytes are 66000 bytes once escaped.
      {"too large escaped", [](kc::Options& o) { o.argv.push_back(std::string(11000, '\x01')); },
       nullptr},
      {"pass descriptor 2", [](kc::Options& o) { o.pass_fds = {2}; },
       "descriptor 2 cannot be passed: 0 to 2 are the program's terminal"},
      {"pass a closed descriptor", [](kc::Options& o) { o.pass_fds = {1000}; },
       "descriptor 1000 to pass is not open"},
      {"unknown mode", [](kc::Options& o) { o.modes = {{"echo", true}, {"swtch", 0}}; },
       "unknown terminal mode 'swtch'"},
      {"stty's off spelling", [](kc::Options& o) { o.modes = {{"-echo", true}}; },
       "unknown terminal mode '-echo'"},
      {"flag given a number", [](kc::Options& o) { o.modes = {{"echo", 0}}; },
       "terminal mode 'echo' is a flag: true or false, not a number"},
      {"control character given a flag", [](kc::Options& o) { o.modes = {{"intr", true}}; },
       "terminal mode 'intr' is a control character: a number, not true"},
      {"control character 256", [](kc::Options& o) { o.modes = {{"intr", 256}}; },
       "terminal mode 'intr' 256 is out of 0..255"},
      {"min -1", [](kc::Options& o) { o.modes = {{"min", -1}}; },
       "terminal mode 'min' -1 is out of 0..255"},
      {"cancel descriptor closed", [](kc::Options& o) { o.cancel_fd = 1000; },
       "cancel descriptor 1000 is not open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kc::Options options;
    options.argv = {"/bin/true"};
    // A launcher that cannot be started: reaching it would be a LocalError.
    options.launcher = "/nonexistent/kova";
    c.change(options);
    const auto result = kc::launch(options);
    ASSERT_FALSE(result);
    EXPECT_EQ(kc::kind_name(result.error().kind), std::string("Refused"));
    if (c.message != nullptr) {
      EXPECT_EQ(result.error().message, c.message);
    } else {
      EXPECT_NE(result.error().message.find("at most 65535 are allowed"), std::string::npos)
          << result.error().message;
    }
  }
}

TEST(ClientRefusal, LimitsThemselvesAreAccepted) {
  kc::Options options = probe_options();
  options.argv.resize(64, "x");
  options.cols = 65535;
  options.rows = 1;
  options.width_px = 65535;
  options.height_px = 1;
  const auto probe = run_probe(options);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->argv.size(), 64u);
  EXPECT_EQ(probe->winsize, (std::vector<std::string>{"65535", "1", "65535", "1"}));
}

TEST(ClientRoundTrip, EnvironmentOfAnySizeReachesTheProgram) {
  // Far past what a request could carry: 1000 entries, about 300 kB.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    // The letter changes from entry to entry, so values that got swapped or shifted would show:
    // VAR27 has 27 % 26 = 1 and holds 300 times 'b'.
    env.emplace_back("VAR" + std::to_string(i), std::string(300, static_cast<char>('a' + i % 26)));
    expected.push_back(env.back().first + "=" + env.back().second);
  }
  // A later duplicate wins, in the first one's place; the socket variable
  // is the launcher's and never reaches the program.
  env.emplace_back("VAR7", "again");
  // Entry i stands at index i, so the repeated VAR7 changes index 7 and adds no entry at the end.
  expected[7] = "VAR7=again";
  env.emplace_back("KOVA_SOCK_FD", "12");
  kc::Options options = probe_options();
  options.env = env;
  // Some 300 kB of environment with an encoded request below 200 bytes shows that the entries
  // travel outside the request, and so are not bound by its size limit.
  ASSERT_LT(kc::encode_request(options).value().size(), 200u) << "the environment went in the request";
  const auto probe = run_probe(options);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->env, expected);
}

struct LauncherErrorCase {
  const char* name;
  std::vector<std::string> argv;
  // Unset keeps the caller's directory. An empty string is a directory that was asked for, and it
  // has to fail as one that does not exist.
  std::optional<std::string> cwd;
  kc::ErrorKind kind;
  int error_number;
};

TEST(ClientLauncherErrors, StartFailuresBecomeTypedErrors) {
  TempDir tmp;
  const std::string file = (tmp.path / "plain-file").string();
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before a
  // launch uses the file. It is created without execute permission, which the "program not
  // executable" case relies on.
  std::ofstream(file) << "not a directory\n";
  const std::string script = (tmp.path / "no-interpreter").string();
  std::ofstream(script) << "#!/nonexistent/interpreter\n";
  // The script must be executable, so that starting it fails on the missing interpreter and not on
  // permissions. The kernel reports that as ENOENT, the same as for a missing program.
  chmod(script.c_str(), 0755);
  // ENOENT comes up for a missing program and for a missing directory alike, so the error number
  // alone cannot tell them apart and the kind has to. The plain file serves twice: as a directory
  // it gives ENOTDIR, as a program EACCES.
  const LauncherErrorCase cases[] = {
      {"absolute path missing",
       {"/nonexistent/program"},
       std::nullopt,
       kc::ErrorKind::ProgramNotFound,
       ENOENT},
      {"name not along PATH",
       {"kova-no-such-program"},
       std::nullopt,
       kc::ErrorKind::ProgramNotFound,
       ENOENT},
      {"interpreter missing", {script}, std::nullopt, kc::ErrorKind::ProgramNotFound, ENOENT},
      {"missing program in an existing cwd",
       {"./nothing-here"},
       tmp.path.string(),
       kc::ErrorKind::ProgramNotFound,
       ENOENT},
      {"cwd missing", {"/bin/true"}, "/nonexistent/dir", kc::ErrorKind::CwdNotFound, ENOENT},
      {"cwd empty", {"/bin/true"}, "", kc::ErrorKind::CwdNotFound, ENOENT},
      {"cwd a file", {"/bin/true"}, file, kc::ErrorKind::CwdNotFound, ENOTDIR},
      {"program not executable", {file}, std::nullopt, kc::ErrorKind::SystemError, EACCES},
      {"program a directory",
       {tmp.path.string()},
       std::nullopt,
       kc::ErrorKind::SystemError,
       EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kc::Options options = probe_options();
    options.argv = c.argv;
    options.cwd = c.cwd;
    const auto result = kc::launch(options);
    ASSERT_FALSE(result);
    const kc::Error& error = result.error();
    EXPECT_EQ(kc::kind_name(error.kind), std::string(kc::kind_name(c.kind)));
    // The label is "execvp" even where the directory was at fault. Callers have to go by the kind
    // to tell the two apart.
    EXPECT_EQ(error.label, "execvp");
    EXPECT_EQ(error.error_number, c.error_number);
    EXPECT_EQ(error.exit_status, 2);
  }
}

// Fake launchers: shell scripts that end in every way a broken one could.
struct FakeCase {
  const char* name;
  const char* script;
  kc::ErrorKind kind;
  // Compared exactly. For a SystemError it is the text after the label, so "posix_openpt: No such
  // device" is expected here as "No such device".
  const char* message;
};

// The stream is closed at the end of its statement, before anything launches the script: Linux
// refuses to execute a file that is still open for writing (ETXTBSY). A second call with the same
// name replaces the script.
std::string write_fake(const TempDir& tmp, const std::string& name, const std::string& body) {
  const std::string path = (tmp.path / name).string();
  std::ofstream(path) << body;
  chmod(path.c_str(), 0755);
  return path;
}

TEST(ClientFakeLauncher, SignalsAndBrokenProtocolAreToldApart) {
  // Death by a signal outweighs a success line that was already written. Exit status 0 needs
  // exactly one complete line ending in a newline, and a descriptor as well. Status 1 needs an
  // error line, status 2 an error line with a label, and other statuses break the protocol.
  const FakeCase cases[] = {
      {"killed", "#!/bin/sh\nkill -KILL $$\n", kc::ErrorKind::LauncherSignaled,
       "killed by signal 9"},
      {"crashed after the line", "#!/bin/sh\necho '{\"ok\":true,\"pid\":1}'\nkill -SEGV $$\n",
       kc::ErrorKind::LauncherSignaled, "killed by signal 11"},
      {"success without handoff", "#!/bin/sh\ncat >/dev/null\necho '{\"ok\":true,\"pid\":42}'\n",
       kc::ErrorKind::ProtocolError, "success line but no descriptor was handed over"},
      {"garbage on stdout", "#!/bin/sh\necho hello\n", kc::ErrorKind::ProtocolError,
       "exit status 0 without a success line"},
      {"two success lines",
       "#!/bin/sh\necho '{\"ok\":true,\"pid\":42}'\necho '{\"ok\":true,\"pid\":42}'\n",
       kc::ErrorKind::ProtocolError, "exit status 0 without a success line"},
      {"line without newline", "#!/bin/sh\nprintf '{\"ok\":true,\"pid\":42}'\n",
       kc::ErrorKind::ProtocolError, "exit status 0 without a success line"},
      {"negative pid", "#!/bin/sh\necho '{\"ok\":true,\"pid\":-5}'\n", kc::ErrorKind::ProtocolError,
       "success line with an impossible pid"},
      {"exit 3", "#!/bin/sh\nexit 3\n", kc::ErrorKind::ProtocolError, "unexpected exit status 3"},
      {"exit 1 silent", "#!/bin/sh\nexit 1\n", kc::ErrorKind::ProtocolError,
       "exit status 1 without an error line"},
      {"exit 2 unlabelled",
       "#!/bin/sh\necho '{\"ok\":false,\"error\":\"nolabel\",\"errno\":5}' >&2\nexit 2\n",
       kc::ErrorKind::ProtocolError, "malformed system error line"},
      {"rejected",
       "#!/bin/sh\necho '{\"ok\":false,\"error\":\"unknown key\",\"errno\":0}' >&2\nexit 1\n",
       kc::ErrorKind::Rejected, "unknown key"},
      {"system error",
       "#!/bin/sh\necho '{\"ok\":false,\"error\":\"posix_openpt: No such device\",\"errno\":19}' "
       ">&2\nexit 2\n",
       kc::ErrorKind::SystemError, "No such device"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kc::Options options = probe_options();
    options.launcher = write_fake(tmp, "fake", c.script);
    const auto result = kc::launch(options);
    ASSERT_FALSE(result);
    EXPECT_EQ(kc::kind_name(result.error().kind), std::string(kc::kind_name(c.kind)));
    EXPECT_EQ(result.error().message, c.message);
    // The launcher's single error string is expected back in pieces: the label before the colon,
    // the message after it, and the errno as a number.
    if (c.kind == kc::ErrorKind::SystemError) {
      EXPECT_EQ(result.error().label, "posix_openpt");
      EXPECT_EQ(result.error().error_number, 19);
    }
    std::filesystem::remove(options.launcher);
  }
}

// A fake in Python, which can pass descriptors: sends `message` with the
// descriptors `fds` names ("master", "pipe"; "led": a master whose terminal
// a child of the fake leads) and prints a success line naming `pid` (a
// Python expression; "leader" is that child's pid).
std::string python_fake(const TempDir& tmp, const std::string& message, const std::string& fds,
                        const std::string& pid = "os.getpid()") {
  // The request is read to its end before anything else. The child reports through the ready pipe
  // only after login_tty(), so "led" has its session leader before the handoff and the pid check
  // cannot run too early. `fds` is split at spaces: "" sends no descriptor, and a repeated name
  // sends the same one several times, each arriving under a number of its own.
  return write_fake(tmp, "fake.py",
                    "#!/usr/bin/env python3\n"
                    "import os, socket, sys\n"
                    "sys.stdin.buffer.read()\n"
                    "master, slave = os.openpty()\n"
                    "r, w = os.pipe()\n"
                    "led, led_slave = os.openpty()\n"
                    "ready_r, ready_w = os.pipe()\n"
                    "leader = os.fork()\n"
                    "if leader == 0:\n"
                    "    os.login_tty(led_slave)\n"
                    "    os.write(ready_w, b'.')\n"
                    "    os.execv('/bin/sleep', ['sleep', '10'])\n"
                    "os.read(ready_r, 1)\n"
                    "names = {'master': master, 'pipe': r, 'led': led}\n"
                    "fds = [names[n] for n in '" +
                        fds +
                        "'.split()]\n"
                        "sock = socket.socket(fileno=3)\n"
                        "socket.send_fds(sock, [b'" +
                        message +
                        "'], fds)\n"
                        "print('{\"ok\":true,\"pid\":%d}' % (" + pid + "), flush=True)\n");
}

TEST(ClientFakeLauncher, HandoffMessageIsCheckedAndExtrasClosed) {
  struct Case {
    const char* name;
    const char* message;
    const char* fds;
    // Pasted into the script as a Python expression, so "leader" is evaluated there and not here.
    const char* pid;
    const char* error;  // nullptr: success
  };
  // The "well-formed" case hands over a terminal that has no session and names the fake itself,
  // which is accepted. Pid 1 on the same terminal is refused, and so is pid 1 on a terminal whose
  // session another process leads.
  const Case cases[] = {
      {"well-formed", "x", "master", "os.getpid()", nullptr},
      {"the session leader's pid", "x", "led", "leader", nullptr},
      {"two descriptors", "x", "master pipe", "os.getpid()",
       "handoff message carries 2 descriptors, not one"},
      {"no descriptor", "x", "", "os.getpid()", "handoff message carries 0 descriptors, not one"},
      {"two bytes", "xy", "master", "os.getpid()", "handoff message is not the single byte 'x'"},
      {"wrong byte", "y", "master", "os.getpid()", "handoff message is not the single byte 'x'"},
      {"not a terminal", "x", "pipe", "os.getpid()",
       "handed-over descriptor is not a pseudo-terminal master"},
      // A signal sent to such a pid would reach a process the launch never
      // started.
      {"pid 1, terminal without a session", "x", "master", "1",
       "success line names pid 1, which is not the program on the terminal handed over"},
      {"pid 1, terminal led by another", "x", "led", "1",
       "success line names pid 1, which is not the program on the terminal handed over"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kc::Options options = probe_options();
    options.launcher = python_fake(tmp, c.message, c.fds, c.pid);
    // Taken after the script was written. The result lives in the inner block, so that a
    // successful launch has closed its master by the time the descriptors are compared.
    const auto before = open_fds();
    {
      const auto result = kc::launch(options);
      if (c.error == nullptr) {
        ASSERT_TRUE(result) << kc::describe(result.error());
        // The received master must be close-on-exec, or a program this process starts later would
        // inherit it and keep the terminal open.
        EXPECT_EQ(fcntl(result.value().master.get(), F_GETFD), FD_CLOEXEC);
      } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, kc::ErrorKind::ProtocolError);
        EXPECT_EQ(result.error().message, c.error);
      }
    }
    EXPECT_EQ(open_fds(), before) << "a descriptor was left open";
  }
}

// Fills every free descriptor number below a low limit but `room`, and
// gives everything back when it goes.
class DescriptorShortage {
 public:
  // Lowers the soft limit only, so the old value can be set again without privilege. Duplicates of
  // descriptor 0 then fill the free numbers until fcntl() fails, and the last `room` of them are
  // closed again. With 0 to 3 open it takes 4 to 63, and a room of 8 frees 56 to 63. Descriptor 0
  // must be open, or nothing is taken.
  explicit DescriptorShortage(int room) {
    getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &low);
    // Close-on-exec keeps these fillers out of the launchers and programs started during the
    // shortage.
    for (int fd; (fd = fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) taken_.push_back(fd);
    for (int i = 0; i < room && !taken_.empty(); ++i) {
      close(taken_.back());
      taken_.pop_back();
    }
  }
  // A copy would close the same numbers a second time, and by then they may belong to something
  // else.
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;
  ~DescriptorShortage() {
    for (const int fd : taken_) close(fd);
    setrlimit(RLIMIT_NOFILE, &old_);
  }

 private:
  rlimit old_{};
  std::vector<int> taken_;
};

// The error of a launch through `via` (launch() or start()) short of
// descriptors for what the launcher hands over.
template <typename Via>
kc::Error short_of_descriptors_for_the_handoff(Via via) {
  TempDir tmp;
  kc::Options options = probe_options();
  // Eight descriptors, when the launch leaves room for four at most.
  options.launcher = python_fake(tmp, "x", "master pipe pipe pipe pipe pipe pipe pipe");
  // Counted outside the shortage, here and after it, because listing the descriptors needs a free
  // one itself.
  const auto before = open_fds();
  // decltype does not call `via`; it only yields the result type, which differs between launch()
  // and start(). Starting with an error lets the variable outlive the block in which it is
  // assigned.
  auto result = decltype(via(options))(kc::Error{});
  {
    // Room for the pipes and the socket pair, of which the launch keeps
    // four once the launcher has its ends.
    DescriptorShortage shortage(8);
    result = via(options);
  }
  EXPECT_EQ(open_fds(), before) << "a descriptor was left open";
  // An unexpected success is recorded here, and the blank error returned then also fails the
  // caller's comparisons.
  if (result) {
    ADD_FAILURE() << "the launch succeeded";
    return kc::Error{};
  }
  return result.error();
}

// When the kernel cannot install the descriptors, the message arrives incomplete. That must not be
// taken for a launcher that sent too few of them, so the expected error is the caller's own EMFILE
// and not a ProtocolError.
TEST(ClientFakeLauncher, NoRoomForTheHandoffIsALocalErrorNotTheLaunchers) {
  const kc::Error errors[] = {
      short_of_descriptors_for_the_handoff([](const kc::Options& o) { return kc::launch(o); }),
      short_of_descriptors_for_the_handoff([](const kc::Options& o) { return kc::start(o); }),
  };
  for (const kc::Error& error : errors) {
    EXPECT_EQ(kc::describe(error), "recvmsg: Too many open files");
    EXPECT_EQ(error.kind, kc::ErrorKind::LocalError);
    EXPECT_EQ(error.error_number, EMFILE);
  }
}

TEST(ClientConcurrency, LaunchesShortOfDescriptorsFailLocally) {
  // Threads that together need more descriptors than the limit leaves.
  constexpr int THREADS = 16;
  // Holds only errors other than EMFILE on the caller's side. The threads share it and `local`,
  // and change both under `mutex`.
  std::vector<std::string> faults;
  std::mutex mutex;
  int local = 0;
  // The threads start and end outside the shortage: a sanitizer's runtime
  // needs descriptors of its own to check a thread's first and last calls.
  std::latch ready(THREADS), go(1), done(THREADS), leave(1);
  // The latches run in order: `ready` when the threads exist, `go` once the shortage is in force,
  // `done` when their launches are over, and `leave` after the shortage has ended. Letting threads
  // leave right after `done` would end some of them while descriptors are still short.
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      ready.count_down();
      go.wait();
      for (int i = 0; i < 4; ++i) {
        kc::Options options = probe_options();
        options.argv = {"/bin/true"};
        const auto result = kc::launch(options);
        const std::lock_guard lock(mutex);
        // A success is as good as an EMFILE here. How many launches find room depends on the
        // scheduling, so the count is recorded as a property and not asserted.
        if (result) continue;
        if (result.error().kind == kc::ErrorKind::LocalError &&
            result.error().error_number == EMFILE) {
          ++local;
        } else {
          faults.push_back(kc::describe(result.error()));
        }
      }
      done.count_down();
      leave.wait();
    });
  }
  ready.wait();
  {
    DescriptorShortage shortage(40);
    go.count_down();
    done.wait();
  }
  leave.count_down();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(faults, std::vector<std::string>{});
  RecordProperty("local_emfile_errors", local);
}

// A fake whose handoff socket someone else uses too: a child of it sends a
// pty master of its own, whose terminal holds "impostor", before or after
// the fake sends `sends` masters whose terminals hold "launcher".
std::string sharing_fake(const TempDir& tmp, const std::string& impostor, int sends) {
  // Both messages have the same byte and one pty master each, sent over the same socket, so their
  // form does not tell them apart; the sending process does. waitpid() lets the impostor finish
  // before the script goes on, which makes the order of the messages certain.
  return write_fake(tmp, "fake.py",
                    "#!/usr/bin/env python3\n"
                    "import os, socket, sys\n"
                    "sys.stdin.buffer.read()\n"
                    "sock = socket.socket(fileno=3)\n"
                    "def pty_saying(text):\n"
                    "    master, slave = os.openpty()\n"
                    "    os.write(slave, text)\n"
                    "    return master\n"
                    "def impostor():\n"
                    "    pid = os.fork()\n"
                    "    if pid == 0:\n"
                    "        socket.send_fds(sock, [b'x'], [pty_saying(b'impostor\\n')])\n"
                    "        os._exit(0)\n"
                    "    os.waitpid(pid, 0)\n"
                    "if '" + impostor + "' == 'before': impostor()\n"
                    "for _ in range(" + std::to_string(sends) + "):\n"
                    "    socket.send_fds(sock, [b'x'], [pty_saying(b'launcher\\n')])\n"
                    "if '" + impostor + "' == 'after': impostor()\n"
                    "print('{\"ok\":true,\"pid\":%d}' % os.getpid(), flush=True)\n");
}

TEST(ClientFakeLauncher, OnlyTheLaunchersOwnHandoffIsAccepted) {
  struct Case {
    const char* name;
    const char* impostor;  // when another process sends: before, after, never
    int sends;
    const char* error;  // nullptr: success
  };
  // A foreign message is passed over, whether it comes before or after the real one, and it does
  // not count as a handoff when it is alone. Two messages from the launcher itself are an error,
  // since neither can be preferred.
  const Case cases[] = {
      {"impostor first", "before", 1, nullptr},
      {"impostor last", "after", 1, nullptr},
      {"impostor alone", "before", 0, "success line but no descriptor was handed over"},
      {"launcher twice", "never", 2, "more than one handoff message"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kc::Options options = probe_options();
    options.launcher = sharing_fake(tmp, c.impostor, c.sends);
    const auto before = open_fds();
    {
      const auto result = kc::launch(options);
      if (c.error == nullptr) {
        ASSERT_TRUE(result) << kc::describe(result.error());
        // The terminal's output processing turns the "\n" the fake wrote into "\r\n". Reading only
        // "launcher" also shows that the impostor's terminal was not the one returned.
        EXPECT_EQ(read_all(result.value().master.get()), "launcher\r\n");
      } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, kc::ErrorKind::ProtocolError);
        EXPECT_EQ(result.error().message, c.error);
      }
    }
    EXPECT_EQ(open_fds(), before) << "a descriptor was left open";
  }
}

// Whatever the program does with descriptor 3 (an older launcher leaves it
// the socket; a newer one closes it), the master comes from the launcher.
// One process per mode: 200 launches each, slow under the sanitizers.
class ClientHandoff : public testing::TestWithParam<const char*> {};

// The program writes "real" on its own terminal after it has used descriptor 3. Reading exactly
// that proves the master belongs to the program's terminal, while "impostor" would mean that the
// program's own message was accepted.
TEST_P(ClientHandoff, ProgramUsingDescriptorThreeNeverReplacesTheMaster) {
  std::vector<std::string> faults;
  // Repeated because the launch and the program race, so one good run proves little. It stops at
  // five faults to keep a failing report short.
  for (int i = 0; i < 200 && faults.size() < 5; ++i) {
    kc::Options options = probe_options();
    options.argv = {KOVA_FD3_USER, GetParam()};
    const auto launched = kc::launch(options);
    if (!launched) {
      faults.push_back(kc::describe(launched.error()));
    } else if (const auto out = read_all(launched->master.get()); out != "real\r\n") {
      faults.push_back("read " + out);
    }
  }
  EXPECT_EQ(faults, std::vector<std::string>{});
}

// The parameter becomes the last part of the test's name, as in ".../send", so that each mode can
// be selected and run by itself.
INSTANTIATE_TEST_SUITE_P(Modes, ClientHandoff, testing::Values("write", "send", "close"),
                         [](const auto& param_info) { return std::string(param_info.param); });

// A fake that starts a real program (sleep 30, the session leader of a
// terminal of the fake's), hands the master over, writes the program's pid
// to `pid_file`, then breaks the protocol by `ending`.
std::string breaking_fake(const TempDir& tmp, const std::string& pid_file,
                          const std::string& ending) {
  // The fake closes the slave and, once it is sent, its own master, so the client's copy decides
  // how long the terminal lives and closing it hangs up the program. The pid is written under
  // another name and then renamed, so a reader that sees `pid_file` finds a complete pid in it.
  // The file appears after the handoff, which makes it a sign that the master was sent.
  return write_fake(tmp, "fake.py",
                    "#!/usr/bin/env python3\n"
                    "import os, signal, socket, sys, time\n"
                    "sys.stdin.buffer.read()\n"
                    "master, slave = os.openpty()\n"
                    "pid = os.fork()\n"
                    "if pid == 0:\n"
                    "    os.login_tty(slave)\n"
                    "    os.execv('/bin/sleep', ['sleep', '30'])\n"
                    "os.close(slave)\n"
                    "socket.send_fds(socket.socket(fileno=3), [b'x'], [master])\n"
                    "os.close(master)\n"
                    "with open('" + pid_file + ".new', 'w') as f: f.write(str(pid))\n"
                    "os.rename('" + pid_file + ".new', '" + pid_file + "')\n" +
                        ending + "\n");
}

// This test process as the subreaper of the orphans a test's fake launchers
// leave, for that test only, then as it was: later tests expect no orphan
// of theirs.
struct Subreaper {
  // Reads the old setting before changing it, as the destructor has to put it back.
  Subreaper() {
    prctl(PR_GET_CHILD_SUBREAPER, &was, 0, 0, 0);
    kova::test::become_subreaper();
  }
  ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, static_cast<unsigned long>(was), 0, 0, 0); }
  int was = 0;
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;
};

// The program whose pid breaking_fake wrote to `pid_file` (this process
// its subreaper) ends by the hang-up of its terminal.
void expect_hung_up(const std::string& pid_file) {
  // Stays 0 when the file cannot be read. The assertion then returns before kill() is reached,
  // where pid 0 would mean this whole process group.
  pid_t program = 0;
  std::ifstream(pid_file) >> program;
  ASSERT_GT(program, 0);
  const int status = kova::test::wait_for(program);
  // A program that did not end in time is killed, so that it does not run on into later tests; the
  // expectation below still fails.
  if (status == -1) kill(program, SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << "wait status " << status;
}

TEST(ClientFakeLauncher, ProgramOfABrokenLaunchIsHungUp) {
  struct Case {
    const char* name;
    const char* ending;
    kc::ErrorKind kind;
  };
  // An ordinary rejection that follows a handoff counts as a ProtocolError: a launcher that
  // refuses a request must not have handed anything over.
  const Case cases[] = {
      {"hangs", "time.sleep(30)", kc::ErrorKind::Timeout},
      {"bad outcome line", "print('garbage', flush=True)", kc::ErrorKind::ProtocolError},
      {"fails after the handoff",
       "print('{\"ok\":false,\"error\":\"unknown key\",\"errno\":0}', file=sys.stderr, "
       "flush=True); sys.exit(1)",
       kc::ErrorKind::ProtocolError},
      {"killed", "os.kill(os.getpid(), signal.SIGKILL)", kc::ErrorKind::LauncherSignaled},
  };
  // The programs lose their parent when the fakes die. As their subreaper this process adopts
  // them, which lets expect_hung_up() collect their status.
  const Subreaper subreaper;
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid_file = (tmp.path / "program").string();
    kc::Options options = probe_options();
    options.launcher = breaking_fake(tmp, pid_file, c.ending);
    // A timeout is only of use once the fake has handed the master over,
    // which its pid file shows: a loaded machine may start it slowly, so a
    // timeout that came first is tried again with a longer one.
    const std::chrono::milliseconds timeouts[] = {2s, 6s, 18s};
    kc::Result<kc::Launched> result = kc::Error{};
    for (const auto timeout : timeouts) {
      // A file left from an earlier case or attempt would pass for this one's handoff and name a
      // program that is already gone.
      std::filesystem::remove(pid_file);
      // The other cases get a generous 20 s, so that a slow start is not reported as a Timeout in
      // place of the error they are about.
      options.timeout = c.kind == kc::ErrorKind::Timeout ? timeout : 20s;
      result = kc::launch(options);
      // Tries again only when the timeout struck before the pid file existed. The other kinds
      // leave after their first attempt.
      if (c.kind != kc::ErrorKind::Timeout || std::filesystem::exists(pid_file)) break;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(kc::kind_name(result.error().kind), std::string(kc::kind_name(c.kind)));
    expect_hung_up(pid_file);
  }
}

TEST(ClientFakeLauncher, EarlyExitDoesNotKillTheCallerWithSigpipe) {
  TempDir tmp;
  kc::Options options = probe_options();
  // Rejects without reading a byte, like a launcher past its size limit.
  options.launcher = write_fake(
      tmp, "fake",
      "#!/bin/sh\nexec 0<&-\necho '{\"ok\":false,\"error\":\"request too large\",\"errno\":0}' "
      ">&2\nexit 1\n");
  // Large, yet below the request limit, so the client really sends it and does not refuse it by
  // itself.
  options.argv.push_back(std::string(65000, 'a'));
  sigset_t before, after, pending;
  // With a null set the call changes nothing and only reads the current mask, to be compared after
  // the launch.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  const auto result = kc::launch(options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, kc::ErrorKind::Rejected);
  EXPECT_EQ(result.error().message, "request too large");
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
  // A blocked SIGPIPE that was left pending would kill the caller as soon as it unblocked the
  // signal, so an unchanged mask alone is not enough.
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(ClientFakeLauncher, HangingLauncherTimesOutAndIsReaped) {
  TempDir tmp;
  kc::Options options = probe_options();
  // "exec" puts sleep in the shell's place, so killing the launcher ends the sleep too and leaves
  // no orphan.
  options.launcher = write_fake(tmp, "fake", "#!/bin/sh\nexec sleep 30\n");
  options.timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const auto result = kc::launch(options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, kc::ErrorKind::Timeout);
  // Far below the 30 s of the sleep, so the launch cannot have ended by waiting for the launcher.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(has_children()) << "the launcher was left unreaped";
}

TEST(ClientFakeLauncher, DescendantHoldingTheStreamsDoesNotDelayTheOutcome) {
  TempDir tmp;
  kc::Options options = probe_options();
  // The background sleep inherits the launcher's output streams and holds them for 20 s. A client
  // that read until end of file would wait that long, so the outcome has to follow from the
  // launcher's own exit.
  const std::string pid_file = (tmp.path / "descendant").string();
  options.launcher =
      write_fake(tmp, "fake",
                 "#!/bin/sh\nsleep 20 &\necho $! > '" + pid_file +
                     "'\n"
                     "echo '{\"ok\":false,\"error\":\"unknown key\",\"errno\":0}' >&2\n"
                     "exit 1\n");
  const auto started = std::chrono::steady_clock::now();
  const auto result = kc::launch(options);
  const auto took = std::chrono::steady_clock::now() - started;
  pid_t descendant = 0;
  std::ifstream(pid_file) >> descendant;
  // Killed before the first ASSERT, which could leave the test and the process behind. The check
  // for a positive pid matters, as kill(0) would signal this process group.
  if (descendant > 0) kill(descendant, SIGKILL);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, kc::ErrorKind::Rejected);
  EXPECT_LT(took, 5s);
}

TEST(ClientCleanStart, ProgramGetsNoMaskNoIgnoredSignalAndOnlyNamedDescriptors) {
  // A caller that has done everything a busy process does to itself.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  // An ignored signal stays ignored across exec, unlike a handler, so without a reset the program
  // would start deaf to both.
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  const int stray = fcntl(2, F_DUPFD, 20);  // open without close-on-exec
  int passed[2];
  ASSERT_EQ(pipe(passed), 0);
  // The last argument comes to 5: the lowest free number from 5 up, clear of descriptor 3 and the
  // handoff socket. The duplicate is close-on-exec, so it can only reach the program because
  // pass_fds names it.
  const int at_five = fcntl(passed[0], F_DUPFD_CLOEXEC, 5 + 0 * passed[1]);
  ASSERT_GE(at_five, 5);

  kc::Options options = probe_options();
  options.pass_fds = {at_five};
  const auto probe = run_probe(options);
  ASSERT_TRUE(probe);
  // The status file shows signal n as bit n-1. The constant below, 0x180000000, is 0x80000000 plus
  // 0x100000000, bits 31 and 32, and so stands for signals 32 and 33.
  EXPECT_EQ(probe->sig_blocked, "0000000000000000");
  // glibc's posix_spawn sets its two internal signals (32 and 33, below
  // SIGRTMIN) to SIG_IGN in the child, and no attribute can reach them;
  // every signal an application can use is at its default.
  EXPECT_EQ(std::stoull(probe->sig_ignored, nullptr, 16) & ~0x180000000ull, 0u)
      << probe->sig_ignored;
  EXPECT_EQ(descriptors_but_socket(*probe, 3), (std::set<int>{0, 1, 2, at_five}));
  // The same inode number on both sides proves that the program has this pipe under the same
  // number, and not another file that took its place.
  EXPECT_EQ(probe->fds.at(at_five), "pipe:[" + inode_of(at_five) + "]");
  EXPECT_EQ(probe->fds.count(stray), 0u) << "stray descriptor leaked";

  // Naming descriptor 3 moves the handoff socket to the next free number.
  ASSERT_EQ(dup2(passed[0], 3), 3);
  options.pass_fds = {3, at_five};
  const auto moved = run_probe(options);
  ASSERT_TRUE(moved);
  // The socket is now expected at 4, so that is the number to leave out; 3 must be in the set, as
  // the pipe that was named.
  EXPECT_EQ(descriptors_but_socket(*moved, 4), (std::set<int>{0, 1, 2, 3, at_five}));
  EXPECT_EQ(moved->fds.at(3), "pipe:[" + inode_of(3) + "]");
}

TEST(ClientConcurrency, SixtyFourLaunchesFromEightThreadsLeakNothing) {
  const auto before = open_fds();
  std::vector<std::thread> threads;
  // One list for each thread, all made before the threads start, so no lock is needed: each thread
  // writes only to its own.
  std::vector<std::vector<std::string>> faults(8);
  for (std::size_t t = 0; t < 8; ++t) {
    threads.emplace_back([t, &faults] {
      for (int i = 0; i < 8; ++i) {
        // A careless neighbour: a descriptor open without close-on-exec
        // while the launches run.
        const int careless = dup(0);
        kc::Options options = probe_options();
        // Thread and round, such as "3/5", mark the request. The probe repeats the mark, so a
        // thread that was given another launch's terminal would notice.
        options.argv.push_back(std::to_string(t) + "/" + std::to_string(i));
        auto launched = kc::launch(options);
        if (!launched) {
          faults[t].push_back(kc::describe(launched.error()));
          close(careless);
          continue;
        }
        const auto probe = parse_probe(read_all(launched->master.get()));
        close(careless);
        if (!probe) {
          faults[t].push_back("no probe line");
          continue;
        }
        std::string seen;
        // Joined into one string, so a leak names itself: " 0 1 2 7" says that the program also
        // had descriptor 7.
        for (const int fd : descriptors_but_socket(*probe, 3)) seen += " " + std::to_string(fd);
        if (seen != " 0 1 2") faults[t].push_back("descriptors" + seen);
        if (probe->argv.size() != 2 || probe->argv[1] != options.argv[1])
          faults[t].push_back("wrong program answered");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < 8; ++t)
    EXPECT_EQ(faults[t], std::vector<std::string>{}) << "thread " << t;
  // Compared after all threads are joined, because a running launch holds descriptors that would
  // look like leaks.
  EXPECT_EQ(open_fds(), before);
}

TEST(ClientConcurrency, ChildrenForkedMeanwhileDoNotHoldTheLaunchUp) {
  // Another thread forks children that never exec: each keeps whatever
  // this process had open at that moment, a launch's own ends among them.
  std::atomic<bool> stop{false};
  // The forking thread alone writes this while it runs; the main thread reads it only after
  // join().
  std::vector<pid_t> children;
  std::thread forker([&] {
    while (!stop) {
      const pid_t child = fork();
      if (child == 0) {
        // Close-on-exec does not help against these children, since they never exec. They keep
        // copies of the launch's pipe ends until they are killed, so a client waiting for end of
        // file would run into its timeout.
        for (;;) pause();
      }
      if (child > 0) children.push_back(child);
      std::this_thread::sleep_for(200us);
    }
  });
  kc::Options options = probe_options();
  options.argv = {"/bin/true"};
  options.timeout = 3s;
  std::vector<std::string> faults;
  for (int i = 0; i < 3; ++i) {
    const auto launched = kc::launch(options);
    if (!launched) faults.push_back("launch: " + kc::describe(launched.error()));
    auto started = kc::start(options);
    if (!started) {
      faults.push_back("start: " + kc::describe(started.error()));
    } else if (started->wait(10s) != kc::ExitStatus{0, 0}) {
      faults.push_back("start: no exit status 0");
    }
  }
  // Stops and joins the forking thread before the children are killed, so none can be added
  // afterwards. Each is then collected, as leftovers would count as children of this process in
  // other tests.
  stop = true;
  forker.join();
  for (const pid_t child : children) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  EXPECT_EQ(faults, std::vector<std::string>{});
}

TEST(ClientOneShot, ProgramIsNotTheCallersChild) {
  // launch() leaves the program's status to whoever adopts it.
  kc::Options options = probe_options();
  // Runs long enough to be alive during the check, so that the failure of waitid() cannot come
  // from a program that has already ended and been collected.
  options.argv = {"/bin/sleep", "30"};
  auto launched = kc::launch(options);
  ASSERT_TRUE(launched) << kc::describe(launched.error());
  siginfo_t info{};
  errno = 0;
  // ECHILD means that the process is not a child of this one. WNOHANG keeps the test from waiting
  // 30 s in case it is.
  EXPECT_EQ(waitid(P_PID, static_cast<id_t>(launched->pid), &info, WEXITED | WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ClientLauncherErrors, CallerIgnoringSigchldGetsTheOutcomeFromTheOutput) {
  // The system discards the launcher's status at once: what it wrote says
  // how the launch went.
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  // The old action is saved, since ignoring SIGCHLD affects the whole process and other tests need
  // the exit statuses of their children.
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  struct Case {
    const char* name;
    bool wait;
    std::vector<std::string> argv;
    // "ok", or the kind followed by the exit status. The expected 2 has to come from what the
    // launcher wrote, as its real status is gone.
    std::string outcome;
  };
  const Case cases[] = {
      {"one-shot started", false, {"/bin/true"}, "ok"},
      {"one-shot program missing", false, {"/nonexistent/program"}, "ProgramNotFound 2"},
      {"wait mode started", true, {"/bin/true"}, "ok"},
      {"wait mode program missing", true, {"/nonexistent/program"}, "ProgramNotFound 2"},
  };
  // The body uses EXPECT and not ASSERT, so a failing case does not return from the test before
  // SIGCHLD is restored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kc::Options options = probe_options();
    options.argv = c.argv;
    std::string outcome = "ok";
    if (c.wait) {
      const auto started = kc::start(options);
      if (!started)
        outcome = kc::kind_name(started.error().kind) + (" " + std::to_string(started.error().exit_status));
    } else {
      const auto launched = kc::launch(options);
      if (!launched)
        outcome = kc::kind_name(launched.error().kind) + (" " + std::to_string(launched.error().exit_status));
    }
    EXPECT_EQ(outcome, c.outcome);
  }
  sigaction(SIGCHLD, &old, nullptr);
}

// A fake in the wait mode: starts `program` on a terminal of its own as its
// child (its session's leader before anything is sent, as the launcher's
// program is), hands over the master and the child's pidfd (`fds`: "master
// pidfd", "master", "master pipe"; "initfd" is a pidfd of process 1),
// prints a success line naming `pid`
// ("child" or a number), then waits for the child and ends as it did, or
// as `then` says.
enum class Then { EndsAsItsChild, ExitsAtOnce, LingersAfterTheChildsEnd };
std::string waiting_fake(const TempDir& tmp, const std::string& fds, const std::string& pid,
                         const std::string& program = "sleep 30",
                         Then then = Then::EndsAsItsChild) {
  return write_fake(tmp, "fake.py",
                    "#!/usr/bin/env python3\n"
                    "import os, signal, socket, sys, time\n"
                    "sys.stdin.buffer.read()\n"
                    "master, slave = os.openpty()\n"
                    "r, w = os.pipe()\n"
                    "child = os.fork()\n"
                    "if child == 0:\n"
                    "    os.login_tty(slave)\n"
                    "    os.write(w, b'.')\n"
                    "    os.execv('/bin/sh', ['sh', '-c', '" + program + "'])\n"
                    "os.close(slave)\n"
                    "os.read(r, 1)\n"
                    "names = {'master': master, 'pidfd': os.pidfd_open(child), 'pipe': r,\n"
                    "         'initfd': os.pidfd_open(1)}\n"
                    "socket.send_fds(socket.socket(fileno=3), [b'x'], [names[n] for n in '" + fds + "'.split()])\n"
                    "os.close(master)\n"
                    "pid = child if '" + pid + "' == 'child' else int('" + pid + "')\n"
                    "print('{\"ok\":true,\"pid\":%d}' % pid, flush=True)\n"
                    "null = os.open('/dev/null', os.O_RDWR)\n"
                    "for fd in (0, 1, 2, 3): os.dup2(null, fd)\n" +
                    std::string(then == Then::ExitsAtOnce ? "os._exit(5)\n" : "") +
                    "status = os.waitpid(child, 0)[1]\n" +
                    std::string(then == Then::LingersAfterTheChildsEnd ? "time.sleep(30)\n" : "") +
                    "if os.WIFSIGNALED(status):\n"
                    "    signal.signal(os.WTERMSIG(status), signal.SIG_DFL)\n"
                    "    os.kill(os.getpid(), os.WTERMSIG(status))\n"
                    "sys.exit(os.WEXITSTATUS(status))\n");
}

TEST(ClientWaitMode, HandoffAndPidAreCheckedAgainstTheProgram) {
  struct Case {
    const char* name;
    const char* fds;
    const char* pid;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"master and pidfd", "master pidfd", "child", nullptr},
      {"master alone, as without pidfds", "master", "child", nullptr},
      // A signal sent to such a pid would reach a process the launch never
      // started.
      {"pid 1 beside the program's pidfd", "master pidfd", "1",
       "success line names pid 1, which is not the program on the terminal handed over"},
      {"pid 1 without a pidfd", "master", "1",
       "success line names pid 1, which is not the program on the terminal handed over"},
      // A signal through that pidfd would reach a process the launch never
      // started: only the launcher's child is its program.
      {"pid 1 with the pidfd of pid 1", "master initfd", "1",
       "success line names pid 1, which is not the program on the terminal handed over"},
      {"a pipe for the pidfd", "master pipe", "child",
       "second handed-over descriptor is not a pidfd"},
      {"three descriptors", "master pidfd pipe", "child",
       "handoff message carries 3 descriptors, not one or two"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kc::Options options = probe_options();
    options.launcher = waiting_fake(tmp, c.fds, c.pid);
    const auto before = open_fds();
    {
      auto started = kc::start(options);
      if (c.error == nullptr) {
        ASSERT_TRUE(started) << kc::describe(started.error());
        EXPECT_EQ(started->signal(SIGTERM), 0);
        EXPECT_EQ(started->wait(10s), (kc::ExitStatus{-1, SIGTERM}));
      } else {
        ASSERT_FALSE(started);
        EXPECT_EQ(kc::kind_name(started.error().kind), std::string("ProtocolError"));
        EXPECT_EQ(started.error().message, c.error);
      }
    }
    EXPECT_EQ(open_fds(), before) << "a descriptor was left open";
    // A broken launch leaves no launcher behind: it was killed and collected.
    EXPECT_FALSE(has_children());
  }
}

TEST(ClientWaitMode, OutputOnStandardErrorBesideTheSuccessLineFailsAtOnce) {
  TempDir tmp;
  kc::Options options = probe_options();
  // It would wait for its program for ever.
  options.launcher = write_fake(tmp, "fake",
                                "#!/bin/sh\ncat >/dev/null\necho warning >&2\nsleep 0.2\n"
                                "echo '{\"ok\":true,\"pid\":1}'\nexec sleep 30\n");
  options.timeout = 20s;
  const auto started = kc::start(options);
  ASSERT_FALSE(started);
  EXPECT_EQ(kc::kind_name(started.error().kind), std::string("ProtocolError"));
  EXPECT_EQ(started.error().message, "success with output on standard error");
  EXPECT_FALSE(has_children());
}

TEST(ClientWaitMode, LauncherExitingBeforeItsProgramIsNotTakenForItsEnd) {
  TempDir tmp;
  kc::Options options = probe_options();
  options.launcher = waiting_fake(tmp, "master pidfd", "child", "sleep 30", Then::ExitsAtOnce);
  auto started = kc::start(options);
  ASSERT_TRUE(started) << kc::describe(started.error());
  errno = 0;
  EXPECT_EQ(started->wait(10s), std::nullopt);
  EXPECT_EQ(errno, EOWNERDEAD);
  EXPECT_EQ(started->launcher_end(), (kc::ExitStatus{5, 0}));
  EXPECT_EQ(started->launcher_signal(), 0);
  // The program runs on, orphaned, and can still be ended.
  EXPECT_EQ(started->signal(SIGKILL), 0);
}

TEST(ClientWaitMode, StatusComesOnceTheProgramIsReapedThoughTheLauncherIsSlowToEnd) {
  TempDir tmp;
  kc::Options options = probe_options();
  options.launcher = waiting_fake(tmp, "master pidfd", "child", "read x; exit 3",
                                  Then::LingersAfterTheChildsEnd);
  auto started = kc::start(options);
  ASSERT_TRUE(started) << kc::describe(started.error());
  ASSERT_EQ(write(started->master(), "\n", 1), 1);
  // Until the program has been reaped (the pidfd's POLLHUP, asked for by
  // no events), which its launcher does as soon as it runs.
  pollfd reaped{started->status_fd(), 0, 0};
  ASSERT_EQ(poll(&reaped, 1, 10000), 1);
  // At once, from the program's pidfd, while its launcher runs on.
  EXPECT_EQ(started->try_wait(), (kc::ExitStatus{3, 0}));
  // The launcher, ended some other way, is collected by a later look, which
  // gives the same status.
  const pid_t launcher = started->launcher_pid();
  ASSERT_EQ(kill(launcher, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(launcher), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(started->try_wait(), (kc::ExitStatus{3, 0}));
  EXPECT_FALSE(has_children());
}

TEST(ClientWaitMode, LauncherWithoutTheWaitModeIsNamedAsOlder) {
  TempDir tmp;
  kc::Options options = probe_options();
  options.launcher = write_fake(
      tmp, "old-kova",
      "#!/bin/sh\ncat >/dev/null\necho '{\"ok\":false,\"error\":\"unknown key\",\"errno\":0}' >&2\n"
      "exit 1\n");
  const auto started = kc::start(options);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, kc::ErrorKind::LauncherTooOld);
  EXPECT_EQ(kc::describe(started.error()),
            "the launcher " + options.launcher +
                " is older than this client library: it answered \"unknown key\" to \"wait\"; "
                "install a kova of version 0.1.0 or later");
  // launch() asks for nothing new: the same answer is the launcher's own.
  const auto launched = kc::launch(options);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().kind, kc::ErrorKind::Rejected);
  EXPECT_EQ(launched.error().message, "unknown key");
  // Unless it asks for modes.
  options.modes = {{"echo", false}};
  const std::string older = "the launcher " + options.launcher +
                            " is older than this client library: it answered \"unknown key\" to ";
  const std::string install = "; install a kova of version 0.1.0 or later";
  const auto with_modes = kc::launch(options);
  ASSERT_FALSE(with_modes);
  EXPECT_EQ(with_modes.error().kind, kc::ErrorKind::LauncherTooOld);
  EXPECT_EQ(kc::describe(with_modes.error()), older + "\"modes\"" + install);
  const auto both = kc::start(options);
  ASSERT_FALSE(both);
  EXPECT_EQ(kc::describe(both.error()), older + "\"wait\" and \"modes\"" + install);
  options.width_px = 640;
  const auto pixels = kc::start(options);
  ASSERT_FALSE(pixels);
  EXPECT_EQ(kc::describe(pixels.error()),
            older + "\"wait\", \"modes\" and \"width_px\"" + install);
}

// What `stty -a` shows, its separators folded to single spaces, with a space
// at each end, so that " intr = ^G " or " -echo " is found whole.
std::string stty_words(std::string text) {
  // The separators become spaces, and words() then folds the runs: "intr = ^G;\r\n-echo" comes out
  // as " intr = ^G -echo ".
  for (char& ch : text) {
    if (ch == ';' || ch == '\r' || ch == '\n') ch = ' ';
  }
  // The space at each end makes the first and last word findable as well. It also keeps flags
  // apart: " echo " is not found in " -echo ".
  std::string out = " ";
  for (const auto& word : words(text)) out += word + " ";
  return out;
}

TEST(ClientModes, TheProgramsFirstLookSeesThem) {
  struct Case {
    const char* name;
    kc::TerminalModes modes;
    std::vector<std::string> shown;
    // True runs the case through start(), false through launch(), as both can carry modes.
    bool wait = true;
  };
  // A control character is given by its number and shown by stty in caret form: 7 is ^G, as 7 + 64
  // = 71 is 'G'. 0 shows as <undef>.
  const Case cases[] = {
      {"flags cleared and set",
       {{"echo", false}, {"icanon", false}, {"tostop", true}, {"iutf8", true}, {"opost", false}},
       {"-echo", "-icanon", "tostop", "iutf8", "-opost"}},
      {"control characters, 0 disabling one",
       {{"intr", 7}, {"erase", 8}, {"kill", 0}, {"eof", 255}},
       {"intr = ^G", "erase = ^H", "kill = <undef>", "eof = M-^?"}},
      {"min and time", {{"min", 5}, {"time", 3}}, {"min = 5", "time = 3"}},
      {"a later duplicate wins", {{"echo", false}, {"echo", true}}, {"echo"}},
      {"one-shot launch", {{"echo", false}, {"intr", 7}}, {"-echo", "intr = ^G"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kc::Options options = probe_options();
    options.argv = {"stty", "-a"};
    options.modes = c.modes;
    std::string shown;
    if (c.wait) {
      auto started = kc::start(options);
      ASSERT_TRUE(started) << kc::describe(started.error());
      // Reads the terminal to its end before waiting, since a program whose output nobody takes
      // can block in its write and never exit.
      shown = stty_words(read_all(started->master()));
      EXPECT_EQ(started->wait(10s), (kc::ExitStatus{0, 0}));
    } else {
      auto launched = kc::launch(options);
      ASSERT_TRUE(launched) << kc::describe(launched.error());
      shown = stty_words(read_all(launched->master.get()));
    }
    for (const auto& mode : c.shown)
      EXPECT_NE(shown.find(" " + mode + " "), std::string::npos) << mode << " not in" << shown;
  }
}

// modes_of() copies a terminal: a new one started with its modes has the
// same attributes, every flag word and control character alike.
TEST(ClientModes, ModesOfATerminalMakeANewOneLikeIt) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  kc::Fd own_master(master), own_slave(slave);
  termios wanted{};
  ASSERT_EQ(tcgetattr(slave, &wanted), 0);
  // Sets some bits and clears others in each flag word that is compared below, so that modes which
  // were simply left at their defaults would not pass.
  wanted.c_iflag = (wanted.c_iflag | IXANY | IUTF8) & ~static_cast<tcflag_t>(ICRNL | IXON);
  wanted.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  wanted.c_lflag = (wanted.c_lflag | TOSTOP) & ~static_cast<tcflag_t>(ECHO | ICANON | ECHOCTL);
  wanted.c_cc[VINTR] = 7;
  wanted.c_cc[VSUSP] = 0;
  wanted.c_cc[VMIN] = 3;
  wanted.c_cc[VTIME] = 2;
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &wanted), 0);
  // Reads the attributes back, because tcsetattr() reports success even if only part of the change
  // was made. The comparison is then with what this terminal really has.
  ASSERT_EQ(tcgetattr(slave, &wanted), 0);

  kc::Options options = probe_options();
  options.argv = {"/bin/sleep", "30"};
  options.modes = kc::modes_of(wanted);
  auto started = kc::start(options);
  ASSERT_TRUE(started) << kc::describe(started.error());
  // The master reads the attributes of its terminal's other side.
  termios got{};
  ASSERT_EQ(tcgetattr(started->master(), &got), 0);
  EXPECT_EQ(got.c_iflag, wanted.c_iflag);
  EXPECT_EQ(got.c_oflag, wanted.c_oflag);
  EXPECT_EQ(got.c_lflag, wanted.c_lflag);
  EXPECT_EQ(std::memcmp(got.c_cc, wanted.c_cc, sizeof got.c_cc), 0);
  EXPECT_EQ(started->signal(SIGKILL), 0);
  EXPECT_EQ(started->wait(10s), (kc::ExitStatus{-1, SIGKILL}));
}

// Makes `fd` readable after `delay`, or once `file` exists (at most 10 s).
class CancelLater {
 public:
  // The lambda copies its arguments, so the thread does not depend on the constructor's
  // parameters. It waits for the file first, if one is named, and then for the delay. After 10 s
  // it writes anyway, so a launch that never produced the file is still cancelled and the join can
  // finish.
  CancelLater(int fd, std::chrono::milliseconds delay, std::string file = {})
      : thread_([fd, delay, file] {
          const auto give_up = std::chrono::steady_clock::now() + 10s;
          while (!file.empty() && !std::filesystem::exists(file) &&
                 std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(10ms);
          std::this_thread::sleep_for(delay);
          EXPECT_EQ(write(fd, "c", 1), 1);
        }) {}
  // Joining means the write has happened before the object is gone, so `fd` has to stay open for
  // longer than the object.
  ~CancelLater() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST(ClientCancel, LaunchEndsAtOnceAndLeavesNothing) {
  enum class Via { Start, StartAsync, Launch };
  enum class When { Before, Hanging, AfterHandoff };
  struct Case {
    const char* name;
    When when;
    Via via;
  };
  const Case cases[] = {
      // The launcher is not even spawned: reaching it would be a LocalError.
      {"readable before the launch", When::Before, Via::Start},
      {"launcher that never answers, start()", When::Hanging, Via::Start},
      {"launcher that never answers, start_async()", When::Hanging, Via::StartAsync},
      {"launcher that never answers, launch()", When::Hanging, Via::Launch},
      // The master it handed over is closed: the program hangs up.
      {"after the handoff, start()", When::AfterHandoff, Via::Start},
      {"after the handoff, launch()", When::AfterHandoff, Via::Launch},
  };
  // The cases after the handoff orphan their program; it has to be adopted here for
  // expect_hung_up() to collect its status.
  const Subreaper subreaper;
  TempDir tmp;
  const std::string pid_file = (tmp.path / "program").string();
  // Ignored signals stay ignored through exec, so this sleep does not react to INT or TERM, and a
  // cancelled launch can only get rid of it with SIGKILL.
  const std::string deaf = write_fake(tmp, "deaf", "#!/bin/sh\ntrap '' INT TERM\nexec sleep 30\n");
  const std::string handing = breaking_fake(tmp, pid_file, "time.sleep(30)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file from an earlier case would set off CancelLater at once, before this launcher has
    // handed anything over.
    std::filesystem::remove(pid_file);
    int cancel[2];
    ASSERT_EQ(pipe2(cancel, O_CLOEXEC), 0);
    kc::Fd cancel_r(cancel[0]), cancel_w(cancel[1]);
    kc::Options options = probe_options();
    // Well above the 5 s allowed below, so an early end can only come from the cancel descriptor
    // and not from the timeout.
    options.timeout = 20s;
    options.cancel_fd = cancel_r.get();
    options.launcher = c.when == When::Before    ? "/nonexistent/kova"
                       : c.when == When::Hanging ? deaf
                                                 : handing;
    if (c.when == When::Before) {
      ASSERT_EQ(write(cancel_w.get(), "c", 1), 1);
    }
    // Taken with the cancel pipe already open, so both of its ends are in the set before and after
    // the launch.
    const auto before = open_fds();
    const auto began = std::chrono::steady_clock::now();
    kc::Error error;
    {
      // Declared inside the block, so its thread is joined before the checks that follow and while
      // cancel_w is still open.
      std::optional<CancelLater> later;
      if (c.when == When::Hanging) later.emplace(cancel_w.get(), 200ms);
      if (c.when == When::AfterHandoff) later.emplace(cancel_w.get(), 0ms, pid_file);
      if (c.via == Via::Launch) {
        auto result = kc::launch(options);
        ASSERT_FALSE(result);
        error = result.error();
      } else {
        auto result = c.via == Via::Start ? kc::start(options) : kc::start_async(options).get();
        ASSERT_FALSE(result);
        error = result.error();
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(kc::kind_name(error.kind), std::string("Cancelled"));
    EXPECT_EQ(kc::describe(error),
              "launch cancelled: descriptor " + std::to_string(cancel_r.get()) + " became readable");
    EXPECT_EQ(open_fds(), before) << "a descriptor was left open";
    if (c.when == When::AfterHandoff) expect_hung_up(pid_file);
    // The launcher was killed and collected.
    EXPECT_FALSE(has_children());
  }
}

TEST(ClientWaitMode, RequestAsksForTheWaitMode) {
  kc::Options options;
  options.argv = {"/bin/true"};
  EXPECT_EQ(kc::encode_request(options, true).value(),
            "{\"argv\":[\"/bin/true\"],\"cols\":80,\"rows\":24,\"wait\":true}");
  options.modes = {{"echo", false}, {"intr", 3}, {"echo", true}, {"min", 0}};
  EXPECT_EQ(kc::encode_request(options).value(),
            "{\"argv\":[\"/bin/true\"],\"cols\":80,\"rows\":24,"
            "\"modes\":{\"echo\":false,\"intr\":3,\"echo\":true,\"min\":0}}");
  // A pixel size only when known: either alone, or both.
  options.modes.clear();
  options.width_px = 800;
  EXPECT_EQ(kc::encode_request(options).value(),
            "{\"argv\":[\"/bin/true\"],\"cols\":80,\"rows\":24,\"width_px\":800}");
  options.height_px = 600;
  EXPECT_EQ(kc::encode_request(options).value(),
            "{\"argv\":[\"/bin/true\"],\"cols\":80,\"rows\":24,\"width_px\":800,"
            "\"height_px\":600}");
}

}  // namespace
