// The errors a launch fails with, and their texts for people.
#pragma once

#include <string>

#include "kova/client.h"

namespace kova::client::detail {

/// An Error of `kind` with `message`.
Error make_error(ErrorKind kind, std::string message);
/// A Refused error: nothing was started.
Error refused(std::string message);
/// A ProtocolError, with the launcher's exit status when it has one.
Error protocol_error(std::string message, int exit_status = -1);
/// A LocalError for the failed call `label`.
Error local_error(const char* label, int error_number);
/// The Cancelled error of a launch whose `cancel_fd` became readable.
Error cancelled(int cancel_fd);

}  // namespace kova::client::detail
