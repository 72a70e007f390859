// kova-launch-bench: what one launch costs a caller, measured side by side
// with the least any caller could do and with a widely used Python pty
// library, interleaved in one run so that the ratios are fair on a noisy
// machine.
//
// Variants:
//   kova[LABEL]   the caller's whole job through a kova binary: socket pair,
//                 posix_spawn, request on stdin, recvmsg of the master, the
//                 pid line; timed from before the socket pair until both the
//                 master and the pid line are held.
//   kova-64k      the same with a 65535-byte request (long strings that a
//                 later member replaces), for the first kova binary.
//   kova-wait     the same in wait mode ("wait":true), for the first kova
//                 binary: kova stays the program's parent and hands over its
//                 pidfd too; timed the same way, up to the master and the pid
//                 line, which is when a client returns.
//   forkpty       in-process floor: forkpty, exec, a close-on-exec status
//                 pipe; timed from before the pipe until the exec is known to
//                 have happened and the master is held. Not fork-safe for a
//                 multithreaded caller, which is why kova exists.
//   ptyprocess    PtyProcess.spawn in a persistent python3 worker driven over
//                 a pipe; the worker times the spawn call itself, so Python's
//                 start-up and the pipe round trip are not counted.
//
// Every timed launch is checked (handoff byte, exactly one descriptor, or
// the master and the pidfd in wait mode, a terminal, the pid line, exit
// statuses, the program's own exit 0) and any fault ends the run with status
// 1, so a broken launch cannot look fast.
//
// Besides the table: the memory of a waiting kova, its proportional set
// size (Pss in /proc/PID/smaps_rollup) while several wait at once, each for
// a program of its own.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "request_reader.h"

extern char** environ;

// The request reader ends the process through these; a document that the
// benchmark builds is always valid, so reaching them is a fault.
namespace kova {
void die_bad_request(const char* message) {
  std::fprintf(stderr, "launch-bench: parse rejected its own document: %s\n", message);
  std::exit(1);
}
void die_syscall(const char* label) {
  std::fprintf(stderr, "launch-bench: parse failed: %s: %s\n", label, std::strerror(errno));
  std::exit(1);
}
}  // namespace kova

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* format, ...) {
  std::fputs("launch-bench: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::exit(1);
}

void check_sys(bool ok, const char* what) {
  if (!ok) fail("%s: %s", what, std::strerror(errno));
}

// A launch that hangs ends the run instead of the benchmark waiting
// forever: the alarm is set again after every launch.
constexpr unsigned STALL_SECONDS = 30;

void on_stall(int) {
  const char message[] = "launch-bench: no launch finished within 30 s\n";
  const ssize_t ignored = write(2, message, sizeof message - 1);
  (void)ignored;
  _exit(1);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Writes all of `data`, or fails the run.
void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    check_sys(n > 0, "write");
    done += static_cast<std::size_t>(n);
  }
}

// Reads until end of file.
std::string read_to_eof(int fd) {
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    check_sys(n >= 0, "read");
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads until a line feed has arrived (or end of file).
std::string read_line(int fd) {
  std::string text;
  char buf[128];
  while (text.find('\n') == std::string::npos) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    check_sys(n >= 0, "read");
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// The pid of an exact success line, or 0.
pid_t parse_pid_line(const std::string& line) {
  long pid = 0;
  char tail = 0;
  if (std::sscanf(line.c_str(), "{\"ok\":true,\"pid\":%ld}%c", &pid, &tail) != 2 || tail != '\n')
    return 0;
  const std::string exact = "{\"ok\":true,\"pid\":" + std::to_string(pid) + "}\n";
  return line == exact && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// Waits for `pid` and fails the run unless it exited with status 0.
rusage reap_ok(pid_t pid, const char* who) {
  int status = 0;
  rusage usage{};
  pid_t got;
  do got = wait4(pid, &status, 0, &usage);
  while (got < 0 && errno == EINTR);
  check_sys(got == pid, "wait4");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail("%s %d ended with wait status 0x%x", who, static_cast<int>(pid), status);
  return usage;
}

// The request documents the benchmark sends.
std::string small_request(const std::string& program) { return "{\"argv\":[\"" + program + "\"]}"; }
std::string wait_request(const std::string& program) {
  return "{\"argv\":[\"" + program + "\"],\"wait\":true}";
}

// A valid document of exactly `size` bytes whose bulk is parsed in full but
// changes nothing about the launch: long cwd strings (plain runs with an
// escape every so often) that a final cwd of "/" replaces.
// With `escapes`, every byte of each string is part of an escape: the
// reader's slowest kind of document.
std::string padded_request(const std::string& program, std::size_t size, bool escapes = false) {
  const std::string head = "{\"argv\":[\"" + program + "\"]";
  const std::string tail = ",\"cwd\":\"/\"}";
  std::string doc = head;
  while (doc.size() + tail.size() < size) {
    const std::size_t room = size - doc.size() - tail.size();
    if (room < 10) {
      doc.append(room, ' ');
      break;
    }
    std::string member = ",\"cwd\":\"";
    const std::size_t body = std::min<std::size_t>(room - member.size() - 1, 4000);
    if (escapes) {
      static const char* const kEscapes[] = {"\\n", "\\t", "\\\"", "\\\\", "\\/", "\\u0041", "\\r"};
      for (std::size_t i = 0; member.size() + 7 < body; ++i) member += kEscapes[i % 7];
      member.append(body + 8 - member.size(), 'a');
    } else {
      for (std::size_t i = 0; i < body; ++i) member += (i % 64 == 63) ? ' ' : 'a';
      if (body >= 8) member.replace(body / 2, 2, "\\n");
    }
    member += '"';
    doc += member;
  }
  doc += tail;
  if (doc.size() != size) fail("padded request is %zu bytes, not %zu", doc.size(), size);
  return doc;
}

// The environment for everything the benchmark starts: its own, without a
// KOVA_SOCK_FD that would point kova elsewhere.
struct Environment {
  std::vector<std::string> entries;
  std::vector<char*> pointers;
  Environment() {
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "KOVA_SOCK_FD=", 13) != 0) entries.emplace_back(*e);
    for (std::string& e : entries) pointers.push_back(e.data());
    pointers.push_back(nullptr);
  }
  char** get() { return pointers.data(); }
};

// --- One launch of each kind ------------------------------------------------

struct KovaPipes {
  int sock[2];
  int in[2];
  int out[2];
  int err[2];
};

KovaPipes open_kova_pipes() {
  KovaPipes p{};
  check_sys(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p.sock) == 0, "socketpair");
  check_sys(pipe2(p.in, O_CLOEXEC) == 0, "pipe2");
  check_sys(pipe2(p.out, O_CLOEXEC) == 0, "pipe2");
  check_sys(pipe2(p.err, O_CLOEXEC) == 0, "pipe2");
  return p;
}

// In the child: stdin, stdout, stderr and descriptor 3. Our descriptors are
// all above 2, so the earlier targets never hold a later source.
void child_places(int in, int out, int err, int sock) {
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
  if (sock == 3) {
    if (fcntl(3, F_SETFD, 0) < 0) _exit(126);
  } else if (dup2(sock, 3) < 0) {
    _exit(126);
  }
}

// Receives the handoff and checks it: one byte 'x', exactly one descriptor
// (in wait mode the master and the program's pidfd, or the master alone
// where the kernel has no pidfd_open), a terminal. Returns the master and
// closes the pidfd; on a fault, shows the launcher's stderr (`err`).
int receive_master(int sock, int err, const char* who, bool wait = false) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do n = recvmsg(sock, &message, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  check_sys(n >= 0, "recvmsg");
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  const bool count_ok = fds.size() == 1 || (wait && fds.size() == 2);
  if (n != 1 || byte != 'x' || !count_ok || (message.msg_flags & MSG_CTRUNC) != 0)
    fail("%s: handoff of %zd byte(s) (first 0x%02x) with %zu descriptor(s); stderr: %s", who, n,
         static_cast<unsigned char>(byte), fds.size(), read_to_eof(err).c_str());
  if (isatty(fds[0]) != 1) fail("%s: the received descriptor is not a terminal", who);
  if (fds.size() == 2) close(fds[1]);
  return fds[0];
}

// After the timed part of a kova launch: the rest of its output, its exit,
// and the started program's own exit 0 (we are the subreaper, so it is ours
// once kova has gone; in wait mode kova reaps it and ends with its status).
// Returns kova's usage.
rusage finish_kova(const KovaPipes& p, pid_t kova, pid_t program, int master, const char* who,
                   bool wait) {
  const std::string rest = read_to_eof(p.out[0]);
  const std::string err = read_to_eof(p.err[0]);
  if (!rest.empty() || !err.empty())
    fail("%s: unexpected output after the pid line: %s%s", who, rest.c_str(), err.c_str());
  const rusage usage = reap_ok(kova, who);
  if (!wait) reap_ok(program, "started program");
  close(master);
  close(p.out[0]);
  close(p.err[0]);
  close(p.sock[0]);
  return usage;
}

// Starts kova on the child's ends of `p`, closes them and writes the whole
// request; the caller reads the rest from the ends it keeps.
pid_t spawn_kova(const char* path, const std::string& request, char** envp, const KovaPipes& p) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p.in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, p.out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, p.err[1], 2);
  // dup2 onto itself clears close-on-exec (glibc 2.29 and later).
  posix_spawn_file_actions_adddup2(&actions, p.sock[1], 3);
  char* argv[] = {const_cast<char*>(path), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path, &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail("posix_spawn %s: %s", path, std::strerror(rc));
  close(p.in[0]);
  close(p.out[1]);
  close(p.err[1]);
  close(p.sock[1]);
  write_all(p.in[1], request);
  close(p.in[1]);
  return pid;
}

struct Launch {
  double latency_us;
  long maxrss_kb;
};

Launch launch_kova(const char* path, const std::string& request, char** envp, bool wait) {
  const Clock::time_point t0 = Clock::now();
  KovaPipes p = open_kova_pipes();
  const pid_t pid = spawn_kova(path, request, envp, p);
  const int master = receive_master(p.sock[0], p.err[0], path, wait);
  const std::string line = read_line(p.out[0]);
  const Clock::time_point t1 = Clock::now();

  const pid_t program = parse_pid_line(line);
  if (program == 0)
    fail("%s: not a pid line: %s%s", path, line.c_str(), read_to_eof(p.err[0]).c_str());
  const rusage usage = finish_kova(p, pid, program, master, path, wait);
  return Launch{micros(t1 - t0), usage.ru_maxrss};
}

Launch launch_forkpty(const char* program, char** envp) {
  const Clock::time_point t0 = Clock::now();
  int status[2];
  check_sys(pipe2(status, O_CLOEXEC) == 0, "pipe2");
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  check_sys(pid >= 0, "forkpty");
  if (pid == 0) {
    char* argv[] = {const_cast<char*>(program), nullptr};
    execve(program, argv, envp);
    const int e = errno;
    const ssize_t ignored = write(status[1], &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  close(status[1]);
  int child_errno = 0;
  ssize_t n;
  do n = read(status[0], &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  close(status[0]);
  const Clock::time_point t1 = Clock::now();

  // Other threads fork too; keep the master out of their children.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  if (n != 0) fail("forkpty: exec of %s failed: %s", program, std::strerror(child_errno));
  if (isatty(master) != 1) fail("forkpty: the master is not a terminal");
  reap_ok(pid, "forkpty child");
  close(master);
  return Launch{micros(t1 - t0), 0};
}

// A persistent python3 that spawns with ptyprocess on request and times
// each PtyProcess.spawn call with perf_counter_ns.
constexpr const char* kPtyprocessWorker = R"PY(
import os, sys, time
from ptyprocess import PtyProcess
program = sys.argv[1]
out = os.fdopen(1, "w", buffering=1)
for line in sys.stdin:
    if line != "spawn\n":
        break
    t0 = time.perf_counter_ns()
    p = PtyProcess.spawn([program], dimensions=(24, 80))
    t1 = time.perf_counter_ns()
    tty = 1 if os.isatty(p.fd) else 0
    pid = p.pid
    p.wait()
    status = p.exitstatus
    p.delayafterclose = 0
    p.close()
    out.write("ok %d %d %d %d\n" % (pid, t1 - t0, tty, status))
)PY";

struct PythonWorker {
  pid_t pid = 0;
  int to = -1;
  int from = -1;
};

PythonWorker start_python_worker(const std::string& program, char** envp) {
  int to[2];
  int from[2];
  check_sys(pipe2(to, O_CLOEXEC) == 0, "pipe2");
  check_sys(pipe2(from, O_CLOEXEC) == 0, "pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from[1], 1);
  char* argv[] = {const_cast<char*>("python3"), const_cast<char*>("-c"),
                  const_cast<char*>(kPtyprocessWorker), const_cast<char*>(program.c_str()),
                  nullptr};
  PythonWorker w;
  const int rc = posix_spawnp(&w.pid, "python3", &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail("posix_spawnp python3: %s", std::strerror(rc));
  close(to[0]);
  close(from[1]);
  w.to = to[1];
  w.from = from[0];
  return w;
}

void stop_python_worker(PythonWorker& w) {
  close(w.to);
  read_to_eof(w.from);
  close(w.from);
  reap_ok(w.pid, "python3 worker");
}

Launch launch_ptyprocess(PythonWorker& w) {
  write_all(w.to, "spawn\n");
  const std::string line = read_line(w.from);
  long pid = 0;
  long long ns = 0;
  int tty = 0;
  int status = -1;
  if (std::sscanf(line.c_str(), "ok %ld %lld %d %d", &pid, &ns, &tty, &status) != 4)
    fail("ptyprocess worker: %s", line.empty() ? "ended without an answer" : line.c_str());
  if (pid <= 0 || tty != 1 || status != 0)
    fail("ptyprocess: pid %ld, terminal %d, exit status %d", pid, tty, status);
  return Launch{static_cast<double>(ns) / 1000.0, 0};
}

// --- Peak resident memory ---------------------------------------------------

// Linux carries a process's peak from before exec into ru_maxrss, so kova's
// ru_maxrss is at least its caller's own footprint at the spawn. Its own peak
// is its image's VmHWM, read here at the exit stop of a traced launch. The
// launch itself is a full, checked one. The split at exit shows how much of
// it is the binary's own pages (file-backed, shared with every other run).
struct Rss {
  long hwm_kb = 0;  // 0: tracing refused
  long anon_kb = 0;
  long file_kb = 0;
};

Rss read_rss(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) fail("%s: %s", path.c_str(), std::strerror(errno));
  char line[256];
  Rss rss;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::sscanf(line, "VmHWM: %ld kB", &rss.hwm_kb);
    std::sscanf(line, "RssAnon: %ld kB", &rss.anon_kb);
    std::sscanf(line, "RssFile: %ld kB", &rss.file_kb);
  }
  std::fclose(f);
  if (rss.hwm_kb == 0) fail("%s: no VmHWM", path.c_str());
  return rss;
}

Rss probe_kova_rss(const char* path, const std::string& request, char** envp) {
  KovaPipes p = open_kova_pipes();
  const pid_t pid = fork();
  check_sys(pid >= 0, "fork");
  if (pid == 0) {
    child_places(p.in[0], p.out[1], p.err[1], p.sock[1]);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0) _exit(125);
    char* argv[] = {const_cast<char*>(path), nullptr};
    execve(path, argv, envp);
    _exit(127);
  }
  close(p.in[0]);
  close(p.out[1]);
  close(p.err[1]);
  close(p.sock[1]);
  int status = 0;
  check_sys(waitpid(pid, &status, 0) == pid, "waitpid");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 125) {
    close(p.in[1]);
    close(p.out[0]);
    close(p.err[0]);
    close(p.sock[0]);
    return Rss{};
  }
  if (!WIFSTOPPED(status)) fail("traced %s did not stop at its exec (0x%x)", path, status);
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  // Written at once: the request fits the pipe, and kova does not block on
  // its socket or its stdout before it exits.
  write_all(p.in[1], request);
  close(p.in[1]);
  Rss rss;
  for (;;) {
    check_sys(waitpid(pid, &status, 0) == pid, "waitpid");
    if (!WIFSTOPPED(status)) break;
    long signal = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
      rss = read_rss(pid);
    else
      signal = WSTOPSIG(status);
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(signal));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail("traced %s ended with wait status 0x%x", path, status);
  const int master = receive_master(p.sock[0], p.err[0], path);
  const pid_t program = parse_pid_line(read_line(p.out[0]));
  if (program == 0) fail("traced %s: no pid line", path);
  const std::string err = read_to_eof(p.err[0]);
  if (!err.empty()) fail("traced %s: %s", path, err.c_str());
  reap_ok(program, "started program");
  close(master);
  close(p.out[0]);
  close(p.err[0]);
  close(p.sock[0]);
  if (rss.hwm_kb == 0) fail("traced %s: no exit stop", path);
  return rss;
}

// --- The memory of a waiting kova --------------------------------------------

// One field of /proc/PID/smaps_rollup, in kB.
long rollup_kb(pid_t pid, const char* field) {
  const std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) fail("%s: %s", path.c_str(), std::strerror(errno));
  char line[256];
  long value = -1;
  const std::string wanted_field = std::string(field) + ":";
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, wanted_field.c_str(), wanted_field.size()) == 0)
      std::sscanf(line + wanted_field.size(), "%ld", &value);
  std::fclose(f);
  if (value < 0) fail("%s: no %s", path.c_str(), field);
  return value;
}

struct WaitingMemory {
  double pss_kb = 0;  // mean over the waiting kovas
  long pss_max_kb = 0;
  double private_kb = 0;  // Private_Clean + Private_Dirty, mean
  double rss_kb = 0;      // mean
};

// Starts `count` kovas in wait mode, each with `sleep` as its program, reads
// each one's memory once all of them wait, then hangs their terminals up:
// each program dies of SIGHUP and its kova after it, of the same signal.
WaitingMemory measure_waiting(const char* path, std::size_t count, char** envp) {
  struct Waiting {
    pid_t kova;
    int master;
  };
  std::vector<Waiting> all;
  const std::string request = "{\"argv\":[\"/bin/sleep\",\"600\"],\"wait\":true}";
  for (std::size_t i = 0; i < count; ++i) {
    KovaPipes p = open_kova_pipes();
    const pid_t pid = spawn_kova(path, request, envp, p);
    const int master = receive_master(p.sock[0], p.err[0], path, true);
    if (parse_pid_line(read_line(p.out[0])) == 0) fail("%s: no pid line in wait mode", path);
    // End of file on both streams: kova has let go of the caller and waits.
    const std::string rest = read_to_eof(p.out[0]) + read_to_eof(p.err[0]);
    if (!rest.empty()) fail("%s: output after the pid line: %s", path, rest.c_str());
    close(p.out[0]);
    close(p.err[0]);
    close(p.sock[0]);
    all.push_back({pid, master});
    alarm(STALL_SECONDS);
  }
  WaitingMemory m;
  for (const Waiting& w : all) {
    const long pss = rollup_kb(w.kova, "Pss");
    m.pss_kb += static_cast<double>(pss);
    m.pss_max_kb = std::max(m.pss_max_kb, pss);
    m.private_kb += static_cast<double>(rollup_kb(w.kova, "Private_Clean") +
                                        rollup_kb(w.kova, "Private_Dirty"));
    m.rss_kb += static_cast<double>(rollup_kb(w.kova, "Rss"));
  }
  const double n = static_cast<double>(all.size());
  m.pss_kb /= n;
  m.private_kb /= n;
  m.rss_kb /= n;
  for (const Waiting& w : all) {
    close(w.master);
    int status = 0;
    pid_t got;
    do got = waitpid(w.kova, &status, 0);
    while (got < 0 && errno == EINTR);
    check_sys(got == w.kova, "waitpid");
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGHUP)
      fail("waiting kova %d ended with wait status 0x%x, not SIGHUP as its program",
           static_cast<int>(w.kova), status);
    alarm(STALL_SECONDS);
  }
  return m;
}

// --- Statistics and the run -------------------------------------------------

enum class Kind { kova, forkpty, ptyprocess };

struct Variant {
  Kind kind;
  std::string name;
  std::string path;     // kova binary
  std::string request;  // kova request
  bool wait = false;    // the request asks for wait mode
  std::vector<double> latencies;
  double busy_seconds = 0;  // wall time of this variant's blocks
  long maxrss_kb = 0;       // largest wait4 ru_maxrss seen
  Rss peak;                 // the probe with the largest VmHWM
};

Variant make_variant(Kind kind, std::string name, std::string path = "", std::string request = "") {
  Variant v{};
  v.kind = kind;
  v.name = std::move(name);
  v.path = std::move(path);
  v.request = std::move(request);
  return v;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double rank = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(rank);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  const double frac = rank - static_cast<double>(lo);
  return v[lo] + (v[hi] - v[lo]) * frac;
}

struct Options {
  std::size_t launches = 2000;
  std::size_t warmup = 50;
  std::size_t concurrency = 1;
  std::size_t batch = 0;  // 0: 1 alone, 25 with several callers
  std::size_t rss_probes = 20;
  std::size_t parse_reps = 300;
  std::size_t waiting = 20;
  std::string program = "/bin/true";
  std::vector<std::pair<std::string, std::string>> kovas;  // label, path
  std::vector<std::string> variants;                       // empty: all
};

void usage_and_exit(int status) {
  std::fprintf(status == 0 ? stdout : stderr,
               "usage: kova-launch-bench [-n N] [-w WARMUP] [-c CALLERS] [--batch B]\n"
               "         [--kova [LABEL=]PATH]... [--variants LIST] [--program PATH]\n"
               "         [--rss-probes N] [--parse-reps N] [--waiting N]\n"
               "  LIST: comma-separated of kova, kova-64k, kova-wait, forkpty, ptyprocess\n"
               "  --waiting: how many kovas wait at once for the memory figure (0: none)\n"
               "        (default: all; ptyprocess only when python3 can import it)\n"
               "  --kova may be repeated to compare several builds in one run; without it,\n"
               "  every build of the launcher in this tree: %s\n",
               KOVA_BENCH_BUILDS);
  std::exit(status);
}

std::size_t to_count(const char* text, bool allow_zero) {
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || (!allow_zero && n == 0)) usage_and_exit(2);
  return static_cast<std::size_t>(n);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage_and_exit(2);
      return argv[++i];
    };
    if (arg == "-n") {
      o.launches = to_count(value(), false);
    } else if (arg == "-w") {
      o.warmup = to_count(value(), true);
    } else if (arg == "-c") {
      o.concurrency = to_count(value(), false);
    } else if (arg == "--batch") {
      o.batch = to_count(value(), false);
    } else if (arg == "--rss-probes") {
      o.rss_probes = to_count(value(), true);
    } else if (arg == "--parse-reps") {
      o.parse_reps = to_count(value(), true);
    } else if (arg == "--waiting") {
      o.waiting = to_count(value(), true);
    } else if (arg == "--program") {
      o.program = value();
    } else if (arg == "--kova") {
      const std::string entry = value();
      const std::size_t eq = entry.find('=');
      if (eq == std::string::npos) {
        const std::size_t slash = entry.rfind('/');
        o.kovas.emplace_back(slash == std::string::npos ? entry : entry.substr(slash + 1), entry);
      } else {
        o.kovas.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
      }
    } else if (arg == "--variants") {
      std::string list = value();
      std::size_t start = 0;
      while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        o.variants.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (arg == "-h" || arg == "--help") {
      usage_and_exit(0);
    } else {
      usage_and_exit(2);
    }
  }
  // By default every build of this tree: LABEL=PATH entries, ','-separated.
  if (o.kovas.empty()) {
    const std::string builds = KOVA_BENCH_BUILDS;
    std::size_t start = 0;
    while (start < builds.size()) {
      const std::size_t end = std::min(builds.find(',', start), builds.size());
      const std::string entry = builds.substr(start, end - start);
      const std::size_t eq = entry.find('=');
      o.kovas.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
      start = end + 1;
    }
  }
  if (o.batch == 0) o.batch = o.concurrency == 1 ? 1 : 25;
  for (const std::string& v : o.variants)
    if (v != "kova" && v != "kova-64k" && v != "kova-wait" && v != "forkpty" && v != "ptyprocess")
      usage_and_exit(2);
  return o;
}

bool wanted(const Options& o, const char* name) {
  return o.variants.empty() ||
         std::find(o.variants.begin(), o.variants.end(), name) != o.variants.end();
}

bool python_has_ptyprocess() {
  return std::system("python3 -c 'import ptyprocess' >/dev/null 2>&1") == 0;
}

// In-process: the request reader on one 65535-byte document, the same one
// that kova-64k sends; median microseconds per parse.
double time_parse(const std::string& doc, std::size_t reps) {
  std::vector<double> times;
  for (std::size_t i = 0; i < reps; ++i) {
    kova::Request req{};
    kova::Cursor c{reinterpret_cast<const unsigned char*>(doc.data()), doc.size(), 0};
    const Clock::time_point t0 = Clock::now();
    kova::parse_request(req, c);
    const Clock::time_point t1 = Clock::now();
    for (int a = 0; a < req.argc; ++a) std::free(req.argv[a]);
    for (int e = 0; e < req.envc; ++e) std::free(req.env[e]);
    std::free(req.cwd);
    times.push_back(micros(t1 - t0));
  }
  return percentile(times, 0.5);
}

long own_peak_kb() {
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  return self.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse_options(argc, argv);
  // The started programs outlive kova; as their subreaper we reap and check
  // them (and leave no zombies to a PID 1 that might not reap).
  check_sys(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0, "prctl(PR_SET_CHILD_SUBREAPER)");
  struct sigaction stall {};
  stall.sa_handler = on_stall;
  check_sys(sigaction(SIGALRM, &stall, nullptr) == 0, "sigaction");
  alarm(STALL_SECONDS);
  Environment env;

  std::vector<Variant> variants;
  if (wanted(opt, "forkpty")) variants.push_back(make_variant(Kind::forkpty, "forkpty in-process"));
  if (wanted(opt, "kova"))
    for (const auto& [label, path] : opt.kovas)
      variants.push_back(
          make_variant(Kind::kova, "kova[" + label + "]", path, small_request(opt.program)));
  const std::string big = padded_request(opt.program, 65535);
  if (wanted(opt, "kova-64k"))
    variants.push_back(make_variant(Kind::kova, "kova[" + opt.kovas.front().first + "] 64k request",
                                    opt.kovas.front().second, big));
  if (wanted(opt, "kova-wait")) {
    variants.push_back(make_variant(Kind::kova, "kova[" + opt.kovas.front().first + "] wait mode",
                                    opt.kovas.front().second, wait_request(opt.program)));
    variants.back().wait = true;
  }
  const bool have_python = python_has_ptyprocess();
  if (wanted(opt, "ptyprocess")) {
    if (have_python)
      variants.push_back(make_variant(Kind::ptyprocess, "ptyprocess (python3)"));
    else if (!opt.variants.empty())
      fail("ptyprocess was asked for, but python3 cannot import ptyprocess");
  }
  if (variants.empty()) fail("no variant to run");
  for (const Variant& v : variants)
    if (v.kind == Kind::kova && access(v.path.c_str(), X_OK) != 0)
      fail("%s: %s", v.path.c_str(), std::strerror(errno));

  const std::size_t callers = opt.concurrency;
  const std::size_t per_block = callers * opt.batch;
  const std::size_t rounds = (opt.launches + per_block - 1) / per_block;
  const std::size_t warm_rounds = (opt.warmup + per_block - 1) / per_block;

  std::vector<PythonWorker> workers(callers);
  if (have_python && wanted(opt, "ptyprocess"))
    for (PythonWorker& w : workers) w = start_python_worker(opt.program, env.get());

  // Per caller and variant, the latencies of that caller's launches.
  std::vector<std::vector<std::vector<double>>> lat(
      callers, std::vector<std::vector<double>>(variants.size()));
  std::vector<std::vector<long>> rss(callers, std::vector<long>(variants.size(), 0));
  Clock::time_point block_start;
  std::size_t current = 0;
  bool recording = false;
  bool block_open = false;
  std::barrier sync(static_cast<std::ptrdiff_t>(callers), [&]() noexcept {
    const Clock::time_point now = Clock::now();
    if (block_open && recording)
      variants[current].busy_seconds += std::chrono::duration<double>(now - block_start).count();
    block_open = !block_open;
    block_start = now;
  });

  // Each round runs every variant once, in an order that rotates, so that no
  // variant always follows the same one.
  auto caller = [&](std::size_t me) {
    for (std::size_t round = 0; round < warm_rounds + rounds; ++round) {
      for (std::size_t k = 0; k < variants.size(); ++k) {
        const std::size_t vi = (k + round) % variants.size();
        if (me == 0) {
          current = vi;
          recording = round >= warm_rounds;
        }
        sync.arrive_and_wait();  // opens the block
        Variant& v = variants[vi];
        for (std::size_t b = 0; b < opt.batch; ++b) {
          Launch l{};
          switch (v.kind) {
            case Kind::kova:
              l = launch_kova(v.path.c_str(), v.request, env.get(), v.wait);
              break;
            case Kind::forkpty:
              l = launch_forkpty(opt.program.c_str(), env.get());
              break;
            case Kind::ptyprocess:
              l = launch_ptyprocess(workers[me]);
              break;
          }
          alarm(STALL_SECONDS);
          if (round >= warm_rounds) {
            lat[me][vi].push_back(l.latency_us);
            rss[me][vi] = std::max(rss[me][vi], l.maxrss_kb);
          }
        }
        sync.arrive_and_wait();  // closes it
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t me = 1; me < callers; ++me) threads.emplace_back(caller, me);
  caller(0);
  for (std::thread& t : threads) t.join();
  if (have_python && wanted(opt, "ptyprocess"))
    for (PythonWorker& w : workers) stop_python_worker(w);

  for (std::size_t vi = 0; vi < variants.size(); ++vi) {
    for (std::size_t me = 0; me < callers; ++me) {
      variants[vi].latencies.insert(variants[vi].latencies.end(), lat[me][vi].begin(),
                                    lat[me][vi].end());
      variants[vi].maxrss_kb = std::max(variants[vi].maxrss_kb, rss[me][vi]);
    }
  }
  bool traced = opt.rss_probes > 0;
  for (Variant& v : variants) {
    // The traced probe reads the image at its exit, which in wait mode comes
    // after the program's: its memory while waiting is measured below.
    if (v.kind != Kind::kova || v.wait || !traced) continue;
    for (std::size_t i = 0; i < opt.rss_probes && traced; ++i) {
      const Rss probe = probe_kova_rss(v.path.c_str(), v.request, env.get());
      alarm(STALL_SECONDS);
      if (probe.hwm_kb == 0) traced = false;
      if (probe.hwm_kb > v.peak.hwm_kb) v.peak = probe;
    }
  }
  const bool measure_waiting_kova = opt.waiting > 0 && wanted(opt, "kova-wait");
  const WaitingMemory waiting =
      measure_waiting_kova
          ? measure_waiting(opt.kovas.front().second.c_str(), opt.waiting, env.get())
          : WaitingMemory{};
  const double parse_us = opt.parse_reps > 0 ? time_parse(big, opt.parse_reps) : 0;
  const double parse_escapes_us =
      opt.parse_reps > 0 ? time_parse(padded_request(opt.program, 65535, true), opt.parse_reps) : 0;

  // --- Report ---
  const Variant* floor = nullptr;
  const Variant* python = nullptr;
  const Variant* first_kova = nullptr;
  const Variant* wait_kova = nullptr;
  for (const Variant& v : variants) {
    if (v.kind == Kind::forkpty) floor = &v;
    if (v.kind == Kind::ptyprocess) python = &v;
    if (v.kind == Kind::kova && first_kova == nullptr && !v.wait) first_kova = &v;
    if (v.wait) wait_kova = &v;
  }
  const double floor_med = floor != nullptr ? percentile(floor->latencies, 0.5) : 0;
  const double python_med = python != nullptr ? percentile(python->latencies, 0.5) : 0;

  std::printf(
      "kova-launch-bench: %zu timed launches per variant of %s (+%zu warm-up), "
      "%zu caller(s), blocks of %zu per caller, interleaved\n",
      rounds * per_block, opt.program.c_str(), warm_rounds * per_block, callers, opt.batch);
  std::printf("latency: spawn until the caller holds the master and the pid (microseconds)\n\n");
  std::printf(
      "| variant | median us | p90 us | p99 us | launches/s | vs forkpty | "
      "ptyprocess / this | peak RSS kB |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const Variant& v : variants) {
    const double med = percentile(v.latencies, 0.5);
    const double rate =
        v.busy_seconds > 0 ? static_cast<double>(v.latencies.size()) / v.busy_seconds : 0;
    char vs_floor[32] = "-";
    char vs_python[32] = "-";
    char peak[32] = "-";
    if (floor_med > 0) std::snprintf(vs_floor, sizeof vs_floor, "%.2fx", med / floor_med);
    if (python_med > 0) std::snprintf(vs_python, sizeof vs_python, "%.2fx", python_med / med);
    if (v.kind == Kind::kova && v.peak.hwm_kb > 0)
      std::snprintf(peak, sizeof peak, "%ld (%ld+%ld)", v.peak.hwm_kb, v.peak.anon_kb,
                    v.peak.file_kb);
    std::printf("| %s | %.1f | %.1f | %.1f | %.0f | %s | %s | %s |\n", v.name.c_str(), med,
                percentile(v.latencies, 0.9), percentile(v.latencies, 0.99), rate, vs_floor,
                vs_python, peak);
  }
  std::printf("\n");
  if (wait_kova != nullptr && first_kova != nullptr) {
    const double one_shot = percentile(first_kova->latencies, 0.5);
    const double waiting_med = percentile(wait_kova->latencies, 0.5);
    std::printf("wait mode: median %.1f us against %.1f us one-shot (%s): %.3fx\n", waiting_med,
                one_shot, first_kova->name.c_str(), waiting_med / one_shot);
  }
  if (measure_waiting_kova)
    std::printf(
        "a waiting kova (%zu at once, each with its own program): Pss %.1f kB mean, %ld kB "
        "largest; private %.1f kB, Rss %.1f kB (means)\n",
        opt.waiting, waiting.pss_kb, waiting.pss_max_kb, waiting.private_kb, waiting.rss_kb);
  if (first_kova != nullptr) {
    std::printf(
        "peak RSS: VmHWM of the kova image at its exit, largest of %zu traced launches%s;\n"
        "  (anon+file at exit: file is the binary's own pages, shared by every run)\n",
        opt.rss_probes,
        opt.rss_probes == 0 ? " (none asked for)"
        : traced            ? ""
                            : " (tracing refused: not measured)");
    long largest_ru = 0;
    for (const Variant& v : variants)
      if (v.kind == Kind::kova) largest_ru = std::max(largest_ru, v.maxrss_kb);
    std::printf(
        "wait4 ru_maxrss of kova: up to %ld kB, which Linux carries over from the caller's "
        "pre-exec footprint (this caller's own peak: %ld kB)\n",
        largest_ru, own_peak_kb());
    if (opt.parse_reps > 0) {
      const double kova_med = percentile(first_kova->latencies, 0.5);
      std::printf(
          "parse of the 65535-byte request in-process: %.1f us median of %zu, "
          "%.2f%% of %s's median launch\n",
          parse_us, opt.parse_reps, 100.0 * parse_us / kova_med, first_kova->name.c_str());
      std::printf(
          "parse of a 65535-byte request of strings made of escapes (slowest kind): %.1f us, "
          "%.2f%%\n",
          parse_escapes_us, 100.0 * parse_escapes_us / kova_med);
    }
  }
  return 0;
}
