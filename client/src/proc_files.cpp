#include "proc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kova::client::detail {

namespace {

// The start of a small /proc file as a string in `text`; 0, or the errno
// of the failed open or read (ESRCH for an empty file: its process is gone).
int read_proc_file(const char* path, char (&text)[1024]) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const ssize_t n = read(fd, text, sizeof text - 1);
  const int error = n < 0 ? errno : ESRCH;
  ::close(fd);
  if (n <= 0) return error;
  text[n] = '\0';
  return 0;
}

}  // namespace

std::optional<ProcStat> read_proc_stat(pid_t pid, int& error) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  char text[1024];
  error = read_proc_file(path, text);
  if (error != 0) return std::nullopt;
  // The command name can hold spaces and parentheses: fields start after
  // the last ')'.
  const char* rest = std::strrchr(text, ')');
  ProcStat st;
  int ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
  unsigned flags = 0;
  if (rest == nullptr || std::sscanf(rest + 1, " %c %d %d %d %d %d %u", &st.state, &ppid, &pgrp,
                                     &session, &tty, &tpgid, &flags) != 7) {
    error = EIO;
    return std::nullopt;
  }
  constexpr unsigned PF_EXITING = 0x4;
  st.ppid = ppid;
  st.session = session;
  st.exiting = (flags & PF_EXITING) != 0;
  return st;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  int error = 0;
  return read_proc_stat(pid, error);
}

std::optional<long> pidfd_pid(int fd, int& error) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  char text[1024];
  error = read_proc_file(path, text);
  if (error != 0) return std::nullopt;
  const char* line = std::strstr(text, "\nPid:\t");
  if (line == nullptr) return std::nullopt;
  return std::strtol(line + 6, nullptr, 10);
}

}  // namespace kova::client::detail
