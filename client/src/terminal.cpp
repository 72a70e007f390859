#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "kova/client.h"
#include "launch.h"

namespace kova::client {

namespace {

using Clock = std::chrono::steady_clock;

// Launchers of Terminals dropped before their status was collected: this
// process's own children, each collected (and nothing else) once it has
// ended, so that none stays a zombie.
struct Forgotten {
  pid_t pid;
  Fd pidfd;
};

struct ForgottenLaunchers {
  std::mutex mutex;
  std::vector<Forgotten> launchers;
};

// Never destroyed: a Terminal may end in another static's destructor.
ForgottenLaunchers& forgotten() {
  static auto* instance = new ForgottenLaunchers;
  return *instance;
}

// Waits for the launcher `pid` (through `pidfd` when there is one) without
// blocking unless asked; 0 and `info` (si_pid 0 while it runs), or -1.
int wait_launcher(pid_t pid, const Fd& pidfd, siginfo_t& info, bool block) {
  const int flags = WEXITED | (block ? 0 : WNOHANG);
  int done;
  do {
    info = siginfo_t{};
    done = pidfd ? waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, flags)
                 : waitid(P_PID, static_cast<id_t>(pid), &info, flags);
  } while (done < 0 && errno == EINTR);
  return done;
}

// Collects every forgotten launcher that has ended.
void collect_forgotten() {
  ForgottenLaunchers& f = forgotten();
  const std::lock_guard lock(f.mutex);
  std::erase_if(f.launchers, [](const Forgotten& launcher) {
    siginfo_t info;
    // Gone (ECHILD: collected elsewhere) or ended: either way, done.
    return wait_launcher(launcher.pid, launcher.pidfd, info, false) < 0 || info.si_pid != 0;
  });
}

bool readable(const Fd& fd) {
  pollfd p{fd.get(), POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace

Terminal::Terminal(Fd master, pid_t pid, Fd pidfd, pid_t launcher, Fd launcher_pidfd, int cols,
                   int rows)
    : master_(std::move(master)),
      pid_(pid),
      pidfd_(std::move(pidfd)),
      launcher_(launcher),
      launcher_pidfd_(std::move(launcher_pidfd)),
      cols_(cols),
      rows_(rows),
      reaped_(false) {}

Terminal::Terminal(Terminal&& other) noexcept
    : master_(std::move(other.master_)),
      pid_(other.pid_),
      pidfd_(std::move(other.pidfd_)),
      launcher_(other.launcher_),
      launcher_pidfd_(std::move(other.launcher_pidfd_)),
      cols_(other.cols_),
      rows_(other.rows_),
      status_(other.status_),
      launcher_end_(other.launcher_end_),
      reaped_(std::exchange(other.reaped_, true)) {}

Terminal& Terminal::operator=(Terminal&& other) noexcept {
  if (this == &other) return *this;
  forget();
  master_ = std::move(other.master_);
  pid_ = other.pid_;
  pidfd_ = std::move(other.pidfd_);
  launcher_ = other.launcher_;
  launcher_pidfd_ = std::move(other.launcher_pidfd_);
  cols_ = other.cols_;
  rows_ = other.rows_;
  status_ = other.status_;
  launcher_end_ = other.launcher_end_;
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
    try {
      ForgottenLaunchers& f = forgotten();
      const std::lock_guard lock(f.mutex);
      f.launchers.push_back({launcher_, std::move(launcher_pidfd_)});
    } catch (...) {
      // Out of memory: the launcher stays a zombie until this process ends.
    }
  }
  launcher_pidfd_.reset();
  collect_forgotten();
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
  if (pidfd_) return syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0 ? 0 : errno;
  if (launcher_ < 0) return EBADF;
  // Without pidfds: the launcher reaps its program only just before it
  // ends itself, so while it has not ended the pid is still the program's.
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
  if (wait_launcher(launcher_, launcher_pidfd_, info, block) < 0) return -1;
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
    if (launcher_pidfd_) {
      pollfd fd{launcher_pidfd_.get(), POLLIN, 0};
      // Round up, so that the last poll does not end just short of the bound.
      poll(&fd, 1, static_cast<int>(std::min<long long>(left + 1, 1 << 30)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left + 1, 5)));
    }
  }
}

Result<Terminal> start(const Options& options) {
  collect_forgotten();
  auto started = detail::launch(options, true);
  if (!started) return started.error();
  detail::Started& s = started.value();
  return Terminal(std::move(s.master), s.pid, std::move(s.pidfd), s.launcher,
                  std::move(s.launcher_pidfd), options.cols, options.rows);
}

std::future<Result<Terminal>> start_async(Options options) {
  return std::async(std::launch::async,
                    [options = std::move(options)] { return start(options); });
}

}  // namespace kova::client
