// Starts a shell command in a new terminal through kova with the client
// library, prints what it writes and ends with its exit status.
//   client_example [LAUNCHER]   (default: kova along PATH)
#include <kova/client.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  namespace kc = kova::client;
  kc::become_subreaper();  // so that the program's status comes to us

  kc::Options options;
  options.argv = {"/bin/sh", "-c", "echo \"hello from $(tty), size $(stty size)\"; exit 3"};
  options.cols = 100;
  options.rows = 30;
  if (argc > 1) options.launcher = argv[1];

  kc::Result<kc::Launched> launched = kc::launch(options);
  if (!launched) {
    std::fprintf(stderr, "client_example: %s\n", kc::describe(launched.error()).c_str());
    return launched.error().kind == kc::ErrorKind::ProgramNotFound ? 127 : 1;
  }

  // Read the terminal until EIO: every descriptor of the program's side is closed.
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = read(launched->master.get(), buffer, sizeof buffer)) > 0 ||
         (n < 0 && errno == EINTR)) {
    if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
  }
  std::fputs(output.c_str(), stdout);

  const auto status = kc::wait_program(launched->pid);
  if (!status || !WIFEXITED(*status)) return 1;
  std::printf("program %d exited with status %d\n", launched->pid, WEXITSTATUS(*status));
  return WEXITSTATUS(*status);
}
