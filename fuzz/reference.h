// Reference readers for the fuzz harnesses, written from the rules of the
// request document alone, without the launcher's code: one pass each, no
// allocation tricks, so that a difference points at one of the two.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kova::fuzz {

/// The index of the first byte at or after `p` that is not white space.
std::size_t skip_white(const unsigned char* d, std::size_t len, std::size_t p);

struct StringResult {
  bool ok;
  /// The decoded bytes, a NUL included where one was decoded.
  std::string bytes;
  /// Where the reader leaves the position, on failure too.
  std::size_t pos;
};
StringResult reference_string(const unsigned char* d, std::size_t len, std::size_t p);

struct IntResult {
  bool ok;
  std::int64_t value;
  std::size_t pos;
};
IntResult reference_int(const unsigned char* d, std::size_t len, std::size_t p);

struct BoolResult {
  bool ok;
  bool value;
  std::size_t pos;
};
BoolResult reference_bool(const unsigned char* d, std::size_t len, std::size_t p);

/// What parsing a whole document gives: the message of the first
/// deviation, or the request's contents (strings up to their first NUL).
struct RequestResult {
  std::string message;  // empty: accepted
  std::vector<std::string> argv;
  bool has_cwd = false;
  std::string cwd;
  std::vector<std::string> env;
  std::int64_t cols = 80;
  std::int64_t rows = 24;
  std::int64_t width_px = 0;
  std::int64_t height_px = 0;
  bool wait = false;
  /// The modes named, in document order, with their values (flags 0 or 1).
  std::vector<std::pair<std::string, int>> modes;
  /// Just past the closing '}', when accepted.
  std::size_t end = 0;
};
RequestResult reference_request(const unsigned char* d, std::size_t len);

/// Applies the modes of an accepted request to `attributes`, in order.
void reference_apply_modes(const RequestResult& r, termios& attributes);

}  // namespace kova::fuzz
