/* A caller of kova in C: starts a shell command in a new terminal through
 * kova, receives the terminal's master, types a line into the terminal,
 * shows what the program wrote, and collects the program's exit status.
 *
 *   cc -o caller examples/caller.c && ./caller /path/to/kova
 *
 * kova is started with posix_spawn, which is safe in a multithreaded
 * process; every descriptor on this side is close-on-exec, so kova (and
 * with it the program) receives only what the file actions place. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static void fail(const char *what) {
  perror(what);
  exit(1);
}

static void write_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write");
    data += n;
    len -= (size_t)n;
  }
}

/* Receives the handoff message: one byte 'x' carrying one descriptor. */
static int receive_master(int sock) {
  char byte = 0;
  struct iovec iov = {&byte, 1};
  union {
    struct cmsghdr align;
    char buf[CMSG_SPACE(sizeof(int))];
  } control;
  struct msghdr msg = {0};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof control.buf;
  if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1 || byte != 'x') fail("recvmsg");
  struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
  if (c == NULL || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
    fprintf(stderr, "no descriptor in the handoff message\n");
    exit(1);
  }
  int master;
  memcpy(&master, CMSG_DATA(c), sizeof master);
  return master;
}

int main(int argc, char **argv) {
  const char *kova = argc > 1 ? argv[1] : "kova";
  static const char request[] =
      "{\"argv\":[\"/bin/sh\",\"-c\","
      "\"read name; echo hello $name in $(tty), size $(stty size); exit 3\"],"
      "\"cols\":100,\"rows\":30}";

  /* The program is kova's child. Once kova has exited, the nearest
   * subreaper among its ancestors adopts it: this process. */
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail("prctl");

  int sock[2], in[2], out[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock) != 0) fail("socketpair");
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe2");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);   /* the request */
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);  /* the outcome line */
  posix_spawn_file_actions_adddup2(&actions, sock[1], 3); /* the handoff socket */
  char *kova_argv[] = {(char *)kova, NULL};
  pid_t launcher;
  const int err = posix_spawnp(&launcher, kova, &actions, NULL, kova_argv, environ);
  if (err != 0) {
    errno = err;
    fail("posix_spawnp");
  }
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(sock[1]);

  /* The request, then end of file: kova starts nothing before it. */
  write_all(in[1], request, sizeof request - 1);
  close(in[1]);

  /* The outcome line first, to end of file. On a failure after the start
   * the program holds kova's end of the socket, so waiting on the socket
   * could block for as long as the program runs. */
  char line[256];
  size_t len = 0;
  ssize_t n;
  while (len < sizeof line - 1 && (n = read(out[0], line + len, sizeof line - 1 - len)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read");
    len += (size_t)n;
  }
  line[len] = '\0';
  close(out[0]);
  int status;
  if (waitpid(launcher, &status, 0) != launcher) fail("waitpid");
  long pid;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      sscanf(line, "{\"ok\":true,\"pid\":%ld}", &pid) != 1) {
    fprintf(stderr, "kova did not start the program (its error line is above)\n");
    return 1;
  }

  const int master = receive_master(sock[0]);
  close(sock[0]);

  /* The terminal: type a line, then read until EIO, which is how a master
   * reports that the program's side has closed. */
  write_all(master, "kova\n", 5);
  char screen[4096];
  while ((n = read(master, screen, sizeof screen)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    fwrite(screen, 1, (size_t)n, stdout);
  }
  close(master);

  /* Adopted by now, the program is this process's child. */
  if (waitpid((pid_t)pid, &status, 0) != (pid_t)pid) fail("waitpid(program)");
  if (WIFEXITED(status))
    printf("program %ld exited with status %d\n", pid, WEXITSTATUS(status));
  else
    printf("program %ld ended by signal %d\n", pid, WTERMSIG(status));
  return 0;
}
