#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "children.h"
#include "kova/client.h"

namespace kova::client {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Terminal::Terminal(Fd master, Fd pidfd, pid_t pid, int cols, int rows)
    : master_(std::move(master)),
      pidfd_(std::move(pidfd)),
      pid_(pid),
      cols_(cols),
      rows_(rows),
      owned_(true) {}

Terminal::Terminal(Terminal&& other) noexcept
    : master_(std::move(other.master_)),
      pidfd_(std::move(other.pidfd_)),
      pid_(other.pid_),
      cols_(other.cols_),
      rows_(other.rows_),
      status_(other.status_),
      owned_(std::exchange(other.owned_, false)) {}

Terminal& Terminal::operator=(Terminal&& other) noexcept {
  if (this == &other) return *this;
  if (owned_) detail::disown(pid_);
  master_ = std::move(other.master_);
  pidfd_ = std::move(other.pidfd_);
  pid_ = other.pid_;
  cols_ = other.cols_;
  rows_ = other.rows_;
  status_ = other.status_;
  owned_ = std::exchange(other.owned_, false);
  return *this;
}

Terminal::~Terminal() {
  if (owned_) detail::disown(pid_);
}

int Terminal::resize(int cols, int rows) {
  if (cols < 1 || cols > MAX_TERMINAL_SIZE || rows < 1 || rows > MAX_TERMINAL_SIZE) return EINVAL;
  if (!master_) return EBADF;
  winsize size{};
  size.ws_col = static_cast<unsigned short>(cols);
  size.ws_row = static_cast<unsigned short>(rows);
  if (ioctl(master_.get(), TIOCSWINSZ, &size) < 0) return errno;
  cols_ = cols;
  rows_ = rows;
  return 0;
}

int Terminal::signal(int sig) {
  if (!pidfd_) return EBADF;
  return syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0 ? 0 : errno;
}

int Terminal::collect(bool block) {
  if (status_) return 1;
  if (!pidfd_) {
    errno = EBADF;
    return -1;
  }
  siginfo_t info{};
  int done;
  do done = waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | (block ? 0 : WNOHANG));
  while (done < 0 && errno == EINTR);
  if (done < 0) return -1;
  if (info.si_pid == 0) {
    errno = 0;
    return 0;
  }
  status_ = info.si_code == CLD_EXITED ? ExitStatus{info.si_status, 0}
                                       : ExitStatus{-1, info.si_status};
  // Collected: the pid is free for the system to reuse, no longer ours.
  if (owned_) detail::disown(pid_);
  owned_ = false;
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
    pollfd fd{pidfd_.get(), POLLIN, 0};
    // Round up, so that the last poll does not end just short of the bound.
    poll(&fd, 1, static_cast<int>(std::min<long long>(left + 1, 1 << 30)));
  }
}

Result<Terminal> start(const Options& options) {
  if (const int e = become_subreaper(); e != 0) return detail::local_error("prctl", e);
  detail::LaunchWindow window;
  auto launched = detail::launch(options, window);
  if (!launched) return launched.error();
  const pid_t pid = launched->pid;
  // The launcher has ended: the program is an unreaped child of ours, held
  // back from reap_orphans by the window until it is owned.
  Fd pidfd(detail::open_pidfd(pid));
  if (!pidfd) return detail::local_error("pidfd_open", errno);
  detail::own(pid);
  return Terminal(std::move(launched->master), std::move(pidfd), pid, options.cols, options.rows);
}

std::future<Result<Terminal>> start_async(Options options) {
  return std::async(std::launch::async,
                    [options = std::move(options)] { return start(options); });
}

}  // namespace kova::client
