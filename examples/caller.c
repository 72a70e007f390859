/* A caller of kova in C: starts PROGRAM in a new 80x24 terminal through
 * kova, copies what it writes to standard output until the terminal ends,
 * and exits with the program's exit status (128+N when signal N ended it).
 *
 *   cc -o caller examples/caller.c
 *   ./caller [--kova PATH] [--cwd DIR] [--] PROGRAM [ARG...]
 *
 * The launcher is --kova, else $KOVA_LAUNCHER, else kova along PATH. A
 * failed launch prints "caller: <what failed>" and exits 127 when the
 * program was not found, 1 otherwise.
 *
 * kova is started with posix_spawn, which is safe in a multithreaded
 * process; every descriptor on this side is close-on-exec, so kova (and
 * with it the program) receives only what the file actions place. The
 * request asks for the wait mode: kova stays the program's parent and
 * ends with its status, so that waiting for kova, this process's own
 * child, gives the program's. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static void fail(const char *what) {
  fprintf(stderr, "caller: %s: %s\n", what, strerror(errno));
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

/* The request under construction, grown as needed. */
struct text {
  char *data;
  size_t len, cap;
};

static void append(struct text *t, const char *s, size_t n) {
  if (t->len + n + 1 > t->cap) {
    t->cap = (t->len + n + 1) * 2;
    t->data = realloc(t->data, t->cap);
    if (t->data == NULL) fail("realloc");
  }
  memcpy(t->data + t->len, s, n);
  t->len += n;
  t->data[t->len] = '\0';
}

/* A JSON string: quotes, backslashes and control bytes escaped; bytes from
 * 0x80 up are passed raw, as kova takes them. */
static void append_string(struct text *t, const char *s) {
  append(t, "\"", 1);
  for (; *s != '\0'; ++s) {
    const unsigned char c = (unsigned char)*s;
    if (c == '"' || c == '\\') {
      const char escaped[2] = {'\\', (char)c};
      append(t, escaped, 2);
    } else if (c < 0x20) {
      char escaped[7];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      append(t, escaped, 6);
    } else {
      append(t, s, 1);
    }
  }
  append(t, "\"", 1);
}

/* Reads fd to end of file into buf (cut at size - 1 bytes), then closes it. */
static void read_line(int fd, char *buf, size_t size) {
  size_t len = 0;
  ssize_t n;
  char rest[256];
  while ((n = len < size - 1 ? read(fd, buf + len, size - 1 - len) : read(fd, rest, sizeof rest)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read");
    if (len < size - 1) len += (size_t)n;
  }
  buf[len] = '\0';
  close(fd);
}

/* Receives the handoff message: one byte 'x' carrying the master and, where
 * the kernel has pidfds, the program's pidfd, which this caller closes (it
 * would signal the program through it). */
static int receive_master(int sock) {
  char byte = 0;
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
  if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1 || byte != 'x') fail("recvmsg");
  struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
  if (c == NULL || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
    fprintf(stderr, "caller: no descriptor in the handoff message\n");
    exit(1);
  }
  int fds[2] = {-1, -1};
  memcpy(fds, CMSG_DATA(c), c->cmsg_len - CMSG_LEN(0));
  if (fds[1] >= 0) close(fds[1]);
  return fds[0];
}

static void usage(void) {
  fprintf(stderr, "usage: caller [--kova PATH] [--cwd DIR] [--] PROGRAM [ARG...]\n");
  exit(2);
}

int main(int argc, char **argv) {
  const char *kova = getenv("KOVA_LAUNCHER");
  if (kova == NULL || *kova == '\0') kova = "kova";
  const char *cwd = NULL;
  int first = 1;
  while (first < argc) {
    if (strcmp(argv[first], "--") == 0) {
      ++first;
      break;
    }
    if (strcmp(argv[first], "--kova") == 0 && first + 1 < argc) {
      kova = argv[first + 1];
    } else if (strcmp(argv[first], "--cwd") == 0 && first + 1 < argc) {
      cwd = argv[first + 1];
    } else if (argv[first][0] == '-') {
      usage();
    } else {
      break;
    }
    first += 2;
  }
  if (first >= argc) usage();

  struct text request = {0};
  append(&request, "{\"argv\":[", 9);
  for (int i = first; i < argc; ++i) {
    if (i > first) append(&request, ",", 1);
    append_string(&request, argv[i]);
  }
  append(&request, "]", 1);
  if (cwd != NULL) {
    append(&request, ",\"cwd\":", 7);
    append_string(&request, cwd);
  }
  append(&request, ",\"cols\":80,\"rows\":24,\"wait\":true}", 33);

  /* kova would take the socket from a descriptor this names, not from 3. */
  unsetenv("KOVA_SOCK_FD");

  int sock[2], in[2], out[2], err_out[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock) != 0) fail("socketpair");
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err_out, O_CLOEXEC) != 0)
    fail("pipe2");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);   /* the request */
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);  /* the success line */
  posix_spawn_file_actions_adddup2(&actions, err_out[1], 2); /* the error line */
  posix_spawn_file_actions_adddup2(&actions, sock[1], 3); /* the handoff socket */
  char *kova_argv[] = {(char *)kova, NULL};
  pid_t launcher;
  const int err = posix_spawnp(&launcher, kova, &actions, NULL, kova_argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    fprintf(stderr, "caller: cannot start %s: %s\n", kova, strerror(err));
    free(request.data);
    return 1;
  }
  close(in[0]);
  close(out[1]);
  close(err_out[1]);
  close(sock[1]);

  /* The request, then end of file: kova starts nothing before it. */
  write_all(in[1], request.data, request.len);
  close(in[1]);
  free(request.data);

  /* The outcome lines first, to end of file (kova writes one line to one
   * of them, then lets go of both): only the success line says that a
   * master is on the socket. */
  char line[512], error_line[512];
  read_line(out[0], line, sizeof line);
  read_line(err_out[0], error_line, sizeof error_line);
  int status;
  long pid;
  if (sscanf(line, "{\"ok\":true,\"pid\":%ld}", &pid) != 1) {
    /* kova ends at once after an error line. */
    if (waitpid(launcher, &status, 0) != launcher) fail("waitpid");
    if (WIFSIGNALED(status)) {
      fprintf(stderr, "caller: kova was killed by signal %d\n", WTERMSIG(status));
      return 1;
    }
    /* {"ok":false,"error":"execvp: No such file or directory","errno":2} */
    char what[sizeof error_line];
    int error_number = 0;
    if (sscanf(error_line, "{\"ok\":false,\"error\":\"%511[^\"]\",\"errno\":%d}", what,
               &error_number) != 2) {
      fprintf(stderr, "caller: kova exited with status %d and no outcome\n", WEXITSTATUS(status));
      return 1;
    }
    fprintf(stderr, "caller: %s\n", what);
    /* A missing cwd is reported under execvp too; only a cwd that is there
     * leaves the program itself as what was not found. */
    struct stat dir;
    const int not_found = strncmp(what, "execvp:", 7) == 0 &&
                          (error_number == ENOENT || error_number == ENOTDIR) &&
                          (cwd == NULL || (stat(cwd, &dir) == 0 && S_ISDIR(dir.st_mode)));
    return not_found ? 127 : 1;
  }

  const int master = receive_master(sock[0]);
  close(sock[0]);

  /* Read until EIO, which is how a master reports that the program's side
   * has closed. */
  char screen[4096];
  ssize_t n;
  while ((n = read(master, screen, sizeof screen)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    write_all(1, screen, (size_t)n);
  }
  close(master);

  /* kova ends with the program's status: an exit code as its own, a
   * signal by dying of it. */
  if (waitpid(launcher, &status, 0) != launcher) fail("waitpid");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
