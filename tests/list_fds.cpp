// Started through the launcher by the load test: writes one line listing
// every descriptor it holds and what each refers to, then exits.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 1;
  // The numbers arrive in ascending order from procfs.
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == dirfd(dir)) continue;
    char path[64];
    char target[256];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(path, target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    std::printf("%d:%s ", fd, target);
  }
  closedir(dir);
  std::printf("end\n");
  return 0;
}
