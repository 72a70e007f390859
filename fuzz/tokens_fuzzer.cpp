// Runs the token readers at every position a walk over arbitrary bytes
// reaches, and compares each result with the reference readers, written
// from the token rules alone: the value, the decoded bytes, the size of the
// one allocation, and where the position is left, on success and failure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "allocations.h"
#include "json_cursor.h"
#include "reference.h"

namespace {

using namespace kova::fuzz;

[[noreturn]] void fail(const char* what, std::size_t pos) {
  std::fprintf(stderr, "tokens fuzzer: %s (reader started at %zu)\n", what, pos);
  std::abort();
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

std::size_t check_bool(const kova::Cursor& at) {
  kova::Cursor c = at;
  const BoolResult expected = reference_bool(c.data, c.len, c.pos);
  // Both starting values, so that a failure that writes either one shows.
  for (const bool before : {false, true}) {
    c = at;
    bool value = before;
    kova::fuzz::start_tracking();
    const int ok = kova::p_bool(c, value);
    kova::fuzz::stop_tracking();
    check_moves(at, c, expected.pos, "p_bool: wrong position");
    if (kova::fuzz::live_count() != 0) fail("p_bool: allocated", at.pos);
    if ((ok == 1) != expected.ok || (ok != 0 && ok != 1)) fail("p_bool: wrong outcome", at.pos);
    if (ok == 1 && value != expected.value) fail("p_bool: wrong value", at.pos);
    if (ok == 0 && value != before) fail("p_bool: failed and changed the value", at.pos);
  }
  return expected.ok ? c.pos : 0;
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
  // string, an integer or a literal that was read, else one byte.
  for (std::size_t pos = 0; pos <= size;) {
    const kova::Cursor at{bytes, size, pos};
    check_peek(at);
    const std::size_t after_string = check_string(at);
    const std::size_t after_int = check_int(at);
    const std::size_t after_bool = check_bool(at);
    if (pos == size) break;
    pos = after_string != 0 ? after_string
          : after_int != 0  ? after_int
          : after_bool != 0 ? after_bool
                            : pos + 1;
  }
  std::free(bytes);
  return 0;
}
