// The launcher end to end, the test acting as its caller: a socket pair, the
// launcher started as a process, the master received with recvmsg, and
// programs that really run in the terminal. kova-probe reports what the
// started program sees. The test process is a child subreaper, so that the
// programs, which the launcher leaves behind, become its children to reap.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "launcher_run.h"

extern char** environ;

namespace kova::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::string>>;

bool on_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

std::string syscall_line(const std::string& error, int err) {
  return "{\"ok\":false,\"error\":\"" + error + "\",\"errno\":" + std::to_string(err) + "}\n";
}

std::string request_line(const std::string& message) {
  return "{\"ok\":false,\"error\":\"" + message + "\",\"errno\":0}\n";
}

std::string pid_line(pid_t pid) { return "{\"ok\":true,\"pid\":" + std::to_string(pid) + "}\n"; }

std::string device(dev_t dev) {
  return std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

std::string slave_name(int master) {
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) return "not a pty master";
  return name;
}

// ---- the probe's report ----

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    items.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return items;
    start = end + 1;
  }
}

// One report of kova-probe, its fields still escaped.
struct Report {
  std::map<std::string, std::string> fields;

  std::string text(const std::string& key) const {
    const auto it = fields.find(key);
    return it == fields.end() ? "<missing " + key + ">" : unescape(it->second);
  }
  long number(const std::string& key) const {
    const auto it = fields.find(key);
    return it == fields.end() ? -999 : std::stol(it->second);
  }
  std::vector<std::string> list(const std::string& key) const {
    std::vector<std::string> items;
    const auto it = fields.find(key);
    if (it != fields.end())
      for (const std::string& item : split(it->second, ',')) items.push_back(unescape(item));
    return items;
  }
  /// The open descriptors with what each refers to.
  std::map<int, std::string> fds() const {
    std::map<int, std::string> out;
    for (const std::string& item : list("fds")) {
      const std::size_t colon = item.find(':');
      out[std::stoi(item.substr(0, colon))] = item.substr(colon + 1);
    }
    return out;
  }
};

std::optional<Report> parse_report(const std::string& text) {
  const std::size_t begin = text.find("probe-begin ");
  const std::size_t end = text.find(" probe-end", begin);
  if (begin == std::string::npos || end == std::string::npos) return std::nullopt;
  const std::size_t first = begin + std::strlen("probe-begin ");
  Report report;
  for (const std::string& field : split(text.substr(first, end - first), ' ')) {
    const std::size_t eq = field.find('=');
    report.fields[field.substr(0, eq)] = eq == std::string::npos ? "" : field.substr(eq + 1);
  }
  return report;
}

// Holds the probe (started with --wait) at its handshake, lets it go and
// returns its report from the terminal.
std::optional<Report> report_through(int master) {
  if (!read_until(master, "probe-ready\r\n")) {
    ADD_FAILURE() << "the probe did not get ready";
    return std::nullopt;
  }
  if (write(master, "go\n", 3) != 3) ADD_FAILURE() << "write to the master failed";
  const std::optional<std::string> text = read_until(master, " probe-end\r\n");
  if (!text) {
    ADD_FAILURE() << "no report from the probe";
    return std::nullopt;
  }
  return parse_report(*text);
}

// ---- processes ----

bool exited_with(int wstatus, int code) {
  return wstatus != -1 && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == code;
}

// A child that the launcher left unreaped becomes ours once it has exited.
bool has_unreaped_child() {
  int wstatus;
  return waitpid(-1, &wstatus, WNOHANG) > 0;
}

// ---- the fixture ----

class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    become_clean_caller();
    char pattern[] = "/tmp/kova-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = std::filesystem::canonical(pattern);
  }

  void TearDown() override {
    reap_all(10s);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

// The program is a session leader in the terminal it runs in, which is its
// controlling terminal, its foreground group and its standard streams; the
// caller receives exactly the master of that terminal and the program's pid.
TEST_F(Launch, HandsTheCallerTheProgramsTerminal) {
  const RunResult r =
      run_kova({.input = LaunchRequest{.argv = {helper_path("kova-probe"), "--wait"}}.json()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.handoff, "x");
  ASSERT_EQ(r.fds.size(), 1u);
  ASSERT_TRUE(r.pid());
  const pid_t pid = *r.pid();
  EXPECT_EQ(r.out, pid_line(pid));

  const int master = r.fds[0].get();
  const std::string slave = slave_name(master);
  struct stat st {};
  ASSERT_EQ(stat(slave.c_str(), &st), 0) << slave;
  const std::string slave_dev = device(st.st_rdev);

  const std::optional<Report> report = report_through(master);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->number("pid"), pid);
  EXPECT_EQ(report->number("sid"), pid);
  EXPECT_EQ(report->number("pgid"), pid);
  EXPECT_EQ(report->number("devtty"), 0);
  EXPECT_EQ(report->number("ttysid"), pid);
  EXPECT_EQ(report->text("ctty"), slave_dev);
  EXPECT_EQ(report->number("fg"), pid);
  EXPECT_EQ(report->list("tty"), std::vector<std::string>(3, slave));
  EXPECT_EQ(report->list("rdev"), std::vector<std::string>(3, slave_dev));
  // Not the caller's child: the launcher's, adopted by this subreaper.
  EXPECT_EQ(report->number("ppid"), getpid());
  EXPECT_TRUE(exited_with(wait_for(pid), 0));
}

TEST_F(Launch, WindowSizeOnTheMasterAndInTheProgram) {
  struct Case {
    std::string name;
    std::optional<int> cols, rows, width_px, height_px;
    unsigned short want_cols, want_rows, want_width_px, want_height_px;
  };
  const std::vector<Case> cases = {
      {"default", {}, {}, {}, {}, 80, 24, 0, 0},
      {"only cols", 100, {}, {}, {}, 100, 24, 0, 0},
      {"only rows", {}, 50, {}, {}, 80, 50, 0, 0},
      {"both", 132, 50, {}, {}, 132, 50, 0, 0},
      {"pixels", 132, 50, 1188, 900, 132, 50, 1188, 900},
      {"only width_px", {}, {}, 640, {}, 80, 24, 640, 0},
      {"only height_px", {}, {}, {}, 480, 80, 24, 0, 480},
      {"pixels 0", {}, {}, 0, 0, 80, 24, 0, 0},
      {"largest", 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The probe reports its size first thing: what the program starts with.
    const RunResult r = run_kova({.input = LaunchRequest{.argv = {helper_path("kova-probe")},
                                                         .cols = c.cols,
                                                         .rows = c.rows,
                                                         .width_px = c.width_px,
                                                         .height_px = c.height_px}
                                               .json()});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.fds.size(), 1u);
    winsize size{};
    ASSERT_EQ(ioctl(r.fds[0].get(), TIOCGWINSZ, &size), 0);
    EXPECT_EQ(size.ws_col, c.want_cols);
    EXPECT_EQ(size.ws_row, c.want_rows);
    EXPECT_EQ(size.ws_xpixel, c.want_width_px);
    EXPECT_EQ(size.ws_ypixel, c.want_height_px);
    const std::optional<Report> report = parse_report(read_all(r.fds[0].get()));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->number("cols"), c.want_cols);
    EXPECT_EQ(report->number("rows"), c.want_rows);
    EXPECT_EQ(report->number("xpixel"), c.want_width_px);
    EXPECT_EQ(report->number("ypixel"), c.want_height_px);
    ASSERT_TRUE(r.pid());
    EXPECT_TRUE(exited_with(wait_for(*r.pid()), 0));
  }
}

// A program path with a '/' that does not begin with one is found from cwd,
// not from the caller's directory.
TEST_F(Launch, RunsInTheRequestedDirectory) {
  std::filesystem::create_directory(dir_ / "sub");
  std::filesystem::create_symlink(helper_path("kova-probe"), dir_ / "sub" / "probe");
  ASSERT_FALSE(std::filesystem::exists("sub/probe"));

  struct Case {
    std::string name, cwd, program, want_cwd;
  };
  const std::vector<Case> cases = {
      {"relative program path", dir_.string(), "sub/probe", dir_.string()},
      {"absolute program path", "/", helper_path("kova-probe"), "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r =
        run_kova({.input = LaunchRequest{.argv = {c.program, "--wait"}, .cwd = c.cwd}.json()});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.fds.size(), 1u);
    const std::optional<Report> report = report_through(r.fds[0].get());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->text("cwd"), c.want_cwd);
    ASSERT_TRUE(r.pid());
    EXPECT_TRUE(exited_with(wait_for(*r.pid()), 0));
  }
}

// With entries the program gets exactly those, in request order; without
// any it keeps what the launcher inherited.
TEST_F(Launch, ProgramEnvironment) {
  // KOVA_SOCK_FD names the launcher's socket, which the program does not
  // have: it is left out of what the program inherits.
  const std::vector<std::string> launcher_env = {"KOVA_SOCK_FD=3",
                                                 "KOVA_E2E_MARK=inherited, it is"};
  std::vector<std::string> inherited;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name != "KOVA_SOCK_FD" && name != "KOVA_E2E_MARK") inherited.push_back(entry);
  }
  inherited.push_back("KOVA_E2E_MARK=inherited, it is");
  std::sort(inherited.begin(), inherited.end());

  struct Case {
    std::string name;
    std::optional<Env> env;
    std::vector<std::string> want;  // in order; empty: the inherited ones, in any order
  };
  const std::vector<Case> cases = {
      {"listed in order",
       Env{{"Z", "1"}, {"A", "two words, = and %"}, {"M", ""}},
       {"Z=1", "A=two words, = and %", "M="}},
      {"a later duplicate wins",
       Env{{"X", "first"}, {"Y", "y"}, {"X", "second"}},
       {"X=second", "Y=y"}},
      {"no env member", std::nullopt, {}},
      {"empty env object", Env{}, {}},
      {"KOVA_SOCK_FD in env is passed as given",
       Env{{"KOVA_SOCK_FD", "9"}, {"A", "1"}},
       {"KOVA_SOCK_FD=9", "A=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run_kova(
        {.input = LaunchRequest{.argv = {helper_path("kova-probe"), "--wait"}, .env = c.env}.json(),
         .env = launcher_env});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.fds.size(), 1u);
    const std::optional<Report> report = report_through(r.fds[0].get());
    ASSERT_TRUE(report);
    std::vector<std::string> seen = report->list("env");
    if (c.want.empty()) {
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(seen, inherited);
    } else {
      EXPECT_EQ(seen, c.want);
    }
    ASSERT_TRUE(r.pid());
    EXPECT_TRUE(exited_with(wait_for(*r.pid()), 0));
  }
}

// Whether `stty -a` output shows `setting`: a flag as its own word
// ("-echo"), a control character as "name = value".
bool stty_shows(const std::string& stty, const std::string& setting) {
  if (setting.find(" = ") != std::string::npos)
    return stty.find(setting + ";") != std::string::npos;
  std::istringstream words(stty);
  for (std::string word; words >> word;)
    if (word == setting) return true;
  return false;
}

// The request's modes are on the terminal before the program starts: stty,
// run as the program, sees them at once. Without modes the terminal keeps a
// new pty's own, as the first row shows.
TEST_F(Launch, TerminalModesBeforeTheProgramStarts) {
  struct Case {
    std::string name;
    std::string modes;  // the member's value; empty: no member
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"no modes", "", {"echo", "icanon", "icrnl", "opost", "intr = ^C", "erase = ^?"}},
      {"echo off, intr ^G", R"({"echo":false,"intr":7})", {"-echo", "intr = ^G", "icanon"}},
      {"every kind of flag",
       R"({"icanon":false,"isig":false,"icrnl":false,"iutf8":true,"onlcr":false,"tostop":true})",
       {"-icanon", "-isig", "-icrnl", "iutf8", "-onlcr", "tostop", "echo"}},
      {"control characters",
       R"({"erase":8,"kill":21,"quit":0,"eof":4,"susp":26,"min":5,"time":3})",
       {"erase = ^H", "kill = ^U", "quit = <undef>", "eof = ^D", "susp = ^Z", "min = 5",
        "time = 3"}},
      {"the later value wins, members add up",
       R"({"echo":false,"echo":true,"intr":1},"modes":{"intr":7,"echoe":false})",
       {"echo", "intr = ^G", "-echoe"}},
      {"an empty object changes nothing", "{}", {"echo", "intr = ^C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = LaunchRequest{.argv = {"stty", "-a"}}.json();
    if (!c.modes.empty()) request.insert(request.size() - 1, ",\"modes\":" + c.modes);
    const RunResult r = run_kova({.input = request});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.fds.size(), 1u);
    const std::string stty = read_all(r.fds[0].get());
    for (const std::string& setting : c.shown)
      EXPECT_TRUE(stty_shows(stty, setting)) << setting << "\n" << stty;
    ASSERT_TRUE(r.pid());
    EXPECT_TRUE(exited_with(wait_for(*r.pid()), 0));
  }
}

// A bare program name is searched along the PATH of the environment the
// program receives: the system's default path when env has none, never the
// launcher's own PATH then.
TEST_F(Launch, SearchesThePathOfTheProgramsEnvironment) {
  const std::string bin = path("bin");
  std::filesystem::create_directory(bin);
  {
    std::ofstream tool(bin + "/kova-e2e-tool");
    tool << "#!/bin/sh\necho tool-ran\n";
  }
  std::filesystem::permissions(bin + "/kova-e2e-tool", std::filesystem::perms(0755));

  struct Case {
    std::string name;
    std::string launcher_path;
    std::optional<Env> env;
    std::vector<std::string> argv;
    std::string seen;  // on the terminal; empty: not found
  };
  const std::vector<Case> cases = {
      {"no env: the inherited PATH", bin, std::nullopt, {"kova-e2e-tool"}, "tool-ran\r\n"},
      {"the PATH of env", "/usr/bin:/bin", Env{{"PATH", bin}}, {"kova-e2e-tool"}, "tool-ran\r\n"},
      {"env without PATH: the default path",
       bin,
       Env{{"A", "1"}},
       {"sh", "-c", "echo sh-ran"},
       "sh-ran\r\n"},
      {"env without PATH: not the inherited PATH", bin, Env{{"A", "1"}}, {"kova-e2e-tool"}, ""},
      {"env PATH without the program", bin, Env{{"PATH", "/usr/bin:/bin"}}, {"kova-e2e-tool"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run_kova({.input = LaunchRequest{.argv = c.argv, .env = c.env}.json(),
                                  .env = {"PATH=" + c.launcher_path}});
    if (c.seen.empty()) {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, syscall_line("execvp: No such file or directory", 2));
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.fds.empty());
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.fds.size(), 1u);
    EXPECT_EQ(read_all(r.fds[0].get()), c.seen);
    ASSERT_TRUE(r.pid());
    EXPECT_TRUE(exited_with(wait_for(*r.pid()), 0));
  }
}

// Every failure of the child is reported under "execvp" with the child's
// errno and the launcher's status 2, never the child's 127; the child has
// been collected, and nothing reaches standard output or the socket.
TEST_F(Launch, ProgramThatCannotStart) {
  const std::string plain = path("plain-file");
  std::ofstream(plain) << "echo never\n";
  std::filesystem::permissions(plain, std::filesystem::perms(0644));
  ASSERT_FALSE(std::filesystem::exists(dir_ / "missing"));

  struct Case {
    std::string name;
    LaunchRequest request;
    std::string error;
    int err;
  };
  const std::vector<Case> cases = {
      {"absolute path not found", {.argv = {path("missing")}}, "No such file or directory", 2},
      {"bare name not found",
       {.argv = {"kova-e2e-no-such-program"}},
       "No such file or directory",
       2},
      {"not executable", {.argv = {plain}}, "Permission denied", 13},
      {"a directory", {.argv = {dir_.string()}}, "Permission denied", 13},
      {"missing cwd",
       {.argv = {"/bin/true"}, .cwd = path("missing")},
       "No such file or directory",
       2},
      {"empty cwd", {.argv = {"/bin/true"}, .cwd = ""}, "No such file or directory", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run_kova({.input = c.request.json()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, syscall_line("execvp: " + c.error, c.err));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.handoff, "");
    EXPECT_TRUE(r.fds.empty());
    EXPECT_FALSE(has_unreaped_child());
  }
}

// Sets the soft and hard limit on descriptors to `count`; false when this
// process may not.
bool allow_descriptors(rlim_t count) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= count) return true;
  limit.rlim_cur = count;
  if (limit.rlim_max < count) limit.rlim_max = count;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// KOVA_SOCK_FD names the handoff socket's descriptor, 3 when unset or empty.
TEST_F(Launch, SocketDescriptorFromTheEnvironment) {
  // Descriptor 65535 exists only with a limit above it; without that the
  // value is still accepted, and the send then finds nothing there.
  const bool high_fds = allow_descriptors(65536);
  struct Case {
    std::string name;
    std::optional<std::string> value;
    int fd;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, 3},
      {"empty", "", 3},
      {"5", "5", 5},
      {"leading space", " 5", 5},
      {"leading C white space", " \t\n\v\f\r5", 5},
      {"plus sign", "+5", 5},
      {"leading zeros", "007", 7},
      {"0: standard input", "0", 0},
      {"-0", "-0", 0},
      {"65535", "65535", high_fds ? 65535 : 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r =
        run_kova({.input = LaunchRequest{.argv = {"/bin/true"}}.json(),
                  .env = {c.value ? "KOVA_SOCK_FD=" + *c.value : std::string("KOVA_SOCK_FD")},
                  .sock_fd = c.fd});
    if (c.name == "65535" && !high_fds) {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, syscall_line("getsockopt(sock): Bad file descriptor", 9));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.handoff, "x");
    ASSERT_EQ(r.fds.size(), 1u);
    EXPECT_NE(slave_name(r.fds[0].get()), "not a pty master");
    ASSERT_TRUE(r.pid());
    EXPECT_EQ(r.out, pid_line(*r.pid()));
    EXPECT_TRUE(exited_with(wait_for(*r.pid()), 0));
  }
}

// No child of this process: nothing the launcher started has been adopted
// by this subreaper, running or ended.
bool started_nothing() {
  int wstatus;
  return waitpid(-1, &wstatus, WNOHANG) == -1 && errno == ECHILD;
}

// The socket is chosen and checked before the terminal is opened: a bad
// value, a closed descriptor or one that is not a socket ends the launcher
// with nothing started. Request errors still come first.
TEST_F(Launch, BadSocketStartsNothing) {
  const UniqueFd null_file(open("/dev/null", O_RDWR | O_CLOEXEC));
  ASSERT_GE(dup3(null_file.get(), 50, O_CLOEXEC), 0);
  const UniqueFd at_50(50);
  ASSERT_EQ(fcntl(200, F_GETFD), -1);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd pipe_read(ends[0]), pipe_write(ends[1]);
  const UniqueFd regular(open(path("regular").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(regular);
  // Sockets that can never carry the terminal: TCP over loopback, connected
  // (Linux drops descriptors sent over it), Unix-domain ones unconnected or
  // listening, and a pair whose other end has closed.
  const UniqueFd tcp_listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t loopback_len = sizeof loopback;
  ASSERT_EQ(bind(tcp_listener.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  ASSERT_EQ(listen(tcp_listener.get(), 1), 0);
  ASSERT_EQ(getsockname(tcp_listener.get(), reinterpret_cast<sockaddr*>(&loopback), &loopback_len),
            0);
  const UniqueFd tcp(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(connect(tcp.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  const UniqueFd tcp_peer(accept4(tcp_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(tcp_peer);
  const UniqueFd unconnected(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const UniqueFd listening(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  const std::string socket_path = path("listening");
  ASSERT_LT(socket_path.size(), sizeof where.sun_path);
  std::memcpy(where.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(bind(listening.get(), reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  ASSERT_EQ(listen(listening.get(), 1), 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const UniqueFd peer_closed(pair[0]);
  close(pair[1]);

  const std::string marker = path("started");
  const std::string program =
      LaunchRequest{.argv = {"/bin/sh", "-c", "echo > \"$0\"; sleep 5", marker}}.json();
  const std::string bad = request_line("KOVA_SOCK_FD must be a non-negative integer");
  const std::string not_open = syscall_line("getsockopt(sock): Bad file descriptor", 9);
  const std::string not_socket =
      syscall_line("getsockopt(sock): Socket operation on non-socket", 88);
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> env;
    int sock_fd;  // -1: nothing on 3 but what `on_3` puts there
    std::optional<int> on_3;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"65536", program, {"KOVA_SOCK_FD=65536"}, 3, {}, 1, bad},
      {"-1", program, {"KOVA_SOCK_FD=-1"}, 3, {}, 1, bad},
      {"3 once narrowed to 32 bits", program, {"KOVA_SOCK_FD=4294967299"}, 3, {}, 1, bad},
      {"beyond a long", program, {"KOVA_SOCK_FD=99999999999999999999"}, 3, {}, 1, bad},
      {"letters", program, {"KOVA_SOCK_FD=abc"}, 3, {}, 1, bad},
      {"trailing letter", program, {"KOVA_SOCK_FD=5x"}, 3, {}, 1, bad},
      {"trailing space", program, {"KOVA_SOCK_FD=5 "}, 3, {}, 1, bad},
      {"hexadecimal", program, {"KOVA_SOCK_FD=0x10"}, 3, {}, 1, bad},
      {"white space only", program, {"KOVA_SOCK_FD= "}, 3, {}, 1, bad},
      {"3 closed", program, {}, -1, {}, 2, not_open},
      {"KOVA_SOCK_FD names a closed descriptor", program, {"KOVA_SOCK_FD=200"}, 3, {}, 2, not_open},
      {"a pipe on 3", program, {}, -1, pipe_read.get(), 2, not_socket},
      {"a regular file on 3", program, {}, -1, regular.get(), 2, not_socket},
      {"KOVA_SOCK_FD names /dev/null", program, {"KOVA_SOCK_FD=50"}, 3, {}, 2, not_socket},
      {"TCP, connected",
       program,
       {},
       -1,
       tcp.get(),
       2,
       syscall_line("getsockopt(SO_DOMAIN): Address family not supported by protocol", 97)},
      {"Unix-domain, unconnected",
       program,
       {},
       -1,
       unconnected.get(),
       2,
       syscall_line("getpeername(sock): Transport endpoint is not connected", 107)},
      {"Unix-domain, listening",
       program,
       {},
       -1,
       listening.get(),
       2,
       syscall_line("getpeername(sock): Transport endpoint is not connected", 107)},
      {"its peer closed",
       program,
       {},
       -1,
       peer_closed.get(),
       2,
       syscall_line("poll(peer): Broken pipe", 32)},
      {"a request error before a bad value",
       R"({"argv":[]})",
       {"KOVA_SOCK_FD=abc"},
       3,
       {},
       1,
       request_line("argv is required and non-empty")},
      {"a request error before a closed 3",
       R"({"argv":["/bin/true"],"cols":0})",
       {},
       -1,
       {},
       1,
       request_line("cols out of range")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<int, int>> renumbered;
    if (c.on_3) renumbered.emplace_back(*c.on_3, 3);
    const RunResult r = run_kova({.input = c.input,
                                  .env = c.env,
                                  .sock_fd = c.sock_fd,
                                  .inherit = {50},
                                  .renumbered = renumbered});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.handoff, "");
    EXPECT_TRUE(r.fds.empty());
    // A started program would have been adopted here when the launcher
    // ended, whether it then ran on or not.
    EXPECT_TRUE(started_nothing());
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

// The program keeps every descriptor the launcher inherited without
// close-on-exec, and nothing of the launcher's own: no handoff socket, on
// whatever number it came, no status pipe end, no master.
TEST_F(Launch, ProgramInheritsDescriptorsWithoutCloseOnExecButNotTheSocket) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd read_end(ends[0]), write_end(ends[1]);
  ASSERT_GE(dup3(read_end.get(), 40, O_CLOEXEC), 0);
  const UniqueFd at_40(40);
  struct stat st {};
  ASSERT_EQ(fstat(40, &st), 0);
  const std::string pipe_link = "pipe:[" + std::to_string(st.st_ino) + "]";

  struct Case {
    std::string name;
    std::vector<std::string> env;
    int sock_fd;
    std::vector<int> inherit;
  };
  const std::vector<Case> cases = {
      {"socket on 3 and one more", {}, 3, {40}},
      {"socket on 9", {"KOVA_SOCK_FD=9"}, 9, {}},
      // The slave takes 0 in the child; the socket never reaches the program.
      {"socket on 0, standard input too", {"KOVA_SOCK_FD=0"}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r =
        run_kova({.input = LaunchRequest{.argv = {helper_path("kova-probe"), "--wait"}}.json(),
                  .env = c.env,
                  .sock_fd = c.sock_fd,
                  .inherit = c.inherit});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.fds.size(), 1u);
    const std::string slave = slave_name(r.fds[0].get());
    const std::optional<Report> report = report_through(r.fds[0].get());
    ASSERT_TRUE(report);
    std::map<int, std::string> fds = report->fds();
    std::vector<int> numbers;
    for (const auto& [fd, target] : fds) numbers.push_back(fd);
    std::vector<int> want = {0, 1, 2};
    want.insert(want.end(), c.inherit.begin(), c.inherit.end());
    EXPECT_EQ(numbers, want) << report->text("fds");
    for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(fds[fd], slave) << fd;
    for (int fd : c.inherit) EXPECT_EQ(fds[fd], pipe_link);
    ASSERT_TRUE(r.pid());
    EXPECT_TRUE(exited_with(wait_for(*r.pid()), 0));
  }
}

// A program that uses descriptor 3 as its own, or as the caller's socket,
// never reaches the caller: it has no descriptor 3, and the one message the
// caller receives carries the master of the program's own terminal.
class ProgramUsingDescriptor3 : public Launch, public ::testing::WithParamInterface<std::string> {};

TEST_P(ProgramUsingDescriptor3, CallerGetsOnlyTheLaunchersMaster) {
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE("launch " + std::to_string(i));
    const RunResult r = run_kova(
        {.input = LaunchRequest{.argv = {helper_path("kova-probe"), "--on-3", GetParam(), "--wait"}}
                      .json()});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.handoff, "x");
    ASSERT_EQ(r.fds.size(), 1u);
    const std::string slave = slave_name(r.fds[0].get());
    const std::optional<Report> report = report_through(r.fds[0].get());
    ASSERT_TRUE(report);
    // What the program found before it used 3, and its terminal.
    ASSERT_EQ(report->fds().count(3), 0u) << report->text("fds");
    ASSERT_EQ(report->list("tty"), std::vector<std::string>(3, slave));
    ASSERT_TRUE(r.pid());
    ASSERT_TRUE(exited_with(wait_for(*r.pid()), 0));
  }
}

INSTANTIATE_TEST_SUITE_P(Launch, ProgramUsingDescriptor3,
                         ::testing::Values("write", "send-master", "close"),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           std::string name = param.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// Closed descriptors 1 and 2 get /dev/null before anything is opened, so
// that neither the terminal nor the socket takes their numbers and nothing
// of kova's reaches the program's terminal. A closed 0 is reported.
TEST_F(Launch, ClosedStandardStreams) {
  // Shows the first line typed into its terminal.
  const std::string echo_line =
      LaunchRequest{.argv = {"/bin/sh", "-c", "read line; echo \"got:$line\""}}.json();
  const std::string stdin_closed = syscall_line("read(stdin): Bad file descriptor", 9);
  struct Case {
    std::string name;
    std::vector<int> closed;
    int status;
    std::string err;  // for a program started: empty
  };
  const std::vector<Case> cases = {
      {"1 and 2", {1, 2}, 0, ""},
      {"1", {1}, 0, ""},
      {"2", {2}, 0, ""},
      {"0", {0}, 2, stdin_closed},
      {"0 and 1", {0, 1}, 2, stdin_closed},
      // The error line goes to /dev/null; 0 is still closed for the read.
      {"0 and 2", {0, 2}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " closed");
    const RunResult r = run_kova({.input = echo_line, .closed = c.closed});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.fds.empty());
      EXPECT_TRUE(started_nothing());
      continue;
    }
    const bool out_closed = std::find(c.closed.begin(), c.closed.end(), 1) != c.closed.end();
    if (!out_closed) {
      ASSERT_TRUE(r.pid());
      EXPECT_EQ(r.out, pid_line(*r.pid()));
    }
    EXPECT_EQ(r.handoff, "x");
    ASSERT_EQ(r.fds.size(), 1u);
    ASSERT_EQ(write(r.fds[0].get(), "hello\n", 6), 6);
    EXPECT_EQ(read_all(r.fds[0].get()), "hello\r\ngot:hello\r\n");
    reap_all(10s);
  }
}

// Writes `bytes` to `fd` whole, or fails the test.
void write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A non-blocking standard input is waited on where a read would block: a
// request that arrives late, whole or in part, is read to its end.
TEST_F(Launch, NonBlockingStandardInputIsWaitedOn) {
  const std::string request = LaunchRequest{.argv = {"/bin/echo", "late"}}.json();
  struct Case {
    std::string name;
    std::size_t at_once;  // bytes written before the launcher starts
  };
  const std::vector<Case> cases = {
      {"all of it 100 ms late", 0},
      {"its second half 100 ms late", request.size() / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    write_whole(write_end.get(), std::string_view(request).substr(0, c.at_once));
    std::thread late([&] {
      std::this_thread::sleep_for(100ms);
      write_whole(write_end.get(), std::string_view(request).substr(c.at_once));
      write_end = UniqueFd();
    });
    const RunResult r = run_kova({.stdin_fd = read_end.get()});
    late.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.fds.size(), 1u);
    EXPECT_EQ(read_all(r.fds[0].get()), "late\r\n");
    ASSERT_TRUE(r.pid());
    EXPECT_TRUE(exited_with(wait_for(*r.pid()), 0));
  }
}

// A launcher started ahead of its request, as a spare: its standard input a
// socket, blocked in its read until the caller writes the request (with env
// and cwd) and shuts down its sending side. One whose caller closes the
// socket with nothing written ends with the rejection of an empty request.
TEST_F(Launch, SpareReadsItsRequestFromASocket) {
  const std::string request = LaunchRequest{.argv = {"/bin/sh", "-c", "echo \"$(pwd) $MARK\""},
                                            .cwd = dir_.string(),
                                            .env = Env{{"MARK", "spare"}, {"PATH", "/bin"}}}
                                  .json();
  for (const bool written : {true, false}) {
    SCOPED_TRACE(written ? "written" : "closed with nothing written");
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd caller(ends[0]);
    const UniqueFd spare(ends[1]);
    const RunResult r = run_kova({.stdin_fd = spare.get(), .meanwhile = [&](int) {
                                    std::this_thread::sleep_for(100ms);
                                    if (!written) {
                                      caller = UniqueFd();
                                      return;
                                    }
                                    write_whole(caller.get(), request);
                                    shutdown(caller.get(), SHUT_WR);
                                  }});
    if (!written) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, request_line("top-level must be an object"));
      EXPECT_EQ(r.out, "");
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.fds.size(), 1u);
    EXPECT_EQ(read_all(r.fds[0].get()), dir_.string() + " spare\r\n");
    ASSERT_TRUE(r.pid());
    EXPECT_TRUE(exited_with(wait_for(*r.pid()), 0));
  }
}

// A non-blocking socket that cannot take the handoff message yet is waited
// on until the caller reads: the master comes after everything queued.
TEST_F(Launch, NonBlockingSocketIsWaitedOn) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const UniqueFd mine(ends[0]), theirs(ends[1]);
  ASSERT_EQ(fcntl(theirs.get(), F_SETFL, O_NONBLOCK), 0);
  // Filled from the launcher's end until a send of any size would block.
  const std::string filler(4096, 'f');
  std::size_t queued = 0;
  for (;;) {
    const ssize_t n = send(theirs.get(), filler.data(), filler.size(), 0);
    if (n < 0) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      break;
    }
    queued += static_cast<std::size_t>(n);
  }

  std::string received;
  std::vector<UniqueFd> fds;
  std::thread reader([&] {
    std::this_thread::sleep_for(100ms);
    const Clock::time_point deadline = Clock::now() + 10s;
    while (fds.empty() && Clock::now() < deadline) {
      pollfd p{mine.get(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char data[65536];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
      iovec iov{data, sizeof data};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(mine.get(), &msg, MSG_CMSG_CLOEXEC);
      if (n <= 0) return;
      received.append(data, static_cast<std::size_t>(n));
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm))
        for (std::size_t i = 0; CMSG_LEN((i + 1) * sizeof(int)) <= cm->cmsg_len; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
          fds.emplace_back(fd);
        }
    }
  });
  const RunResult r = run_kova({.input = LaunchRequest{.argv = {"/bin/echo", "sent"}}.json(),
                                .sock_fd = -1,
                                .renumbered = {{theirs.get(), 3}}});
  reader.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.pid());
  EXPECT_EQ(r.out, pid_line(*r.pid()));
  EXPECT_TRUE(received == std::string(queued, 'f') + "x")
      << received.size() << " bytes received, " << queued + 1 << " expected";
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_EQ(read_all(fds[0].get()), "sent\r\n");
  EXPECT_TRUE(exited_with(wait_for(*r.pid()), 0));
}

// Run as process 1 of a new PID namespace (unshare -pf), kova starts
// nothing: it could not end by its program's signal, and its exit would kill
// the namespace's processes. Behind another process 1 (a shell here) it
// launches as usual.
TEST_F(Launch, RefusesToRunAsProcess1) {
  if (std::system("/usr/bin/unshare -pf /bin/true >/dev/null 2>&1") != 0) {
    if (on_ci()) FAIL() << "unshare -pf fails here";
    GTEST_SKIP() << "unshare -pf fails here";
  }
  const std::string mark = path("started");
  struct Case {
    std::string name;
    std::vector<std::string> wrapper;
    bool wait;
    int status;
  };
  const std::vector<Case> cases = {
      {"one-shot", {"/usr/bin/unshare", "-pf"}, false, 1},
      {"wait mode", {"/usr/bin/unshare", "-pf"}, true, 1},
      {"behind a shell", {"/usr/bin/unshare", "-pf", "/bin/sh", "-c", "\"$0\"; exit $?"}, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r =
        run_kova({.input = LaunchRequest{.argv = {"/bin/sh", "-c", "echo > " + mark + "; exit 3"},
                                         .wait = c.wait}
                               .json(),
                  .wrapper = c.wrapper});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 1) {
      EXPECT_EQ(r.err, request_line("cannot run as process 1"));
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.handoff, "");
      EXPECT_FALSE(std::filesystem::exists(mark));
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(r.pid()) << r.out;
      EXPECT_TRUE(std::filesystem::exists(mark));
    }
  }
}

// The master from the first handoff message on `sock`, within 10 s.
UniqueFd receive_master(int sock) {
  pollfd p{sock, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return UniqueFd();
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1) return UniqueFd();
  const cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return UniqueFd();
  // A pidfd after the master, if any, is closed with the message's end.
  int fds[2] = {-1, -1};
  std::memcpy(fds, CMSG_DATA(c), c->cmsg_len - CMSG_LEN(0));
  if (fds[1] >= 0) close(fds[1]);
  return UniqueFd(fds[0]);
}

// A failure once the program has started ends the program, and what it
// started in its process group, before the launcher reports it: nothing is
// left running, whether or not the caller holds the master by then. The
// program ignores SIGHUP (as under nohup), so the terminal's hangup alone
// would not end it. A peer that stopped reading passes the checks (it has
// not hung up) and fails the send; a closed standard output fails the line:
// each gives its error line, not a death by SIGPIPE.
TEST_F(Launch, AFailureAfterTheStartLeavesNothingRunning) {
  struct Case {
    std::string name;
    std::string fails;  // "send", "closed stdout", "stdout closed later"
    bool wait;
    std::string err;
  };
  const std::string broken_pipe = syscall_line("write(stdout): Broken pipe", EPIPE);
  const std::vector<Case> cases = {
      {"the send", "send", false, syscall_line("sendmsg(fd): Broken pipe", EPIPE)},
      {"the send, wait mode", "send", true, syscall_line("sendmsg(fd): Broken pipe", EPIPE)},
      {"the line, stdout closed", "closed stdout", false, broken_pipe},
      {"the line, stdout closed, wait mode", "closed stdout", true, broken_pipe},
      // The caller holds the master and sees the program start a process
      // in its group before the line fails.
      {"the line, stdout closed later", "stdout closed later", false, broken_pipe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions run{.input = LaunchRequest{.argv = {"/bin/sh", "-c", "sleep 30 & echo ready; wait"},
                                          .wait = c.wait}
                                .json(),
                   .ignored = {SIGHUP}};
    int ends[2];
    UniqueFd mine, theirs, reader, writer;
    if (c.fails == "send") {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      mine = UniqueFd(ends[0]);
      theirs = UniqueFd(ends[1]);
      ASSERT_EQ(shutdown(mine.get(), SHUT_RD), 0);
      run.sock_fd = -1;
      run.renumbered = {{theirs.get(), 3}};
    } else {
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
      reader = UniqueFd(ends[0]);
      writer = UniqueFd(ends[1]);
      run.stdout_fd = writer.get();
      if (c.fails == "closed stdout") reader = UniqueFd();
    }
    if (c.fails == "stdout closed later") {
      // Full, so that the line waits in poll until the reader closes.
      ASSERT_EQ(fcntl(writer.get(), F_SETFL, O_NONBLOCK), 0);
      while (write(writer.get(), "f", 1) == 1) {
      }
      run.meanwhile = [&](int sock) {
        const UniqueFd master = receive_master(sock);
        EXPECT_TRUE(master) << "no master";
        if (master) {
          EXPECT_TRUE(read_until(master.get(), "ready"));
        }
        reader = UniqueFd();
      };
    }
    const RunResult r = run_kova(run);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    // The launcher reaped the program; what it started in its group comes
    // to this subreaper, ended.
    reap_all(2s);
  }
}

// A non-blocking standard output that is full is waited on: the success
// line comes whole, after what was queued, once the caller reads.
TEST_F(Launch, NonBlockingFullStandardOutputIsWaitedOn) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  const std::string filler(4096, 'f');
  std::size_t queued = 0;
  for (;;) {
    const ssize_t n = write(write_end.get(), filler.data(), filler.size());
    if (n < 0) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      break;
    }
    queued += static_cast<std::size_t>(n);
  }
  // A pipe takes no partial write of 4096 bytes or fewer: fill the rest.
  while (write(write_end.get(), "f", 1) == 1) ++queued;

  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(100ms);
    fcntl(read_end.get(), F_SETFL, 0);
    received = read_all(read_end.get());
  });
  const RunResult r = run_kova({.input = LaunchRequest{.argv = {"/bin/echo", "shown"}}.json(),
                                .stdout_fd = write_end.get()});
  write_end = UniqueFd();
  reader.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.fds.size(), 1u);
  EXPECT_EQ(read_all(r.fds[0].get()), "shown\r\n");
  ASSERT_GE(received.size(), queued);
  EXPECT_EQ(received.substr(0, queued), std::string(queued, 'f'));
  const std::string line = received.substr(queued);
  long pid = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "{\"ok\":true,\"pid\":%ld}", &pid), 1) << line;
  EXPECT_EQ(line, pid_line(static_cast<pid_t>(pid)));
  EXPECT_TRUE(exited_with(wait_for(static_cast<pid_t>(pid)), 0));
}

// What a terminal shows, read as it arrives; each expect() goes on after
// the text that the one before consumed.
class Screen {
 public:
  explicit Screen(int master) : master_(master) {}

  std::optional<std::string> expect(const std::string& needle,
                                    std::chrono::milliseconds timeout = 10s) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      const std::size_t at = shown_.find(needle, consumed_);
      if (at != std::string::npos) {
        std::string seen = shown_.substr(consumed_, at + needle.size() - consumed_);
        consumed_ = at + needle.size();
        return seen;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{master_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      shown_.append(buf, static_cast<std::size_t>(n));
    }
    ADD_FAILURE() << "did not see \"" << needle << "\"; the terminal showed:\n" << shown_;
    return std::nullopt;
  }

  void type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  const std::string& shown() const { return shown_; }

 private:
  int master_;
  std::string shown_;
  std::size_t consumed_ = 0;
};

// Waits until `done` holds, within the timeout.
template <typename Check>
bool eventually(Check done, std::chrono::milliseconds timeout = 10s) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Whether `text` holds each of `pieces`, one after the other.
bool in_order(const std::string& text, const std::vector<std::string>& pieces) {
  std::size_t at = 0;
  for (const std::string& piece : pieces) {
    at = text.find(piece, at);
    if (at == std::string::npos) return false;
    at += piece.size();
  }
  return true;
}

std::string cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An interactive shell with job control, driven through the received master.
TEST_F(Launch, InteractiveShellWithJobControl) {
  const std::string bash = "/bin/bash";
  if (access(bash.c_str(), X_OK) != 0) {
    if (on_ci()) FAIL() << bash << " is missing";
    GTEST_SKIP() << bash << " is missing";
  }
  const std::string prompt = "kova-e2e$ ";
  const RunResult r =
      run_kova({.input = LaunchRequest{.argv = {bash, "--norc", "--noprofile", "-i"},
                                       .cwd = dir_.string(),
                                       .env = Env{{"PATH", "/usr/bin:/bin"},
                                                  {"PS1", prompt},
                                                  {"TERM", "dumb"},
                                                  {"HOME", dir_.string()},
                                                  {"HISTFILE", "/dev/null"},
                                                  {"INPUTRC", "/dev/null"}}}
                             .json()});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.fds.size(), 1u);
  ASSERT_TRUE(r.pid());
  const pid_t shell = *r.pid();
  const int master = r.fds[0].get();
  Screen screen(master);
  ASSERT_TRUE(screen.expect(prompt));
  EXPECT_EQ(tcgetpgrp(master), shell);

  // A background job: its own process group, not in the foreground.
  screen.type("sleep 30 &\n");
  const std::optional<std::string> started = screen.expect(prompt);
  ASSERT_TRUE(started);
  const std::size_t job = started->find("[1] ");
  ASSERT_NE(job, std::string::npos) << *started;
  const pid_t background = std::stoi(started->substr(job + 4));
  EXPECT_EQ(getpgid(background), background);
  EXPECT_EQ(tcgetpgrp(master), shell);
  screen.type("jobs\n");
  const std::optional<std::string> jobs = screen.expect(prompt);
  ASSERT_TRUE(jobs);
  EXPECT_TRUE(in_order(*jobs, {"[1]+ ", " Running ", " sleep 30 &"})) << *jobs;

  // Ctrl-C interrupts the foreground job, and the shell goes on.
  screen.type("sleep 30\n");
  pid_t foreground = -1;
  ASSERT_TRUE(eventually([&] {
    foreground = tcgetpgrp(master);
    return foreground > 0 && foreground != shell &&
           cmdline(foreground) == std::string(
                                      "sleep\0"
                                      "30\0",
                                      9);
  })) << "the foreground job did not start";
  EXPECT_NE(foreground, background);
  screen.type("\x03");
  ASSERT_TRUE(eventually([&] { return tcgetpgrp(master) == shell; }))
      << "the shell did not get the terminal back";
  ASSERT_TRUE(screen.expect(prompt));
  screen.type("echo status-$?\n");
  ASSERT_TRUE(screen.expect("status-130\r\n"));
  ASSERT_TRUE(screen.expect(prompt));
  EXPECT_EQ(kill(background, 0), 0) << "the background job should still run";

  screen.type("kill %1; exit\n");
  read_all(master);
  EXPECT_TRUE(exited_with(wait_for(shell), 0));
  EXPECT_EQ(screen.shown().find("no job control"), std::string::npos) << screen.shown();
}

}  // namespace
}  // namespace kova::test
