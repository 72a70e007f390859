// The children of this process that reap_orphans must leave alone: the
// programs live Terminals own, and whatever a launch still in progress
// has started (its launcher, and a program whose pid it has not read yet).
#pragma once

#include <sys/types.h>

#include <set>

#include "kova/client.h"

namespace kova::client::detail {

/// Open for the length of one launch. While any is open, reap_orphans
/// takes only zombies born before the oldest open launch's launcher: the
/// program of a launch in progress can be a zombie child of this process
/// before its pid is known (the launcher has ended), and must wait for it.
class LaunchWindow {
 public:
  LaunchWindow();
  LaunchWindow(const LaunchWindow&) = delete;
  LaunchWindow& operator=(const LaunchWindow&) = delete;
  ~LaunchWindow();
  /// Narrows the window to what `launcher` and its descendants start.
  void started(pid_t launcher);

 private:
  std::multiset<unsigned long long>::iterator born_;
};

/// Marks `pid` as a Terminal's until disown(pid).
void own(pid_t pid);
void disown(pid_t pid);

/// A descriptor that becomes readable when process `pid` ends, or -1 with
/// errno set (ENOSYS before Linux 5.3).
int open_pidfd(pid_t pid);

/// A LocalError for the failed call `label`.
Error local_error(const char* label, int error_number);

/// launch() within a window that the caller keeps open.
Result<Launched> launch(const Options& options, LaunchWindow& window);

}  // namespace kova::client::detail
