// The launcher's shared record, limits and outcome functions.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace kova {

/// Capacity of the argv slots, less the slot kept for the terminating null.
inline constexpr int MAX_ARGV = 64;
/// Capacity of the env slots, less the slot kept for the terminating null.
inline constexpr int MAX_ENV = 256;
/// Terminal size when the request names none.
inline constexpr int DEFAULT_COLS = 80;
inline constexpr int DEFAULT_ROWS = 24;
/// Size of the request buffer; the largest accepted request is one byte less.
inline constexpr std::size_t MAX_REQUEST_BYTES = 65536;
/// Descriptor of the handoff socket when KOVA_SOCK_FD is unset or empty.
inline constexpr int DEFAULT_SOCK_FD = 3;
/// Largest value of cols and rows, and of width_px and height_px; each fits
/// its 16-bit window-size field.
inline constexpr int MAX_TERMINAL_SIZE = 65535;
/// Control characters a Modes record can hold, one per index of c_cc.
inline constexpr int MAX_CONTROL_CHARS = 32;

/// The terminal modes a request sets, recorded as read: the flags to set
/// and to clear in c_iflag, c_oflag and c_lflag (in that order), and the
/// control characters given, one bit per index of c_cc.
struct Modes {
  std::uint32_t set[3];
  std::uint32_t clear[3];
  std::uint32_t control_given;
  unsigned char control[MAX_CONTROL_CHARS];
  /// Whether anything was recorded: without it the terminal is not touched.
  bool given;
};

/// The launch request, one per run, owned by main and never copied.
/// Every string is a heap allocation of its own; argv and env end with a
/// null slot once the request has been read.
struct Request {
  char* argv[MAX_ARGV + 1];
  std::int32_t argc;
  char* cwd;
  char* env[MAX_ENV + 1];
  std::int32_t envc;
  std::int32_t cols;
  std::int32_t rows;
  /// The terminal's size in pixels, 0 (unknown) unless the request sets it.
  std::int32_t width_px;
  std::int32_t height_px;
  /// Whether the launcher stays the program's parent and ends with its
  /// status, instead of ending after the handoff.
  bool wait;
  Modes modes;
};

/// Writes the request error line with `message` to stderr and exits 1.
[[noreturn]] void die_bad_request(const char* message);
/// Writes the system error line for the current errno under `label` to
/// stderr and exits 2.
[[noreturn]] void die_syscall(const char* label);
/// die_syscall for a failure once the program `pid` has started: ends the
/// program first (end_program), so that no failure leaves it running.
[[noreturn]] void die_after_start(const char* label, pid_t pid);

/// Repeats `call` while it fails with EINTR; returns its last result.
template <typename Call>
inline auto retry_eintr(Call call) {
  auto result = call();
  while (result < 0 && errno == EINTR) result = call();
  return result;
}

}  // namespace kova
