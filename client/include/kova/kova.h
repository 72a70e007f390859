/* The kova client library for C and any language with a C FFI.
 *
 * Starts a program in a new pseudo-terminal through the kova launcher and
 * manages it: the terminal's master, its size, signals through a pidfd, and
 * the program's exit status, which the launcher (a child of the caller that
 * stays the program's parent) ends with. Nothing else of the caller's
 * process is touched: no subreaper, no signal handler, no other child
 * waited for. A thin layer over the C++ client library
 * (kova/client.h). Link the shared library libkova.so.0 (-lkova,
 * pkg-config kova, CMake kova::kova), which exports this interface and
 * nothing else, for C and any FFI (ctypes, JNA, .NET, LuaJIT); or the
 * static libkova_client.a with the C++ runtime (pkg-config kova-client,
 * CMake kova::client). No C++ type and no exception crosses it.
 *
 * Conventions: functions that can fail return 0 on success and either -1
 * with errno set (kova_start) or an errno value. Strings are NUL-terminated
 * UTF-8 or any other bytes but NUL. Everything is safe to call from any
 * thread; one kova_terminal is not for several threads at once. Every
 * kova_terminal_* function accepts NULL: the accessors then give what a
 * closed terminal gives (-1, or 0 for the size), the others EINVAL (or
 * nothing, for close and free). kova_error_describe accepts NULL as the
 * error, kova_options_init as the options (it then does nothing).
 *
 * Ownership: everything a function takes stays the caller's. kova_start
 * reads the options and what they point to (argv, cwd, env, pass_fds,
 * launcher, mode_names, mode_values) during the call only, and keeps no
 * pointer to any of it; the descriptors named in pass_fds and cancel_fd
 * stay the caller's and open (the program gets copies of pass_fds). A
 * kova_terminal is the caller's to free with kova_terminal_free; the
 * descriptors its accessors give (master, pidfd, status_fd) stay the
 * terminal's, closed by it: never close them, except the master that
 * kova_terminal_release_master hands over, which is then the caller's.
 * kova_version, kova_error_kind_name and the texts of a kova_error are the
 * caller's to read, never to free: the first two are static strings, the
 * texts live in the caller's kova_error.
 *
 *   kova_options options;
 *   kova_options_init(&options);
 *   const char* argv[] = {"/bin/sh", "-c", "echo hello; exit 3"};
 *   options.argv = argv;
 *   options.argc = 3;
 *   kova_terminal* t;
 *   kova_error error;
 *   if (kova_start(&options, &t, &error) != 0) { ... error.message ... }
 *   read(kova_terminal_master(t), ...) until EIO;
 *   kova_exit_status status;
 *   kova_terminal_wait(t, 0, &status);    status.code == 3
 *   kova_terminal_free(t);
 */
#ifndef KOVA_KOVA_H
#define KOVA_KOVA_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exported from libkova.so.0, which hides everything else. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* The version of this header; kova_version() gives the library's. */
#define KOVA_VERSION_MAJOR 0
#define KOVA_VERSION_MINOR 1
#define KOVA_VERSION_PATCH 0
#define KOVA_VERSION "0.1.0"

/* What to start and how. Fill with kova_options_init(), then set fields. */
typedef struct kova_options {
  /* The program and its arguments, argc (1 to 64) strings; argv[0] is
   * searched along the PATH of the program's environment when it holds no
   * '/'. */
  const char* const* argv;
  size_t argc;
  /* The program's working directory; NULL: the caller's. */
  const char* cwd;
  /* The program's whole environment, env_count "NAME=VALUE" entries (any
   * number and size the kernel lets a process start with; a later
   * duplicate wins; KOVA_SOCK_FD is the launcher's and left out); NULL: the
   * caller's environment, read from environ at the call. */
  const char* const* env;
  size_t env_count;
  /* Terminal size, 1 to 65535 each; 80 and 24 by default. */
  int cols;
  int rows;
  /* Descriptors (3 and up) the program gets under the same number. */
  const int* pass_fds;
  size_t pass_fds_count;
  /* The launcher: a path, or a name searched along PATH; NULL: "kova". */
  const char* launcher;
  /* Bound on the launch in milliseconds, 30000 by default; 0: none;
   * negative: refused (EINVAL). */
  int timeout_ms;
  /* Terminal modes set before the program starts, modes_count of them:
   * stty's name mode_names[i] ("echo", "icanon", "intr"...) with the value
   * mode_values[i], 0 or 1 for a flag, 0 to 255 for a control character
   * ("min" and "time" too); a later duplicate wins. An unknown name or a
   * value out of range is refused (EINVAL) before anything starts. */
  const char* const* mode_names;
  const int* mode_values;
  size_t modes_count;
  /* A descriptor that cancels the launch once it is readable (only polled,
   * never read): KOVA_ERROR_CANCELLED, errno ECANCELED, nothing left
   * behind. -1, the default: none. */
  int cancel_fd;
} kova_options;

/* Why a launch failed: error kinds, as in the C++ library's ErrorKind. */
enum {
  KOVA_ERROR_NONE = 0,
  /* Refused before anything started: the launcher could not carry it. */
  KOVA_ERROR_REFUSED = 1,
  /* A system call in this library failed: label, error_number. */
  KOVA_ERROR_LOCAL = 2,
  /* The launcher rejected the request (exit status 1): message. */
  KOVA_ERROR_REJECTED = 3,
  /* A system call failed in the launcher (exit status 2): label,
   * error_number, message (the system's text). */
  KOVA_ERROR_SYSTEM = 4,
  /* The program was not found (ENOENT/ENOTDIR from execvp); message: it. */
  KOVA_ERROR_PROGRAM_NOT_FOUND = 5,
  /* The working directory does not exist; message: it. */
  KOVA_ERROR_CWD_NOT_FOUND = 6,
  /* The launcher was ended by signal `signal`. */
  KOVA_ERROR_LAUNCHER_SIGNALED = 7,
  /* The launcher broke the protocol; message says how. */
  KOVA_ERROR_PROTOCOL = 8,
  /* No outcome within timeout_ms; the launcher was killed. */
  KOVA_ERROR_TIMEOUT = 9,
  /* The launcher is older than this library (it does not know the wait
   * mode or the modes); message names its path. errno ENOTSUP. */
  KOVA_ERROR_LAUNCHER_TOO_OLD = 10,
  /* cancel_fd became readable first; the launcher was killed. */
  KOVA_ERROR_CANCELLED = 11
};

/* A failed launch, as plain data. Texts are cut to fit, always
 * NUL-terminated. After a successful kova_start it holds no error: kind
 * KOVA_ERROR_NONE, error_number 0, exit_status -1, signal 0, empty texts. */
typedef struct kova_error {
  int kind;         /* KOVA_ERROR_... */
  int error_number; /* errno of a system error (launcher's or local), or 0 */
  int exit_status;  /* the launcher's exit status, -1 when it has none */
  int signal;       /* the signal that ended the launcher, or 0 */
  char label[64];   /* the launcher's label ("execvp"...) or the local call */
  char message[1024];
} kova_error;

/* How a program ended: exited (code >= 0, signal 0) or killed by a signal
 * (code -1, signal N). */
typedef struct kova_exit_status {
  int code;
  int signal;
} kova_exit_status;

/* A started program: owns the terminal's master and the program's pidfd
 * (two descriptors), and knows the program's pid and its launcher's, a
 * child of the caller until its status is collected. */
typedef struct kova_terminal kova_terminal;

/* Sets every field to its default: no program, the caller's directory and
 * environment, 80x24, launcher "kova", 30 s, no modes, no cancel_fd. */
void kova_options_init(kova_options* options);

/* Starts options->argv in a new pseudo-terminal and stores the program in
 * *terminal. The launcher stays the program's parent and ends with its
 * status; kova_start returns as soon as the program has started (a few
 * milliseconds: event loops call it from a worker thread), without waiting
 * for the launcher to end. 0, or -1 with errno set (error_number when the
 * failure has one; EINVAL refused or rejected, EPROTO for a broken protocol
 * or a killed launcher, ETIMEDOUT, ENOTSUP for a launcher too old,
 * ECANCELED) and
 * *error filled when `error` is not NULL; *terminal is left untouched on
 * failure. A program a failed launch did start is hung up. */
int kova_start(const kova_options* options, kova_terminal** terminal, kova_error* error);

/* Closes the master (the terminal hangs up) and the pidfd; never blocks.
 * A launcher whose status was not collected is kept by its pid alone and
 * collected (and nothing else) once it has ended, by a later kova_start or
 * kova_terminal_free (each looks at a few such launchers, oldest first). */
void kova_terminal_free(kova_terminal* terminal);

/* The program's pid. */
pid_t kova_terminal_pid(const kova_terminal* terminal);
/* The master side (close-on-exec): read the program's output until EIO, the
 * terminal's end; write to type. -1 once closed or released. */
int kova_terminal_master(const kova_terminal* terminal);
/* The program's pidfd, readable once it has ended; signals go through it.
 * -1 where the kernel has no pidfds. */
int kova_terminal_pidfd(const kova_terminal* terminal);
/* The launcher's pid, a child of the caller until its status is collected
 * (one still running when try_wait took its program's status from the
 * kernel: by a later call or kova_terminal_free). */
pid_t kova_terminal_launcher_pid(const kova_terminal* terminal);
/* Readable once the program has ended (the program's pidfd, the same
 * descriptor as kova_terminal_pidfd): poll it in an event loop, then
 * try_wait. Readable means the program has ended; its status follows once
 * the launcher, which runs again at once, has reaped it (from Linux 6.15
 * the kernel then keeps it with the pidfd) and, before 6.15, ended as it
 * did: try_wait waits up to 12 ms for that, and gives 0 until then (only a
 * launcher stopped or starved of CPU takes longer). A launcher killed on
 * its own while its program ran is told by the kernel's status of the
 * program (EOWNERDEAD); before Linux 6.15 only by a look made while the
 * program runs, its end being otherwise taken for the program's: an event
 * loop there calls try_wait now and then as well. -1 where the kernel has
 * no pidfds. */
int kova_terminal_status_fd(const kova_terminal* terminal);
/* The signal that killed the launcher on its own, once wait or try_wait
 * found that its end was not its program's (they fail with EOWNERDEAD);
 * else 0. */
int kova_terminal_launcher_signal(const kova_terminal* terminal);
/* The size last set. */
int kova_terminal_cols(const kova_terminal* terminal);
int kova_terminal_rows(const kova_terminal* terminal);

/* Sets the size (SIGWINCH follows). 0, EINVAL out of 1..65535, EBADF once
 * the master is closed or released, or the ioctl's errno. */
int kova_terminal_resize(kova_terminal* terminal, int cols, int rows);
/* Sends `sig` through the program's pidfd, never to a process that reused
 * the pid. 0, ESRCH once it has ended and been collected, EINVAL for a bad
 * signal. Without pidfds (or where pidfd_send_signal answers ENOSYS, as
 * under valgrind) by pid, while the launcher has not ended. */
int kova_terminal_signal(kova_terminal* terminal, int sig);
/* Without blocking (but, once the program has ended, up to 12 ms for its
 * launcher to pass the status on): 1 and *status once the program has
 * ended (the status is kept and given again), 0 while it runs or its
 * launcher has yet to, -1 with errno (ECHILD: the launcher was collected by
 * a waitpid elsewhere in the process, or the process ignores SIGCHLD;
 * EOWNERDEAD: the launcher ended on its own, killed (see
 * kova_terminal_launcher_signal) or by an exit of its own, while the
 * program ran or, as the kernel tells from Linux 6.15, otherwise than the
 * program). */
int kova_terminal_try_wait(kova_terminal* terminal, kova_exit_status* status);
/* Waits at most timeout_ms (0: no bound; negative: EINVAL): 1 and *status
 * once ended, 0 when the time passed first, -1 with errno as for
 * try_wait. */
int kova_terminal_wait(kova_terminal* terminal, int timeout_ms, kova_exit_status* status);
/* Closes the master: the terminal hangs up, the program gets SIGHUP. */
void kova_terminal_close(kova_terminal* terminal);
/* Hands the master to the caller, who closes it; -1 when there is none.
 * Resize then fails with EBADF. */
int kova_terminal_release_master(kova_terminal* terminal);

/* Launches through a spare launcher: one started ahead of the launch it
 * will serve, so that a launch only writes its request and reads the
 * outcome, about half of a cold one. The object keeps one spare and starts
 * the next after each launch, on a thread of its own, once that launch has
 * its answer; nothing starts before the first launch or
 * kova_launcher_prepare. A spare launch gives the program what a cold
 * launch would: the request names the environment and the directory (the
 * caller's at the call when the options name none). It is cold where the
 * request cannot carry them, with pass_fds, for another launcher, after a
 * fork, after a change of the credentials or the umask, or when the spare
 * has died or been stopped; a spare keeps from its start what no request
 * names (resource limits, namespaces, cgroup, capabilities, scheduling).
 * A spare is a child of the caller until it is used: a caller that waits
 * for every child until ECHILD would wait for it for ever. Safe from
 * several threads at once; one object per event loop or worker. The C++
 * library's kova::client::Launcher (kova/client.h) says it all. */
typedef struct kova_launcher kova_launcher;

/* kova_launcher_new's flag: every launch cold, as kova_start's. The
 * environment's KOVA_SPARE=0 has the same effect on every object made
 * while it is set. */
#define KOVA_LAUNCHER_NO_SPARES 1

/* A launcher object, the caller's to free with kova_launcher_free; NULL with
 * errno EINVAL (unknown flags) or ENOMEM. */
kova_launcher* kova_launcher_new(int flags);
/* Stops its thread, kills its spare through its pidfd and collects it;
 * terminals started through it live on. NULL: nothing. */
void kova_launcher_free(kova_launcher* launcher);
/* kova_start through the object's spare where it may serve, then the next
 * spare started on the object's thread; the same results as kova_start.
 * NULL as the launcher: kova_start itself, cold. */
int kova_launcher_start(kova_launcher* launcher, const kova_options* options,
                        kova_terminal** terminal, kova_error* error);
/* Starts a spare for `path` (a launcher's path, or a name searched along
 * PATH; NULL: "kova") now, on the calling thread, unless one is there, so
 * that the next launch is not cold. 0 (also with spares off), or an errno
 * value: ENOENT when no such launcher can be run, EINVAL for NULL. */
int kova_launcher_prepare(kova_launcher* launcher, const char* path);
/* The pid of the spare that waits for a launch, -1 when there is none. */
pid_t kova_launcher_spare_pid(kova_launcher* launcher);

/* The library's version, "MAJOR.MINOR.PATCH" (KOVA_VERSION of the header
 * it was built with); a static string. */
const char* kova_version(void);

/* The name of an error kind, e.g. "ProgramNotFound"; "Unknown" for any
 * other number. */
const char* kova_error_kind_name(int kind);
/* One line for people, e.g. "program not found: /bin/nope", written to out
 * (cut to size, NUL-terminated when size > 0). Returns its whole length,
 * as snprintf does; an empty string and 0 for KOVA_ERROR_NONE. */
size_t kova_error_describe(const kova_error* error, char* out, size_t size);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif
