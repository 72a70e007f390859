// Starts PROGRAM in a new 80x24 terminal through kova with the client
// library, copies what it writes to standard output until the terminal ends,
// and exits with the program's exit status (128+N when signal N ended it).
//
//   c++ -std=c++20 -o client_example client_example.cpp $(pkg-config --cflags --libs kova-client)
//   ./client_example [--kova PATH] [--cwd DIR] [--] PROGRAM [ARG...]
//
// The launcher is --kova, else $KOVA_LAUNCHER, else kova along PATH. A
// failed launch prints "client_example: <what failed>" and exits 127 when
// the program was not found, 1 otherwise.
#include <kova/client.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kc = kova::client;

namespace {

int usage() {
  std::fputs("usage: client_example [--kova PATH] [--cwd DIR] [--] PROGRAM [ARG...]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kc::Options options;
  if (const char* launcher = std::getenv("KOVA_LAUNCHER"); launcher != nullptr && *launcher)
    options.launcher = launcher;
  int first = 1;
  for (; first < argc; first += 2) {
    const std::string_view arg = argv[first];
    if (arg == "--") {
      ++first;
      break;
    }
    if (arg == "--kova" && first + 1 < argc) {
      options.launcher = argv[first + 1];
    } else if (arg == "--cwd" && first + 1 < argc) {
      options.cwd = argv[first + 1];
    } else if (arg.starts_with("-")) {
      return usage();
    } else {
      break;
    }
  }
  if (first >= argc) return usage();
  options.argv.assign(argv + first, argv + argc);
  options.cols = 80;
  options.rows = 24;

  // The launcher, our own child, waits for the program and ends with its status.
  kc::Result<kc::Terminal> terminal = kc::start(options);
  if (!terminal) {
    std::fprintf(stderr, "client_example: %s\n", kc::describe(terminal.error()).c_str());
    return terminal.error().kind == kc::ErrorKind::ProgramNotFound ? 127 : 1;
  }

  // Read the terminal until EIO: every descriptor of the program's side is closed.
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(terminal->master(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout) != static_cast<std::size_t>(n))
      break;
  }
  std::fflush(stdout);

  const std::optional<kc::ExitStatus> status = terminal->wait();
  if (!status) {
    std::fprintf(stderr, "client_example: wait: %s\n", std::strerror(errno));
    return 1;
  }
  return status->signal != 0 ? 128 + status->signal : status->code;
}
