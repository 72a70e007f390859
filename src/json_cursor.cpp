#include "json_cursor.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kova {
namespace {

bool is_space(unsigned char b) { return b == ' ' || b == '\n' || b == '\r' || b == '\t'; }

// Whether each of the 8 bytes at `bytes` is white space. Per byte, exactly:
// zero_bytes marks each zero byte of its argument with 0x80, without carries
// between bytes.
bool all_space(const unsigned char* bytes) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7F;
  std::uint64_t w;
  std::memcpy(&w, bytes, sizeof w);
  auto zero_bytes = [](std::uint64_t v) { return ~(((v & low7) + low7) | v | low7); };
  const std::uint64_t spaces = zero_bytes(w ^ (ones * ' ')) | zero_bytes(w ^ (ones * '\t')) |
                               zero_bytes(w ^ (ones * '\n')) | zero_bytes(w ^ (ones * '\r'));
  return spaces == ones * 0x80;
}

// The "C" locale's hex digits, without a call per byte.
bool is_hex(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
}

int hex_value(unsigned char b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  return b - 'A' + 10;
}

// Decodes the \uXXXX escape whose four digits start at `digits`.
unsigned decode_u(const unsigned char* digits) {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) value = value * 16 + static_cast<unsigned>(hex_value(digits[i]));
  return value;
}

// The byte each two-byte escape stands for, -1 for an unknown one: a table,
// so that decoding a run of mixed escapes takes no branch per kind.
struct EscapeTable {
  signed char byte[256];
};

constexpr EscapeTable make_escape_table() {
  EscapeTable t{};
  for (signed char& b : t.byte) b = -1;
  constexpr char pairs[][2] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
                               {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'}};
  for (const auto& pair : pairs)
    t.byte[static_cast<unsigned char>(pair[0])] = static_cast<signed char>(pair[1]);
  return t;
}

constexpr EscapeTable ESCAPES = make_escape_table();

int decode_simple(unsigned char b) { return ESCAPES.byte[b]; }

// Bytes walked one by one before a search is handed to memchr.
constexpr std::size_t INLINE_WALK = 16;

// Index of the first `byte` in [from, to), or `to` when there is none.
std::size_t find(const unsigned char* data, std::size_t from, std::size_t to, unsigned char byte) {
  const void* hit = std::memchr(data + from, byte, to - from);
  return hit != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data)
                        : to;
}

}  // namespace

int p_peek(Cursor& c) {
  // A long run of white space goes a word at a time, whole words only, so
  // that nothing at or past len is read; the rest byte by byte.
  if (c.pos < c.len && is_space(c.data[c.pos])) {
    ++c.pos;
    while (c.len - c.pos >= sizeof(std::uint64_t) && all_space(c.data + c.pos))
      c.pos += sizeof(std::uint64_t);
    while (c.pos < c.len && is_space(c.data[c.pos])) ++c.pos;
  }
  if (c.pos == c.len) return -1;
  return c.data[c.pos];
}

char* p_string(Cursor& c) {
  if (p_peek(c) != '"') return nullptr;
  ++c.pos;
  if (c.pos == c.len) return nullptr;

  // Scanning pass: find the closing quote, check the form, count the bytes.
  // Only quotes and backslashes stop it: a few bytes are walked inline,
  // where escapes are dense, and a longer run of plain bytes is left to
  // memchr. Every read is bounded by `len`.
  const unsigned char* const data = c.data;
  const std::size_t len = c.len;
  const std::size_t start = c.pos;
  std::size_t count = 1;
  bool escapes = false;
  // The first '"' at or after the last search, or len when there is none.
  std::size_t quote = 0;
  // Kept in a local, which no byte read can alias, and stored on every exit.
  std::size_t pos = c.pos;
  for (;;) {
    const unsigned char b = data[pos];
    if (b == '"') break;
    if (b == '\\') {
      escapes = true;
      if (pos + 1 == len) break;
      std::size_t item = 2;
      if (data[pos + 1] == 'u') {
        if (len - pos < 6 || !is_hex(data[pos + 2]) || !is_hex(data[pos + 3]) ||
            !is_hex(data[pos + 4]) || !is_hex(data[pos + 5]))
          break;
        item = 6;
      }
      ++count;
      pos += item;
    } else {
      std::size_t run = pos + 1;
      const std::size_t stop = len - run < INLINE_WALK ? len : run + INLINE_WALK;
      while (run < stop && data[run] != '"' && data[run] != '\\') ++run;
      if (run == stop && run < len) {
        if (quote < run) quote = find(data, run, len, '"');
        run = find(data, run, quote, '\\');
      }
      count += run - pos;
      pos = run;
    }
    // Out of input before the closing quote: unterminated.
    if (pos == len) break;
  }
  c.pos = pos;
  // Stopped anywhere but on the closing quote: a bad escape (pos on its
  // backslash) or the end of input.
  if (pos == len || data[pos] != '"') return nullptr;
  const std::size_t end = c.pos;
  ++c.pos;

  char* out = static_cast<char*>(std::malloc(count));
  if (out == nullptr) return nullptr;
  if (!escapes) {
    std::memcpy(out, data + start, end - start);
    out[end - start] = '\0';
    return out;
  }

  // Decoding pass over the items the scan accepted: runs of plain bytes are
  // copied whole, each escape gives one byte.
  std::size_t n = 0;
  std::size_t i = start;
  while (i < end) {
    if (data[i] != '\\') {
      const std::size_t stop = end - i < INLINE_WALK ? end : i + INLINE_WALK;
      while (i < stop && data[i] != '\\') out[n++] = static_cast<char>(data[i++]);
      if (i == stop && i < end) {
        const std::size_t run = find(data, i, end, '\\');
        std::memcpy(out + n, data + i, run - i);
        n += run - i;
        i = run;
      }
      continue;
    }
    int decoded;
    if (data[i + 1] == 'u') {
      const unsigned value = decode_u(data + i + 2);
      decoded = value <= 0x7F ? static_cast<int>(value) : -1;
      i += 6;
    } else {
      decoded = decode_simple(data[i + 1]);
      i += 2;
    }
    if (decoded < 0) {
      std::free(out);
      return nullptr;
    }
    out[n++] = static_cast<char>(decoded);
  }
  out[n] = '\0';
  return out;
}

int p_int(Cursor& c, std::int64_t& number) {
  if (p_peek(c) < 0) return 0;
  const std::size_t start = c.pos;
  if (c.data[c.pos] == '+' || c.data[c.pos] == '-') {
    ++c.pos;
    if (c.pos == c.len) {
      c.pos = start;
      return 0;
    }
  }
  const std::size_t digits = c.pos;
  while (c.pos < c.len && std::isdigit(c.data[c.pos])) ++c.pos;
  if (c.pos == digits) {
    c.pos = start;
    return 0;
  }
  const std::size_t text_len = c.pos - start;
  if (text_len > MAX_INT_TEXT) return 0;

  char text[MAX_INT_TEXT + 1];
  std::memcpy(text, c.data + start, text_len);
  text[text_len] = '\0';
  // strtol saturates at the limits of long, the limits of int64_t here.
  static_assert(sizeof(long) == sizeof(std::int64_t));
  number = std::strtol(text, nullptr, 10);
  return 1;
}

int p_bool(Cursor& c, bool& value) {
  if (p_peek(c) < 0) return 0;
  // Only the letters are compared: what follows them is the caller's next
  // token, as after a number.
  const std::size_t left = c.len - c.pos;
  if (left >= 4 && std::memcmp(c.data + c.pos, "true", 4) == 0) {
    c.pos += 4;
    value = true;
    return 1;
  }
  if (left >= 5 && std::memcmp(c.data + c.pos, "false", 5) == 0) {
    c.pos += 5;
    value = false;
    return 1;
  }
  return 0;
}

}  // namespace kova
