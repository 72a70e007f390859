#include "pty_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "terminal_modes.h"

extern char** environ;

namespace kova {
namespace {

// Sends the failed step's errno to the launcher and ends the child. No exit
// handler runs and no stdio buffer is flushed.
[[noreturn]] void fail_child(int status_write) {
  const std::int32_t err = errno;
  const ssize_t ignored = write(status_write, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

}  // namespace

void run_child(const Request& req, int master, int slave, int status_read, int status_write,
               bool ignore_sigchld) {
  if (ignore_sigchld) signal(SIGCHLD, SIG_IGN);
  close(master);
  close(status_read);
  if (setsid() < 0) fail_child(status_write);
  // 0: never steal a terminal that another session controls.
  if (ioctl(slave, TIOCSCTTY, 0) < 0) fail_child(status_write);
  if (dup2(slave, 0) < 0) fail_child(status_write);
  if (dup2(slave, 1) < 0) fail_child(status_write);
  if (dup2(slave, 2) < 0) fail_child(status_write);
  // A slave numbered 0 to 2 is one of the standard streams itself.
  if (slave > 2) close(slave);
  if (req.cwd != nullptr && chdir(req.cwd) < 0) fail_child(status_write);
  if (req.envc > 0) {
    environ = nullptr;
    for (int i = 0; i < req.envc; ++i)
      if (putenv(req.env[i]) != 0) fail_child(status_write);
  }
  // Searched along the PATH of the environment the program receives.
  execvp(req.argv[0], req.argv);
  fail_child(status_write);
}

void end_program(pid_t pid) {
  // Unreaped, the program keeps its pid and so its group's id: -pid names
  // its group and nothing else. The group first, so that nothing in it
  // starts more meanwhile; the program itself after, as the test of
  // whether it can be signalled at all, and waited for only if it can.
  kill(-pid, SIGKILL);
  if (kill(pid, SIGKILL) < 0) return;
  int ignored_status;
  retry_eintr([&] { return waitpid(pid, &ignored_status, 0); });
}

Started start_child(const Request& req) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) die_syscall("posix_openpt");
  if (grantpt(master) < 0) die_syscall("grantpt");
  if (unlockpt(master) < 0) die_syscall("unlockpt");
  const char* slave_path = ptsname(master);
  if (slave_path == nullptr) die_syscall("ptsname");
  // O_NOCTTY: the terminal must not become the launcher's own.
  const int slave = open(slave_path, O_RDWR | O_NOCTTY);
  if (slave < 0) die_syscall("open(slave)");

  winsize size{};
  size.ws_row = static_cast<unsigned short>(req.rows);
  size.ws_col = static_cast<unsigned short>(req.cols);
  size.ws_xpixel = static_cast<unsigned short>(req.width_px);
  size.ws_ypixel = static_cast<unsigned short>(req.height_px);
  if (ioctl(master, TIOCSWINSZ, &size) < 0) die_syscall("ioctl(TIOCSWINSZ)");
  // On the slave before the fork, so that the program's first look at its
  // modes sees them. A request without modes leaves the terminal alone.
  if (req.modes.given) {
    termios attributes{};
    if (tcgetattr(slave, &attributes) < 0) die_syscall("tcgetattr");
    apply_modes(req.modes, attributes);
    if (tcsetattr(slave, TCSANOW, &attributes) < 0) die_syscall("tcsetattr");
  }

  int status[2];
  if (pipe(status) < 0) die_syscall("pipe");
  // Only the write end: a successful exec closes it, and end of file follows.
  if (fcntl(status[1], F_SETFD, FD_CLOEXEC) < 0) die_syscall("fcntl(FD_CLOEXEC)");

  // An ignored SIGCHLD has the kernel reap the program and drop its status:
  // a waiting launcher takes the default, and the program gets the
  // caller's setting back in the child. signal cannot fail for SIGCHLD.
  const bool ignore_sigchld = req.wait && signal(SIGCHLD, SIG_DFL) == SIG_IGN;
  const pid_t pid = fork();
  if (pid < 0) die_syscall("fork");
  if (pid == 0) run_child(req, master, slave, status[0], status[1], ignore_sigchld);
  // The program took the caller's setting with the fork. From here on a
  // closed stdout or stderr gives EPIPE, and a failure that ends the
  // program before its line, not a death by SIGPIPE that leaves it running.
  signal(SIGPIPE, SIG_IGN);

  close(slave);
  // Close our write end first: while we hold it, end of file cannot arrive.
  close(status[1]);
  std::int32_t child_errno = 0;
  const ssize_t n = retry_eintr([&] { return read(status[0], &child_errno, sizeof child_errno); });
  close(status[0]);
  // Anything but the whole errno (end of file, a short read, an error)
  // means the exec closed the pipe: the program started.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int ignored_status;
    waitpid(pid, &ignored_status, 0);
    close(master);
    errno = child_errno;
    die_syscall("execvp");
  }
  // Opened by the parent, which has not reaped the program, so the pidfd
  // names it and no later process that reuses its pid. Kernels before 5.3
  // (and valgrind) answer ENOSYS: then the master goes alone. Called by
  // number: not every C library has the wrapper.
  int pidfd = -1;
  if (req.wait) {
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0 && errno != ENOSYS) die_after_start("pidfd_open", pid);
  }
  return Started{master, pid, pidfd};
}

}  // namespace kova
