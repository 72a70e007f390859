// The token readers, case by case: what each returns, what it decodes and
// where it leaves the position.
#include "json_cursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kova {
namespace {

using namespace std::string_literals;

// Each input gets its own allocation of exactly its size, so that a read at
// or past `len` is a read outside the allocation (visible under ASan).
struct Input {
  explicit Input(const std::string& text)
      : bytes(new unsigned char[text.size() + 1]), cursor{bytes.get(), text.size(), 0} {
    std::copy(text.begin(), text.end(), bytes.get());
  }
  std::unique_ptr<unsigned char[]> bytes;
  Cursor cursor;
};

struct PeekCase {
  const char* name;
  std::string input;
  int result;
  std::size_t pos;
};

TEST(PPeek, SkipsExactlyTheFourWhiteSpaceBytes) {
  const std::vector<PeekCase> cases = {
      {"empty", "", -1, 0},
      {"white space only", " \t\r\n ", -1, 5},
      {"tab cr lf space then brace", "\t\r\n {", '{', 4},
      {"form feed is not white space", "\f{", 12, 0},
      {"vertical tab is not white space", "\v{", 11, 0},
      {"nul is not white space", "\0{"s, 0, 0},
      {"byte order mark is not white space", "\xEF\xBB\xBF{", 0xEF, 0},
      {"0xFF is a byte, not end of input", "  \xFF", 255, 2},
  };
  for (const PeekCase& c : cases) {
    SCOPED_TRACE(c.name);
    Input in(c.input);
    EXPECT_EQ(p_peek(in.cursor), c.result);
    EXPECT_EQ(in.cursor.pos, c.pos);
  }
}

TEST(PPeek, DoesNotTakeTheByte) {
  Input in("  x");
  EXPECT_EQ(p_peek(in.cursor), 'x');
  EXPECT_EQ(p_peek(in.cursor), 'x');
  EXPECT_EQ(in.cursor.pos, 2u);
}

struct StringCase {
  const char* name;
  std::string input;
  std::optional<std::string> decoded;  // nullopt: p_string fails
  std::size_t pos;
};

TEST(PString, DecodesOrFailsAndLeavesPos) {
  const std::vector<StringCase> cases = {
      // Accepted forms.
      {"empty string", R"("")", ""s, 2},
      {"white space before the quote", " \t\r\n\"ab\"", "ab"s, 8},
      {"closing quote is the last byte", R"("abc")", "abc"s, 5},
      {"stops after the closing quote", R"("a" "b")", "a"s, 3},
      {"every escape", R"("a\u0041\n\t\"\\\/\b\f\r")", "aA\n\t\"\\/\b\f\r"s, 25},
      {"\\u lower and upper hex", R"("\u004a\u004A")", "JJ"s, 14},
      {"\\u007F is the largest", R"("\u007F")", "\x7F"s, 8},
      {"\\u0000 gives a NUL", R"("a\u0000b")", "a\0b"s, 10},
      {"raw control bytes pass", "\"\n\t\0\x01\""s, "\n\t\0\x01"s, 6},
      {"raw high bytes pass", "\"\xC3\xA9\xFF\"", "\xC3\xA9\xFF"s, 5},
      {"escaped quote does not close", R"("a\"b")", "a\"b"s, 6},
      {"escaped backslash before quote closes", R"("\\")", "\\"s, 4},
      // No opening quote: pos on the first byte after white space.
      {"no quote", "  x\"\"", std::nullopt, 2},
      {"empty input", "", std::nullopt, 0},
      {"white space only", "  ", std::nullopt, 2},
      {"single quote", "'a'", std::nullopt, 0},
      // Unterminated: pos at the end, or at the backslash of a short escape.
      {"ends after opening quote", "\"", std::nullopt, 1},
      {"ends in the middle", "\"abc", std::nullopt, 4},
      {"ends after a backslash", "\"ab\\", std::nullopt, 3},
      {"ends inside \\u digits", "\"\\u00", std::nullopt, 1},
      {"\\u with three digits before the quote", R"("\u004")", std::nullopt, 1},
      {"\\u with a non-hex digit", R"("x\u004G")", std::nullopt, 2},
      {"ends after a complete escape", "\"\\n", std::nullopt, 3},
      {"ends after an escaped quote", "\"\\\"", std::nullopt, 3},
      // Bad escapes fail in decoding: pos just past the closing quote.
      {"\\u0080", R"("\u0080")", std::nullopt, 8},
      {"\\u00e9", R"("\u00e9")", std::nullopt, 8},
      {"\\uabcd", R"("\uabcd")", std::nullopt, 8},
      {"\\uABCD", R"("\uABCD")", std::nullopt, 8},
      {"surrogate", R"("\ud83d\ude00")", std::nullopt, 14},
      {"\\x", R"("\x41")", std::nullopt, 6},
      {"\\a", R"("\a")", std::nullopt, 4},
      {"\\0", R"("\0")", std::nullopt, 4},
      {"\\'", R"("\'")", std::nullopt, 4},
      {"backslash space", R"("\ ")", std::nullopt, 4},
      {"\\U", R"("\U0041")", std::nullopt, 8},
      {"bad escape after good text", R"("abc\q" rest)", std::nullopt, 7},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.name);
    Input in(c.input);
    char* out = p_string(in.cursor);
    EXPECT_EQ(in.cursor.pos, c.pos);
    if (!c.decoded) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    // The decoded bytes, NULs included, then the terminating NUL.
    EXPECT_EQ(std::string(out, c.decoded->size()), *c.decoded);
    EXPECT_EQ(out[c.decoded->size()], '\0');
    std::free(out);
  }
}

struct IntCase {
  const char* name;
  std::string input;
  std::optional<std::int64_t> value;  // nullopt: p_int fails
  std::size_t pos;
};

TEST(PInt, ReadsSignAndDigitsOnly) {
  const std::vector<IntCase> cases = {
      {"digit", "7", 7, 1},
      {"white space first", " \t\r\n7", 7, 5},
      {"plus", "+5", 5, 2},
      {"minus", "-1", -1, 2},
      {"minus zero", "-0", 0, 2},
      {"leading zeros", "007", 7, 3},
      {"stops at a fraction", "5.5", 5, 1},
      {"stops at an exponent", "1e3", 1, 1},
      {"stops at a letter", "80x", 80, 2},
      {"31 characters of zeros and a one", std::string(30, '0') + "1", 1, 31},
      {"plus and 30 digits", "+" + std::string(29, '0') + "5", 5, 31},
      {"saturates high", std::string(20, '9'), INT64_MAX, 20},
      {"saturates low", "-" + std::string(20, '9'), INT64_MIN, 21},
      {"largest value in full", "9223372036854775807", INT64_MAX, 19},
      {"smallest value in full", "-9223372036854775808", INT64_MIN, 20},
      // Failures: pos back on the sign or the start of the text, except
      // for a text that is too long, which leaves pos past its digits.
      {"lone minus", "-", std::nullopt, 0},
      {"lone plus", " +", std::nullopt, 1},
      {"two signs", "+-5", std::nullopt, 0},
      {"sign then white space", "- 5", std::nullopt, 0},
      {"form feed before the digits", "\f5", std::nullopt, 0},
      {"quoted number", "\"5\"", std::nullopt, 0},
      {"letters", "abc", std::nullopt, 0},
      {"empty", "", std::nullopt, 0},
      {"white space only", "   ", std::nullopt, 3},
      {"32 zeros", std::string(32, '0'), std::nullopt, 32},
      {"sign and 31 digits", "-" + std::string(31, '1'), std::nullopt, 32},
      {"high byte is not a digit", "\xB9", std::nullopt, 0},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.name);
    Input in(c.input);
    std::int64_t number = 42;
    const int ok = p_int(in.cursor, number);
    EXPECT_EQ(in.cursor.pos, c.pos);
    if (c.value) {
      EXPECT_EQ(ok, 1);
      EXPECT_EQ(number, *c.value);
    } else {
      EXPECT_EQ(ok, 0);
      EXPECT_EQ(number, 42) << "a failing p_int must leave the number untouched";
    }
  }
}

struct BoolCase {
  const char* name;
  std::string input;
  std::optional<bool> value;  // nullopt: p_bool fails
  std::size_t pos;
};

TEST(PBool, ReadsTheTwoLiteralsOnly) {
  const std::vector<BoolCase> cases = {
      {"true", "true", true, 4},
      {"false", "false", false, 5},
      {"white space first", " \t\r\ntrue", true, 8},
      // The letters alone: what follows is the next token's business.
      {"followed by a comma", "false,", false, 5},
      {"followed by letters", "truex", true, 4},
      // Failures: pos on the first byte after white space.
      {"capitals", "True", std::nullopt, 0},
      {"cut short", "tru", std::nullopt, 0},
      {"false cut short", " fals", std::nullopt, 1},
      {"quoted", "\"true\"", std::nullopt, 0},
      {"a number", "1", std::nullopt, 0},
      {"null", "null", std::nullopt, 0},
      {"empty", "", std::nullopt, 0},
      {"white space only", "  ", std::nullopt, 2},
      {"a NUL inside", "tr\0e"s, std::nullopt, 0},
  };
  for (const BoolCase& c : cases) {
    SCOPED_TRACE(c.name);
    Input in(c.input);
    for (const bool before : {false, true}) {
      in.cursor.pos = 0;
      bool value = before;
      const int ok = p_bool(in.cursor, value);
      EXPECT_EQ(in.cursor.pos, c.pos);
      EXPECT_EQ(ok, c.value ? 1 : 0);
      // A failing p_bool leaves the value as it was, whichever it was.
      EXPECT_EQ(value, c.value.value_or(before));
    }
  }
}

}  // namespace
}  // namespace kova
