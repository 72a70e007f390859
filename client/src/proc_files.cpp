#include "proc_files.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

namespace {

// PIDFD_GET_INFO's record (linux/pidfd.h from Linux 6.13, which glibc 2.36's
// headers predate): its first version, 64 bytes, whose last member became
// the exit status in Linux 6.15.
struct PidfdInfo {
  std::uint64_t mask;
  std::uint64_t cgroupid;
  std::uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  std::int32_t exit_code;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long PIDFD_GET_INFO = _IOWR(0xFF, 11, PidfdInfo);
// Asked for: the exit status, kept for a pidfd open when its process ended
// and given once that process has been reaped.
constexpr std::uint64_t PIDFD_INFO_EXIT = 1U << 3;

// The pid in the pidfd's fdinfo entry, as `pidfd_target` gives it.
std::optional<long> fdinfo_pid(int fd, int& error) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  char text[1024];
  error = read_proc_file(path, text);
  if (error != 0) return std::nullopt;
  const char* line = std::strstr(text, "\nPid:\t");
  if (line == nullptr) return std::nullopt;
  return std::strtol(line + 6, nullptr, 10);
}

}  // namespace

std::optional<PidfdTarget> pidfd_target(int fd, int& error) {
  error = 0;
  PidfdInfo info{};
  if (ioctl(fd, PIDFD_GET_INFO, &info) == 0) return PidfdTarget{info.pid, static_cast<pid_t>(info.ppid)};
  // A reaped process has no more to say than that.
  if (errno == ESRCH) return PidfdTarget{-1, 0};
  const auto pid = fdinfo_pid(fd, error);
  if (!pid) return std::nullopt;
  return PidfdTarget{*pid, 0};
}

PidfdEnd pidfd_end(int fd) {
  PidfdInfo info{};
  info.mask = PIDFD_INFO_EXIT;
  if (ioctl(fd, PIDFD_GET_INFO, &info) < 0) return {};
  if ((info.mask & PIDFD_INFO_EXIT) != 0) return {PidfdEnd::Reaped, info.exit_code};
  // The kernel answers for a process only until it has been reaped.
  return {PidfdEnd::NotReaped, 0};
}

}  // namespace kova::client::detail
