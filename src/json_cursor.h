// Token readers over the request bytes: the next significant byte, one
// string, one integer, one literal true or false. They report failure only
// through their results.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kova {

/// Longest integer text, sign and digits together, that p_int accepts.
inline constexpr std::size_t MAX_INT_TEXT = 31;

/// A read position over bytes that are not NUL-terminated; `len` bounds
/// every read and `pos` only moves forward.
struct Cursor {
  const unsigned char* data;
  std::size_t len;
  std::size_t pos;
};

/// Skips white space; returns the next byte (0..255) without taking it, or
/// -1 at end of input.
[[nodiscard]] int p_peek(Cursor& c);
/// Reads one string; returns it decoded in a new heap string of exact size
/// (the caller frees it), or null when no string can be read.
[[nodiscard]] char* p_string(Cursor& c);
/// Reads one integer into `number`; returns 1, or 0 leaving `number` as it
/// was.
[[nodiscard]] int p_int(Cursor& c, std::int64_t& number);
/// Reads the literal `true` or `false` into `value`; returns 1, or 0 leaving
/// `value` as it was and the position on the first byte after white space.
[[nodiscard]] int p_bool(Cursor& c, bool& value);

}  // namespace kova
