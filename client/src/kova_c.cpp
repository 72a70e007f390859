// The C interface: plain data in, plain data out, nothing thrown across.
#include "kova/kova.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <termios.h>

#include "kova/client.h"

namespace kc = kova::client;

// Wraps a C++ kc::Terminal in an opaque handle for C callers. kova_start validates the plain
// options, copies them into kc::Options, launches, and returns a heap-allocated handle that the
// caller ends with kova_terminal_free. Failures of a start pass through fail, which fills the
// caller's kova_error, sets errno and returns -1. The calls on a handle forward to the wrapped
// Terminal, and the two waiting calls turn its optional status and errno into 1 (ended), 0 (still
// running) or -1 (error).
struct kova_terminal {
  kc::Terminal terminal;
};

struct kova_launcher {
  kc::Launcher launcher;
};

namespace {

// Cuts the text to size - 1 bytes and always terminates it when size is above 0; a NUL inside the
// string ends the copy early.
void copy_text(char* out, std::size_t size, const std::string& text) {
  std::snprintf(out, size, "%s", text.c_str());
}

// Without a default case, a compiler that warns about unhandled enumerators points at a kind added
// without a mapping. kova_error_describe searches this mapping backwards, so two kinds must not
// share one constant.
int error_kind(kc::ErrorKind kind) {
  switch (kind) {
    case kc::ErrorKind::Refused:
      return KOVA_ERROR_REFUSED;
    case kc::ErrorKind::LocalError:
      return KOVA_ERROR_LOCAL;
    case kc::ErrorKind::Rejected:
      return KOVA_ERROR_REJECTED;
    case kc::ErrorKind::SystemError:
      return KOVA_ERROR_SYSTEM;
    case kc::ErrorKind::ProgramNotFound:
      return KOVA_ERROR_PROGRAM_NOT_FOUND;
    case kc::ErrorKind::CwdNotFound:
      return KOVA_ERROR_CWD_NOT_FOUND;
    case kc::ErrorKind::LauncherSignaled:
      return KOVA_ERROR_LAUNCHER_SIGNALED;
    case kc::ErrorKind::ProtocolError:
      return KOVA_ERROR_PROTOCOL;
    case kc::ErrorKind::Timeout:
      return KOVA_ERROR_TIMEOUT;
    case kc::ErrorKind::LauncherTooOld:
      return KOVA_ERROR_LAUNCHER_TOO_OLD;
    case kc::ErrorKind::Cancelled:
      return KOVA_ERROR_CANCELLED;
  }
  return KOVA_ERROR_PROTOCOL;
}

// The errno a C caller sees for a failed launch.
int errno_of(const kc::Error& error) {
  // A number from a failed system call wins over the kind: a missing program with error_number
  // ENOENT gives ENOENT, not EPROTO.
  if (error.error_number != 0) return error.error_number;
  switch (error.kind) {
    case kc::ErrorKind::Refused:
    case kc::ErrorKind::Rejected:
      return EINVAL;
    case kc::ErrorKind::Timeout:
      return ETIMEDOUT;
    case kc::ErrorKind::LauncherTooOld:
      return ENOTSUP;
    case kc::ErrorKind::Cancelled:
      return ECANCELED;
    default:
      return EPROTO;
  }
}

// `out` may be NULL; the caller then still gets -1 and errno.
int fail(const kc::Error& error, kova_error* out) {
  if (out != nullptr) {
    out->kind = error_kind(error.kind);
    out->error_number = error.error_number;
    out->exit_status = error.exit_status;
    out->signal = error.signal;
    copy_text(out->label, sizeof out->label, error.label);
    copy_text(out->message, sizeof out->message, error.message);
  }
  // Set last, because the formatting above may itself change errno.
  errno = errno_of(error);
  return -1;
}

// Carries no error number, so errno_of reports it as EINVAL.
kc::Error refused(std::string message) {
  kc::Error error;
  error.kind = kc::ErrorKind::Refused;
  error.message = std::move(message);
  return error;
}

// Whether `name` is a flag among the modes (the rest are control
// characters, and unknown names are the C++ library's to refuse).
bool is_flag(const char* name) {
  // Built once, on first use. A zeroed termios is enough, since only the type each mode holds
  // matters here, not its value.
  static const kc::TerminalModes known = kc::modes_of(termios{});
  for (const auto& [mode, value] : known) {
    if (mode == name) return std::holds_alternative<bool>(value);
  }
  return false;
}

// `options` in the C++ library's terms, or -1 from fail().
int convert(const kova_options* options, kc::Options& o, kova_error* error) {
  if (options->argc > 0 && options->argv == nullptr) return fail(refused("argv is NULL"), error);
  for (std::size_t i = 0; i < options->argc; ++i) {
    if (options->argv[i] == nullptr)
      return fail(refused("argv[" + std::to_string(i) + "] is NULL"), error);
    o.argv.emplace_back(options->argv[i]);
  }
  if (options->cwd != nullptr) o.cwd = options->cwd;
  if (options->env != nullptr) {
    o.env.emplace();
    for (std::size_t i = 0; i < options->env_count; ++i) {
      const char* entry = options->env[i];
      if (entry == nullptr) return fail(refused("env[" + std::to_string(i) + "] is NULL"), error);
      const char* equals = std::strchr(entry, '=');
      if (equals == nullptr) return fail(refused("env entry lacks '=': " + std::string(entry)), error);
      o.env->emplace_back(std::string(entry, equals), std::string(equals + 1));
    }
  }
  o.cols = options->cols;
  o.rows = options->rows;
  if (options->pass_fds_count > 0 && options->pass_fds == nullptr)
    return fail(refused("pass_fds is NULL"), error);
  o.pass_fds.assign(options->pass_fds, options->pass_fds + options->pass_fds_count);
  if (options->launcher != nullptr) o.launcher = options->launcher;
  if (options->timeout_ms < 0)
    return fail(refused("timeout_ms " + std::to_string(options->timeout_ms) + " is negative"), error);
  o.timeout = std::chrono::milliseconds(options->timeout_ms);
  if (options->modes_count > 0 && (options->mode_names == nullptr || options->mode_values == nullptr))
    return fail(refused("mode_names or mode_values is NULL"), error);
  for (std::size_t i = 0; i < options->modes_count; ++i) {
    const char* name = options->mode_names[i];
    if (name == nullptr) return fail(refused("mode_names[" + std::to_string(i) + "] is NULL"), error);
    const int value = options->mode_values[i];
    if (!is_flag(name)) {
      o.modes.emplace_back(name, value);
    } else if (value == 0 || value == 1) {
      o.modes.emplace_back(name, value == 1);
    } else {
      return fail(refused("terminal mode '" + std::string(name) + "' is a flag: 0 or 1, not " +
                          std::to_string(value)),
                  error);
    }
  }
  o.cancel_fd = options->cancel_fd;
  return 0;
}

// kova_start through `launcher`, or cold where it is NULL.
int start(kova_launcher* launcher, const kova_options* options, kova_terminal** terminal,
          kova_error* error) {
  if (options == nullptr || terminal == nullptr) return fail(refused("no options or no terminal"), error);
  kc::Options o;
  if (convert(options, o, error) != 0) return -1;
  auto started = launcher != nullptr ? launcher->launcher.start(o) : kc::start(o);
  if (!started) return fail(started.error(), error);
  *terminal = new kova_terminal{std::move(started.value())};
  if (error != nullptr) {
    *error = kova_error{};
    error->exit_status = -1;
  }
  return 0;
}

// Reads the errno left by the wait just made, so no other call may come between. ETIMEDOUT means
// still running and gives 0; others, such as EOWNERDEAD or ECHILD, give -1 and stay in errno for
// the caller.
int collected(const std::optional<kc::ExitStatus>& status, kova_exit_status* out) {
  if (!status) return errno == ETIMEDOUT ? 0 : -1;
  if (out != nullptr) *out = kova_exit_status{status->code, status->signal};
  return 1;
}

}  // namespace

extern "C" {

void kova_options_init(kova_options* options) {
  if (options == nullptr) return;
  *options = kova_options{};
  options->cols = 80;
  options->rows = 24;
  options->timeout_ms = 30000;
  // 0 is a valid descriptor, so a zeroed struct would not mean "no cancel descriptor".
  options->cancel_fd = -1;
}

int kova_start(const kova_options* options, kova_terminal** terminal, kova_error* error) {
  return kova_launcher_start(nullptr, options, terminal, error);
}

kova_launcher* kova_launcher_new(int flags) {
  if ((flags & ~KOVA_LAUNCHER_NO_SPARES) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  try {
    return new kova_launcher{kc::Launcher((flags & KOVA_LAUNCHER_NO_SPARES) == 0)};
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
  }
}

void kova_launcher_free(kova_launcher* launcher) { delete launcher; }

int kova_launcher_start(kova_launcher* launcher, const kova_options* options,
                        kova_terminal** terminal, kova_error* error) {
  try {
    return start(launcher, options, terminal, error);
  } catch (const std::bad_alloc&) {
    kc::Error e;
    e.kind = kc::ErrorKind::LocalError;
    e.label = "malloc";
    e.message = std::strerror(ENOMEM);
    e.error_number = ENOMEM;
    return fail(e, error);
  } catch (...) {
    return fail(refused("unexpected failure"), error);
  }
}

int kova_launcher_prepare(kova_launcher* launcher, const char* path) {
  if (launcher == nullptr) return EINVAL;
  try {
    return launcher->launcher.prepare(path != nullptr ? path : "kova");
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

pid_t kova_launcher_spare_pid(kova_launcher* launcher) {
  return launcher != nullptr ? launcher->launcher.spare_pid() : -1;
}

// Does not wait for the program. The Terminal's destructor closes the master, and a launcher whose
// status was not collected goes onto a list that later starts and frees work through.
void kova_terminal_free(kova_terminal* terminal) { delete terminal; }

// Every function taking a terminal accepts NULL: the values of a closed one,
// or EINVAL.
pid_t kova_terminal_pid(const kova_terminal* terminal) {
  return terminal != nullptr ? terminal->terminal.pid() : -1;
}
int kova_terminal_master(const kova_terminal* terminal) {
  return terminal != nullptr ? terminal->terminal.master() : -1;
}
int kova_terminal_pidfd(const kova_terminal* terminal) {
  return terminal != nullptr ? terminal->terminal.pidfd() : -1;
}
pid_t kova_terminal_launcher_pid(const kova_terminal* terminal) {
  return terminal != nullptr ? terminal->terminal.launcher_pid() : -1;
}
int kova_terminal_status_fd(const kova_terminal* terminal) {
  return terminal != nullptr ? terminal->terminal.status_fd() : -1;
}
int kova_terminal_launcher_signal(const kova_terminal* terminal) {
  return terminal != nullptr ? terminal->terminal.launcher_signal() : 0;
}
int kova_terminal_cols(const kova_terminal* terminal) {
  return terminal != nullptr ? terminal->terminal.cols() : 0;
}
int kova_terminal_rows(const kova_terminal* terminal) {
  return terminal != nullptr ? terminal->terminal.rows() : 0;
}

// Returns the errno value itself, or 0, unlike the waiting calls, which return -1 and set errno.
int kova_terminal_resize(kova_terminal* terminal, int cols, int rows) {
  return terminal != nullptr ? terminal->terminal.resize(cols, rows) : EINVAL;
}

int kova_terminal_signal(kova_terminal* terminal, int sig) {
  return terminal != nullptr ? terminal->terminal.signal(sig) : EINVAL;
}

int kova_terminal_try_wait(kova_terminal* terminal, kova_exit_status* status) {
  if (terminal == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const auto got = terminal->terminal.try_wait();
  if (got) return collected(got, status);
  // With no status, Terminal sets errno to 0 only while the launcher still runs.
  return errno == 0 ? 0 : -1;
}

int kova_terminal_wait(kova_terminal* terminal, int timeout_ms, kova_exit_status* status) {
  // Terminal::wait takes 0 or less as "no bound". 0 is let through with that meaning; a negative
  // value is refused rather than blocking for good.
  if (terminal == nullptr || timeout_ms < 0) {
    errno = EINVAL;
    return -1;
  }
  return collected(terminal->terminal.wait(std::chrono::milliseconds(timeout_ms)), status);
}

// The handle stays valid: the exit status can still be waited for, and it must still be freed.
void kova_terminal_close(kova_terminal* terminal) {
  if (terminal != nullptr) terminal->terminal.close();
}

// Ownership of the descriptor passes to the caller, who must close it; a second call gives -1.
int kova_terminal_release_master(kova_terminal* terminal) {
  return terminal != nullptr ? terminal->terminal.release_master().release() : -1;
}

const char* kova_version(void) { return KOVA_VERSION; }

const char* kova_error_kind_name(int kind) {
  // Indexed by the KOVA_ERROR_ values, so the order must follow them, and a new kind needs both a
  // name here and a higher bound below.
  static const char* const names[] = {"None",        "Refused",         "LocalError",
                                      "Rejected",    "SystemError",     "ProgramNotFound",
                                      "CwdNotFound", "LauncherSignaled", "ProtocolError",
                                      "Timeout",     "LauncherTooOld",   "Cancelled"};
  if (kind < 0 || kind > KOVA_ERROR_CANCELLED) return "Unknown";
  return names[kind];
}

size_t kova_error_describe(const kova_error* error, char* out, size_t size) {
  if (error == nullptr || error->kind == KOVA_ERROR_NONE) {
    if (size > 0) out[0] = '\0';
    return 0;
  }
  try {
    kc::Error e;
    bool known = false;
    for (int k = 0; k <= static_cast<int>(kc::ErrorKind::Cancelled); ++k) {
      if (error_kind(static_cast<kc::ErrorKind>(k)) != error->kind) continue;
      e.kind = static_cast<kc::ErrorKind>(k);
      known = true;
    }
    e.message = error->message;
    e.label = error->label;
    e.signal = error->signal;
    // A kind of a later version, or no kind at all: its message alone.
    std::string text = "error of unknown kind " + std::to_string(error->kind);
    if (!known && !e.message.empty()) text += ": " + e.message;
    if (known) text = kc::describe(e);
    if (size > 0) copy_text(out, size, text);
    return text.size();
  } catch (...) {
    if (size > 0) out[0] = '\0';
    return 0;
  }
}

}  // extern "C"
