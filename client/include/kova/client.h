// Starts programs in new pseudo-terminals through the kova launcher.
//
// start() and launch() spawn the launcher without fork (posix_spawn), so it is safe to
// call from any thread of a multithreaded process, and starts the program
// clean whatever the calling process has done to itself: an empty signal
// mask, no descriptor of the caller's but the ones it names, and every
// signal at its default action but two: glibc's posix_spawn leaves its
// internal signals 32 and 33 (below SIGRTMIN, which no application uses)
// ignored in the launcher, and the program inherits that through exec.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct termios;

namespace kova::client {

namespace detail {
struct Started;
class SpareKeeper;
}  // namespace detail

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
/// Most arguments (program name included) a request can carry.
inline constexpr std::size_t MAX_ARGS = 64;
/// Largest request the launcher reads, in encoded bytes.
inline constexpr std::size_t MAX_REQUEST_BYTES = 65535;

/// A terminal mode's value: a flag set (true) or cleared (false), or a
/// control character's byte, 0 to 255 (0 disables it, as `stty intr undef`;
/// for "min" and "time", the non-canonical read's count and tenths of a
/// second).
using ModeValue = std::variant<bool, int>;
/// Terminal modes by stty's names, in order (a later duplicate wins).
using TerminalModes = std::vector<std::pair<std::string, ModeValue>>;

/// What to start and how.
struct Options {
  /// The program and its arguments; argv[0] is searched along the PATH of
  /// the program's environment when it holds no '/'. 1 to 64 strings.
  std::vector<std::string> argv;
  /// Working directory of the program; unset: the caller's.
  std::optional<std::string> cwd;
  /// The program's whole environment, as (name, value) pairs in order (a
  /// later duplicate wins); unset: the caller's environment. Any number and
  /// size, up to what the kernel lets a process start with: it becomes the
  /// launcher's own environment, which the program inherits, and is never
  /// part of the request. KOVA_SOCK_FD is the launcher's and is left out.
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  /// Terminal size, 1 to 65535 each.
  int cols = 80;
  int rows = 24;
  /// The terminal's size in pixels, 0 to 65535 each (the window size's
  /// ws_xpixel and ws_ypixel), set with the size before the program starts;
  /// 0: unknown, and left out of the request, so that a launcher older
  /// than these members takes the request as before.
  int width_px = 0;
  int height_px = 0;
  /// Descriptors of the caller that the program gets under the same number
  /// (3 and up). Everything else the caller has open stays out. The
  /// launcher's end of the handoff socket is on 3 (or, when 3 is named here,
  /// on the next free number, which KOVA_SOCK_FD then names in the
  /// launcher's environment); older launchers leave the socket open in the
  /// program and KOVA_SOCK_FD in its environment, newer ones remove both.
  std::vector<int> pass_fds;
  /// The launcher: a path, or a name searched along the caller's PATH.
  std::string launcher = "kova";
  /// Bound on the whole launch; on expiry the launcher is killed. 0: none.
  std::chrono::milliseconds timeout{30000};
  /// Modes the launcher sets on the new terminal before the program starts,
  /// so that the program's first look at them sees them: stty's names, a
  /// bool for a flag ("echo", "icanon", "icrnl", "opost"...), an int from 0
  /// to 255 for a control character ("intr", "erase", "eof"... "min",
  /// "time"); e.g. {{"echo", false}, {"intr", 3}}. A name the launcher does
  /// not know, or a value of the wrong kind or out of range, is Refused
  /// before anything starts. Empty: a new terminal's own modes.
  TerminalModes modes;
  /// A descriptor of the caller's (an eventfd, a pipe's read end, a
  /// signalfd) that cancels the launch once it is readable: the launcher is
  /// killed and collected, every descriptor it handed over closed (a program
  /// it started hangs up) and the launch fails with Cancelled. It is only
  /// polled, never read, and must stay open until the launch has returned.
  /// -1: none.
  int cancel_fd = -1;
};

/// A started program: the terminal's master side and the program's pid.
struct Launched {
  Fd master;
  pid_t pid = -1;
};

enum class ErrorKind {
  /// Refused before anything was started: the launcher could not carry the
  /// request (NUL in a string, bad env name, too many arguments, bad
  /// size...).
  Refused,
  /// A system call in this library failed (socketpair, posix_spawn...), or
  /// this process had no room for a descriptor handed over ("recvmsg" with
  /// EMFILE) or for one to check it with ("open(/proc/self/fdinfo)"):
  /// `label`, `error_number`.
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
  /// The launcher is older than this library: it answered "unknown key" to
  /// the wait mode that start() asks for, to `modes` or to the pixel size.
  /// `message` names its path.
  LauncherTooOld,
  /// `cancel_fd` became readable before the launch was done; nothing of it
  /// is left.
  Cancelled,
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

/// Every mode that `Options::modes` can carry, with its value in
/// `attributes`: a terminal's modes (tcgetattr) to start a new one with.
TerminalModes modes_of(const ::termios& attributes);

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
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

/// The request document for `options`, exactly as the launcher reads it
/// (with `"width_px"` and `"height_px"` when not 0, `"modes"` when there
/// are any, `"wait":true` for the wait mode),
/// or the refusal when the launcher
/// could not carry it. The environment is not in it: a caller hands it to
/// the launcher as the launcher's own.
Result<std::string> encode_request(const Options& options, bool wait = false);

/// Starts `options.argv` in a new pseudo-terminal through the launcher in
/// its one-shot mode: the launcher ends as soon as the program has started,
/// and this blocks until it has. The program's status then goes to whoever
/// adopts the orphan (init, or the system's subreaper), not to this
/// process: use start() for a program whose end you want to see.
///
/// Safe to call from several threads at once. SIGPIPE is blocked in the
/// calling thread meanwhile, and one raised by writing to a launcher that
/// stopped reading is taken back (sigtimedwait), so the caller's
/// disposition and handlers never see it. The master is close-on-exec.
/// With `env` unset it reads `environ`, as any spawn does: another thread
/// calling setenv() or putenv() meanwhile is a data race.
///
/// The master is accepted only from the launcher itself: the caller's end
/// of the socket has SO_PASSCRED set before the launcher is spawned, and a
/// message whose sender's pid is not the launcher's (a program that an
/// older launcher left the socket to, or anyone it gave it to) is ignored,
/// with every descriptor it carried closed. The pid of the success line
/// must be the session leader of the terminal handed over (TIOCGSID on the
/// master), or a process that has already ended: a launcher naming any
/// other process is a ProtocolError.
///
/// A launch that fails after the program started (a Timeout, a
/// ProtocolError, a LauncherSignaled, a failure status after a handoff)
/// does not leave the program running unseen: every descriptor received is
/// closed, the master among them, so its terminal hangs up and the program,
/// its session leader, gets SIGHUP.
///
/// It waits for the launcher by its own pid and for nothing else. Where
/// the launcher's status is gone (this process ignores SIGCHLD, or other
/// code collected it, as a SIGCHLD handler looping on waitpid(-1) does at
/// any moment), its output tells how the launch went. Failed launches kill
/// the launcher through its pidfd, never by a pid that another process may
/// hold by then.
Result<Launched> launch(const Options& options);

/// How a program ended: exited (code >= 0, signal 0) or killed by a signal
/// (code -1, signal N).
struct ExitStatus {
  int code = -1;
  int signal = 0;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

/// A program started by start(): owns the terminal's master and the
/// program's pid and pidfd, and knows its launcher by pid: a child of this
/// process that waits for the program and ends with its wait status, whose
/// pid stays its own until it is collected. Two descriptors in all (the
/// master alone where the kernel has no pidfds). Move-only; one object is
/// not for several threads at once, but different Terminals are
/// independent.
///
/// Nothing else of this process is touched: no subreaper, no SIGCHLD
/// handler, and only the launcher this Terminal started is ever waited for.
/// A launcher's status that other code of the process collects first, or
/// that the system discards because this process ignores SIGCHLD, is gone
/// from this object: wait() and try_wait() then fail with ECHILD. The
/// program's own orphans (a daemon it leaves behind) go to init or the
/// system's subreaper, as with any fork.
class Terminal {
 public:
  Terminal(Terminal&& other) noexcept;
  Terminal& operator=(Terminal&& other) noexcept;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  /// Closes the master (the terminal hangs up) and the pidfd; never blocks.
  /// A launcher whose status was not collected is kept by its pid alone
  /// and collected, and nothing else, once it has ended, by a later start()
  /// or Terminal's end in this process (each looks at a few such launchers,
  /// oldest first).
  ~Terminal();

  /// The program's pid; -1 once moved from.
  pid_t pid() const { return pid_; }
  /// The terminal's master side (close-on-exec); -1 once closed or released.
  int master() const { return master_.get(); }
  /// The program's pidfd, opened by the launcher (its parent) and handed
  /// over with the master: readable once the program has ended;
  /// close-on-exec, owned by this. -1 where the kernel has no pidfds.
  int pidfd() const { return pidfd_.get(); }
  /// The launcher's pid: a child of this process until wait() or try_wait()
  /// collects it (one still running when try_wait() took its program's
  /// status from the kernel, by a later call or this object's end); -1
  /// once moved from.
  pid_t launcher_pid() const { return launcher_; }
  /// Becomes readable when the program has ended and stays so (the
  /// program's pidfd, the same descriptor as pidfd()): poll it in an event
  /// loop, then call try_wait(). Readable means the program has ended; its
  /// status follows once the launcher, which runs again at once, has
  /// reaped it (from Linux 6.15 the kernel then keeps it with the pidfd)
  /// and, before 6.15, ended as it did. try_wait() waits up to 12 ms for
  /// that: only a launcher stopped or starved of CPU takes longer, and
  /// try_wait() gives nullopt with errno 0 until it has. A launcher killed
  /// on its own while its program ran is told by the kernel's status of
  /// the program (EOWNERDEAD); before Linux 6.15 only by a look made while
  /// the program runs, and its end is otherwise taken for the program's:
  /// an event loop there calls try_wait() now and then as well. -1 where
  /// the kernel has no pidfds (then call try_wait() now and then, or
  /// wait() on a thread).
  int status_fd() const { return pidfd_.get(); }
  /// The size last set through start() or resize().
  int cols() const { return cols_; }
  int rows() const { return rows_; }
  /// How the launcher ended on its own, once wait() or try_wait() has found
  /// that its end was not its program's (they fail with EOWNERDEAD): killed
  /// (a signal), or an exit of its own; nullopt otherwise.
  std::optional<ExitStatus> launcher_end() const { return launcher_end_; }
  /// The signal of launcher_end(), or 0.
  int launcher_signal() const { return launcher_end_ ? launcher_end_->signal : 0; }

  /// Sets the terminal's size (1 to 65535 each) and its size in pixels (0
  /// to 65535 each, 0 by 0 when unknown) in one ioctl; the kernel sends
  /// SIGWINCH to the terminal's foreground process group. 0, EINVAL for a
  /// size out of range, EBADF once the master is closed or released, or
  /// the errno of the ioctl.
  int resize(int cols, int rows, int width_px = 0, int height_px = 0);
  /// Sends `sig` to the program through its pidfd, so never to another
  /// process that reused the pid. 0, or an errno value: ESRCH once the
  /// program has ended and been collected, EINVAL for a bad signal number,
  /// EBADF once moved from. Without pidfds (or where pidfd_send_signal
  /// answers ENOSYS, as under valgrind) it goes by pid while the launcher,
  /// which reaps the program only just before it ends itself, has not
  /// ended.
  int signal(int sig);
  /// The program's status once it has ended, without blocking (but, once
  /// the program has ended, up to 12 ms for its launcher to pass it on, as
  /// status_fd() says); nullopt while it runs or its launcher has yet to
  /// (errno then 0), or on failure with errno set: ECHILD when the
  /// launcher's status was collected elsewhere, EOWNERDEAD when the
  /// launcher ended on its own: while the program ran, or otherwise than
  /// the program, as the kernel tells from Linux 6.15 (how, in
  /// launcher_end(); the program, orphaned, runs on or has ended, and its
  /// status is lost to this process). Once collected the status is kept and
  /// returned again. Without pidfds the launcher's end is taken for the
  /// program's.
  std::optional<ExitStatus> try_wait();
  /// Waits for the program to end, at most `timeout` (0: no bound), by a
  /// blocking wait for the launcher (with a bound, on a pidfd of the
  /// launcher's opened for the wait). nullopt with errno ETIMEDOUT when the
  /// timeout passed first, or with the errno of the failure, as for
  /// try_wait().
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout = {});
  /// Closes the master. The terminal hangs up when no other copy of the
  /// master is open: the program, its session leader, gets SIGHUP.
  void close() { master_.reset(); }
  /// Hands the master to the caller, who reads it and closes it (the hang-up
  /// then happens when the caller closes it). master() becomes -1 and
  /// resize() fails with EBADF: resize through TIOCSWINSZ on the returned
  /// descriptor instead.
  Fd release_master() { return std::move(master_); }

 private:
  friend Result<Terminal> start(const Options& options);
  friend class Launcher;
  Terminal(Fd master, pid_t pid, Fd pidfd, pid_t launcher, int cols, int rows);
  Terminal(detail::Started started, const Options& options);
  // Takes the program's status once it has ended: 1 ended, 0 running (or
  // its launcher yet to pass the status on after `moment`), -1 error.
  int collect(bool block, std::chrono::steady_clock::duration moment);
  // Collects, without blocking, a launcher whose program's status is known.
  void collect_launcher_if_ended();
  // Hands a launcher not collected yet over to be collected later.
  void forget();

  Fd master_;
  pid_t pid_ = -1;
  Fd pidfd_;
  pid_t launcher_ = -1;
  int cols_ = 0;
  int rows_ = 0;
  std::optional<ExitStatus> status_;
  std::optional<ExitStatus> launcher_end_;
  // The launcher has been collected (or this was moved from).
  bool reaped_ = true;
};

/// Starts `options.argv` in a new pseudo-terminal through the launcher in
/// its wait mode: the launcher stays the program's parent, waits for it and
/// ends with its status, which wait() takes from the launcher, the caller's
/// own child. Returns as soon as the outcome line and the handoff are in,
/// without waiting for the launcher to end. Checks, descriptors, SIGPIPE
/// and failures as for launch(); the pid must be the one the handed pidfd
/// refers to, and that process the launcher's child (or the leader of the
/// terminal's session); without pidfds the launcher's child. Output on
/// standard error beside the success line fails the launch at once. A
/// launcher too old for the wait mode or the modes is a LauncherTooOld
/// error naming its path.
///
/// Blocks for a few milliseconds and is safe from any thread: event loops
/// run it on a worker thread (Node's thread pool, an executor) or use
/// start_async().
Result<Terminal> start(const Options& options);

/// start() on a thread of its own; the future holds its result. A
/// `cancel_fd` made readable ends it early (and must stay open until then). Throws
/// std::system_error, as std::async does, when no thread can be created.
std::future<Result<Terminal>> start_async(Options options);

/// Launches through a spare: a launcher started ahead of the launch it will
/// serve and sitting in its read of the request, so that a launch through
/// it only writes the request and reads the outcome and the handoff, about
/// half of a cold launch. The object owns its spare and starts the next one
/// after each launch, on a thread of its own, once that launch has its
/// answer; nothing starts before the first launch or prepare(). The first
/// launch is cold unless prepare() asked for a spare before it.
///
/// A spare launch gives the program what a cold launch at that moment
/// would: the request names the program's directory (this process's
/// current one when Options::cwd is unset) and its environment, unless that
/// is the spare's own (this process's, started with it, and environ
/// unchanged since, with Options::env unset). A launch is cold where the
/// request cannot carry them (more than 256 variables, over the request's
/// 65535 bytes, an entry of environ with no '=' or a name twice, an empty
/// environment), where `pass_fds` names any descriptor, where the
/// current directory cannot be entered again by its path, and where the
/// spare is not to be used: for another launcher (or the same name found
/// along another PATH, or a relative path from another directory), after a
/// fork of this process (the spare is the parent's), after a change of the
/// real, effective or saved user or group ids, of the supplementary groups
/// or of the umask, or when the spare has ended or been stopped. A spare
/// keeps from its start what a request cannot name: resource limits,
/// namespaces, cgroup, capabilities, scheduling policy and priority, CPU
/// affinity, and which file the launcher's name or path meant.
///
/// A spare is a child of this process until it is used: code that waits
/// for every child (wait() until ECHILD) waits for it too, for ever; such
/// callers use start() or turn spares off. It holds its standard streams
/// (pipes of this object's) and its socket and no directory of the
/// caller's (its own is the root). Destroying the object
/// kills it through its pidfd and collects it; a process that exits with
/// the object alive closes its ends, and the spare then reads an empty
/// request, writes its rejection into a pipe nobody reads and exits,
/// collected by whoever adopts it: no line reaches a log, no program
/// starts.
///
/// Safe to call from several threads at once (a launch that finds the spare
/// taken is cold); meant for one object per event loop, worker or
/// component. A forked child's first launch through the object is cold, and
/// the child never uses or ends the parent's spare.
class Launcher {
 public:
  /// Spares on, unless the environment says KOVA_SPARE=0 at this moment.
  Launcher();
  /// `spares` false: every launch cold, as start()'s; KOVA_SPARE=0 in the
  /// environment turns them off whatever this says.
  explicit Launcher(bool spares);
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;
  /// Stops the thread that starts spares, kills the spare through its pidfd
  /// and collects it; a Terminal started through this object lives on. In
  /// a forked child the parent's spare is left alone.
  ~Launcher();

  /// start(), through the spare where it may serve; then starts the next
  /// spare for `options.launcher` on this object's thread. Blocks for the
  /// launch only: the next spare's start costs the calling thread a wake-up.
  Result<Terminal> start(const Options& options);
  /// start() on a thread of its own; the object must outlive the future's
  /// result. Throws std::system_error when no thread can be created.
  std::future<Result<Terminal>> start_async(Options options);
  /// Starts a spare for `launcher` (a path, or a name searched along PATH)
  /// now, on the calling thread, unless one is there already, so that the
  /// next launch is not cold: 0, or the errno of the failed start (ENOENT:
  /// no such launcher). 0 and nothing started when spares are off.
  int prepare(const std::string& launcher = "kova");
  /// The pid of the spare that waits for a launch, -1 when there is none.
  pid_t spare_pid();
  /// Whether launches may use a spare.
  bool spares() const { return spares_; }

 private:
  // The spares of this process: one made anew in a forked child.
  detail::SpareKeeper& keeper();

  bool spares_ = true;
  std::atomic<detail::SpareKeeper*> keeper_{nullptr};
};

}  // namespace kova::client
