#include "spare.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "errors.h"

namespace kova::client::detail {

namespace {

// The umask of the calling thread's file system context, from the kernel's
// own account of it: umask() can only read it by setting it, and another
// thread creating a file meanwhile would get the wrong mode.
std::optional<mode_t> current_umask() {
  const int fd = open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[256];
  // "Umask:" is the second line, well within the first bytes.
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  const char* line = std::strstr(text, "\nUmask:\t");
  if (line == nullptr) return std::nullopt;
  char* end = nullptr;
  const long mask = std::strtol(line + 8, &end, 8);
  if (end == line + 8) return std::nullopt;
  return static_cast<mode_t>(mask);
}

std::optional<std::string> current_directory() {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr || buffer[0] != '/') return std::nullopt;
  return std::string(buffer);
}

// Whether `pid` is this process's child and neither ended nor stopped. The
// look collects nothing.
bool running(pid_t pid) {
  siginfo_t info{};
  int done;
  do done = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT);
  while (done < 0 && errno == EINTR);
  return done == 0 && info.si_pid == 0;
}

}  // namespace

std::optional<Identity> current_identity() {
  Identity identity;
  if (getresuid(&identity.uids[0], &identity.uids[1], &identity.uids[2]) != 0 ||
      getresgid(&identity.gids[0], &identity.gids[1], &identity.gids[2]) != 0)
    return std::nullopt;
  const int count = getgroups(0, nullptr);
  if (count < 0) return std::nullopt;
  identity.groups.resize(static_cast<std::size_t>(count));
  if (count > 0 && getgroups(count, identity.groups.data()) != count) return std::nullopt;
  const auto mask = current_umask();
  if (!mask) return std::nullopt;
  identity.umask = *mask;
  return identity;
}

Result<Spare> start_spare(const std::string& launcher) {
  Spare spare;
  spare.launcher = launcher;
  spare.owner = getpid();
  // Read before the start: a change made meanwhile then keeps it unused.
  auto identity = current_identity();
  if (!identity) return local_error("open(/proc/thread-self/status)", errno != 0 ? errno : EIO);
  spare.identity = std::move(*identity);
  // Found as a cold launch would find it now, and started by that absolute
  // path, since it starts in the root directory.
  Options options;
  spare.environment = launcher_environment(options, 3);
  if (launcher.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    spare.path_set = path != nullptr;
    spare.resolved_from = path != nullptr ? path : "";
    options.launcher = launcher_path(launcher);
  } else if (launcher.front() != '/') {
    const auto cwd = current_directory();
    if (!cwd) return local_error("getcwd", errno != 0 ? errno : ENOENT);
    spare.resolved_from = *cwd;
    options.launcher = *cwd + "/" + launcher;
  } else {
    options.launcher = launcher;
  }
  if (options.launcher.front() != '/') return local_error("posix_spawn", ENOENT);
  auto spawned = spawn_launcher(options, &spare.environment);
  if (!spawned) return spawned.error();
  spare.process = std::move(spawned.value());
  return spare;
}

bool can_serve(const Spare& spare, const Options& options) {
  if (spare.owner != getpid() || options.launcher != spare.launcher) return false;
  if (options.launcher.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    if ((path != nullptr) != spare.path_set || (path != nullptr && spare.resolved_from != path))
      return false;
  } else if (options.launcher.front() != '/') {
    if (current_directory() != spare.resolved_from) return false;
  }
  if (!running(spare.process.pid)) return false;
  const auto identity = current_identity();
  return identity && *identity == spare.identity;
}

void discard(Spare& spare) {
  if (spare.owner == getpid()) {
    // By pid only while it is still this process's child: once collected
    // elsewhere its pid may be anyone's.
    siginfo_t info{};
    const bool ours =
        waitid(P_PID, static_cast<id_t>(spare.process.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    if (spare.process.exited || ours) kill_launcher(spare.process);
    if (ours) reap(spare.process.pid);
  }
  spare.process = Spawned{};
}

}  // namespace kova::client::detail
