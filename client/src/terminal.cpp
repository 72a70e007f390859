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

namespace kova::client {

namespace {

using Clock = std::chrono::steady_clock;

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

int Terminal::collect(bool block) {
  if (status_) return 1;
  if (launcher_end_) {
    errno = EOWNERDEAD;
    return -1;
  }
  if (reaped_) {
    errno = ECHILD;
    return -1;
  }
  siginfo_t info;
  if (wait_launcher(launcher_, info, block) < 0) return -1;
  // The program has ended: its launcher's exit follows at once, unless
  // something has stopped it. A moment's wait for it, not more.
  for (int pause_us = 50; info.si_pid == 0 && pause_us <= 6400 && pidfd_ && readable(pidfd_);
       pause_us *= 2) {
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    if (wait_launcher(launcher_, info, false) < 0) return -1;
  }
  if (info.si_pid == 0) {
    errno = 0;
    return 0;
  }
  reaped_ = true;
  const ExitStatus ended = info.si_code == CLD_EXITED ? ExitStatus{info.si_status, 0}
                                                      : ExitStatus{-1, info.si_status};
  // The launcher ends as its program did only once the program has ended,
  // which the program's pidfd shows; a launcher killed on its own, or ended
  // by a fault of its own, leaves a program that runs on.
  if (pidfd_ && !readable(pidfd_)) {
    launcher_end_ = ended;
    errno = EOWNERDEAD;
    return -1;
  }
  status_ = ended;
  return 1;
}

std::optional<ExitStatus> Terminal::try_wait() {
  if (collect(false) == 1) return status_;
  return std::nullopt;
}

std::optional<ExitStatus> Terminal::wait(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) {
    if (collect(true) == 1) return status_;
    return std::nullopt;
  }
  const auto deadline = Clock::now() + timeout;
  // The launcher's own pidfd for the length of the wait, so that its end,
  // the program's or its own, ends the wait at once; where none can be had
  // (no descriptor free, no pidfds), a look every few milliseconds.
  Fd launcher_pidfd;
  if (!reaped_) launcher_pidfd.reset(detail::open_pidfd(launcher_));
  for (;;) {
    const int got = collect(false);
    if (got == 1) return status_;
    if (got < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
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
