#include "launcher_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace kova::test {

using Clock = std::chrono::steady_clock;

// Closes the descriptor held so far, then leaves the other object at -1 so that one owner remains.
// Without the self check, a self-move would close the descriptor and keep its number for a second
// close.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

std::string kova_path() {
  const char* env = std::getenv("KOVA_BIN");
  if (env != nullptr && env[0] != '\0') return env;
  return KOVA_DEFAULT_BIN;
}

std::string helper_path(const std::string& name) {
  return std::string(KOVA_TEST_HELPER_DIR) + "/" + name;
}

// Both conversions must succeed and the character after the brace must be a newline, so a success
// line cut before its newline gives nullopt. A failure line stops matching at true and gives
// nullopt as well.
std::optional<pid_t> RunResult::pid() const {
  long value = 0;
  char tail = 0;
  if (std::sscanf(out.c_str(), "{\"ok\":true,\"pid\":%ld}%c", &value, &tail) != 2 || tail != '\n')
    return std::nullopt;
  return static_cast<pid_t>(value);
}

namespace {

// Clamped at 0 because a negative timeout makes poll wait forever. With 0, poll still reports data
// that is already there.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Applies the changes in order to a copy of this process's environment. The old entry is erased
// before a new one is added, so a name does not appear twice: A=2 replaces A=1, while a plain A
// removes it. Without an equals sign, find returns npos and the whole text is the name.
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
  std::vector<std::string> result;
  for (char** e = environ; *e != nullptr; ++e) result.emplace_back(*e);
  for (const std::string& change : changes) {
    const std::string name = change.substr(0, change.find('='));
    std::erase_if(
        result, [&](const std::string& entry) { return entry.substr(0, entry.find('=')) == name; });
    if (change.find('=') != std::string::npos) result.push_back(change);
  }
  return result;
}

// Marks every descriptor above 2 close-on-exec; in a child between fork
// and exec, so nothing here may allocate.
void keep_all_to_this_process() {
  // The flag marks the descriptors instead of closing them, so the child can still duplicate them
  // into place before exec. If the call fails, the loop below does the same one by one.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long top = sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < top; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Moves `fd` to `target` in the child, wherever the two numbers stand.
void place(int fd, int target) {
  // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
  // cleared directly. A copy made by dup2 starts with the flag clear.
  if (fd == target) {
    fcntl(fd, F_SETFD, 0);
  } else if (dup2(fd, target) < 0) {
    _exit(120);
  }
}

}  // namespace

RunResult run_kova(const RunOptions& run) {
  RunResult result;
  int in[2], out[2], err[2], sock[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  if (run.sock_fd >= 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock) < 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return result;
  }

  std::vector<std::string> env_text = child_environment(run.env);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text = run.wrapper;
  arg_text.push_back(run.program.empty() ? kova_path() : run.program);
  arg_text.insert(arg_text.end(), run.args.begin(), run.args.end());
  const std::string path = arg_text.front();
  std::vector<char*> argv;
  for (std::string& arg : arg_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    // Only what is placed below survives. Another thread may hold a
    // descriptor without close-on-exec for a moment (the sanitizers'
    // runtime probes memory through a plain pipe): it is not the
    // launcher's to pass on, so every one is marked first.
    keep_all_to_this_process();
    // The numbers 0 to 2 and the socket's are out of the way of the pipes,
    // which were made first and so sit lower than any target above 2.
    const int sock_child = run.sock_fd >= 0 ? fcntl(sock[1], F_DUPFD_CLOEXEC, 100) : -1;
    place(run.stdin_fd >= 0 ? run.stdin_fd : in[0], 0);
    place(run.stdout_fd >= 0 ? run.stdout_fd : out[1], 1);
    place(err[1], 2);
    if (sock_child >= 0) place(sock_child, run.sock_fd);
    for (const auto& [fd, target] : run.renumbered) place(fd, target);
    for (int fd : run.inherit) fcntl(fd, F_SETFD, 0);
    for (int fd : run.closed) close(fd);
    if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0) _exit(122);
    for (int sig : run.ignored) signal(sig, SIG_IGN);
    if (run.allow_core) {
      rlimit limit{};
      getrlimit(RLIMIT_CORE, &limit);
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_CORE, &limit);
    }
    if (run.own_group) setpgid(0, 0);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(121);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  result.launcher = pid;
  // Set on both sides, so that the group exists before anyone signals it.
  if (run.own_group && pid > 0) setpgid(pid, pid);
  UniqueFd caller_sock(sock[0]);
  if (sock[1] >= 0) close(sock[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return result;
  }

  // With the socket on descriptor 0 the launcher reads its request from
  // the socket, and the pipe is not used.
  const bool input_on_socket = run.sock_fd == 0 && run.stdin_fd < 0;
  if (input_on_socket) close(in[1]);
  // Feed standard input without being stopped by a launcher that exits
  // before it has read everything.
  std::thread feeder([fd = input_on_socket ? caller_sock.get() : in[1], input_on_socket, &run] {
    // Blocked in this thread alone, where a write's SIGPIPE stays pending
    // and ends with it: the write fails with EPIPE, and the launchers that
    // the test starts later still inherit SIGPIPE at its default.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    std::size_t done = 0;
    while (done < run.input.size()) {
      std::size_t piece = run.input.size() - done;
      if (run.chunk > 0 && piece > run.chunk) piece = run.chunk;
      const ssize_t n = write(fd, run.input.data() + done, piece);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
      if (run.chunk > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (input_on_socket) {
      shutdown(fd, SHUT_WR);
    } else {
      close(fd);
    }
  });

  if (run.meanwhile) run.meanwhile(caller_sock.get());

  const Clock::time_point deadline = Clock::now() + run.timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  bool timed_out = false;
  while (open_streams > 0) {
    const int ready = poll(fds, 2, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  if (timed_out) {
    ADD_FAILURE() << "the launcher did not finish within " << run.timeout.count() << " ms";
    kill(pid, SIGKILL);
  }
  if (!run.leave_running || timed_out) {
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) {
      result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
      result.signal = WTERMSIG(wstatus);
      result.core_dumped = WCOREDUMP(wstatus);
    }
  }
  feeder.join();

  // Whatever the launcher sent is queued on the caller's end by now: it
  // sends before it writes its line and lets go of its streams.
  while (caller_sock) {
    char data[64];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(caller_sock.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n <= 0) break;
    result.handoff.append(data, static_cast<std::size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        result.fds.emplace_back(fd);
      }
    }
  }
  return result;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
    // control bytes below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + '"';
}

std::string LaunchRequest::json() const {
  std::string out = "{\"argv\":[";
  for (std::size_t i = 0; i < argv.size(); ++i) out += (i ? "," : "") + json_string(argv[i]);
  out += "]";
  if (cwd) out += ",\"cwd\":" + json_string(*cwd);
  if (env) {
    out += ",\"env\":{";
    for (std::size_t i = 0; i < env->size(); ++i)
      out += (i ? "," : "") + json_string((*env)[i].first) + ":" + json_string((*env)[i].second);
    out += "}";
  }
  if (cols) out += ",\"cols\":" + std::to_string(*cols);
  if (rows) out += ",\"rows\":" + std::to_string(*rows);
  if (width_px) out += ",\"width_px\":" + std::to_string(*width_px);
  if (height_px) out += ",\"height_px\":" + std::to_string(*height_px);
  if (wait) out += *wait ? ",\"wait\":true" : ",\"wait\":false";
  return out + "}";
}

std::string read_all(int fd, std::chrono::milliseconds timeout) {
  std::string data;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ADD_FAILURE() << "no end of file within " << timeout.count() << " ms; read so far: " << data;
      return data;
    }
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // EIO is how a pty master reports that the last slave has closed.
    if (n <= 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// Searches all the data so far after each read, since the needle may be split over two reads. The
// result can hold bytes beyond the needle, which a later read will not see again. Unlike read_all,
// a timeout records no test failure, so the caller must check for nullopt.
std::optional<std::string> read_until(int fd, const std::string& needle,
                                      std::chrono::milliseconds timeout) {
  std::string data;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (data.find(needle) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// When the launcher exits, a program it started becomes a child of this process, so that waitpid
// here can reap it.
void become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

void keep_inherited_to_this_process() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename());
    if (fd > 2) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

void become_clean_caller() {
  become_subreaper();
  keep_inherited_to_this_process();
  // Programs start with the signal settings the launcher inherits: start
  // from the defaults whatever ran this test.
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGCHLD})
    signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace {

// The children of this process that are still running or unreaped.
std::vector<pid_t> children() {
  std::vector<pid_t> pids;
  const std::string tasks = "/proc/" + std::to_string(getpid()) + "/task";
  // The kernel lists children under the thread that created them, so the lists of all threads are
  // joined.
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream in(task.path() / "children");
    pid_t pid;
    while (in >> pid) pids.push_back(pid);
  }
  return pids;
}

}  // namespace

void reap_all(std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  bool killed = false;
  for (;;) {
    int wstatus;
    const pid_t pid = waitpid(-1, &wstatus, WNOHANG);
    if (pid > 0) continue;
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) return;  // ECHILD: nothing is left
    // Reached when children exist but none has ended, so a timeout of 0 still reaps those already
    // finished. The first time, it records a failure, kills the children and grants two more
    // seconds to reap them; the second time, it gives up.
    if (Clock::now() >= deadline) {
      if (killed) return;
      ADD_FAILURE() << "processes still running at the end of the test";
      for (pid_t child : children()) kill(child, SIGKILL);
      killed = true;
      deadline = Clock::now() + std::chrono::seconds(2);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Returns the raw wait status, to be decoded with WIFEXITED and the like. Besides a timeout, -1
// also covers a pid that is not a child of this process.
int wait_for(pid_t pid, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    int wstatus = 0;
    const pid_t r = waitpid(pid, &wstatus, WNOHANG);
    if (r == pid) return wstatus;
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace kova::test
