// The launcher's outcome: its line, and what its end and its output say
// about a launch that did not start a program.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "handoff.h"
#include "kova/client.h"
#include "launcher_process.h"

namespace kova::client::detail {

/// The one outcome line of a stream, or nullopt when the stream holds
/// anything else.
std::optional<nlohmann::json> outcome_line(const std::string& text);

/// What the launcher's end (wait status `status`) and its output say about
/// a launch that did not start a program.
Error failed(const Options& options, bool wait, int status, const Exchanged& got,
             const Received& handoff);

/// The wait status that the launcher's output stands for, when its own is
/// gone: exit 0 after a line on standard output, 1 or 2 by the errno of its
/// error line (0 for a rejected request); -1 when the output says neither.
int implied_status(const Exchanged& got);

}  // namespace kova::client::detail
