// The request document: its encoding, its limits and the table of mode names.
#include "request.h"

#include <termios.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "errors.h"

extern char** environ;

namespace kova::client {

namespace {

using detail::refused;

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Writes `text` as a JSON string the launcher decodes back to the same
// bytes: its \u escapes stop at 0x7F, so bytes from 0x80 up go raw.
void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(byte));
          out += escape;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// The modes a request can carry, by stty's names: a flag of one of the
// termios flag words, or (no word) a control character's index in c_cc.
struct ModeName {
  const char* name;
  tcflag_t termios::*word;
  unsigned bit_or_index;
};
constexpr ModeName MODES[] = {
    {"ignbrk", &termios::c_iflag, IGNBRK},   {"brkint", &termios::c_iflag, BRKINT},
    {"ignpar", &termios::c_iflag, IGNPAR},   {"parmrk", &termios::c_iflag, PARMRK},
    {"inpck", &termios::c_iflag, INPCK},     {"istrip", &termios::c_iflag, ISTRIP},
    {"inlcr", &termios::c_iflag, INLCR},     {"igncr", &termios::c_iflag, IGNCR},
    {"icrnl", &termios::c_iflag, ICRNL},     {"ixon", &termios::c_iflag, IXON},
    {"ixoff", &termios::c_iflag, IXOFF},     {"ixany", &termios::c_iflag, IXANY},
    {"imaxbel", &termios::c_iflag, IMAXBEL}, {"iutf8", &termios::c_iflag, IUTF8},
    {"opost", &termios::c_oflag, OPOST},     {"onlcr", &termios::c_oflag, ONLCR},
    {"ocrnl", &termios::c_oflag, OCRNL},     {"onocr", &termios::c_oflag, ONOCR},
    {"onlret", &termios::c_oflag, ONLRET},   {"isig", &termios::c_lflag, ISIG},
    {"icanon", &termios::c_lflag, ICANON},   {"iexten", &termios::c_lflag, IEXTEN},
    {"echo", &termios::c_lflag, ECHO},       {"echoe", &termios::c_lflag, ECHOE},
    {"echok", &termios::c_lflag, ECHOK},     {"echonl", &termios::c_lflag, ECHONL},
    {"noflsh", &termios::c_lflag, NOFLSH},   {"tostop", &termios::c_lflag, TOSTOP},
    {"echoctl", &termios::c_lflag, ECHOCTL}, {"echoprt", &termios::c_lflag, ECHOPRT},
    {"echoke", &termios::c_lflag, ECHOKE},   {"intr", nullptr, VINTR},
    {"quit", nullptr, VQUIT},                {"erase", nullptr, VERASE},
    {"kill", nullptr, VKILL},                {"eof", nullptr, VEOF},
    {"eol", nullptr, VEOL},                  {"eol2", nullptr, VEOL2},
    {"start", nullptr, VSTART},              {"stop", nullptr, VSTOP},
    {"susp", nullptr, VSUSP},                {"rprnt", nullptr, VREPRINT},
    {"werase", nullptr, VWERASE},            {"lnext", nullptr, VLNEXT},
    {"discard", nullptr, VDISCARD},          {"min", nullptr, VMIN},
    {"time", nullptr, VTIME},
};

const ModeName* find_mode(std::string_view name) {
  for (const ModeName& mode : MODES) {
    if (name == mode.name) return &mode;
  }
  return nullptr;
}

// The request's "modes" member, or the refusal of a mode it cannot carry.
Result<std::string> modes_member(const TerminalModes& modes) {
  std::string out = ",\"modes\":{";
  for (const auto& [name, value] : modes) {
    const ModeName* mode = find_mode(name);
    if (mode == nullptr) return refused("unknown terminal mode '" + name + "'");
    if (out.back() != '{') out += ',';
    append_string(out, name);
    out += ':';
    if (mode->word != nullptr) {
      if (!std::holds_alternative<bool>(value))
        return refused("terminal mode '" + name + "' is a flag: true or false, not a number");
      out += std::get<bool>(value) ? "true" : "false";
    } else {
      if (!std::holds_alternative<int>(value))
        return refused("terminal mode '" + name + "' is a control character: a number, not " +
                       (std::get<bool>(value) ? "true" : "false"));
      const int byte = std::get<int>(value);
      if (byte < 0 || byte > 255)
        return refused("terminal mode '" + name + "' " + std::to_string(byte) +
                       " is out of 0..255");
      out += std::to_string(byte);
    }
  }
  out += '}';
  return out;
}

}  // namespace

TerminalModes modes_of(const ::termios& attributes) {
  TerminalModes modes;
  modes.reserve(std::size(MODES));
  for (const ModeName& mode : MODES) {
    if (mode.word != nullptr) {
      modes.emplace_back(mode.name, (attributes.*mode.word & mode.bit_or_index) != 0);
    } else {
      modes.emplace_back(mode.name, static_cast<int>(attributes.c_cc[mode.bit_or_index]));
    }
  }
  return modes;
}

namespace {

// The launcher's own limit on the entries of "env".
constexpr std::size_t MAX_REQUEST_ENV = 256;

// The request's "env" member for the program's environment: `options.env`,
// or this process's own, as a cold launch gives it (without KOVA_SOCK_FD);
// nullopt where the member cannot say the same (more entries than the
// launcher takes, or an entry of environ that only a process's own
// environment can hold: without '=', with an empty name, or a name twice).
std::optional<std::string> env_member(const Options& options) {
  std::string out = ",\"env\":{";
  std::size_t count = 0;
  const auto add = [&](std::string_view name, std::string_view value) {
    if (count++ > 0) out += ',';
    append_string(out, name);
    out += ':';
    append_string(out, value);
  };
  if (options.env) {
    for (const auto& [name, value] : *options.env) {
      if (name != "KOVA_SOCK_FD") add(name, value);
    }
  } else {
    std::vector<std::string_view> names;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (text.starts_with("KOVA_SOCK_FD=")) continue;
      const std::size_t equals = text.find('=');
      if (equals == std::string_view::npos || equals == 0) return std::nullopt;
      names.push_back(text.substr(0, equals));
      add(text.substr(0, equals), text.substr(equals + 1));
    }
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) return std::nullopt;
  }
  if (count > MAX_REQUEST_ENV) return std::nullopt;
  out += '}';
  return out;
}

// The request for `options`, naming the directory `cwd` in place of
// options.cwd and carrying `env` (the "env" member) when they are given.
Result<std::string> encode(const Options& options, bool wait, const std::string* cwd,
                           const std::string* env) {
  if (options.argv.empty()) return refused("argv is empty: a program is required");
  if (options.argv.size() > MAX_ARGS)
    return refused("argv has " + std::to_string(options.argv.size()) +
                   " strings, at most 64 are allowed");
  for (std::size_t i = 0; i < options.argv.size(); ++i) {
    if (has_nul(options.argv[i]))
      return refused("argv[" + std::to_string(i) + "] holds a NUL byte");
  }
  if (options.cwd && has_nul(*options.cwd)) return refused("cwd holds a NUL byte");
  if (options.env) {
    for (const auto& [name, value] : *options.env) {
      if (name.empty()) return refused("env name is empty");
      if (name.find('=') != std::string::npos) return refused("env name holds '=': " + name);
      if (has_nul(name) || has_nul(value)) return refused("env entry holds a NUL byte");
    }
  }
  if (options.cols < 1 || options.cols > MAX_TERMINAL_SIZE)
    return refused("cols " + std::to_string(options.cols) + " is out of 1..65535");
  if (options.rows < 1 || options.rows > MAX_TERMINAL_SIZE)
    return refused("rows " + std::to_string(options.rows) + " is out of 1..65535");
  if (options.width_px < 0 || options.width_px > MAX_TERMINAL_SIZE)
    return refused("width_px " + std::to_string(options.width_px) + " is out of 0..65535");
  if (options.height_px < 0 || options.height_px > MAX_TERMINAL_SIZE)
    return refused("height_px " + std::to_string(options.height_px) + " is out of 0..65535");

  std::string out = "{\"argv\":[";
  for (std::size_t i = 0; i < options.argv.size(); ++i) {
    if (i > 0) out += ',';
    append_string(out, options.argv[i]);
  }
  out += ']';
  if (cwd == nullptr && options.cwd) cwd = &*options.cwd;
  if (cwd != nullptr) {
    out += ",\"cwd\":";
    append_string(out, *cwd);
  }
  if (env != nullptr) out += *env;
  out += ",\"cols\":" + std::to_string(options.cols) + ",\"rows\":" + std::to_string(options.rows);
  // Left out when unknown: a request without them is the one older
  // launchers read.
  if (options.width_px != 0) out += ",\"width_px\":" + std::to_string(options.width_px);
  if (options.height_px != 0) out += ",\"height_px\":" + std::to_string(options.height_px);
  if (!options.modes.empty()) {
    auto modes = modes_member(options.modes);
    if (!modes) return modes.error();
    out += modes.value();
  }
  if (wait) out += ",\"wait\":true";
  out += '}';
  if (out.size() > MAX_REQUEST_BYTES)
    return refused("request is " + std::to_string(out.size()) +
                   " bytes encoded, at most 65535 are allowed");
  return out;
}

}  // namespace

Result<std::string> encode_request(const Options& options, bool wait) {
  return encode(options, wait, nullptr, nullptr);
}

namespace {

// Whether environ is `environment`, entry by entry, KOVA_SOCK_FD aside.
bool environ_is(const std::vector<std::string>& environment) {
  std::size_t at = 0;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with("KOVA_SOCK_FD=")) continue;
    if (at == environment.size() || environment[at] != *entry) return false;
    ++at;
  }
  return at == environment.size();
}

}  // namespace

std::optional<std::string> detail::spare_request(
    const Options& options, bool wait, const std::string& cwd,
    const std::vector<std::string>& launcher_environment) {
  std::optional<std::string> env;
  if (options.env || !environ_is(launcher_environment)) {
    env = env_member(options);
    // "env":{} is the launcher's own environment.
    if (!env || (*env == ",\"env\":{}" && !launcher_environment.empty())) return std::nullopt;
  }
  auto request = encode(options, wait, &cwd, env ? &*env : nullptr);
  if (!request) return std::nullopt;
  return std::move(request.value());
}

}  // namespace kova::client
