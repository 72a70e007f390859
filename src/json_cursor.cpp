#include "json_cursor.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace kova {
namespace {

bool is_space(unsigned char b) { return b == ' ' || b == '\n' || b == '\r' || b == '\t'; }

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

// The byte a two-byte escape stands for, or -1 when the escape is unknown.
int decode_simple(unsigned char b) {
  switch (b) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return -1;
  }
}

}  // namespace

int p_peek(Cursor& c) {
  while (c.pos < c.len && is_space(c.data[c.pos])) ++c.pos;
  if (c.pos == c.len) return -1;
  return c.data[c.pos];
}

char* p_string(Cursor& c) {
  if (p_peek(c) != '"') return nullptr;
  ++c.pos;
  if (c.pos == c.len) return nullptr;

  // Scanning pass: find the closing quote, check the form, count the bytes.
  const std::size_t start = c.pos;
  std::size_t count = 1;
  for (;;) {
    const unsigned char b = c.data[c.pos];
    if (b == '"') break;
    std::size_t item = 1;
    if (b == '\\') {
      if (c.pos + 1 == c.len) return nullptr;
      if (c.data[c.pos + 1] == 'u') {
        if (c.len - c.pos < 6) return nullptr;
        for (std::size_t i = 2; i < 6; ++i)
          if (!std::isxdigit(c.data[c.pos + i])) return nullptr;
        item = 6;
      } else {
        item = 2;
      }
    }
    ++count;
    c.pos += item;
    if (c.pos == c.len) return nullptr;
  }
  const std::size_t end = c.pos;
  ++c.pos;

  char* out = static_cast<char*>(std::malloc(count));
  if (out == nullptr) return nullptr;

  // Decoding pass over the items the scan accepted.
  std::size_t n = 0;
  for (std::size_t i = start; i < end;) {
    const unsigned char b = c.data[i];
    if (b != '\\') {
      out[n++] = static_cast<char>(b);
      ++i;
      continue;
    }
    int decoded;
    if (c.data[i + 1] == 'u') {
      const unsigned value = decode_u(c.data + i + 2);
      decoded = value <= 0x7F ? static_cast<int>(value) : -1;
      i += 6;
    } else {
      decoded = decode_simple(c.data[i + 1]);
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

}  // namespace kova
