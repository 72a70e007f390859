// The request a spare launcher takes: the cold one, with the environment
// and the directory named.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kova/client.h"

namespace kova::client::detail {

/// The request of `options` for a launcher started ahead with
/// `launcher_environment` as its own and in another directory: naming the
/// absolute directory `cwd`, and the program's whole environment unless it
/// is the launcher's own (this process's environ unchanged since the
/// launcher's start, and `options.env` unset). nullopt where the request
/// cannot say the same as a cold launch's environment (over the launcher's
/// 256 entries or 65535 bytes, an entry of environ that only a process's
/// own environment holds, or an empty environment, which a request names
/// only as the launcher's own); a request that encode_request() refuses is
/// refused here too.
std::optional<std::string> spare_request(const Options& options, bool wait, const std::string& cwd,
                                         const std::vector<std::string>& launcher_environment);

}  // namespace kova::client::detail
