// Starts programs in new pseudo-terminals through the kova launcher.
//
// launch() spawns the launcher without fork (posix_spawn), so it is safe to
// call from any thread of a multithreaded process, and starts the program
// clean whatever the calling process has done to itself: empty signal mask,
// every signal at its default action, and no descriptor of the caller's but
// the ones it names.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kova::client {

/// Owns one descriptor and closes it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  /// Gives up ownership; the caller closes the descriptor.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// Largest value of cols and rows.
inline constexpr int MAX_TERMINAL_SIZE = 65535;
/// Most arguments (program name included) and environment entries a
/// request can carry.
inline constexpr std::size_t MAX_ARGS = 64;
inline constexpr std::size_t MAX_ENV = 256;
/// Largest request the launcher reads, in encoded bytes.
inline constexpr std::size_t MAX_REQUEST_BYTES = 65535;

/// What to start and how.
struct Options {
  /// The program and its arguments; argv[0] is searched along the PATH of
  /// the program's environment when it holds no '/'. 1 to 64 strings.
  std::vector<std::string> argv;
  /// Working directory of the program; unset: the caller's.
  std::optional<std::string> cwd;
  /// The program's whole environment, as (name, value) pairs in order (a
  /// later duplicate wins); unset: the caller's environment. At most 256.
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  /// Terminal size, 1 to 65535 each.
  int cols = 80;
  int rows = 24;
  /// Descriptors of the caller that the program gets under the same number
  /// (3 and up). Everything else the caller has open stays out, but for the
  /// launcher's end of the handoff socket, which the program inherits on 3
  /// (or, when 3 is named here, on the next free number, which KOVA_SOCK_FD
  /// then names in the launcher's and, with env unset or empty, the
  /// program's environment: the launcher keeps its own environment for a
  /// request without entries).
  std::vector<int> pass_fds;
  /// The launcher: a path, or a name searched along the caller's PATH.
  std::string launcher = "kova";
  /// Bound on the whole launch; on expiry the launcher is killed. 0: none.
  std::chrono::milliseconds timeout{30000};
};

/// A started program: the terminal's master side and the program's pid.
struct Launched {
  Fd master;
  pid_t pid = -1;
};

enum class ErrorKind {
  /// Refused before anything was started: the launcher could not carry the
  /// request (NUL in a string, bad env name, too many items, bad size...).
  Refused,
  /// A system call in this library failed (socketpair, posix_spawn...).
  LocalError,
  /// The launcher rejected the request (exit status 1): `message`.
  Rejected,
  /// A system call failed in the launcher (exit status 2): `label`,
  /// `error_number`, `message` (the system's text).
  SystemError,
  /// The program was not found ("execvp" with ENOENT or ENOTDIR while the
  /// working directory exists). Also a script whose interpreter is missing.
  ProgramNotFound,
  /// The working directory does not exist or is not a directory. Told
  /// apart from ProgramNotFound by looking at `cwd` after the launcher has
  /// ended: a directory made or removed in between misleads it.
  CwdNotFound,
  /// The launcher was ended by signal `signal`.
  LauncherSignaled,
  /// The launcher broke the protocol; `message` says how.
  ProtocolError,
  /// The launch did not finish within the timeout; the launcher was killed.
  Timeout,
};

/// Why a launch failed.
struct Error {
  ErrorKind kind = ErrorKind::ProtocolError;
  /// Human text: the refusal, the launcher's message, the system's text for
  /// the error, or what broke.
  std::string message;
  /// The launcher's label ("execvp", "posix_openpt"...) or the name of the
  /// local call that failed; empty otherwise.
  std::string label;
  /// errno of a system error (launcher's or local); 0 otherwise.
  int error_number = 0;
  /// The launcher's exit status, -1 when it has none.
  int exit_status = -1;
  /// The signal that ended the launcher, 0 otherwise.
  int signal = 0;
};

/// One line describing `error`, for people.
std::string describe(const Error& error);
/// The name of `kind`, e.g. "ProgramNotFound".
const char* kind_name(ErrorKind kind);

/// A value or an Error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

/// The request document for `options`, exactly as the launcher reads it, or
/// the refusal when the launcher could not carry it.
Result<std::string> encode_request(const Options& options);

/// Starts `options.argv` in a new pseudo-terminal through the launcher.
/// Blocks until the launcher has ended (it ends as soon as the program has
/// started). Safe to call from several threads at once. SIGPIPE is blocked
/// in the calling thread meanwhile, and one raised by writing to a launcher
/// that stopped reading is taken back (sigtimedwait), so the caller's
/// disposition and handlers never see it. The master is close-on-exec.
/// It waits for the launcher's own pid: a process that sets SIGCHLD to
/// SIG_IGN, or reaps with waitpid(-1) in another thread, can take that
/// status first, and the launch then fails with a LocalError "waitpid".
Result<Launched> launch(const Options& options);

/// Makes the calling process a child subreaper (PR_SET_CHILD_SUBREAPER), so
/// that programs started afterwards, whose parent the launcher was, become
/// its children and can be waited for. Process-wide; call before launch.
/// Returns 0 or the errno of the failure.
int become_subreaper();

/// Waits for the started program `pid` to end and returns its wait status
/// (for WIFEXITED / WEXITSTATUS / WTERMSIG), or nullopt when the timeout
/// (0: none) passed first or the pid is not a child of this process (no
/// subreaper, already collected, SIGCHLD ignored). See README for caveats.
std::optional<int> wait_program(pid_t pid, std::chrono::milliseconds timeout = {});

}  // namespace kova::client
