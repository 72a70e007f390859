// Runs the token readers at every position a walk over arbitrary bytes
// reaches, and compares each result with a reference reader written here
// from the token rules alone: the value, the decoded bytes, the size of the
// one allocation, and where the position is left, on success and failure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "allocations.h"
#include "json_cursor.h"

namespace {

[[noreturn]] void fail(const char* what, std::size_t pos) {
  std::fprintf(stderr, "tokens fuzzer: %s (reader started at %zu)\n", what, pos);
  std::abort();
}

bool white(unsigned char b) { return b == '\t' || b == '\n' || b == '\r' || b == ' '; }
bool digit(unsigned char b) { return b >= '0' && b <= '9'; }
int hex(unsigned char b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

std::size_t skip_white(const unsigned char* d, std::size_t len, std::size_t p) {
  while (p < len && white(d[p])) ++p;
  return p;
}

struct StringResult {
  bool ok;
  std::string bytes;
  std::size_t pos;
};

// One pass: the form is checked to the closing quote, and a bad escape
// value only fails the string once its end has been found.
StringResult reference_string(const unsigned char* d, std::size_t len, std::size_t p) {
  p = skip_white(d, len, p);
  if (p == len || d[p] != '"') return {false, {}, p};
  ++p;
  std::string out;
  bool bad_value = false;
  for (;;) {
    if (p == len) return {false, {}, len};
    const unsigned char b = d[p];
    if (b == '"') break;
    if (b != '\\') {
      out += static_cast<char>(b);
      ++p;
      continue;
    }
    if (p + 1 == len) return {false, {}, p};
    const unsigned char e = d[p + 1];
    if (e == 'u') {
      if (len - p < 6) return {false, {}, p};
      int value = 0;
      for (std::size_t i = 2; i < 6; ++i) {
        const int h = hex(d[p + i]);
        if (h < 0) return {false, {}, p};
        value = value * 16 + h;
      }
      if (value > 0x7F) bad_value = true;
      out += static_cast<char>(value);
      p += 6;
      continue;
    }
    const char* from = "\"\\/bfnrt";
    const char* to = "\"\\/\b\f\n\r\t";
    const char* hit = e != '\0' ? std::strchr(from, e) : nullptr;
    if (hit == nullptr) bad_value = true;
    out += hit != nullptr ? to[hit - from] : '?';
    p += 2;
  }
  ++p;
  if (bad_value) return {false, {}, p};
  return {true, out, p};
}

struct IntResult {
  bool ok;
  std::int64_t value;
  std::size_t pos;
};

IntResult reference_int(const unsigned char* d, std::size_t len, std::size_t p) {
  p = skip_white(d, len, p);
  if (p == len) return {false, 0, len};
  const std::size_t start = p;
  const bool negative = d[p] == '-';
  if (d[p] == '+' || d[p] == '-') {
    ++p;
    if (p == len) return {false, 0, start};
  }
  const std::size_t first = p;
  // Saturates at 2^63 + 1, past both limits.
  constexpr std::uint64_t CAP = (std::uint64_t{1} << 63) + 1;
  std::uint64_t magnitude = 0;
  while (p < len && digit(d[p])) {
    const std::uint64_t next = magnitude * 10 + static_cast<std::uint64_t>(d[p] - '0');
    magnitude = magnitude > CAP / 10 || next > CAP ? CAP : next;
    ++p;
  }
  if (p == first) return {false, 0, start};
  if (p - start > kova::MAX_INT_TEXT) return {false, 0, p};
  std::int64_t value;
  if (negative) {
    value =
        magnitude >= (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  } else {
    value = magnitude > static_cast<std::uint64_t>(INT64_MAX)
                ? INT64_MAX
                : static_cast<std::int64_t>(magnitude);
  }
  return {true, value, p};
}

void check_moves(const kova::Cursor& before, const kova::Cursor& after, std::size_t expected,
                 const char* reader) {
  if (after.pos < before.pos) fail(reader, before.pos);
  if (after.pos > after.len) fail(reader, before.pos);
  if (after.pos != expected) fail(reader, before.pos);
  if (after.data != before.data || after.len != before.len) fail(reader, before.pos);
}

void check_peek(const kova::Cursor& at) {
  kova::Cursor c = at;
  const std::size_t p = skip_white(c.data, c.len, c.pos);
  const int expected = p == c.len ? -1 : c.data[p];
  if (kova::p_peek(c) != expected) fail("p_peek: wrong byte", at.pos);
  check_moves(at, c, p, "p_peek: wrong position");
}

// Returns where a successful string ends, or 0.
std::size_t check_string(const kova::Cursor& at) {
  kova::Cursor c = at;
  const StringResult expected = reference_string(c.data, c.len, c.pos);
  kova::fuzz::start_tracking();
  char* got = kova::p_string(c);
  kova::fuzz::stop_tracking();
  check_moves(at, c, expected.pos, "p_string: wrong position");
  if ((got != nullptr) != expected.ok) fail("p_string: wrong outcome", at.pos);
  if (got == nullptr) {
    if (kova::fuzz::live_count() != 0) fail("p_string: failed and left a block", at.pos);
    return 0;
  }
  // One allocation, of the decoded length plus the NUL.
  const kova::fuzz::Block* block = kova::fuzz::find_live(got);
  if (kova::fuzz::live_count() != 1 || block == nullptr) fail("p_string: not one block", at.pos);
  if (block->size != expected.bytes.size() + 1) fail("p_string: wrong size", at.pos);
  if (std::memcmp(got, expected.bytes.data(), expected.bytes.size()) != 0 ||
      got[expected.bytes.size()] != '\0')
    fail("p_string: wrong bytes", at.pos);
  kova::fuzz::free_live();
  return c.pos;
}

std::size_t check_int(const kova::Cursor& at) {
  kova::Cursor c = at;
  const IntResult expected = reference_int(c.data, c.len, c.pos);
  constexpr std::int64_t UNTOUCHED = 0x5A5A5A5A5A5A5A5A;
  std::int64_t number = UNTOUCHED;
  kova::fuzz::start_tracking();
  const int ok = kova::p_int(c, number);
  kova::fuzz::stop_tracking();
  check_moves(at, c, expected.pos, "p_int: wrong position");
  if (kova::fuzz::live_count() != 0) fail("p_int: allocated", at.pos);
  if ((ok == 1) != expected.ok || (ok != 0 && ok != 1)) fail("p_int: wrong outcome", at.pos);
  if (ok == 1 && number != expected.value) fail("p_int: wrong value", at.pos);
  if (ok == 0 && number != UNTOUCHED) fail("p_int: failed and changed the number", at.pos);
  return ok == 1 ? c.pos : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kova::fuzz::install_allocation_hooks();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An allocation of exactly the input's size: any read past it is caught.
  auto* bytes = static_cast<unsigned char*>(std::malloc(size));
  if (size > 0) std::memcpy(bytes, data, size);
  // Every reader from each position of the walk; the walk goes on past a
  // string or an integer that was read, else one byte.
  for (std::size_t pos = 0; pos <= size;) {
    const kova::Cursor at{bytes, size, pos};
    check_peek(at);
    const std::size_t after_string = check_string(at);
    const std::size_t after_int = check_int(at);
    if (pos == size) break;
    pos = after_string != 0 ? after_string : after_int != 0 ? after_int : pos + 1;
  }
  std::free(bytes);
  return 0;
}
