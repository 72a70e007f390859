// How long the C++ client's start() takes beside kova driven directly from
// C in the wait mode, both until the program runs on its terminal and the
// master is in hand. The two run interleaved, one after the other, so that
// the machine's load falls on both alike; medians and the 10th and 90th
// percentiles are printed, and the ratio of the medians.
//
//   kova-client-start-bench [-n LAUNCHES] [-w WARMUP] [--kova PATH]
//
// The program is /bin/cat on its terminal: it runs until the master is
// closed (after the measured part), so nothing of it ends inside the
// measure; its launcher is then waited for outside it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client_start_c.h"
#include "kova/client.h"

namespace kc = kova::client;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

void print_row(const char* name, const std::vector<double>& ms) {
  std::printf("%-34s median %.3f ms   p10 %.3f   p90 %.3f   (%zu launches)\n", name,
              percentile(ms, 0.5), percentile(ms, 0.1), percentile(ms, 0.9), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  int launches = 200, warmup = 20;
  std::string kova = KOVA_BENCH_LAUNCHER;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-n") == 0) launches = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "-w") == 0) warmup = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--kova") == 0) kova = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: kova-client-start-bench [-n LAUNCHES] [-w WARMUP] [--kova PATH]\n");
      return 2;
    }
  }
  if (launches < 1 || warmup < 0) return 2;

  kc::Options options;
  options.argv = {"/bin/cat"};
  options.launcher = kova;
  options.timeout = std::chrono::seconds(10);
  const std::string request =
      std::string("{\"argv\":[\"/bin/cat\"],\"cols\":80,\"rows\":24,\"wait\":true}");

  std::vector<double> client_ms, c_ms;
  for (int i = 0; i < warmup + launches; ++i) {
    // Alternating which goes first, so that neither always follows the
    // other's clean-up.
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (i % 2 == 0)) {
        const auto start = Clock::now();
        auto terminal = kc::start(options);
        const double took = ms_since(start);
        if (!terminal) {
          std::fprintf(stderr, "start: %s\n", kc::describe(terminal.error()).c_str());
          return 1;
        }
        terminal->close();
        const auto status = terminal->wait(std::chrono::seconds(10));
        if (!status || status->signal != SIGHUP) {
          std::fprintf(stderr, "the program of start() did not end with SIGHUP\n");
          return 1;
        }
        if (i >= warmup) client_ms.push_back(took);
      } else {
        c_started started{};
        const auto start = Clock::now();
        const int rc = c_start(kova.c_str(), request.c_str(), &started);
        const double took = ms_since(start);
        if (rc != 0) {
          std::fprintf(stderr, "the C driver's launch failed\n");
          return 1;
        }
        for (const int fd : started.fds) {
          if (fd >= 0) close(fd);
        }
        int status = 0;
        if (waitpid(started.launcher, &status, 0) != started.launcher || !WIFSIGNALED(status) ||
            WTERMSIG(status) != SIGHUP) {
          std::fprintf(stderr, "the C driver's program did not end with SIGHUP\n");
          return 1;
        }
        if (i >= warmup) c_ms.push_back(took);
      }
    }
  }
  std::printf("kova %s, program /bin/cat, %d warm-up rounds\n", kova.c_str(), warmup);
  print_row("C++ client start()", client_ms);
  print_row("kova driven from C, wait mode", c_ms);
  std::printf("%-34s %.2fx\n", "start() / C driver (medians)",
              percentile(client_ms, 0.5) / percentile(c_ms, 0.5));
  return 0;
}
