#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>

#include "kova/client.h"
#include "launch.h"
#include "proc_files.h"

namespace kova::client {

namespace {

using Clock = std::chrono::steady_clock;

// How long a look at a program that has ended waits for its launcher, which
// reaps it as soon as it runs again and then ends as it did: it outlasts a
// wake-up on a busy machine and the exit of a launcher built with sanitizers
// (milliseconds), and is short beside an event loop's turn, which it holds
// up where the launcher is stopped or starved of CPU.
constexpr auto PASS_ON_MOMENT = std::chrono::milliseconds(12);
// The longest pause between two looks meanwhile, where the kernel does not
// wake the look at the program's reaping.
constexpr auto MOST_PAUSE = std::chrono::microseconds(3200);

// Launchers of Terminals dropped before their status was collected: this
// process's own children, known by pid alone (a child's pid stays its own
// until it is collected), each collected once it has ended so that none
// stays a zombie. Every start() and every drop looks at a few of them,
// oldest first, so that no call costs more as the list grows.
struct DroppedLaunchers {
  std::mutex mutex;
  std::deque<pid_t> pids;
};

constexpr std::size_t LOOKED_AT_PER_CALL = 4;

// Never destroyed: a Terminal may end in another static's destructor.
DroppedLaunchers& dropped() {
  static auto* instance = new DroppedLaunchers;
  return *instance;
}

// Waits for the launcher `pid` without blocking unless asked; 0 and `info`
// (si_pid 0 while it runs), or -1.
int wait_launcher(pid_t pid, siginfo_t& info, bool block) {
  const int flags = WEXITED | (block ? 0 : WNOHANG);
  int done;
  do {
    info = siginfo_t{};
    done = waitid(P_PID, static_cast<id_t>(pid), &info, flags);
  } while (done < 0 && errno == EINTR);
  return done;
}

}  // namespace

void detail::collect_dropped() {
  DroppedLaunchers& d = dropped();
  const std::lock_guard lock(d.mutex);
  for (std::size_t n = std::min(d.pids.size(), LOOKED_AT_PER_CALL); n > 0; --n) {
    const pid_t pid = d.pids.front();
    d.pids.pop_front();
    siginfo_t info;
    // Gone (ECHILD: collected elsewhere) or ended: either way, done with.
    if (wait_launcher(pid, info, false) == 0 && info.si_pid == 0) d.pids.push_back(pid);
  }
}

namespace {

bool readable(const Fd& fd, int timeout_ms = 0) {
  pollfd p{fd.get(), POLLIN, 0};
  int ready;
  do ready = poll(&p, 1, timeout_ms);
  while (ready < 0 && errno == EINTR);
  return ready == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace

Terminal::Terminal(Fd master, pid_t pid, Fd pidfd, pid_t launcher, int cols, int rows)
    : master_(std::move(master)),
      pid_(pid),
      pidfd_(std::move(pidfd)),
      launcher_(launcher),
      cols_(cols),
      rows_(rows),
      reaped_(false) {}

Terminal::Terminal(Terminal&& other) noexcept
    : master_(std::move(other.master_)),
      pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      launcher_(std::exchange(other.launcher_, -1)),
      cols_(other.cols_),
      rows_(other.rows_),
      status_(std::exchange(other.status_, std::nullopt)),
      launcher_end_(std::exchange(other.launcher_end_, std::nullopt)),
      reaped_(std::exchange(other.reaped_, true)) {}

Terminal& Terminal::operator=(Terminal&& other) noexcept {
  if (this == &other) return *this;
  forget();
  master_ = std::move(other.master_);
  pid_ = std::exchange(other.pid_, -1);
  pidfd_ = std::move(other.pidfd_);
  launcher_ = std::exchange(other.launcher_, -1);
  cols_ = other.cols_;
  rows_ = other.rows_;
  status_ = std::exchange(other.status_, std::nullopt);
  launcher_end_ = std::exchange(other.launcher_end_, std::nullopt);
  reaped_ = std::exchange(other.reaped_, true);
  return *this;
}

Terminal::~Terminal() { forget(); }

void Terminal::forget() {
  // The master first: the program hangs up, and its launcher ends soon.
  master_.reset();
  pidfd_.reset();
  if (!reaped_) {
    reaped_ = true;
    siginfo_t info;
    const bool running = wait_launcher(launcher_, info, false) == 0 && info.si_pid == 0;
    try {
      if (running) {
        DroppedLaunchers& d = dropped();
        const std::lock_guard lock(d.mutex);
        d.pids.push_back(launcher_);
      }
    } catch (...) {
      // Out of memory: the launcher stays a zombie until this process ends.
    }
  }
  detail::collect_dropped();
}

int Terminal::resize(int cols, int rows, int width_px, int height_px) {
  if (cols < 1 || cols > MAX_TERMINAL_SIZE || rows < 1 || rows > MAX_TERMINAL_SIZE) return EINVAL;
  if (width_px < 0 || width_px > MAX_TERMINAL_SIZE || height_px < 0 || height_px > MAX_TERMINAL_SIZE)
    return EINVAL;
  if (!master_) return EBADF;
  winsize size{};
  size.ws_col = static_cast<unsigned short>(cols);
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_xpixel = static_cast<unsigned short>(width_px);
  size.ws_ypixel = static_cast<unsigned short>(height_px);
  if (ioctl(master_.get(), TIOCSWINSZ, &size) < 0) return errno;
  cols_ = cols;
  rows_ = rows;
  return 0;
}

int Terminal::signal(int sig) {
  if (pidfd_) {
    if (syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0) return 0;
    // ENOSYS (valgrind, old kernels): by pid, as without a pidfd.
    if (errno != ENOSYS) return errno;
  }
  if (launcher_ < 0) return EBADF;
  // By pid: the launcher reaps its program only just before it ends
  // itself, so while it has not ended the pid is still the program's.
  if (status_ || reaped_) return ESRCH;
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(launcher_), &info, WEXITED | WNOHANG | WNOWAIT) < 0)
    return errno;
  if (info.si_pid != 0) return ESRCH;
  return kill(pid_, sig) == 0 ? 0 : errno;
}

namespace {

ExitStatus exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return {WEXITSTATUS(wait_status), 0};
  return {-1, WTERMSIG(wait_status)};
}

// Sleeps `pause`, or less: woken where the kernel says so of a pidfd
// (POLLHUP, asked for by no events) once its process has been reaped.
void pause_until_reaped(const Fd& pidfd, Clock::duration pause) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count();
  const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  pollfd p{pidfd.get(), 0, 0};
  ppoll(&p, 1, &timeout, nullptr);
}

}  // namespace

void Terminal::collect_launcher_if_ended() {
  siginfo_t info;
  if (!reaped_ && (wait_launcher(launcher_, info, false) < 0 || info.si_pid != 0)) reaped_ = true;
}

int Terminal::collect(bool block, Clock::duration moment) {
  if (status_) {
    collect_launcher_if_ended();
    return 1;
  }
  if (launcher_end_) {
    errno = EOWNERDEAD;
    return -1;
  }
  if (reaped_) {
    errno = ECHILD;
    return -1;
  }
  const auto until = Clock::now() + moment;
  siginfo_t info;
  for (auto pause = std::chrono::microseconds(50);; pause = std::min(pause * 2, MOST_PAUSE)) {
    // The program's end first: a launcher that is still running after its
    // program was reaped is the program's parent, which reaped it.
    const detail::PidfdEnd program =
        pidfd_ && !status_ ? detail::pidfd_end(pidfd_.get()) : detail::PidfdEnd{};
    if (wait_launcher(launcher_, info, block) < 0) {
      if (!status_) return -1;
      reaped_ = true;
      return 1;
    }
    if (info.si_pid != 0) break;
    if (program.kind == detail::PidfdEnd::Reaped) status_ = exit_status(program.wait_status);
    // Running; or ended, and its launcher, which reaps it as soon as it
    // runs again and then ends as it did, has yet to: a moment's wait for
    // that. A launcher that outlasts the moment once it has reaped the
    // program is collected by a later call, or once this object is gone.
    const auto left = until - Clock::now();
    if (status_ && left <= Clock::duration::zero()) return 1;
    if (!status_ && (!pidfd_ || !readable(pidfd_) || left <= Clock::duration::zero())) {
      errno = 0;
      return 0;
    }
    // Where the kernel says nothing of the program, a reaped one may have
    // its pidfd always ready: then a plain pause.
    if (program.kind == detail::PidfdEnd::NotReaped) {
      pause_until_reaped(pidfd_, std::min<Clock::duration>(pause, left));
    } else {
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
    }
  }
  reaped_ = true;
  // Taken from the kernel while the launcher still ran: its parent's.
  if (status_) return 1;
  const ExitStatus ended = info.si_code == CLD_EXITED ? ExitStatus{info.si_status, 0}
                                                      : ExitStatus{-1, info.si_status};
  // Asked again now that the launcher has ended: had it reaped its program,
  // the kernel has the program's status by now.
  const detail::PidfdEnd program = pidfd_ ? detail::pidfd_end(pidfd_.get()) : detail::PidfdEnd{};
  // A launcher killed on its own, or ended by a fault of its own, ends
  // otherwise than its program, or leaves it running or not reaped. Where
  // the kernel keeps no status of the program's, only a program still
  // running tells.
  const bool passed_on = program.kind == detail::PidfdEnd::Reaped
                             ? exit_status(program.wait_status) == ended
                             : program.kind == detail::PidfdEnd::Unknown &&
                                   (!pidfd_ || readable(pidfd_));
  if (!passed_on) {
    launcher_end_ = ended;
    errno = EOWNERDEAD;
    return -1;
  }
  status_ = ended;
  return 1;
}

std::optional<ExitStatus> Terminal::try_wait() {
  if (collect(false, PASS_ON_MOMENT) == 1) return status_;
  return std::nullopt;
}

std::optional<ExitStatus> Terminal::wait(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) {
    if (collect(true, PASS_ON_MOMENT) == 1) return status_;
    return std::nullopt;
  }
  const auto deadline = Clock::now() + timeout;
  // The launcher's own pidfd for the length of the wait, so that its end,
  // the program's or its own, ends the wait at once; where none can be had
  // (no descriptor free, no pidfds), a look every few milliseconds.
  Fd launcher_pidfd;
  if (!reaped_) launcher_pidfd.reset(detail::open_pidfd(launcher_));
  for (;;) {
    const int got = collect(false, std::min<Clock::duration>(PASS_ON_MOMENT, deadline - Clock::now()));
    if (got < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Once the program's status is known, the rest of the wait is for its
    // launcher's exit, which follows, so that the wait leaves no zombie.
    if (got == 1 && (reaped_ || left <= 0)) return status_;
    if (left <= 0) {
      errno = ETIMEDOUT;
      return std::nullopt;
    }
    // Rounded up, so that the last poll does not end just short of the bound.
    const int wait_ms = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    if (launcher_pidfd) {
      readable(launcher_pidfd, wait_ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 5)));
    }
  }
}

Terminal::Terminal(detail::Started started, const Options& options)
    : Terminal(std::move(started.master), started.pid, std::move(started.pidfd), started.launcher,
               options.cols, options.rows) {}

Result<Terminal> start(const Options& options) {
  detail::collect_dropped();
  auto started = detail::launch(options, true);
  if (!started) return started.error();
  return Terminal(std::move(started.value()), options);
}

std::future<Result<Terminal>> start_async(Options options) {
  return std::async(std::launch::async,
                    [options = std::move(options)] { return start(options); });
}

}  // namespace kova::client
