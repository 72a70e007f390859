#include "children.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

namespace kova::client {

namespace {

// Start times are in clock ticks since boot, as /proc gives them. A launch
// whose launcher's start is not known yet holds 0: nothing is reaped.
struct Registry {
  std::mutex mutex;
  std::set<pid_t> owned;
  std::multiset<unsigned long long> windows;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

struct Zombie {
  pid_t pid;
  unsigned long long born;
};

// The state letter and start time of `pid`, from /proc/PID/stat.
bool read_stat(pid_t pid, char& state, unsigned long long& born) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return false;
  char text[1024];
  const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[n] = '\0';
  // The command name can hold spaces and parentheses: fields start after
  // the last ')'. The state is field 3, the start time field 22.
  const char* rest = std::strrchr(text, ')');
  if (rest == nullptr) return false;
  int field = 2;
  for (const char* p = rest + 1; *p != '\0'; ++p) {
    if (*p != ' ') continue;
    ++field;
    if (field == 3) state = p[1];
    if (field == 22) return std::sscanf(p + 1, "%llu", &born) == 1;
  }
  return false;
}

// Every zombie child of this process, whichever thread is its parent.
std::vector<Zombie> zombie_children() {
  std::vector<Zombie> zombies;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return zombies;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    char path[300];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/children", task->d_name);
    FILE* children = std::fopen(path, "re");
    if (children == nullptr) continue;
    int pid;
    while (std::fscanf(children, "%d", &pid) == 1) {
      char state = '?';
      unsigned long long born = 0;
      if (read_stat(pid, state, born) && state == 'Z') zombies.push_back({pid, born});
    }
    std::fclose(children);
  }
  closedir(tasks);
  return zombies;
}

}  // namespace

namespace detail {

// Called directly: glibc 2.36's header lacks C linkage for it.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

LaunchWindow::LaunchWindow() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  born_ = r.windows.insert(0);
}

LaunchWindow::~LaunchWindow() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  r.windows.erase(born_);
}

void LaunchWindow::started(pid_t launcher) {
  char state = '?';
  unsigned long long born = 0;
  // The launcher is alive or an unreaped zombie here: its entry is there.
  if (!read_stat(launcher, state, born)) return;
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  r.windows.erase(born_);
  born_ = r.windows.insert(born);
}

void own(pid_t pid) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  r.owned.insert(pid);
}

void disown(pid_t pid) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  r.owned.erase(pid);
}

}  // namespace detail

std::size_t reap_orphans(const std::function<bool(pid_t)>& keep) {
  std::vector<Zombie> zombies = zombie_children();
  // `keep` runs unlocked, so that it may itself start or drop Terminals.
  if (keep) std::erase_if(zombies, [&keep](const Zombie& z) { return keep(z.pid); });
  if (zombies.empty()) return 0;
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  const unsigned long long open_since =
      r.windows.empty() ? std::numeric_limits<unsigned long long>::max() : *r.windows.begin();
  std::size_t reaped = 0;
  for (const Zombie& z : zombies) {
    if (r.owned.contains(z.pid) || z.born >= open_since) continue;
    // Still the zombie that was listed, not a newer child under its pid.
    char state = '?';
    unsigned long long born = 0;
    if (!read_stat(z.pid, state, born) || state != 'Z' || born != z.born) continue;
    int status;
    if (waitpid(z.pid, &status, WNOHANG) == z.pid) ++reaped;
  }
  return reaped;
}

}  // namespace kova::client
