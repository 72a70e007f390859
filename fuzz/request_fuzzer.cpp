// Parses arbitrary bytes as a request document, exactly as the launcher does
// once it has read standard input, checks the Request it leaves, and
// compares the outcome with the reference parser's: the same message, or the
// same strings, size, pixel size and end.
//
// kova_core holds the reader without the launcher's outcome functions; this
// harness brings its own, which jump back here instead of ending the process.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "allocations.h"
#include "kova.h"
#include "reference.h"
#include "request_reader.h"
#include "terminal_modes.h"

namespace {

std::jmp_buf on_die;
// 0 while the parse runs; 1 after die_bad_request, 2 after die_syscall.
int outcome;
const char* died_with;

// Every message the request reader can end with; "malloc" is its only label.
constexpr const char* READER_MESSAGES[] = {
    "top-level must be an object",
    "key must be a string",
    "missing ':'",
    "unknown key",
    "argv must be an array",
    "argv too long",
    "argv element must be a string",
    "malformed argv array",
    "cwd must be a string",
    "env must be an object",
    "env too large",
    "env key must be a string",
    "env missing ':'",
    "env value must be a string",
    "malformed env object",
    "cols must be an integer",
    "cols out of range",
    "rows must be an integer",
    "rows out of range",
    "width_px must be an integer",
    "width_px out of range",
    "height_px must be an integer",
    "height_px out of range",
    "wait must be true or false",
    "modes must be an object",
    "modes key must be a string",
    "modes missing ':'",
    "unknown mode",
    "control character must be an integer",
    "control character out of range",
    "mode flag must be true or false",
    "malformed modes object",
    "malformed object",
    "argv is required and non-empty",
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "request fuzzer: %s\n", what);
  std::abort();
}

bool is_reader_message(const char* message) {
  for (const char* known : READER_MESSAGES)
    if (std::strcmp(known, message) == 0) return true;
  return false;
}

// Each stored string is a live block of its own, listed once.
std::size_t check_owned(const kova::Request& req) {
  std::size_t owned = 0;
  auto own = [&](const char* s, bool exact) {
    if (s == nullptr) fail("a stored string is null");
    const kova::fuzz::Block* block = kova::fuzz::find_live(s);
    if (block == nullptr) fail("a stored string is not a live allocation of the parse");
    // Entries are joined up to a NUL, so they are exactly as long as they
    // read; decoded strings may hold a NUL and be longer.
    const std::size_t need = std::strlen(s) + 1;
    if (exact ? block->size != need : block->size < need) fail("a stored string has a wrong size");
    ++owned;
  };
  for (int i = 0; i < req.argc; ++i) own(req.argv[i], false);
  for (int i = 0; i < req.envc; ++i) {
    own(req.env[i], true);
    if (std::strchr(req.env[i], '=') == nullptr) fail("an env entry without '='");
  }
  if (req.cwd != nullptr) own(req.cwd, false);
  for (std::size_t i = 0; i < kova::fuzz::live_count(); ++i)
    for (std::size_t j = i + 1; j < kova::fuzz::live_count(); ++j)
      if (kova::fuzz::live_blocks()[i].ptr == kova::fuzz::live_blocks()[j].ptr)
        fail("a block listed twice");
  return owned;
}

void check_request(const kova::Request& req, bool complete) {
  if (req.argc < (complete ? 1 : 0) || req.argc > kova::MAX_ARGV) fail("argc out of range");
  if (req.envc < 0 || req.envc > kova::MAX_ENV) fail("envc out of range");
  if (req.cols < 1 || req.cols > kova::MAX_TERMINAL_SIZE) fail("cols out of range");
  if (req.rows < 1 || req.rows > kova::MAX_TERMINAL_SIZE) fail("rows out of range");
  if (req.width_px < 0 || req.width_px > kova::MAX_TERMINAL_SIZE) fail("width_px out of range");
  if (req.height_px < 0 || req.height_px > kova::MAX_TERMINAL_SIZE) fail("height_px out of range");
  if (complete && (req.argv[req.argc] != nullptr || req.env[req.envc] != nullptr))
    fail("argv or env without its null slot");
  const std::size_t owned = check_owned(req);
  // Complete: only the Request's strings are left. Ended early: besides
  // them at most the key, the env name and the env value in flight.
  const std::size_t in_flight = kova::fuzz::live_count() - owned;
  if (complete ? in_flight != 0 : in_flight > 3) fail("the parse left blocks nobody owns");
}

void compare_with_reference(const kova::Request& req, const kova::fuzz::RequestResult& ref,
                            std::size_t end) {
  if (outcome == 2) fail("an allocation failed");
  if (outcome == 1) {
    if (ref.message != died_with) fail("a message other than the reference's");
    return;
  }
  if (!ref.message.empty()) fail("accepted what the reference rejects");
  if (static_cast<std::size_t>(req.argc) != ref.argv.size()) fail("argc differs");
  for (int i = 0; i < req.argc; ++i)
    if (ref.argv[static_cast<std::size_t>(i)] != req.argv[i]) fail("an argv string differs");
  if ((req.cwd != nullptr) != ref.has_cwd || (req.cwd != nullptr && ref.cwd != req.cwd))
    fail("cwd differs");
  if (static_cast<std::size_t>(req.envc) != ref.env.size()) fail("envc differs");
  for (int i = 0; i < req.envc; ++i)
    if (ref.env[static_cast<std::size_t>(i)] != req.env[i]) fail("an env entry differs");
  if (req.cols != ref.cols || req.rows != ref.rows) fail("the size differs");
  if (req.width_px != ref.width_px || req.height_px != ref.height_px)
    fail("the pixel size differs");
  if (req.wait != ref.wait) fail("wait differs");
  if (req.modes.given != !ref.modes.empty()) fail("modes given differs");
  // The same modes applied over all-clear and all-set attributes: every
  // flag and control character the document names ends the same.
  for (const int start : {0x00, 0xFF}) {
    termios mine;
    std::memset(&mine, start, sizeof mine);
    termios theirs = mine;
    kova::apply_modes(req.modes, mine);
    kova::fuzz::reference_apply_modes(ref, theirs);
    if (mine.c_iflag != theirs.c_iflag || mine.c_oflag != theirs.c_oflag ||
        mine.c_lflag != theirs.c_lflag || std::memcmp(mine.c_cc, theirs.c_cc, NCCS) != 0)
      fail("the modes differ");
  }
  if (end != ref.end) fail("the parse ended elsewhere");
}

}  // namespace

namespace kova {

void die_bad_request(const char* message) {
  outcome = 1;
  died_with = message;
  std::longjmp(on_die, 1);
}

void die_syscall(const char* label) {
  outcome = 2;
  died_with = label;
  std::longjmp(on_die, 1);
}

}  // namespace kova

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kova::fuzz::install_allocation_hooks();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The launcher rejects a full buffer before it parses anything.
  if (size >= kova::MAX_REQUEST_BYTES) return 0;
  // An allocation of exactly the input's size: any read past it is caught.
  auto* bytes = static_cast<unsigned char*>(std::malloc(size));
  if (size > 0) std::memcpy(bytes, data, size);

  static kova::Request req;
  req = kova::Request{};
  req.cols = kova::DEFAULT_COLS;
  req.rows = kova::DEFAULT_ROWS;
  // Static, like req: both change between setjmp and longjmp.
  static kova::Cursor cursor;
  cursor = kova::Cursor{bytes, size, 0};
  outcome = 0;
  died_with = nullptr;

  kova::fuzz::start_tracking();
  if (setjmp(on_die) == 0) kova::parse_request(req, cursor);
  kova::fuzz::stop_tracking();

  if (outcome == 0) {
    check_request(req, true);
  } else {
    if (outcome == 1 && !is_reader_message(died_with)) fail("an unknown message");
    if (outcome == 2 && std::strcmp(died_with, "malloc") != 0) fail("an unknown label");
    check_request(req, false);
  }
  if (cursor.pos > size) fail("the cursor passed the end of the input");
  compare_with_reference(req, kova::fuzz::reference_request(bytes, size), cursor.pos);
  // The launcher leaves these to its exit or frees them after the handoff;
  // the harness frees them, and what a die left in flight, here.
  kova::fuzz::free_live();
  std::free(bytes);
  return 0;
}
