#include "waiting.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kova {
namespace {

// Ends the launcher by `sig` at its default action, as the program ended.
// Returns only if the signal did not end it.
void die_of(int sig) {
  // The program's core, if any, is the program's: the launcher writes none,
  // to a file (the limit) or to a core pipe (not dumpable).
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  // A signal the caller left blocked would stay pending otherwise.
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
}

}  // namespace

int open_null_for_waiting(const Request& req) {
  if (!req.wait) return -1;
  // Close-on-exec: the program must not inherit it.
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) die_syscall("open(/dev/null)");
  return null_fd;
}

int wait_for_program(int null_fd, pid_t pid) {
  if (null_fd < 0) return 0;
  // First, so that once the caller sees end of file on the streams neither
  // its terminal and job control nor a stop of its whole process group or
  // service (SIGTERM to each process, as a service manager sends) can end
  // or stop the launcher: it ends with its program, or by SIGKILL.
  constexpr int stop_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU};
  for (int sig : stop_signals) signal(sig, SIG_IGN);
  // Standard input first, then everything above 2 (the socket, the
  // /dev/null just used, whatever the caller let the launcher inherit),
  // standard output and error last: the caller's end of file on them then
  // means that the launcher holds nothing of the caller's.
  if (dup2(null_fd, 0) < 0) die_after_start("dup2(/dev/null)", pid);
  // By number, as not every C library has the wrapper. Kernels before 5.9
  // answer ENOSYS: then one by one, up to the limit on descriptors.
  if (syscall(SYS_close_range, 3U, ~0U, 0U) < 0) {
    const long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < limit; ++fd) close(static_cast<int>(fd));
  }
  if (dup2(0, 1) < 0 || dup2(0, 2) < 0) die_after_start("dup2(/dev/null)", pid);

  int status = 0;
  // A wait that fails finds no such child: the program has ended already
  // (reaped, its status gone), so there is nothing left to end.
  if (retry_eintr([&] { return waitpid(pid, &status, 0); }) < 0) die_syscall("waitpid");
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  die_of(WTERMSIG(status));
  // Only if that signal did not end the launcher: 128 + it, as a shell says.
  return 128 + WTERMSIG(status);
}

}  // namespace kova
