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

/// The pid in the pidfd's /proc/self/fdinfo entry: the pid, -1 once the
/// process has been reaped; nullopt when the descriptor is not a pidfd
/// (`error` 0) or when the entry cannot be read (`error` its errno, EMFILE
/// when there is no descriptor to open it with: never the descriptor's fault).
std::optional<long> pidfd_pid(int fd, int& error);

}  // namespace kova::client::detail
