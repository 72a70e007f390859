// What a launch reads about processes from /proc.
#pragma once

#include <sys/types.h>

#include <optional>

namespace kova::client::detail {

/// The fields of /proc/PID/stat a launch checks.
struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t session = 0;
  // In do_exit (PF_EXITING), past the point where it gives up its terminal.
  bool exiting = false;
};

/// /proc/PID/stat's fields, or nullopt when it cannot be read: `error` is
/// then the errno of the failed open or read (ENOENT or ESRCH once the
/// process is gone, EMFILE when this process has no descriptor to spare).
std::optional<ProcStat> read_proc_stat(pid_t pid, int& error);
std::optional<ProcStat> read_proc_stat(pid_t pid);

/// The process a pidfd refers to: its pid (-1 once it has been reaped) and
/// its parent's, where the kernel says it with the pid (0 where not).
struct PidfdTarget {
  long pid = 0;
  pid_t ppid = 0;
};

/// What the pidfd `fd` refers to, asked of the kernel (PIDFD_GET_INFO,
/// Linux 6.13, one call) or read from /proc/self/fdinfo where it does not
/// answer; nullopt when the descriptor is not a pidfd (`error` 0) or the
/// entry cannot be read (`error` its errno, EMFILE when there is no
/// descriptor to open it with: never the descriptor's fault).
std::optional<PidfdTarget> pidfd_target(int fd, int& error);

/// How the process of a pidfd ended, as far as the kernel says (PIDFD_GET_INFO).
struct PidfdEnd {
  enum Kind {
    /// Nothing said: a kernel before 6.15 once the process has been reaped,
    /// or one without PIDFD_GET_INFO (before 6.13), or not a pidfd.
    Unknown,
    /// Running, or ended and not reaped yet (a zombie).
    NotReaped,
    /// Reaped: `wait_status` is its status as waitpid() gives it.
    Reaped,
  };
  Kind kind = Unknown;
  int wait_status = 0;
};

/// Asks the kernel how the process of the pidfd `fd` ended: its exit status
/// is kept (Linux 6.15) for a pidfd open when it ended, once it is reaped.
PidfdEnd pidfd_end(int fd);

}  // namespace kova::client::detail
