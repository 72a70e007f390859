#include "reference.h"

#include <cstring>

namespace kova::fuzz {
namespace {

// Just the four bytes JSON counts as whitespace; isspace would also let vertical tab and form feed
// through.
bool white(unsigned char b) { return b == '\t' || b == '\n' || b == '\r' || b == ' '; }
bool digit(unsigned char b) { return b >= '0' && b <= '9'; }
// Gives 0 to 15, or -1 for a byte that is no hex digit, so the result must be tested before it is
// used.
int hex(unsigned char b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

// Keeps what a C string would show: the bytes before the first NUL. Without a NUL, find gives npos
// and the whole string stays.
std::string cut(const std::string& s) { return s.substr(0, s.find('\0')); }

// stty's names: where each lives in a termios, from the termios(3) page.
enum Field { IFLAG, OFLAG, LFLAG, CC };
// For the three flag fields value is a bit mask; for CC it is an index into c_cc. The field must
// be checked before value is used.
struct RefMode {
  const char* name;
  Field field;
  unsigned value;
};
constexpr RefMode REF_MODES[] = {
    {"ignbrk", IFLAG, IGNBRK},   {"brkint", IFLAG, BRKINT},   {"ignpar", IFLAG, IGNPAR},
    {"parmrk", IFLAG, PARMRK},   {"inpck", IFLAG, INPCK},     {"istrip", IFLAG, ISTRIP},
    {"inlcr", IFLAG, INLCR},     {"igncr", IFLAG, IGNCR},     {"icrnl", IFLAG, ICRNL},
    {"ixon", IFLAG, IXON},       {"ixoff", IFLAG, IXOFF},     {"ixany", IFLAG, IXANY},
    {"imaxbel", IFLAG, IMAXBEL}, {"iutf8", IFLAG, IUTF8},     {"opost", OFLAG, OPOST},
    {"onlcr", OFLAG, ONLCR},     {"ocrnl", OFLAG, OCRNL},     {"onocr", OFLAG, ONOCR},
    {"onlret", OFLAG, ONLRET},   {"isig", LFLAG, ISIG},       {"icanon", LFLAG, ICANON},
    {"iexten", LFLAG, IEXTEN},   {"echo", LFLAG, ECHO},       {"echoe", LFLAG, ECHOE},
    {"echok", LFLAG, ECHOK},     {"echonl", LFLAG, ECHONL},   {"noflsh", LFLAG, NOFLSH},
    {"tostop", LFLAG, TOSTOP},   {"echoctl", LFLAG, ECHOCTL}, {"echoprt", LFLAG, ECHOPRT},
    {"echoke", LFLAG, ECHOKE},   {"intr", CC, VINTR},         {"quit", CC, VQUIT},
    {"erase", CC, VERASE},       {"kill", CC, VKILL},         {"eof", CC, VEOF},
    {"eol", CC, VEOL},           {"eol2", CC, VEOL2},         {"start", CC, VSTART},
    {"stop", CC, VSTOP},         {"susp", CC, VSUSP},         {"rprnt", CC, VREPRINT},
    {"werase", CC, VWERASE},     {"lnext", CC, VLNEXT},       {"discard", CC, VDISCARD},
    {"min", CC, VMIN},           {"time", CC, VTIME},
};

// Matches the whole name, case included. The pointer leads into the static table, so it stays
// valid; null means an unknown name.
const RefMode* ref_mode(const std::string& name) {
  for (const RefMode& m : REF_MODES)
    if (name == m.name) return &m;
  return nullptr;
}

}  // namespace

std::size_t skip_white(const unsigned char* d, std::size_t len, std::size_t p) {
  while (p < len && white(d[p])) ++p;
  return p;
}

// One pass: the form is checked to the closing quote, and a bad escape
// value only fails the string once its end has been found.
StringResult reference_string(const unsigned char* d, std::size_t len, std::size_t p) {
  p = skip_white(d, len, p);
  if (p == len || d[p] != '"') return {false, {}, p};
  ++p;
  std::string out;
  bool bad_value = false;
  for (;;) {
    // An unterminated string fails at len, whatever bad values came before.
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
      // The escape takes six bytes, backslash to last hex digit; this check keeps the loop below
      // inside the buffer.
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
    // strchr also finds the terminator, so a NUL byte after the backslash would count as a hit
    // without this test. The two tables run in parallel: 'n' is at index 5 in from, and to[5] is a
    // newline.
    const char* hit = e != '\0' ? std::strchr(from, e) : nullptr;
    if (hit == nullptr) bad_value = true;
    out += hit != nullptr ? to[hit - from] : '?';
    p += 2;
  }
  ++p;
  // The position is past the closing quote here, unlike the failures above, which stop at or
  // before the offending byte or at the end of input.
  if (bad_value) return {false, {}, p};
  return {true, out, p};
}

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
    // The first test catches values whose product could wrap around in 64 bits, so next is used
    // only when it is exact. Once at CAP the magnitude stays there, as CAP exceeds CAP / 10.
    magnitude = magnitude > CAP / 10 || next > CAP ? CAP : next;
    ++p;
  }
  if (p == first) return {false, 0, start};
  // Leading zeros count too: a sign with 30 digits passes, a sign with 31 fails, even if the value
  // is small.
  if (p - start > 31) return {false, 0, p};  // sign and digits: 31 at most
  std::int64_t value;
  // A magnitude of 2^63 or more is clamped before the cast, since it does not fit the signed type.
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

// Matches a prefix only: "truex" gives true with the position on 'x', and the caller then rejects
// the byte as neither a comma nor a closing brace.
BoolResult reference_bool(const unsigned char* d, std::size_t len, std::size_t p) {
  p = skip_white(d, len, p);
  for (const std::string word : {"true", "false"})
    if (len - p >= word.size() && std::memcmp(d + p, word.data(), word.size()) == 0)
      return {true, word == "true", p + word.size()};
  return {false, false, p};
}

RequestResult reference_request(const unsigned char* d, std::size_t len) {
  RequestResult r;
  auto reject = [&](const char* message) {
    r.message = message;
    return r;
  };
  auto at = [&](std::size_t p, unsigned char b) { return p < len && d[p] == b; };
  std::size_t p = skip_white(d, len, 0);
  if (!at(p, '{')) return reject("top-level must be an object");
  p = skip_white(d, len, p + 1);
  if (!at(p, '}')) {
    for (;;) {
      const StringResult key = reference_string(d, len, p);
      if (!key.ok) return reject("key must be a string");
      p = skip_white(d, len, key.pos);
      if (!at(p, ':')) return reject("missing ':'");
      ++p;
      const std::string name = cut(key.bytes);
      if (name == "argv") {
        p = skip_white(d, len, p);
        if (!at(p, '[')) return reject("argv must be an array");
        p = skip_white(d, len, p + 1);
        if (at(p, ']')) {
          ++p;
        } else {
          for (;;) {
            if (r.argv.size() == 64) return reject("argv too long");
            const StringResult element = reference_string(d, len, p);
            if (!element.ok) return reject("argv element must be a string");
            r.argv.push_back(cut(element.bytes));
            p = skip_white(d, len, element.pos);
            if (at(p, ']')) {
              ++p;
              break;
            }
            if (!at(p, ',')) return reject("malformed argv array");
            ++p;
          }
        }
      } else if (name == "cwd") {
        const StringResult cwd = reference_string(d, len, p);
        if (!cwd.ok) return reject("cwd must be a string");
        r.has_cwd = true;
        r.cwd = cut(cwd.bytes);
        p = cwd.pos;
      } else if (name == "env") {
        p = skip_white(d, len, p);
        if (!at(p, '{')) return reject("env must be an object");
        p = skip_white(d, len, p + 1);
        if (at(p, '}')) {
          ++p;
        } else {
          for (;;) {
            if (r.env.size() == 256) return reject("env too large");
            const StringResult var = reference_string(d, len, p);
            if (!var.ok) return reject("env key must be a string");
            p = skip_white(d, len, var.pos);
            if (!at(p, ':')) return reject("env missing ':'");
            const StringResult value = reference_string(d, len, p + 1);
            if (!value.ok) return reject("env value must be a string");
            r.env.push_back(cut(var.bytes) + "=" + cut(value.bytes));
            p = skip_white(d, len, value.pos);
            if (at(p, '}')) {
              ++p;
              break;
            }
            if (!at(p, ',')) return reject("malformed env object");
            ++p;
          }
        }
      } else if (name == "cols" || name == "rows") {
        const bool cols = name == "cols";
        const IntResult number = reference_int(d, len, p);
        if (!number.ok) return reject(cols ? "cols must be an integer" : "rows must be an integer");
        if (number.value < 1 || number.value > 65535)
          return reject(cols ? "cols out of range" : "rows out of range");
        (cols ? r.cols : r.rows) = number.value;
        p = number.pos;
      } else if (name == "width_px" || name == "height_px") {
        const bool width = name == "width_px";
        const IntResult number = reference_int(d, len, p);
        if (!number.ok)
          return reject(width ? "width_px must be an integer" : "height_px must be an integer");
        if (number.value < 0 || number.value > 65535)
          return reject(width ? "width_px out of range" : "height_px out of range");
        (width ? r.width_px : r.height_px) = number.value;
        p = number.pos;
      } else if (name == "modes") {
        p = skip_white(d, len, p);
        if (!at(p, '{')) return reject("modes must be an object");
        p = skip_white(d, len, p + 1);
        if (at(p, '}')) {
          ++p;
        } else {
          for (;;) {
            const StringResult mode_name = reference_string(d, len, p);
            if (!mode_name.ok) return reject("modes key must be a string");
            p = skip_white(d, len, mode_name.pos);
            if (!at(p, ':')) return reject("modes missing ':'");
            ++p;
            const RefMode* mode = ref_mode(cut(mode_name.bytes));
            if (mode == nullptr) return reject("unknown mode");
            if (mode->field == CC) {
              const IntResult number = reference_int(d, len, p);
              if (!number.ok) return reject("control character must be an integer");
              if (number.value < 0 || number.value > 255)
                return reject("control character out of range");
              r.modes.emplace_back(mode->name, static_cast<int>(number.value));
              p = number.pos;
            } else {
              const BoolResult flag = reference_bool(d, len, p);
              if (!flag.ok) return reject("mode flag must be true or false");
              r.modes.emplace_back(mode->name, flag.value ? 1 : 0);
              p = flag.pos;
            }
            p = skip_white(d, len, p);
            if (at(p, '}')) {
              ++p;
              break;
            }
            if (!at(p, ',')) return reject("malformed modes object");
            ++p;
          }
        }
      } else if (name == "wait") {
        const BoolResult flag = reference_bool(d, len, p);
        if (!flag.ok) return reject("wait must be true or false");
        r.wait = flag.value;
        p = flag.pos;
      } else {
        return reject("unknown key");
      }
      p = skip_white(d, len, p);
      if (at(p, '}')) break;
      if (!at(p, ',')) return reject("malformed object");
      p = skip_white(d, len, p + 1);
    }
  }
  if (r.argv.empty()) return reject("argv is required and non-empty");
  r.end = p + 1;
  return r;
}

// Entries apply in request order, so the last one for a repeated mode wins, and settings not named
// keep their value. Names must come from the table, as those stored by reference_request do, since
// the lookup result is used without a null test.
void reference_apply_modes(const RequestResult& r, termios& attributes) {
  for (const auto& [name, value] : r.modes) {
    const RefMode* mode = ref_mode(name);
    if (mode->field == CC) {
      attributes.c_cc[mode->value] = static_cast<cc_t>(value);
      continue;
    }
    tcflag_t& flags = mode->field == IFLAG   ? attributes.c_iflag
                      : mode->field == OFLAG ? attributes.c_oflag
                                             : attributes.c_lflag;
    flags = value != 0 ? flags | mode->value : flags & ~mode->value;
  }
}

}  // namespace kova::fuzz
