#include "errors.h"

#include <cstring>

namespace kova::client {

Error detail::make_error(ErrorKind kind, std::string message) {
  Error error;
  error.kind = kind;
  error.message = std::move(message);
  return error;
}

Error detail::refused(std::string message) { return make_error(ErrorKind::Refused, std::move(message)); }

Error detail::protocol_error(std::string message, int exit_status) {
  Error error = make_error(ErrorKind::ProtocolError, std::move(message));
  error.exit_status = exit_status;
  return error;
}

Error detail::local_error(const char* label, int error_number) {
  Error error;
  error.kind = ErrorKind::LocalError;
  error.message = std::strerror(error_number);
  error.label = label;
  error.error_number = error_number;
  return error;
}

Error detail::cancelled(int cancel_fd) {
  return make_error(ErrorKind::Cancelled,
                    "descriptor " + std::to_string(cancel_fd) + " became readable");
}

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Refused:
      return "Refused";
    case ErrorKind::LocalError:
      return "LocalError";
    case ErrorKind::Rejected:
      return "Rejected";
    case ErrorKind::SystemError:
      return "SystemError";
    case ErrorKind::ProgramNotFound:
      return "ProgramNotFound";
    case ErrorKind::CwdNotFound:
      return "CwdNotFound";
    case ErrorKind::LauncherSignaled:
      return "LauncherSignaled";
    case ErrorKind::ProtocolError:
      return "ProtocolError";
    case ErrorKind::Timeout:
      return "Timeout";
    case ErrorKind::LauncherTooOld:
      return "LauncherTooOld";
    case ErrorKind::Cancelled:
      return "Cancelled";
  }
  return "Unknown";
}

std::string describe(const Error& error) {
  switch (error.kind) {
    case ErrorKind::Refused:
      return "request refused: " + error.message;
    case ErrorKind::LocalError:
      return error.label + ": " + error.message;
    case ErrorKind::Rejected:
      return "launcher rejected the request: " + error.message;
    case ErrorKind::SystemError:
      return error.label + ": " + error.message;
    case ErrorKind::ProgramNotFound:
      return "program not found: " + error.message;
    case ErrorKind::CwdNotFound:
      return "working directory not found: " + error.message;
    case ErrorKind::LauncherSignaled:
      return "launcher killed by signal " + std::to_string(error.signal);
    case ErrorKind::ProtocolError:
      return "launcher broke the protocol: " + error.message;
    case ErrorKind::Timeout:
      return "launcher timed out: " + error.message;
    case ErrorKind::LauncherTooOld:
      return error.message;
    case ErrorKind::Cancelled:
      return "launch cancelled: " + error.message;
  }
  return error.message;
}

}  // namespace kova::client
