#include "handoff.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kova {
namespace {

// The descriptor KOVA_SOCK_FD names, or DEFAULT_SOCK_FD when it is unset or
// empty.
int choose_socket() {
  const char* value = std::getenv("KOVA_SOCK_FD");
  if (value == nullptr || value[0] == '\0') return DEFAULT_SOCK_FD;
  char* end = nullptr;
  const long fd = std::strtol(value, &end, 10);
  // Compared as unsigned, so negative numbers fail with the too large ones.
  if (end == nullptr || *end != '\0' || static_cast<unsigned long>(fd) > 65535)
    die_bad_request("KOVA_SOCK_FD must be a non-negative integer");
  return static_cast<int>(fd);
}

// Writes the whole line to standard output, waiting in poll while a
// non-blocking one is full, so that the line is never lost; or ends the
// program `pid` and the launcher.
void write_line(const char* line, std::size_t len, pid_t pid) {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = retry_eintr([&] { return write(1, line + done, len - done); });
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno != EAGAIN) die_after_start("write(stdout)", pid);
    pollfd writable{1, POLLOUT, 0};
    if (retry_eintr([&] { return poll(&writable, 1, -1); }) < 0)
      die_after_start("poll(stdout)", pid);
  }
}

}  // namespace

int prepare_socket() {
  const int sock = choose_socket();
  // The program inherits the environment, and the number would name a
  // descriptor it does not have.
  unsetenv("KOVA_SOCK_FD");
  // Checked before anything starts: a descriptor that cannot take the master
  // would leave a program running with nobody holding its terminal.
  int type = 0;
  socklen_t type_len = sizeof type;
  if (getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &type_len) < 0) die_syscall("getsockopt(sock)");
  // Only a Unix-domain socket carries descriptors: over TCP the kernel drops
  // them and the send succeeds.
  int domain = 0;
  socklen_t domain_len = sizeof domain;
  if (getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &domain_len) < 0)
    die_syscall("getsockopt(SO_DOMAIN)");
  if (domain != AF_UNIX) {
    errno = EAFNOSUPPORT;
    die_syscall("getsockopt(SO_DOMAIN)");
  }
  // Connected: an unconnected or listening socket has no peer (ENOTCONN).
  sockaddr_un peer{};
  socklen_t peer_len = sizeof peer;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peer_len) < 0)
    die_syscall("getpeername(sock)");
  // A peer that has closed its end hangs the socket up; one that only shut
  // down its sending side (KOVA_SOCK_FD=0) does not.
  pollfd hangup{sock, 0, 0};
  if (poll(&hangup, 1, 0) < 0) die_syscall("poll(peer)");
  if ((hangup.revents & POLLHUP) != 0) {
    errno = EPIPE;
    die_syscall("poll(peer)");
  }
  // The exec closes it, so that only the launcher can send on it. On 0, 1 or
  // 2 the child's dup2 puts the slave there instead, without the mark.
  if (fcntl(sock, F_SETFD, FD_CLOEXEC) < 0) die_syscall("fcntl(sock)");
  return sock;
}

void hand_off_master(Request& req, int sock, const Started& started) {
  const int fds[2] = {started.master, started.pidfd};
  const std::size_t count = started.pidfd >= 0 ? 2 : 1;
  char byte = 'x';
  iovec data{&byte, 1};
  // Every byte set, the padding after the descriptors included.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof fds)];
  std::memset(control, 0, sizeof control);
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  // size_t in glibc, socklen_t in musl.
  message.msg_controllen =
      static_cast<decltype(message.msg_controllen)>(CMSG_SPACE(count * sizeof(int)));
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_len = static_cast<decltype(rights->cmsg_len)>(CMSG_LEN(count * sizeof(int)));
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  std::memcpy(CMSG_DATA(rights), fds, count * sizeof(int));

  for (;;) {
    // MSG_NOSIGNAL: a peer gone by now gives EPIPE and the error line, not
    // a death by SIGPIPE without one.
    if (retry_eintr([&] { return sendmsg(sock, &message, MSG_NOSIGNAL); }) >= 0) break;
    if (errno != EAGAIN) die_after_start("sendmsg(fd)", started.pid);
    // A caller may hand over a non-blocking socket: wait until it takes more.
    pollfd writable{sock, POLLOUT, 0};
    if (retry_eintr([&] { return poll(&writable, 1, -1); }) < 0)
      die_after_start("poll(sock)", started.pid);
  }
  close(started.master);
  if (started.pidfd >= 0) close(started.pidfd);

  char line[64];
  const int len = std::snprintf(line, sizeof line, "{\"ok\":true,\"pid\":%ld}\n",
                                static_cast<long>(started.pid));
  write_line(line, static_cast<std::size_t>(len), started.pid);

  for (int i = 0; i < req.argc; ++i) std::free(req.argv[i]);
  for (int i = 0; i < req.envc; ++i) std::free(req.env[i]);
  std::free(req.cwd);
}

}  // namespace kova
