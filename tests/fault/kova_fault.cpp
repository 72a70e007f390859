// Test-only fault injection, loaded into the launcher with LD_PRELOAD.
//
// KOVA_FAULT holds comma-separated rules of the form
//     call[qualifier]#n=effect
// - call: read, malloc, getsockopt, posix_openpt, grantpt, unlockpt, ptsname,
//   open, ioctl, pipe, fcntl, fork, setsid, dup2, chdir, putenv, sendmsg,
//   poll, strerror, pidfd_open, close_range, waitpid, tcgetattr, tcsetattr,
//   getpeername or write;
// - qualifier (optional): read: "stdin" (descriptor 0) or "status" (any
//   other); malloc: the size in bytes; ioctl: "TIOCSWINSZ" or "TIOCSCTTY";
//   fcntl: the command, "F_GETFD" or "F_SETFD"; dup2: the target
//   descriptor; poll: "stdin" (waiting to read), "sock" (to write on the
//   socket), "stdout" (to write the line) or "peer" (the check for a hang-up);
//   write: "stdout" (descriptor 1) or "other";
// - #n (optional): only the n-th call that matches call and qualifier,
//   counted from 1; without it every matching call;
// - effect: an errno name or number (the call fails with it; for strerror:
//   the text is returned and errno is left set to it), "short:K" for read
//   and write (at most K bytes are asked for), or "SIGKILL" (the process
//   kills itself at the call).
// The child's steps (setsid, TIOCSCTTY, chdir, putenv) are faulted only in
// the child after fork; dup2 in both; every other call only outside it.
// KOVA_FAULT_LOG names a file that gets one line per errno rule applied,
// the rule as written ("child " in front of those applied in the child).
//
// The library removes LD_PRELOAD, KOVA_FAULT and KOVA_FAULT_LOG from the
// environment at load, so that the program the launcher starts runs clean.
// Nothing here allocates: malloc is among the wrapped calls.

// The library defines open and open64, fcntl and fcntl64 under their own
// names: the headers must not rename the first of each to the second.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int MAX_RULES = 16;
constexpr std::size_t TEXT = 32;

struct Rule {
  char call[TEXT];
  char qualifier[TEXT];  // empty: any
  long nth;              // 0: every matching call
  long seen;
  bool is_short;  // short:K
  bool kill;      // SIGKILL; neither: an errno
  long value;
  char text[2 * TEXT + 24];  // the rule as written, for the log
};

struct Faults {
  Rule rules[MAX_RULES];
  int count;
  bool in_child;
  char log_path[256];
};

Faults faults;

struct ErrnoName {
  const char* name;
  int value;
};

constexpr ErrnoName ERRNO_NAMES[] = {
    {"EPERM", EPERM},       {"ENOENT", ENOENT},         {"EINTR", EINTR},   {"EIO", EIO},
    {"ENXIO", ENXIO},       {"EBADF", EBADF},           {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},     {"EFAULT", EFAULT},         {"EINVAL", EINVAL}, {"ENFILE", ENFILE},
    {"EMFILE", EMFILE},     {"ENOTTY", ENOTTY},         {"ENOSPC", ENOSPC}, {"EPIPE", EPIPE},
    {"ENOTSOCK", ENOTSOCK}, {"ECONNRESET", ECONNRESET}, {"ENOSYS", ENOSYS}, {"ECHILD", ECHILD},
    {"ENOBUFS", ENOBUFS},
};

bool parse_number(const char* text, std::size_t len, long& out) {
  if (len == 0) return false;
  long value = 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

bool parse_errno(const char* text, std::size_t len, long& out) {
  for (const ErrnoName& e : ERRNO_NAMES)
    if (std::strlen(e.name) == len && std::memcmp(e.name, text, len) == 0) {
      out = e.value;
      return true;
    }
  return parse_number(text, len, out);
}

void copy_text(char* to, const char* from, std::size_t len) {
  if (len >= TEXT) len = TEXT - 1;
  std::memcpy(to, from, len);
  to[len] = '\0';
}

// A rule that does not parse ends the process: a mistyped rule must not
// turn into a test that passes because nothing was injected.
[[noreturn]] void bad_rule(const char* rule, std::size_t len) {
  static const char prefix[] = "kova_fault: bad rule: ";
  syscall(SYS_write, 2, prefix, sizeof prefix - 1);
  syscall(SYS_write, 2, rule, len);
  syscall(SYS_write, 2, "\n", 1);
  _exit(125);
}

void parse_rule(const char* rule, std::size_t len) {
  if (faults.count == MAX_RULES) bad_rule(rule, len);
  Rule& r = faults.rules[faults.count];
  const char* end = rule + len;
  const char* eq = static_cast<const char*>(std::memchr(rule, '=', len));
  if (eq == nullptr) bad_rule(rule, len);
  const char* name_end = rule;
  while (name_end < eq && *name_end != '[' && *name_end != '#') ++name_end;
  copy_text(r.call, rule, static_cast<std::size_t>(name_end - rule));
  const char* p = name_end;
  if (p < eq && *p == '[') {
    const char* close =
        static_cast<const char*>(std::memchr(p, ']', static_cast<std::size_t>(eq - p)));
    if (close == nullptr) bad_rule(rule, len);
    copy_text(r.qualifier, p + 1, static_cast<std::size_t>(close - p - 1));
    p = close + 1;
  }
  if (p < eq && *p == '#') {
    if (!parse_number(p + 1, static_cast<std::size_t>(eq - p - 1), r.nth) || r.nth == 0)
      bad_rule(rule, len);
    p = eq;
  }
  if (p != eq || r.call[0] == '\0') bad_rule(rule, len);
  const char* effect = eq + 1;
  const std::size_t effect_len = static_cast<std::size_t>(end - effect);
  if (effect_len == 7 && std::memcmp(effect, "SIGKILL", 7) == 0) {
    r.kill = true;
  } else if (effect_len > 6 && std::memcmp(effect, "short:", 6) == 0) {
    r.is_short = true;
    if (!parse_number(effect + 6, effect_len - 6, r.value)) bad_rule(rule, len);
  } else if (!parse_errno(effect, effect_len, r.value)) {
    bad_rule(rule, len);
  }
  const std::size_t text_len = len < sizeof r.text - 1 ? len : sizeof r.text - 1;
  std::memcpy(r.text, rule, text_len);
  r.text[text_len] = '\0';
  ++faults.count;
}

void load() {
  const char* rules = std::getenv("KOVA_FAULT");
  const char* log = std::getenv("KOVA_FAULT_LOG");
  if (log != nullptr && std::strlen(log) < sizeof faults.log_path)
    std::strcpy(faults.log_path, log);
  if (rules == nullptr) return;
  while (*rules != '\0') {
    const char* comma = std::strchr(rules, ',');
    const std::size_t len =
        comma != nullptr ? static_cast<std::size_t>(comma - rules) : std::strlen(rules);
    if (len > 0) parse_rule(rules, len);
    rules += len;
    if (*rules == ',') ++rules;
  }
}

// Rules are read here, not at the first wrapped call: a sanitizer runtime
// calls read and malloc before the environment can be read. Calls made
// before this runs are never faulted, and not counted.
__attribute__((constructor)) void on_load() {
  load();
  unsetenv("LD_PRELOAD");
  unsetenv("KOVA_FAULT");
  unsetenv("KOVA_FAULT_LOG");
}

void log_applied(const Rule& r) {
  if (faults.log_path[0] == '\0') return;
  const int saved = errno;
  const long fd =
      syscall(SYS_open, faults.log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char line[sizeof r.text + 8];
    std::size_t n = 0;
    if (faults.in_child) {
      std::memcpy(line, "child ", 6);
      n = 6;
    }
    const std::size_t text_len = std::strlen(r.text);
    std::memcpy(line + n, r.text, text_len);
    n += text_len;
    line[n++] = '\n';
    // One write with O_APPEND: lines of the launcher and the child never mix.
    syscall(SYS_write, fd, line, n);
    syscall(SYS_close, fd);
  }
  errno = saved;
}

// Counts the call against every matching rule and returns the one that
// applies to it, if any; an errno rule wins over a short one.
const Rule* match(const char* call, const char* qualifier, bool child_step) {
  if (child_step != faults.in_child) return nullptr;
  const Rule* applied = nullptr;
  for (int i = 0; i < faults.count; ++i) {
    Rule& r = faults.rules[i];
    if (std::strcmp(r.call, call) != 0) continue;
    if (r.qualifier[0] != '\0' && std::strcmp(r.qualifier, qualifier) != 0) continue;
    ++r.seen;
    if (r.nth != 0 && r.seen != r.nth) continue;
    if (applied == nullptr || (applied->is_short && !r.is_short)) applied = &r;
  }
  // Short reads shape the input; only the faults themselves are logged.
  if (applied != nullptr && !applied->is_short) log_applied(*applied);
  if (applied != nullptr && applied->kill) raise(SIGKILL);
  return applied;
}

// Fails the call when an errno rule applies: sets errno and returns true.
bool fail(const char* call, const char* qualifier = "", bool child_step = false) {
  const Rule* r = match(call, qualifier, child_step);
  if (r == nullptr || r->is_short) return false;
  errno = static_cast<int>(r->value);
  return true;
}

// For read and write, whether the call goes on: an errno rule fails it (sets
// errno, returns false), a short rule lowers `count` to at most its K.
bool proceeds(const Rule* r, std::size_t& count) {
  if (r == nullptr) return true;
  if (!r->is_short) {
    errno = static_cast<int>(r->value);
    return false;
  }
  if (static_cast<std::size_t>(r->value) < count) count = static_cast<std::size_t>(r->value);
  return true;
}

void decimal(long value, char (&out)[24]) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 23);
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = '\0';
}

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Served while dlsym looks up the real malloc, in case it allocates.
alignas(std::max_align_t) unsigned char bootstrap[4096];
std::size_t bootstrap_used;
bool resolving_malloc;

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  using Fn = void* (*)(std::size_t);
  static Fn real = nullptr;
  if (real == nullptr) {
    if (resolving_malloc) {
      const std::size_t rounded = (size + 15) & ~std::size_t{15};
      if (bootstrap_used + rounded > sizeof bootstrap) return nullptr;
      void* p = bootstrap + bootstrap_used;
      bootstrap_used += rounded;
      return p;
    }
    resolving_malloc = true;
    real = next<Fn>("malloc");
    resolving_malloc = false;
  }
  char qualifier[24];
  decimal(static_cast<long>(size), qualifier);
  if (fail("malloc", qualifier)) return nullptr;
  return real(size);
}

ssize_t read(int fd, void* buf, std::size_t count) {
  static const auto real = next<ssize_t (*)(int, void*, std::size_t)>("read");
  if (!proceeds(match("read", fd == 0 ? "stdin" : "status", false), count)) return -1;
  return real(fd, buf, count);
}

int posix_openpt(int flags) {
  static const auto real = next<int (*)(int)>("posix_openpt");
  if (fail("posix_openpt")) return -1;
  return real(flags);
}

int grantpt(int fd) {
  static const auto real = next<int (*)(int)>("grantpt");
  if (fail("grantpt")) return -1;
  return real(fd);
}

int unlockpt(int fd) {
  static const auto real = next<int (*)(int)>("unlockpt");
  if (fail("unlockpt")) return -1;
  return real(fd);
}

char* ptsname(int fd) {
  static const auto real = next<char* (*)(int)>("ptsname");
  if (fail("ptsname")) return nullptr;
  return real(fd);
}

// open64 and fcntl64 are what a build with 64-bit file offsets calls.
static int open_as(const char* name, const char* path, int flags, va_list args) {
  using Fn = int (*)(const char*, int, ...);
  static Fn real_open = nullptr;
  static Fn real_open64 = nullptr;
  const bool is64 = name[4] == '6';
  Fn& real = is64 ? real_open64 : real_open;
  if (real == nullptr) real = next<Fn>(name);
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
    mode = static_cast<mode_t>(va_arg(args, int));
  if (fail("open")) return -1;
  return real(path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_as("open", path, flags, args);
  va_end(args);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_as("open64", path, flags, args);
  va_end(args);
  return fd;
}

int ioctl(int fd, unsigned long request, ...) {
  static const auto real = next<int (*)(int, unsigned long, ...)>("ioctl");
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  const bool controlling = request == TIOCSCTTY;
  const char* qualifier = controlling ? "TIOCSCTTY" : request == TIOCSWINSZ ? "TIOCSWINSZ" : "";
  if (fail("ioctl", qualifier, controlling)) return -1;
  return real(fd, request, arg);
}

int pipe(int fds[2]) {
  static const auto real = next<int (*)(int*)>("pipe");
  if (fail("pipe")) return -1;
  return real(fds);
}

static const char* fcntl_command(int cmd) {
  return cmd == F_GETFD ? "F_GETFD" : cmd == F_SETFD ? "F_SETFD" : "";
}

int fcntl(int fd, int cmd, ...) {
  static const auto real = next<int (*)(int, int, ...)>("fcntl");
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (fail("fcntl", fcntl_command(cmd))) return -1;
  return real(fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  static const auto real = next<int (*)(int, int, ...)>("fcntl64");
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (fail("fcntl", fcntl_command(cmd))) return -1;
  return real(fd, cmd, arg);
}

pid_t fork() {
  static const auto real = next<pid_t (*)()>("fork");
  if (fail("fork")) return -1;
  const pid_t pid = real();
  if (pid == 0) faults.in_child = true;
  return pid;
}

pid_t setsid() {
  static const auto real = next<pid_t (*)()>("setsid");
  if (fail("setsid", "", true)) return -1;
  return real();
}

int dup2(int from, int to) {
  static const auto real = next<int (*)(int, int)>("dup2");
  char qualifier[24];
  decimal(to, qualifier);
  if (fail("dup2", qualifier, faults.in_child)) return -1;
  return real(from, to);
}

int chdir(const char* path) {
  static const auto real = next<int (*)(const char*)>("chdir");
  if (fail("chdir", "", true)) return -1;
  return real(path);
}

int putenv(char* entry) {
  static const auto real = next<int (*)(char*)>("putenv");
  if (fail("putenv", "", true)) return -1;
  return real(entry);
}

ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  static const auto real = next<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
  if (fail("sendmsg")) return -1;
  return real(fd, message, flags);
}

int getsockopt(int fd, int level, int name, void* value, socklen_t* len) {
  static const auto real = next<int (*)(int, int, int, void*, socklen_t*)>("getsockopt");
  if (fail("getsockopt")) return -1;
  return real(fd, level, name, value, len);
}

static const char* poll_purpose(const pollfd* fds, nfds_t count) {
  if (count == 0) return "";
  if (fds[0].events == 0) return "peer";
  if ((fds[0].events & POLLOUT) != 0) return fds[0].fd == 1 ? "stdout" : "sock";
  return "stdin";
}

int poll(pollfd* fds, nfds_t count, int timeout) {
  static const auto real = next<int (*)(pollfd*, nfds_t, int)>("poll");
  if (fail("poll", poll_purpose(fds, count))) return -1;
  return real(fds, count, timeout);
}

// Faulted outside the child only: the child's write is its errno report.
ssize_t write(int fd, const void* buf, std::size_t count) {
  static const auto real = next<ssize_t (*)(int, const void*, std::size_t)>("write");
  if (!proceeds(match("write", fd == 1 ? "stdout" : "other", false), count)) return -1;
  return real(fd, buf, count);
}

int getpeername(int fd, sockaddr* address, socklen_t* len) {
  static const auto real = next<int (*)(int, sockaddr*, socklen_t*)>("getpeername");
  if (fail("getpeername")) return -1;
  return real(fd, address, len);
}

// The launcher makes pidfd_open and close_range by number. Six arguments
// are passed on whatever the call takes, as the x86-64 convention allows.
long syscall(long number, ...) {
  static const auto real = next<long (*)(long, ...)>("syscall");
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& arg : a) arg = va_arg(args, long);
  va_end(args);
  const char* name = number == SYS_pidfd_open    ? "pidfd_open"
                     : number == SYS_close_range ? "close_range"
                                                 : nullptr;
  if (name != nullptr && fail(name)) return -1;
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int tcgetattr(int fd, termios* attributes) {
  static const auto real = next<int (*)(int, termios*)>("tcgetattr");
  if (fail("tcgetattr")) return -1;
  return real(fd, attributes);
}

int tcsetattr(int fd, int when, const termios* attributes) {
  static const auto real = next<int (*)(int, int, const termios*)>("tcsetattr");
  if (fail("tcsetattr")) return -1;
  return real(fd, when, attributes);
}

pid_t waitpid(pid_t pid, int* status, int options) {
  static const auto real = next<pid_t (*)(pid_t, int*, int)>("waitpid");
  if (fail("waitpid")) return -1;
  return real(pid, status, options);
}

char* strerror(int err) {
  static const auto real = next<char* (*)(int)>("strerror");
  char* text = real(err);
  const Rule* r = match("strerror", "", false);
  if (r != nullptr && !r->is_short) errno = static_cast<int>(r->value);
  return text;
}

}  // extern "C"
