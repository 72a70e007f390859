// kova: starts one program in a new pseudo-terminal and hands the caller
// the terminal's master over a Unix-domain socket.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "handoff.h"
#include "kova.h"
#include "pty_launch.h"
#include "request_reader.h"
#include "waiting.h"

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

void die_after_start(const char* label, pid_t pid) {
  // Saved first: ending the program makes calls of its own.
  const int err = errno;
  end_program(pid);
  errno = err;
  die_syscall(label);
}

namespace {

// Puts /dev/null on descriptors 1 and 2 where they are closed, so that
// neither the terminal nor the socket takes their numbers and an outcome
// line never lands in either. A closed 0 stays closed: the read reports it.
void open_closed_output_streams() {
  for (int fd = 1; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) die_syscall("open(/dev/null)");
    // Lower only when 0 is closed too: moved up, 0 is closed again.
    if (null_fd != fd) {
      if (dup2(null_fd, fd) < 0) die_syscall("dup2(/dev/null)");
      close(null_fd);
    }
  }
}

// As process 1 of a PID namespace the launcher cannot end as its program
// did: the kernel drops the signals it raises at itself, so a death by a
// signal would become an exit status no caller can tell from the program's
// own. And its exit kills every process of the namespace, so a one-shot
// program would die with it.
void refuse_process_1() {
  if (getpid() == 1) die_bad_request("cannot run as process 1");
}

}  // namespace
}  // namespace kova

// Command-line arguments are ignored: the request comes on standard input.
int main() {
  // Closed output streams taken by /dev/null before anything opens.
  kova::open_closed_output_streams();
  // Every field empty, then the default size.
  kova::Request req{};
  req.cols = kova::DEFAULT_COLS;
  req.rows = kova::DEFAULT_ROWS;
  // Standard input to end of file, into the request.
  kova::read_request(req);
  // Nothing started in a PID namespace that the launcher would be init of.
  kova::refuse_process_1();
  // The handoff socket, checked and kept from the program.
  const int sock = kova::prepare_socket();
  // In wait mode, /dev/null for the streams the caller gets back.
  const int null_fd = kova::open_null_for_waiting(req);
  // The program, started in its own terminal.
  const kova::Started started = kova::start_child(req);
  // The master (and the pidfd) to the caller, the pid on standard output.
  kova::hand_off_master(req, sock, started);
  // In wait mode, the caller let go of and the program's end made our own.
  return kova::wait_for_program(null_fd, started.pid);
}
