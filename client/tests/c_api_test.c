/* The C interface, used from C as its callers do: launches, errors, size,
 * signals, status, hang-up, and the caller's own children beside launches.
 * Usage: c_api_test KOVA-PATH.
 * Prints one line per failed check and exits 1 if any failed. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kova/kova.h"

/* Drives the C interface against a real launcher, whose path main takes from the command line and
   every test passes on in its options. Each test starts small programs on terminals, talks to them
   through the master and compares statuses, errno and error fields with fixed expectations. CHECK
   counts a fault and carries on, so one run reports as many as it can. Only test_own_children uses
   a second thread, which launches while the main thread runs children of its own. */
static const char* launcher;
/* Touched by the main thread only; the launching thread keeps its own counters, which are read
   after it is joined. */
static int failures;

/* The message arguments are evaluated only when the condition fails, and the do/while makes the
   macro a single statement. */
#define CHECK(cond, ...)                                         \
  do {                                                           \
    if (!(cond)) {                                               \
      ++failures;                                                \
      fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                              \
      fputc('\n', stderr);                                       \
    }                                                            \
  } while (0)

/* Reads the master until `needle` has arrived, EIO (the terminal's end) or
 * 10 s; returns whether the needle came. */
static int read_until(int master, const char* needle, char* out, size_t size) {
  /* Each call starts with an empty buffer, so output read by an earlier call cannot satisfy a
     later one. */
  size_t used = 0;
  out[0] = '\0';
  for (int rounds = 0; rounds < 1000 && strstr(out, needle) == NULL; ++rounds) {
    struct pollfd p = {master, POLLIN, 0};
    /* The 10 s apply to each poll, so a program that keeps printing is bounded by the round count
       instead. */
    if (poll(&p, 1, 10000) != 1) break;
    /* One byte stays free for the terminator. Once the buffer is full this asks for 0 bytes, gets
       0 and ends the loop. */
    const ssize_t n = read(master, out + used, size - 1 - used);
    if (n <= 0) break;
    used += (size_t)n;
    out[used] = '\0';
  }
  /* Looks again, because the loop also ends on a timeout, an error or a full buffer, and the
     needle may have come with the last read. */
  return strstr(out, needle) != NULL;
}

/* Options for `argv` through the launcher under test, bounded to 10 s. */
static void test_options(kova_options* options, const char** argv, size_t argc) {
  /* The options only borrow `argv`, so the caller's array must live until kova_start returns;
     kova_start copies the strings. */
  kova_options_init(options);
  options->argv = argv;
  options->argc = argc;
  options->launcher = launcher;
  options->timeout_ms = 10000;
}

/* Returns NULL after counting the failure itself, so callers only skip their checks. */
static kova_terminal* start_shell(const char* script) {
  const char* argv[] = {"/bin/sh", "-c", script};
  kova_options options;
  test_options(&options, argv, 3);
  kova_terminal* t = NULL;
  kova_error error;
  if (kova_start(&options, &t, &error) != 0) {
    ++failures;
    fprintf(stderr, "start %s: %s %s: %s\n", script, kova_error_kind_name(error.kind), error.label,
            error.message);
    return NULL;
  }
  return t;
}

/* Errors come back as plain data with the launcher's label and text. */
static void test_errors(void) {
  /* Being static it starts zeroed, and the fill leaves the last byte alone, so the name is 1499
     characters long and terminated. The slash keeps execvp from searching PATH, and the missing
     /nope directory gives ENOENT. */
  static char long_name[1500];
  memset(long_name, 'a', sizeof long_name - 1);
  memcpy(long_name, "/nope/", 6);
  /* A NULL launcher stands for the one under test, and a NULL description marks the case whose
     message is cut. errno_seen is separate from error_number because a refusal carries number 0
     yet sets errno to EINVAL. */
  struct {
    const char* name;
    const char* program;
    const char* cwd;
    const char* env_entry;
    int cols;
    int timeout_ms;
    const char* launcher;
    int kind, error_number, errno_seen;
    const char* label;
    const char* description;
  } cases[] = {
      {"missing program", "/nonexistent/program", NULL, NULL, 80, 10000, NULL,
       KOVA_ERROR_PROGRAM_NOT_FOUND, ENOENT, ENOENT, "execvp",
       "program not found: /nonexistent/program"},
      {"missing cwd", "/bin/true", "/nonexistent/dir", NULL, 80, 10000, NULL,
       KOVA_ERROR_CWD_NOT_FOUND, ENOENT, ENOENT, "execvp",
       "working directory not found: /nonexistent/dir"},
      {"size refused", "/bin/true", NULL, NULL, 0, 10000, NULL, KOVA_ERROR_REFUSED, 0, EINVAL, "",
       "request refused: cols 0 is out of 1..65535"},
      {"env entry without =", "/bin/true", NULL, "NOEQUALS", 80, 10000, NULL, KOVA_ERROR_REFUSED,
       0, EINVAL, "", "request refused: env entry lacks '=': NOEQUALS"},
      /* Refused before anything starts, not taken as "no bound". */
      {"negative timeout", "/bin/sleep", NULL, NULL, 80, -1, NULL, KOVA_ERROR_REFUSED, 0, EINVAL,
       "", "request refused: timeout_ms -1 is negative"},
      {"missing launcher", "/bin/true", NULL, NULL, 80, 10000, "/nonexistent/kova",
       KOVA_ERROR_LOCAL, ENOENT, ENOENT, "posix_spawn",
       "posix_spawn: /nonexistent/kova: No such file or directory"},
      {"long name cut to fit", long_name, NULL, NULL, 80, 10000, NULL,
       KOVA_ERROR_PROGRAM_NOT_FOUND, ENOENT, ENOENT, "execvp", NULL},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const char* argv[] = {cases[i].program};
    /* Holds a NULL entry in most cases, which kova_start would refuse, so it is attached only when
       the case names an entry. */
    const char* env[] = {cases[i].env_entry};
    kova_options options;
    kova_options_init(&options);
    options.argv = argv;
    options.argc = 1;
    options.cwd = cases[i].cwd;
    if (cases[i].env_entry != NULL) {
      options.env = env;
      options.env_count = 1;
    }
    options.cols = cases[i].cols;
    options.timeout_ms = cases[i].timeout_ms;
    options.launcher = cases[i].launcher != NULL ? cases[i].launcher : launcher;
    kova_terminal* t = (kova_terminal*)&options; /* must be left alone */
    /* Left uninitialised, so the checks below depend on kova_start filling the fields on failure. */
    kova_error error;
    errno = 0;
    const int rc = kova_start(&options, &t, &error);
    /* Saved at once, since the calls made by the checks may change errno. */
    const int seen = errno;
    CHECK(rc == -1, "%s: returned %d", cases[i].name, rc);
    CHECK(t == (kova_terminal*)&options, "%s: terminal set on failure", cases[i].name);
    CHECK(error.kind == cases[i].kind, "%s: kind %s", cases[i].name,
          kova_error_kind_name(error.kind));
    CHECK(error.error_number == cases[i].error_number, "%s: error_number %d", cases[i].name,
          error.error_number);
    CHECK(seen == cases[i].errno_seen, "%s: errno %d", cases[i].name, seen);
    CHECK(strcmp(error.label, cases[i].label) == 0, "%s: label '%s'", cases[i].name, error.label);
    char text[2048];
    const size_t length = kova_error_describe(&error, text, sizeof text);
    if (cases[i].description != NULL) {
      CHECK(strcmp(text, cases[i].description) == 0, "%s: describe '%s'", cases[i].name, text);
      CHECK(length == strlen(text), "%s: describe length %zu", cases[i].name, length);
    } else {
      /* The name is longer than the message field, so the field must be filled to its last byte
         before the terminator and hold the start of the name. */
      CHECK(strlen(error.message) == sizeof error.message - 1, "%s: message of %zu bytes",
            cases[i].name, strlen(error.message));
      CHECK(strncmp(error.message, long_name, sizeof error.message - 1) == 0,
            "%s: message '%.40s...'", cases[i].name, error.message);
    }
    /* Every description here is longer than 7 characters, so 8 bytes must come back as 7
       characters and a terminator. */
    char small[8];
    kova_error_describe(&error, small, sizeof small);
    CHECK(strlen(small) == sizeof small - 1, "%s: describe into 8 bytes gave %zu", cases[i].name,
          strlen(small));
  }
}

/* Output, exit codes and signals, through try_wait and wait. */
static void test_status(void) {
  /* `read x` holds the shell until the test sends a newline, so the checks before that see it
     running for certain. "out-42" appears only once the shell has done the arithmetic. A death by
     signal is expected as code -1 with the signal's number. */
  struct {
    const char* script;
    int code, signal;
  } cases[] = {
      {"read x; echo out-$((6*7)); exit 3", 3, 0},
      {"read x; echo out-$((6*7)); exit 0", 0, 0},
      {"read x; echo out-$((6*7)); kill -TERM $$", -1, SIGTERM},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    kova_terminal* t = start_shell(cases[i].script);
    if (t == NULL) continue;
    /* No case expects 99, so a status that is never written fails the comparison. */
    kova_exit_status status = {99, 99};
    CHECK(kova_terminal_pid(t) > 0, "%s: pid", cases[i].script);
    CHECK(kova_terminal_try_wait(t, &status) == 0, "%s: ended before its input", cases[i].script);
    /* The 50 ms pass while the shell still waits for input, which must give 0, not an error. */
    CHECK(kova_terminal_wait(t, 50, &status) == 0, "%s: wait did not time out", cases[i].script);
    CHECK(write(kova_terminal_master(t), "\n", 1) == 1, "%s: write", cases[i].script);
    char out[4096];
    CHECK(read_until(kova_terminal_master(t), "out-42", out, sizeof out), "%s: output '%s'",
          cases[i].script, out);
    CHECK(kova_terminal_wait(t, 10000, &status) == 1, "%s: no status", cases[i].script);
    CHECK(status.code == cases[i].code && status.signal == cases[i].signal, "%s: status %d %d",
          cases[i].script, status.code, status.signal);
    kova_exit_status again = {99, 99};
    /* The launcher was reaped by the wait above, so the kernel cannot give the status again; it
       must come from the copy the Terminal keeps. */
    CHECK(kova_terminal_try_wait(t, &again) == 1 && again.code == status.code &&
              again.signal == status.signal,
          "%s: status not kept", cases[i].script);
    CHECK(kova_terminal_signal(t, SIGTERM) == ESRCH, "%s: signal after the end", cases[i].script);
    kova_terminal_free(t);
  }
}

static void test_resize_signal_close(void) {
  /* After its one read the shell waits on sleep, never on the terminal: a
   * read could see the hang-up's end of file and exit 0 before the SIGHUP. */
  kova_terminal* t =
      start_shell("stty -echo; echo ready; read x; stty size; while :; do sleep 1; done");
  if (t != NULL) {
    char out[4096];
    CHECK(read_until(kova_terminal_master(t), "ready", out, sizeof out), "no ready: '%s'", out);
    CHECK(kova_terminal_resize(t, 132, 43) == 0, "resize");
    CHECK(kova_terminal_resize(t, 0, 43) == EINVAL, "resize to 0 accepted");
    CHECK(kova_terminal_cols(t) == 132 && kova_terminal_rows(t) == 43, "size %dx%d",
          kova_terminal_cols(t), kova_terminal_rows(t));
    CHECK(write(kova_terminal_master(t), "\n", 1) == 1, "write");
    CHECK(read_until(kova_terminal_master(t), "43 132", out, sizeof out), "stty size: '%s'", out);
    /* Closing hangs the terminal up: the shell, its session leader, gets SIGHUP. */
    kova_terminal_close(t);
    CHECK(kova_terminal_master(t) == -1, "master after close");
    CHECK(kova_terminal_resize(t, 90, 20) == EBADF, "resize after close");
    kova_exit_status status;
    CHECK(kova_terminal_wait(t, 10000, &status) == 1 && status.signal == SIGHUP,
          "close: status %d %d", status.code, status.signal);
    kova_terminal_free(t);
  }

  t = start_shell("exec sleep 30");
  if (t != NULL) {
    struct pollfd p[2] = {{kova_terminal_pidfd(t), POLLIN, 0}, {kova_terminal_status_fd(t), POLLIN, 0}};
    CHECK(kova_terminal_launcher_pid(t) > 0 && kova_terminal_launcher_pid(t) != kova_terminal_pid(t),
          "launcher pid %d", (int)kova_terminal_launcher_pid(t));
    CHECK(poll(p, 2, 0) == 0, "pidfd or status_fd readable while the program runs");
    CHECK(kova_terminal_signal(t, SIGUSR1) == 0, "signal");
    CHECK(poll(&p[1], 1, 10000) == 1, "status_fd not readable after the end");
    CHECK(poll(&p[0], 1, 0) == 1, "pidfd not readable after the end");
    /* The status once the launcher, which runs again at once, has it: 0
     * until then, as for a launcher held up on a busy machine. */
    kova_exit_status status = {0, 0};
    int got = 0;
    for (int i = 0; i < 1000 && (got = kova_terminal_try_wait(t, &status)) == 0; ++i) poll(NULL, 0, 10);
    CHECK(got == 1 && status.signal == SIGUSR1, "try_wait %d, status %d %d", got, status.code,
          status.signal);
    kova_terminal_free(t);
  }

  /* A launcher killed on its own is not the program's end. */
  t = start_shell("exec sleep 30");
  if (t != NULL) {
    CHECK(kill(kova_terminal_launcher_pid(t), SIGKILL) == 0, "kill the launcher");
    kova_exit_status status;
    errno = 0;
    CHECK(kova_terminal_wait(t, 10000, &status) == -1 && errno == EOWNERDEAD,
          "wait after the launcher's death: errno %d", errno);
    CHECK(kova_terminal_launcher_signal(t) == SIGKILL, "launcher signal %d",
          kova_terminal_launcher_signal(t));
    CHECK(kova_terminal_signal(t, SIGKILL) == 0, "signal the orphaned program");
    kova_terminal_free(t);
  }

  t = start_shell("read x; exit 4");
  if (t != NULL) {
    const int master = kova_terminal_release_master(t);
    CHECK(master >= 0 && kova_terminal_master(t) == -1, "release gave %d", master);
    CHECK(kova_terminal_release_master(t) == -1, "released twice");
    CHECK(write(master, "\n", 1) == 1, "write to the released master");
    kova_exit_status status;
    CHECK(kova_terminal_wait(t, 10000, &status) == 1 && status.code == 4, "status %d %d",
          status.code, status.signal);
    close(master);
    kova_terminal_free(t);
  }
  kova_terminal_free(NULL);
}

/* A successful start says so in the error struct; NULL is safe everywhere. */
static void test_success_and_null(void) {
  const char* argv[] = {"/bin/true"};
  kova_options options;
  kova_options_init(&options);
  options.argv = argv;
  options.argc = 1;
  options.launcher = launcher;
  kova_terminal* t = NULL;
  kova_error error;
  memset(&error, 0x55, sizeof error);
  if (kova_start(&options, &t, &error) != 0) {
    ++failures;
    fprintf(stderr, "start /bin/true: %s\n", error.message);
  } else {
    CHECK(error.kind == KOVA_ERROR_NONE && error.error_number == 0 && error.exit_status == -1 &&
              error.signal == 0 && error.label[0] == '\0' && error.message[0] == '\0',
          "error after success: kind %d errno %d exit %d signal %d", error.kind,
          error.error_number, error.exit_status, error.signal);
    kova_exit_status status;
    CHECK(kova_terminal_wait(t, 10000, &status) == 1 && status.code == 0, "status %d %d",
          status.code, status.signal);
    CHECK(kova_terminal_wait(t, -5, &status) == -1 && errno == EINVAL, "negative wait accepted");
    kova_terminal_free(t);
  }

  kova_exit_status status;
  CHECK(kova_terminal_pid(NULL) == -1 && kova_terminal_master(NULL) == -1 &&
            kova_terminal_pidfd(NULL) == -1 && kova_terminal_launcher_pid(NULL) == -1 &&
            kova_terminal_status_fd(NULL) == -1 && kova_terminal_launcher_signal(NULL) == 0 &&
            kova_terminal_cols(NULL) == 0 &&
            kova_terminal_rows(NULL) == 0 && kova_terminal_release_master(NULL) == -1,
        "accessors on NULL");
  CHECK(kova_terminal_resize(NULL, 80, 24) == EINVAL && kova_terminal_signal(NULL, 0) == EINVAL,
        "resize or signal on NULL");
  errno = 0;
  CHECK(kova_terminal_try_wait(NULL, &status) == -1 && errno == EINVAL, "try_wait on NULL");
  errno = 0;
  CHECK(kova_terminal_wait(NULL, 0, &status) == -1 && errno == EINVAL, "wait on NULL");
  kova_terminal_close(NULL);
  kova_terminal_free(NULL);
  kova_options_init(NULL);
  char text[8] = "x";
  CHECK(kova_error_describe(NULL, text, sizeof text) == 0 && text[0] == '\0', "describe NULL");
  kova_error none;
  memset(&none, 0, sizeof none);
  none.exit_status = -1;
  text[0] = 'x';
  CHECK(kova_error_describe(&none, text, sizeof text) == 0 && text[0] == '\0',
        "describe no error gave '%s'", text);
  CHECK(strcmp(kova_version(), KOVA_VERSION) == 0, "version %s, header %s", kova_version(),
        KOVA_VERSION);
  CHECK(strcmp(kova_error_kind_name(42), "Unknown") == 0, "kind 42");
  /* A kind this library does not know, as a later version may give. */
  kova_error later;
  memset(&later, 0, sizeof later);
  later.kind = 42;
  later.exit_status = -1;
  char line[64];
  kova_error_describe(&later, line, sizeof line);
  CHECK(strcmp(line, "error of unknown kind 42") == 0, "describe kind 42: '%s'", line);
  strcpy(later.message, "what happened");
  kova_error_describe(&later, line, sizeof line);
  CHECK(strcmp(line, "error of unknown kind 42: what happened") == 0, "describe kind 42: '%s'",
        line);
}

/* Launches, each waited for, until told to stop; counts its faults. */
static volatile int stop_launching;
/* Written by the launching thread and read by the main thread only after the join. */
static int launch_faults, launches;

static void* keep_launching(void* unused) {
  (void)unused;
  while (!stop_launching) {
    const char* argv[] = {"/bin/sh", "-c", "exit 5"};
    kova_options options;
    kova_options_init(&options);
    options.argv = argv;
    options.argc = 3;
    options.launcher = launcher;
    options.timeout_ms = 10000;
    kova_terminal* t;
    kova_error error;
    if (kova_start(&options, &t, &error) != 0) {
      ++launch_faults;
      /* There is no handle to free after a failed start, and it does not count as a launch. */
      continue;
    }
    kova_exit_status status;
    if (kova_terminal_wait(t, 10000, &status) != 1 || status.code != 5) ++launch_faults;
    kova_terminal_free(t);
    /* Counts a launch even when its status was wrong, so a total above 0 shows only that the
       thread really launched something. */
    ++launches;
  }
  return NULL;
}

/* This and the next two helpers return a raw wait status, or -1 on failure, so one check can
   decode all three. */
static int by_system(int code) {
  char command[32];
  snprintf(command, sizeof command, "exit %d", code);
  return system(command);
}

static int by_popen(int code) {
  char command[32];
  snprintf(command, sizeof command, "exit %d", code);
  FILE* child = popen(command, "r");
  return child == NULL ? -1 : pclose(child);
}

static int by_fork(int code) {
  const pid_t child = fork();
  /* _exit skips the exit handlers and does not flush the stdio buffers copied from the parent,
     which would print their contents twice. */
  if (child == 0) _exit(code);
  int status = 0;
  /* waitpid is not reached after a failed fork; with a pid of -1 it would wait for any child,
     including a launcher. */
  return child < 0 || waitpid(child, &status, 0) != child ? -1 : status;
}

/* The caller's own children, started while another thread launches: every
 * status is the caller's, none is taken from it (ECHILD). Nothing of the
 * process changes: no subreaper, no SIGCHLD handler. */
static void test_own_children(void) {
  struct {
    const char* name;
    int (*run)(int code);
  } cases[] = {{"system", by_system}, {"popen/pclose", by_popen}, {"fork+waitpid", by_fork}};
  pthread_t thread;
  stop_launching = 0;
  CHECK(pthread_create(&thread, NULL, keep_launching, NULL) == 0, "pthread_create");
  for (int round = 0; round < 40; ++round) {
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
      /* Runs over 1 to 7 and is never 0: round 0 gives 1, 2, 3 and round 6 gives 7, 1, 2.
         Neighbouring children have different codes, so a status swapped between them is noticed. */
      const int code = (round + (int)i) % 7 + 1;
      errno = 0;
      const int status = cases[i].run(code);
      CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code,
            "%s of exit %d gave %d (errno %d)", cases[i].name, code, status, errno);
    }
  }
  stop_launching = 1;
  pthread_join(thread, NULL);
  /* Also requires at least one launch, since without any the rounds above would have proved
     nothing. */
  CHECK(launch_faults == 0 && launches > 0, "%d of %d launches failed", launch_faults, launches);
  int subreaper = -1;
  CHECK(prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) == 0 && subreaper == 0,
        "the process became a subreaper (%d)", subreaper);
  struct sigaction action;
  CHECK(sigaction(SIGCHLD, NULL, &action) == 0 && action.sa_handler == SIG_DFL &&
            (action.sa_flags & SA_SIGINFO) == 0,
        "a SIGCHLD handler was installed");
}

/* Modes reach the program's first look at its terminal; a flag takes 0 or
 * 1 only; a readable cancel_fd ends the launch with nothing started. */
static void test_modes_and_cancel(void) {
  const char* argv[] = {"stty", "-a"};
  const char* names[] = {"echo", "intr", "min"};
  /* echo is off, 7 is the code of Control-G, which stty shows as ^G, and min is 5. */
  int values[] = {0, 7, 5};
  kova_options options;
  test_options(&options, argv, 2);
  options.mode_names = names;
  options.mode_values = values;
  options.modes_count = 3;
  kova_terminal* t = NULL;
  kova_error error;
  if (kova_start(&options, &t, &error) != 0) {
    CHECK(0, "stty -a with modes: %s", error.message);
  } else {
    char out[8192];
    /* The trailing space keeps "-echoe" or "-echok" from matching. stty -a prints the control
       characters before the flags, so once this has arrived the next two are already in the
       buffer. */
    CHECK(read_until(kova_terminal_master(t), "-echo ", out, sizeof out), "no -echo in: %s", out);
    CHECK(strstr(out, "intr = ^G;") != NULL, "no intr = ^G in: %s", out);
    CHECK(strstr(out, "min = 5;") != NULL, "no min = 5 in: %s", out);
    kova_terminal_free(t);
  }

  /* 2 would be fine for a control character but not for a flag, so the C layer refuses it before
     launching. */
  values[0] = 2;
  errno = 0;
  CHECK(kova_start(&options, &t, &error) == -1 && errno == EINVAL, "flag 2: errno %d", errno);
  CHECK(strcmp(error.message, "terminal mode 'echo' is a flag: 0 or 1, not 2") == 0, "flag 2: %s",
        error.message);
  /* Valid again, so that only the unknown name below can cause the refusal. */
  values[0] = 0;
  names[1] = "swtch";
  CHECK(kova_start(&options, &t, &error) == -1 && error.kind == KOVA_ERROR_REFUSED,
        "unknown mode: %s", kova_error_kind_name(error.kind));
  CHECK(strcmp(error.message, "unknown terminal mode 'swtch'") == 0, "unknown mode: %s",
        error.message);

  int cancel[2];
  CHECK(pipe(cancel) == 0, "pipe");
  /* The byte is in the pipe before the start, so the cancellation does not depend on timing. */
  CHECK(write(cancel[1], "c", 1) == 1, "write");
  /* Drops the modes, or the unknown name still in the list would be refused instead of the launch
     being cancelled. */
  options.modes_count = 0;
  options.cancel_fd = cancel[0];
  errno = 0;
  CHECK(kova_start(&options, &t, &error) == -1 && errno == ECANCELED, "cancel: errno %d", errno);
  CHECK(error.kind == KOVA_ERROR_CANCELLED, "cancel: %s", kova_error_kind_name(error.kind));
  close(cancel[0]);
  close(cancel[1]);
}

/* The launcher object: a spare asked for early serves the next launch. */
static void test_launcher_object(void) {
  CHECK(kova_launcher_new(2) == NULL && errno == EINVAL, "unknown flag");
  kova_launcher* l = kova_launcher_new(0);
  CHECK(l != NULL, "kova_launcher_new: %s", strerror(errno));
  if (l == NULL) return;
  CHECK(kova_launcher_spare_pid(l) == -1, "a spare before anything asked for one");
  CHECK(kova_launcher_prepare(l, launcher) == 0, "prepare");
  const pid_t spare = kova_launcher_spare_pid(l);
  CHECK(spare > 0, "no spare after prepare");
  const char* argv[] = {"/bin/sh", "-c", "exit 4"};
  kova_options options;
  test_options(&options, argv, 3);
  kova_terminal* t = NULL;
  kova_error error;
  CHECK(kova_launcher_start(l, &options, &t, &error) == 0, "start: %s", error.message);
  if (t != NULL) {
    CHECK(kova_terminal_launcher_pid(t) == spare, "the spare did not serve the launch");
    kova_exit_status status;
    CHECK(kova_terminal_wait(t, 10000, &status) == 1 && status.code == 4, "status");
    kova_terminal_free(t);
  }
  /* NULL as the object: a cold kova_start. */
  t = NULL;
  CHECK(kova_launcher_start(NULL, &options, &t, &error) == 0, "cold start: %s", error.message);
  kova_terminal_free(t);
  CHECK(kova_launcher_prepare(l, "/nonexistent/kova") == ENOENT, "prepare of no launcher");
  CHECK(kova_launcher_prepare(NULL, launcher) == EINVAL, "prepare on NULL");
  CHECK(kova_launcher_spare_pid(NULL) == -1, "spare of NULL");
  CHECK(kova_launcher_prepare(l, launcher) == 0, "prepare again");
  const pid_t last = kova_launcher_spare_pid(l);
  CHECK(last > 0 && last != spare, "no new spare");
  kova_launcher_free(l);
  kova_launcher_free(NULL);
  /* Freed, the object took its spare with it, collected. */
  CHECK(last > 0 && kill(last, 0) == -1 && errno == ESRCH, "the spare outlived its object");
  kova_launcher* off = kova_launcher_new(KOVA_LAUNCHER_NO_SPARES);
  CHECK(kova_launcher_prepare(off, launcher) == 0 && kova_launcher_spare_pid(off) == -1,
        "a spare with spares off");
  kova_launcher_free(off);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: c_api_test KOVA-PATH\n");
    return 2;
  }
  launcher = argv[1];
  alarm(120);
  test_errors();
  test_status();
  test_success_and_null();
  test_resize_signal_close();
  test_own_children();
  test_modes_and_cancel();
  test_launcher_object();
  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
