// kova: starts one program in a new pseudo-terminal and hands the caller
// the terminal's master over a Unix-domain socket.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "handoff.h"
#include "kova.h"
#include "pty_launch.h"
#include "request_reader.h"

namespace kova {

void die_bad_request(const char* message) {
  std::fprintf(stderr, "{\"ok\":false,\"error\":\"%s\",\"errno\":0}\n", message);
  std::exit(1);
}

void die_syscall(const char* label) {
  // Saved before anything can change it, so text and number agree.
  const int err = errno;
  std::fprintf(stderr, "{\"ok\":false,\"error\":\"%s: %s\",\"errno\":%d}\n", label,
               std::strerror(err), err);
  std::exit(2);
}

}  // namespace kova

// Command-line arguments are ignored: the request comes on standard input.
int main() {
  // Every field empty, then the default size.
  kova::Request req{};
  req.cols = kova::DEFAULT_COLS;
  req.rows = kova::DEFAULT_ROWS;
  // Standard input to end of file, into the request.
  kova::read_request(req);
  // The program, started in its own terminal.
  const kova::Started started = kova::start_child(req);
  // The master to the caller, the pid on standard output.
  return kova::hand_off_master(req, started.master, started.pid);
}
