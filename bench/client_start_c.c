/* The floor the C++ client's start() is measured against: kova driven from
 * C in the wait mode with nothing but the protocol's own steps (a socket
 * pair, pipes for the request and the outcome line, posix_spawn, the
 * request, the line, the handoff). */
#define _GNU_SOURCE
#include "client_start_c.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

extern char** environ;

int c_start(const char* kova, const char* request, struct c_started* out) {
  int sock[2], in[2], line[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sock) != 0) return -1;
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(line, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, line[1], 1);
  posix_spawn_file_actions_adddup2(&actions, sock[1], 3);
  char* argv[] = {(char*)kova, NULL};
  const int spawned = posix_spawn(&out->launcher, kova, &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(line[1]);
  close(sock[1]);
  if (spawned != 0) return -1;
  const size_t length = strlen(request);
  if (write(in[1], request, length) != (ssize_t)length) return -1;
  close(in[1]);
  /* The line, to end of file: kova lets go of its output after it. */
  char text[256];
  size_t used = 0;
  for (ssize_t n; (n = read(line[0], text + used, sizeof text - 1 - used)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    used += (size_t)n;
  }
  close(line[0]);
  text[used] = '\0';
  if (sscanf(text, "{\"ok\":true,\"pid\":%d}", &out->pid) != 1) return -1;
  char byte;
  struct iovec iov = {&byte, 1};
  union {
    struct cmsghdr align;
    char buf[CMSG_SPACE(2 * sizeof(int))];
  } control;
  struct msghdr msg = {0};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof control.buf;
  if (recvmsg(sock[0], &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
  close(sock[0]);
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c == NULL || c->cmsg_type != SCM_RIGHTS) return -1;
  out->fds[0] = out->fds[1] = -1;
  memcpy(out->fds, CMSG_DATA(c), c->cmsg_len - CMSG_LEN(0));
  return 0;
}
