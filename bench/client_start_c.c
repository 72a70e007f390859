/* The floors the C++ client is measured against: kova driven from C in the
 * wait mode with nothing but the protocol's own steps (a socket pair for
 * the handoff, a socket for the request ended with shutdown, a pipe for
 * the outcome line, posix_spawn, the request, the line, the handoff),
 * either all at once (cold) or with the spawn done ahead. */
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

int c_spawn(const char* kova, struct c_spawned* spawned) {
  int sock[2], in[2], line[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sock) != 0) return -1;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return -1;
  if (pipe2(line, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, line[1], 1);
  posix_spawn_file_actions_adddup2(&actions, sock[1], 3);
  char* argv[] = {(char*)kova, NULL};
  const int rc = posix_spawn(&spawned->launcher, kova, &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(line[1]);
  close(sock[1]);
  spawned->in = in[1];
  spawned->out = line[0];
  spawned->sock = sock[0];
  return rc == 0 ? 0 : -1;
}

int c_finish(struct c_spawned* spawned, const char* request, struct c_started* out) {
  out->launcher = spawned->launcher;
  const size_t length = strlen(request);
  if (write(spawned->in, request, length) != (ssize_t)length) return -1;
  shutdown(spawned->in, SHUT_WR);
  close(spawned->in);
  /* The line, to end of file: kova lets go of its output after it. */
  char text[256];
  size_t used = 0;
  for (ssize_t n; (n = read(spawned->out, text + used, sizeof text - 1 - used)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    used += (size_t)n;
  }
  close(spawned->out);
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
  if (recvmsg(spawned->sock, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
  close(spawned->sock);
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c == NULL || c->cmsg_type != SCM_RIGHTS) return -1;
  out->fds[0] = out->fds[1] = -1;
  memcpy(out->fds, CMSG_DATA(c), c->cmsg_len - CMSG_LEN(0));
  return 0;
}

int c_start(const char* kova, const char* request, struct c_started* out) {
  struct c_spawned spawned;
  if (c_spawn(kova, &spawned) != 0) return -1;
  return c_finish(&spawned, request, out);
}
