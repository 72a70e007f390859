/* kova-c-helper-compare: the reference a launcher is measured against. It
 * makes the same system calls as kova for a request of /bin/true at 80x24,
 * with no request parsing and no checks beyond what the protocol needs:
 * descriptors 1 and 2 looked at, standard input read to end of file, the
 * socket on 3 checked and marked close-on-exec, a pseudo-terminal, a
 * close-on-exec status pipe, fork, the master sent over 3, the pid line. Built
 * statically against glibc, like the shipped launcher; never installed. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

static char request[65536];

int main(void) {
  if (fcntl(1, F_GETFD) < 0 || fcntl(2, F_GETFD) < 0) return 2;
  while (read(0, request, sizeof request) > 0) {
  }
  int type = 0;
  socklen_t type_len = sizeof type;
  if (getsockopt(3, SOL_SOCKET, SO_TYPE, &type, &type_len) < 0 ||
      fcntl(3, F_SETFD, FD_CLOEXEC) < 0)
    return 2;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) return 2;
  const char* path = ptsname(master);
  int slave = path ? open(path, O_RDWR | O_NOCTTY) : -1;
  struct winsize size = {24, 80, 0, 0};
  int status[2];
  if (slave < 0 || ioctl(master, TIOCSWINSZ, &size) < 0 || pipe(status) < 0 ||
      fcntl(status[1], F_SETFD, FD_CLOEXEC) < 0)
    return 2;
  pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    close(master);
    close(status[0]);
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    if (slave > 2) close(slave);
    char* argv[] = {"/bin/true", NULL};
    execv(argv[0], argv);
    int err = errno;
    if (write(status[1], &err, sizeof err) < 0) _exit(127);
    _exit(127);
  }
  close(slave);
  close(status[1]);
  int err = 0;
  if (read(status[0], &err, sizeof err) == (ssize_t)sizeof err) return 2;
  close(status[0]);

  char byte = 'x';
  struct iovec iov = {&byte, 1};
  union {
    struct cmsghdr align;
    char buf[CMSG_SPACE(sizeof(int))];
  } control;
  memset(&control, 0, sizeof control);
  struct msghdr msg = {0};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof control.buf;
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_len = CMSG_LEN(sizeof(int));
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  memcpy(CMSG_DATA(c), &master, sizeof master);
  if (sendmsg(3, &msg, 0) < 0) return 2;
  close(master);
  printf("{\"ok\":true,\"pid\":%ld}\n", (long)pid);
  fflush(stdout);
  return 0;
}
