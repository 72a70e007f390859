// A spare: a launcher started ahead of the launch it will serve, sitting in
// its read of the request, and the rules that decide whether it may serve
// one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "kova/client.h"
#include "launcher_process.h"

namespace kova::client::detail {

/// What a launcher takes from this process when it starts and no request
/// can name: the credentials and the umask.
struct Identity {
  /// Real, effective and saved.
  uid_t uids[3] = {};
  gid_t gids[3] = {};
  std::vector<gid_t> groups;
  mode_t umask = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

/// The calling thread's identity; nullopt where it cannot be read.
std::optional<Identity> current_identity();

struct Spare {
  Spawned process;
  /// Options::launcher as the launches it may serve name it.
  std::string launcher;
  /// What that name was taken from: the PATH searched for a bare name, the
  /// directory a relative path starts from; empty for an absolute path.
  std::string resolved_from;
  bool path_set = false;
  /// The process that started it (a forked child must leave it alone).
  pid_t owner = -1;
  Identity identity;
  /// Its own environment, this process's at its start, which a request
  /// that names none passes on.
  std::vector<std::string> environment;
};

/// Starts a spare for `launcher`: spawned as a cold launch's launcher is,
/// with this process's environment as its own, but in the root directory
/// (the request names the program's), so that it holds no directory of the
/// caller's.
Result<Spare> start_spare(const std::string& launcher);

/// Whether `spare` may serve a launch of `options` now: this process's own
/// still (no fork since), alive and not stopped, started with this
/// process's identity as it is now, and for the same launcher.
bool can_serve(const Spare& spare, const Options& options);

/// Ends a spare that is not to be used: killed through its pidfd and
/// collected when it is this process's own; in a forked child of that
/// process only the copies of its descriptors are closed.
void discard(Spare& spare);

}  // namespace kova::client::detail
