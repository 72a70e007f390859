// start() of /bin/cat to the master in hand, in a loop: the median of N
// launches, from a caller of MB megabytes. It uses nothing but start(), so
// that the same file built against an earlier version of the library
// compares a cold launch then and now:
//
//   kova-start-loop KOVA-PATH N MB
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kova/client.h"

namespace kc = kova::client;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kova-start-loop KOVA-PATH N MB\n");
    return 2;
  }
  const int launches = std::atoi(argv[2]);
  // The caller's size: touched, so that its page tables are there.
  std::vector<char> ballast(static_cast<std::size_t>(std::atol(argv[3])) << 20);
  for (std::size_t i = 0; i < ballast.size(); i += 4096) ballast[i] = 1;
  kc::Options options;
  options.argv = {"/bin/cat"};
  options.launcher = argv[1];
  std::vector<double> took;
  for (int i = 0; i < launches + 10; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    auto terminal = kc::start(options);
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
    if (!terminal) {
      std::fprintf(stderr, "start: %s\n", kc::describe(terminal.error()).c_str());
      return 1;
    }
    terminal->close();
    if (!terminal->wait()) return 1;
    if (i >= 10) took.push_back(us);
  }
  std::sort(took.begin(), took.end());
  std::printf("%.0f\n", took[took.size() / 2]);
  return 0;
}
