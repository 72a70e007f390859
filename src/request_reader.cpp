#include "request_reader.h"

#include "terminal_modes.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kova {
namespace {

void read_argv(Request& req, Cursor& c) {
  if (p_peek(c) != '[') die_bad_request("argv must be an array");
  ++c.pos;
  if (p_peek(c) == ']') {
    ++c.pos;
    return;
  }
  // A comma commits the loop to another string, so a trailing comma as in ["a",] is refused.
  for (;;) {
    // The limit wins over any fault of the element itself.
    if (req.argc == MAX_ARGV) die_bad_request("argv too long");
    // Null also stands for a failed allocation, which is then reported like a wrong type. The
    // string now belongs to req.argv, so it is not freed here.
    char* element = p_string(c);
    if (element == nullptr) die_bad_request("argv element must be a string");
    req.argv[req.argc++] = element;
    const int next = p_peek(c);
    if (next != ',' && next != ']') die_bad_request("malformed argv array");
    ++c.pos;
    if (next == ']') return;
  }
}

void read_env(Request& req, Cursor& c) {
  if (p_peek(c) != '{') die_bad_request("env must be an object");
  ++c.pos;
  if (p_peek(c) == '}') {
    ++c.pos;
    return;
  }
  for (;;) {
    if (req.envc == MAX_ENV) die_bad_request("env too large");
    char* name = p_string(c);
    if (name == nullptr) die_bad_request("env key must be a string");
    if (p_peek(c) != ':') die_bad_request("env missing ':'");
    ++c.pos;
    char* value = p_string(c);
    if (value == nullptr) die_bad_request("env value must be a string");

    // Joined up to each part's first NUL: a decoded \u0000 cuts it there.
    const std::size_t name_len = std::strlen(name);
    const std::size_t value_len = std::strlen(value);
    // The 2 extra bytes hold '=' and the ending NUL: "A" and "1" take 1 + 1 + 2 = 4 bytes as A=1.
    char* entry = static_cast<char*>(std::malloc(name_len + value_len + 2));
    if (entry == nullptr) die_syscall("malloc");
    std::memcpy(entry, name, name_len);
    entry[name_len] = '=';
    std::memcpy(entry + name_len + 1, value, value_len);
    entry[name_len + 1 + value_len] = '\0';
    std::free(name);
    std::free(value);
    // A repeated name is not merged: both entries stay, in document order.
    req.env[req.envc++] = entry;

    const int next = p_peek(c);
    if (next != ',' && next != '}') die_bad_request("malformed env object");
    ++c.pos;
    if (next == '}') return;
  }
}

void read_modes(Request& req, Cursor& c) {
  if (p_peek(c) != '{') die_bad_request("modes must be an object");
  ++c.pos;
  if (p_peek(c) == '}') {
    ++c.pos;
    return;
  }
  for (;;) {
    char* name = p_string(c);
    if (name == nullptr) die_bad_request("modes key must be a string");
    // The result points into a static table and not into `name`, so the name can be freed before
    // the mode is used.
    const ModeName* mode = find_mode(name);
    std::free(name);
    if (p_peek(c) != ':') die_bad_request("modes missing ':'");
    ++c.pos;
    // As for members, an unknown name fails before its value is looked at.
    if (mode == nullptr) die_bad_request("unknown mode");
    if (mode->kind == ModeKind::control) {
      std::int64_t value = 0;
      if (!p_int(c, value)) die_bad_request("control character must be an integer");
      // Checked before the cast, which would wrap 256 to 0.
      if (value < 0 || value > 255) die_bad_request("control character out of range");
      record_control(req.modes, *mode, static_cast<unsigned char>(value));
    } else {
      bool on = false;
      if (!p_bool(c, on)) die_bad_request("mode flag must be true or false");
      record_flag(req.modes, *mode, on);
    }

    const int next = p_peek(c);
    if (next != ',' && next != '}') die_bad_request("malformed modes object");
    ++c.pos;
    if (next == '}') return;
  }
}

}  // namespace

void parse_request(Request& req, Cursor& c) {
  if (p_peek(c) != '{') die_bad_request("top-level must be an object");
  ++c.pos;
  if (p_peek(c) != '}') {
    for (;;) {
      char* key = p_string(c);
      if (key == nullptr) die_bad_request("key must be a string");
      if (p_peek(c) != ':') die_bad_request("missing ':'");
      ++c.pos;

      // Unknown keys fail before their value is looked at.
      if (std::strcmp(key, "argv") == 0) {
        read_argv(req, c);
      } else if (std::strcmp(key, "cwd") == 0) {
        char* cwd = p_string(c);
        if (cwd == nullptr) die_bad_request("cwd must be a string");
        std::free(req.cwd);
        req.cwd = cwd;
      } else if (std::strcmp(key, "env") == 0) {
        read_env(req, c);
      } else if (std::strcmp(key, "cols") == 0) {
        std::int64_t cols = 0;
        if (!p_int(c, cols)) die_bad_request("cols must be an integer");
        if (cols < 1 || cols > MAX_TERMINAL_SIZE) die_bad_request("cols out of range");
        req.cols = static_cast<std::int32_t>(cols);
      } else if (std::strcmp(key, "rows") == 0) {
        std::int64_t rows = 0;
        if (!p_int(c, rows)) die_bad_request("rows must be an integer");
        if (rows < 1 || rows > MAX_TERMINAL_SIZE) die_bad_request("rows out of range");
        req.rows = static_cast<std::int32_t>(rows);
      } else if (std::strcmp(key, "width_px") == 0) {
        std::int64_t width_px = 0;
        if (!p_int(c, width_px)) die_bad_request("width_px must be an integer");
        if (width_px < 0 || width_px > MAX_TERMINAL_SIZE) die_bad_request("width_px out of range");
        req.width_px = static_cast<std::int32_t>(width_px);
      } else if (std::strcmp(key, "height_px") == 0) {
        std::int64_t height_px = 0;
        if (!p_int(c, height_px)) die_bad_request("height_px must be an integer");
        if (height_px < 0 || height_px > MAX_TERMINAL_SIZE)
          die_bad_request("height_px out of range");
        req.height_px = static_cast<std::int32_t>(height_px);
      } else if (std::strcmp(key, "wait") == 0) {
        if (!p_bool(c, req.wait)) die_bad_request("wait must be true or false");
      } else if (std::strcmp(key, "modes") == 0) {
        read_modes(req, c);
      } else {
        die_bad_request("unknown key");
      }
      std::free(key);

      const int next = p_peek(c);
      if (next == '}') break;
      if (next != ',') die_bad_request("malformed object");
      ++c.pos;
    }
  }
  // The closing '}' is the last byte looked at; whatever follows is ignored.
  ++c.pos;
  if (req.argc == 0) die_bad_request("argv is required and non-empty");
  req.argv[req.argc] = nullptr;
  req.env[req.envc] = nullptr;
}

void read_request(Request& req) {
  auto* buffer = static_cast<unsigned char*>(std::malloc(MAX_REQUEST_BYTES));
  if (buffer == nullptr) die_syscall("malloc");
  std::size_t got = 0;
  for (;;) {
    // The count asked for is never 0, as a full buffer ends the process below; a result of 0
    // therefore means end of file.
    const ssize_t n = retry_eintr([&] { return read(0, buffer + got, MAX_REQUEST_BYTES - got); });
    if (n == 0) break;
    if (n < 0 && errno == EAGAIN) {
      // A caller may hand over a non-blocking standard input: wait for more.
      pollfd readable{0, POLLIN, 0};
      // Waits without a time limit. What poll found is not examined: the next read reports data,
      // end of file or an error itself.
      if (retry_eintr([&] { return poll(&readable, 1, -1); }) < 0) die_syscall("poll(stdin)");
      continue;
    }
    if (n < 0) die_syscall("read(stdin)");
    got += static_cast<std::size_t>(n);
    // A full buffer is too large whether or not end of file would follow.
    if (got == MAX_REQUEST_BYTES) die_bad_request("request too large");
  }

  Cursor c{buffer, got, 0};
  parse_request(req, c);
  // The strings kept in req are allocations of their own, so none of them points into this buffer.
  std::free(buffer);
}

}  // namespace kova
