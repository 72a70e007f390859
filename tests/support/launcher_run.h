// Runs the built launcher as a caller would, for the whole-binary tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova::test {

/// Owns one descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// The launcher under test: $KOVA_BIN, else the one this build made.
std::string kova_path();

/// How to start the launcher. Every member has an initializer, so that a
/// designated initializer may leave any of them out without a warning.
struct RunOptions {
  /// Bytes written to its standard input, which is then closed.
  std::string input{};
  /// Written in pieces of this size, with a pause between them; 0: at once.
  std::size_t chunk = 0;
  /// Entries set (NAME=value) or removed (NAME) on top of the test's own
  /// environment.
  std::vector<std::string> env{};
  /// Where the launcher finds its end of the handoff socket; -1: no socket.
  /// 0: the socket is its standard input too, and `input` is sent through
  /// it, followed by a shutdown of the caller's sending side.
  int sock_fd = 3;
  /// Descriptors of the test given to the launcher under the same number.
  std::vector<int> inherit{};
  /// Descriptors of the test given to the launcher under another number:
  /// {the test's, the launcher's}, placed after the socket.
  std::vector<std::pair<int, int>> renumbered{};
  /// Descriptors closed in the launcher before it starts (1: no stdout).
  std::vector<int> closed{};
  /// Command-line arguments after the program name.
  std::vector<std::string> args{};
  /// Replaces the launcher's standard input when set (the socket pair and
  /// `input` are then not used for it).
  int stdin_fd = -1;
  /// Replaces the launcher's standard output when set (`out` stays empty).
  int stdout_fd = -1;
  std::chrono::milliseconds timeout{10000};
  /// The launcher to run; empty: kova_path().
  std::string program{};
  /// A program and its arguments that run the launcher (valgrind, say):
  /// started with the launcher's path and arguments after them.
  std::vector<std::string> wrapper{};
  /// The launcher's working directory; empty: the test's.
  std::string cwd{};
  /// Signals the launcher starts with ignored.
  std::vector<int> ignored{};
  /// Core dumps allowed in the launcher: its soft limit raised to the hard.
  bool allow_core = false;
  /// The launcher in a process group of its own, whose id is its pid.
  bool own_group = false;
  /// Returns once standard output and error have closed, leaving the
  /// launcher to run (a launcher in wait mode); the caller reaps it.
  bool leave_running = false;
  /// Called while the launcher runs, its input on the way, with the
  /// caller's end of the socket; what it receives there is its own.
  std::function<void(int sock)> meanwhile{};
};

/// What the caller saw.
struct RunResult {
  /// Exit status, or -1 when a signal ended the launcher (or it was left
  /// running).
  int status = -1;
  int signal = 0;
  /// Whether the signal that ended it wrote a core.
  bool core_dumped = false;
  /// The launcher's pid.
  pid_t launcher = -1;
  std::string out;
  std::string err;
  /// Data bytes received on the caller's end of the socket.
  std::string handoff;
  /// Descriptors received with them, owned by the result.
  std::vector<UniqueFd> fds;
  /// The pid of the success line, when there was one (whatever the status:
  /// in wait mode it is the program's).
  std::optional<pid_t> pid() const;
};

/// A launch request, written as the document the launcher reads.
struct LaunchRequest {
  std::vector<std::string> argv{};
  std::optional<std::string> cwd{};
  /// Entries in order; nullopt: no env member; empty: "env":{}.
  std::optional<std::vector<std::pair<std::string, std::string>>> env{};
  std::optional<int> cols{};
  std::optional<int> rows{};
  std::optional<int> width_px{};
  std::optional<int> height_px{};
  /// nullopt: no wait member.
  std::optional<bool> wait{};
  std::string json() const;
};

/// `text` as a JSON string that the launcher decodes to the same bytes
/// (quote, backslash and control bytes escaped, everything else raw).
std::string json_string(std::string_view text);

/// Starts the launcher, feeds it, collects everything; fails the current
/// test (and kills the launcher) when it does not end within the timeout.
RunResult run_kova(const RunOptions& run);

/// Reads `fd` until end of file or EIO (a pty master's end of file), or until
/// the timeout; returns what arrived.
std::string read_all(int fd, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

/// Reads `fd` until `needle` has arrived (returns everything read) or the
/// timeout passes (returns nullopt).
std::optional<std::string> read_until(
    int fd, const std::string& needle,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

/// Makes this process the reaper of every process it starts, grandchildren
/// included, and reaps `pid` within the timeout; returns its wait status or
/// -1 on timeout.
void become_subreaper();
int wait_for(pid_t pid, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

/// Marks every descriptor above 2 that this process holds close-on-exec, so
/// that a launch gets only what the test hands it.
void keep_inherited_to_this_process();

/// A test process as a caller that starts from a known state: the
/// subreaper, its inherited descriptors kept to itself, the signals that
/// programs inherit at their defaults and none blocked.
void become_clean_caller();

/// Reaps every child within the timeout (0: only those already ended), then
/// fails the current test and kills what is left.
void reap_all(std::chrono::milliseconds timeout);

/// Path of a program built with the tests, beside the test binary.
std::string helper_path(const std::string& name);

}  // namespace kova::test
