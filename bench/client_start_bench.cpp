// The C++ client beside forkpty in the caller, to three points of a
// launch: the master in hand with the program started (/bin/cat, which
// then waits), the first output byte (printf x) and the exit status
// (/bin/true). Each variant is timed in a process of its own, since a
// fork's page-table copy slows whatever runs next in its process; the
// processes alternate round by round, so that the machine's load falls on
// all alike. Every launch is checked (its output, its status), so a broken
// one cannot look fast.
//
//   kova-client-start-bench [-n LAUNCHES] [-w WARMUP] [-r ROUNDS] [--kova PATH]
//                           [--caller-mb MB] [--variants LIST] [--metrics LIST]
//                           [--spare-memory N] [--dropped N]
//
// Variants: forkpty (the caller forks the program itself: forkpty, exec,
// a close-on-exec status pipe), cold (start(), a launcher spawned per
// launch), spare (Launcher::start() with its spare started and sitting in
// its read of the request before each launch), spare-b2b (the same, launch
// after launch with no pause: the spare may still be starting), c (kova
// driven from C with nothing but the protocol's steps, cold),
// c-ahead (the same with the spawn done before the clock starts and the
// launcher asleep in its read: the floor of a launch through a spare).
// The first launch of each process is reported on a line of its own and
// left out of the rest: it is cold for every kova variant.
// --spare-memory N: instead, the memory of one spare waiting alone and of
// N spares waiting at once (Pss shares the binary's pages among them).
// --dropped N: instead, start() alone and beside N dropped terminals whose
// programs ignore the hang-up and run on.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_start_c.h"
#include "kova/client.h"

namespace kc = kova::client;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "kova-client-start-bench: %s\n", what.c_str());
  std::exit(1);
}

double us_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double thread_cpu_us() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

// The program of a metric and what it must give.
struct Metric {
  const char* name;
  const char* title;
  std::vector<std::string> argv;
};

const Metric METRICS[] = {
    {"master", "to the master in hand, the program started (/bin/cat)", {"/bin/cat"}},
    {"first-byte", "to the first output byte (printf x)", {"/usr/bin/printf", "x"}},
    {"exit", "to the exit status (/bin/true)", {"/bin/true"}},
};

const Metric& metric_named(const std::string& name) {
  for (const Metric& m : METRICS) {
    if (name == m.name) return m;
  }
  fail("no metric " + name);
}

// Waits for one byte of output on `master`, and checks it.
void first_byte(int master) {
  pollfd p{master, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) fail("no output within 10 s");
  char byte = 0;
  if (read(master, &byte, 1) != 1 || byte != 'x') fail("the first output byte is not 'x'");
}

// One launch in the caller itself; the time to the metric's point.
double forkpty_launch(const Metric& metric) {
  std::vector<char*> argv;
  for (const auto& a : metric.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) fail("pipe2");
  int master = -1;
  winsize size{24, 80, 0, 0};
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) fail("forkpty");
  if (pid == 0) {
    close(status_pipe[0]);
    execv(argv[0], argv.data());
    const int error = errno;
    (void)!write(status_pipe[1], &error, sizeof error);
    _exit(127);
  }
  close(status_pipe[1]);
  int error = 0;
  ssize_t n;
  do n = read(status_pipe[0], &error, sizeof error);
  while (n < 0 && errno == EINTR);
  close(status_pipe[0]);
  if (n != 0) fail("forkpty: exec failed");
  double took = 0;
  int wait_status = 0;
  const bool master_only = std::strcmp(metric.name, "master") == 0;
  if (master_only) {
    took = us_since(start);
    kill(pid, SIGTERM);
    waitpid(pid, &wait_status, 0);
    close(master);
  } else if (std::strcmp(metric.name, "first-byte") == 0) {
    first_byte(master);
    took = us_since(start);
    waitpid(pid, &wait_status, 0);
    close(master);
  } else {
    waitpid(pid, &wait_status, 0);
    took = us_since(start);
    close(master);
  }
  const bool as_it_should = master_only
                                ? WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGTERM
                                : WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
  if (!as_it_should) fail("forkpty: the program did not end as it should");
  return took;
}

// One launch through `start`; the time to the metric's point, and the
// calling thread's CPU time in the call.
double kova_launch(const Metric& metric, const std::function<kc::Result<kc::Terminal>()>& start,
                   double* call_cpu_us) {
  const auto begin = Clock::now();
  const double cpu = thread_cpu_us();
  auto terminal = start();
  if (call_cpu_us != nullptr) *call_cpu_us = thread_cpu_us() - cpu;
  if (!terminal) fail("start: " + kc::describe(terminal.error()));
  double took = 0;
  std::optional<kc::ExitStatus> status;
  if (std::strcmp(metric.name, "master") == 0) {
    took = us_since(begin);
    if (terminal->signal(SIGTERM) != 0) fail("the program could not be signalled");
    status = terminal->wait(std::chrono::seconds(10));
    if (!status || status->signal != SIGTERM) fail("the program did not end with SIGTERM");
    return took;
  }
  // A blocking wait, as forkpty's waitpid (the worker's alarm bounds it).
  if (std::strcmp(metric.name, "first-byte") == 0) {
    first_byte(terminal->master());
    took = us_since(begin);
    status = terminal->wait();
  } else {
    status = terminal->wait();
    took = us_since(begin);
  }
  if (status != kc::ExitStatus{0, 0}) fail("the program did not exit 0");
  return took;
}

// The state letter of `pid`.
char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '-' : text[paren + 2];
}

// Until `pid` is asleep, in its read of the request.
void await_sleep(pid_t pid) {
  for (int i = 0; i < 20000 && state_of(pid) != 'S'; ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// The request for the C driver: the metric's program in the wait mode.
std::string c_request(const Metric& metric) {
  std::string argv;
  for (const auto& a : metric.argv) argv += (argv.empty() ? "\"" : ",\"") + a + "\"";
  return "{\"argv\":[" + argv + "],\"cols\":80,\"rows\":24,\"wait\":true}";
}

// One launch from C: cold, or through a launcher spawned before the clock
// starts and asleep in its read; the time to the metric's point.
double c_launch(const Metric& metric, const std::string& kova, bool ahead) {
  c_started started{};
  c_spawned spawned{};
  if (ahead) {
    if (c_spawn(kova.c_str(), &spawned) != 0) fail("the C driver's spawn failed");
    await_sleep(spawned.launcher);
  }
  const auto begin = Clock::now();
  const int rc = ahead ? c_finish(&spawned, c_request(metric).c_str(), &started)
                       : c_start(kova.c_str(), c_request(metric).c_str(), &started);
  if (rc != 0) fail("the C driver's launch failed");
  double took = us_since(begin);
  const bool master_only = std::strcmp(metric.name, "master") == 0;
  if (std::strcmp(metric.name, "first-byte") == 0) {
    first_byte(started.fds[0]);
    took = us_since(begin);
  }
  // The launcher waits for its program, whose pid stays the program's.
  if (master_only) kill(started.pid, SIGTERM);
  int status = 0;
  if (waitpid(started.launcher, &status, 0) != started.launcher) fail("waitpid");
  if (std::strcmp(metric.name, "exit") == 0) took = us_since(begin);
  for (const int fd : started.fds) {
    if (fd >= 0) close(fd);
  }
  const bool as_it_should = master_only ? WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM
                                        : WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!as_it_should) fail("the C driver's program did not end as it should");
  return took;
}

// Until the launcher's spare is there and asleep in its read.
void await_spare(kc::Launcher& launcher) {
  for (int i = 0; i < 20000; ++i) {
    const pid_t spare = launcher.spare_pid();
    if (spare > 0 && state_of(spare) == 'S') return;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  fail("no spare within 2 s");
}

// A worker: one process, one variant, one metric. Prints "first US", then
// one "launch US [CPU_US]" line per measured launch.
int worker(const std::string& variant, const Metric& metric, int launches, int warmup,
           const std::string& kova, long caller_mb) {
  alarm(600);
  // The caller's size: touched, so that its page tables are there to copy.
  std::vector<char> ballast(static_cast<std::size_t>(caller_mb) << 20);
  for (std::size_t i = 0; i < ballast.size(); i += 4096) ballast[i] = 1;
  kc::Options options;
  options.argv = metric.argv;
  options.launcher = kova;
  options.timeout = std::chrono::seconds(10);
  kc::Launcher launcher;
  if (variant.rfind("spare", 0) == 0 && !launcher.spares()) fail("spares are off (KOVA_SPARE=0)");
  for (int i = 0; i < 1 + warmup + launches; ++i) {
    double took = 0, cpu = -1;
    if (variant == "forkpty") {
      took = forkpty_launch(metric);
    } else if (variant == "cold") {
      took = kova_launch(metric, [&] { return kc::start(options); }, &cpu);
    } else if (variant == "spare" || variant == "spare-b2b") {
      // The first launch of the process finds no spare: cold.
      if (variant == "spare" && i > 0) await_spare(launcher);
      took = kova_launch(metric, [&] { return launcher.start(options); }, &cpu);
    } else if (variant == "c" || variant == "c-ahead") {
      took = c_launch(metric, kova, variant == "c-ahead");
    } else {
      fail("no variant " + variant);
    }
    if (i == 0) {
      std::printf("first %.1f\n", took);
    } else if (i > warmup) {
      std::printf("launch %.1f %.1f\n", took, cpu);
    }
  }
  std::fflush(stdout);
  return 0;
}

// A field of /proc/PID/smaps_rollup, in kB.
double rollup(pid_t pid, const std::string& name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string key; file >> key;) {
    double value = 0;
    if (key == name + ":" && file >> value) return value;
  }
  return 0;
}

// What spares cost in memory: `count` objects, each with its spare waiting.
void spare_memory(const std::string& kova, int count) {
  std::vector<std::unique_ptr<kc::Launcher>> launchers;
  for (int i = 0; i < count; ++i) {
    launchers.push_back(std::make_unique<kc::Launcher>());
    if (launchers.back()->prepare(kova) != 0) fail("prepare failed");
  }
  double pss = 0, own = 0, rss = 0;
  for (const auto& launcher : launchers) {
    const pid_t spare = launcher->spare_pid();
    await_sleep(spare);
    pss += rollup(spare, "Pss");
    own += rollup(spare, "Private_Dirty") + rollup(spare, "Private_Clean");
    rss += rollup(spare, "Rss");
  }
  std::printf("%d spare(s) waiting: Pss %.1f kB mean, private %.1f kB, Rss %.1f kB (means)\n",
              count, pss / count, own / count, rss / count);
}

// start() beside `count` dropped terminals whose programs ignore the
// hang-up and run on: the median of `launches` starts before and after.
void dropped_terminals(const std::string& kova, int count, int launches, int warmup) {
  kc::Options options;
  options.argv = {"/bin/true"};
  options.launcher = kova;
  options.timeout = std::chrono::seconds(10);
  const auto starts = [&] {
    std::vector<double> took;
    for (int i = 0; i < launches; ++i) {
      const auto begin = Clock::now();
      auto terminal = kc::start(options);
      took.push_back(us_since(begin));
      if (!terminal || terminal->wait() != kc::ExitStatus{0, 0}) fail("start of /bin/true failed");
    }
    return median(took);
  };
  for (int i = 0; i < warmup; ++i) {
    auto terminal = kc::start(options);
    if (!terminal || terminal->wait() != kc::ExitStatus{0, 0}) fail("start of /bin/true failed");
  }
  const double before = starts();
  kc::Options lasting = options;
  lasting.argv = {"/bin/sh", "-c", "trap '' HUP; exec sleep 600"};
  std::vector<pid_t> programs;
  for (int i = 0; i < count; ++i) {
    auto terminal = kc::start(lasting);
    if (!terminal) fail("start: " + kc::describe(terminal.error()));
    programs.push_back(terminal->pid());
  }
  const std::size_t fds = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator{});
  const double after = starts();
  std::printf("start() of /bin/true, median of %d: %.0f us, then %.0f us beside %d dropped "
              "terminals whose programs run on (%zu descriptors open)\n",
              launches, before, after, count, fds);
  for (const pid_t program : programs) kill(program, SIGKILL);
}

struct Samples {
  std::vector<double> all, cpu, firsts;
  std::vector<double> round_medians;
};

// Runs this program as a worker and takes its figures.
void run_worker(const char* self, const std::vector<std::string>& args, Samples& into) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) fail("pipe2");
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    dup2(out[1], 1);
    std::vector<char*> argv{const_cast<char*>(self)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(self, argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("a worker failed");
  std::vector<double> round;
  std::istringstream lines(text);
  for (std::string word; lines >> word;) {
    double value = 0;
    if (word == "first") {
      lines >> value;
      into.firsts.push_back(value);
    } else if (word == "launch") {
      double cpu = 0;
      lines >> value >> cpu;
      round.push_back(value);
      into.all.push_back(value);
      if (cpu >= 0) into.cpu.push_back(cpu);
    }
  }
  into.round_medians.push_back(median(round));
}

std::string range(std::vector<double> values, double scale = 1) {
  if (values.empty()) return "-";
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.0f-%.0f", *low / scale, *high / scale);
  return text;
}

std::string ratio_range(const std::vector<double>& of, const std::vector<double>& to) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < of.size() && i < to.size(); ++i) ratios.push_back(of[i] / to[i]);
  if (ratios.empty()) return "-";
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.3g-%.3gx", *low, *high);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int launches = 100, warmup = 10, rounds = 5;
  long caller_mb = 0;
  int spares = 0, dropped = 0;
  std::string kova = KOVA_BENCH_LAUNCHER;
  std::vector<std::string> variants = {"forkpty", "cold", "spare", "spare-b2b", "c", "c-ahead"};
  std::vector<std::string> metrics = {"master", "first-byte", "exit"};
  std::string worker_variant, worker_metric;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "-n") launches = std::atoi(value);
    else if (flag == "-w") warmup = std::atoi(value);
    else if (flag == "-r") rounds = std::atoi(value);
    else if (flag == "--kova") kova = value;
    else if (flag == "--caller-mb") caller_mb = std::atol(value);
    else if (flag == "--variants") variants = split(value);
    else if (flag == "--metrics") metrics = split(value);
    else if (flag == "--spare-memory") spares = std::atoi(value);
    else if (flag == "--dropped") dropped = std::atoi(value);
    else if (flag == "--worker") worker_variant = value;
    else if (flag == "--metric") worker_metric = value;
    else {
      std::fprintf(stderr,
                   "usage: kova-client-start-bench [-n LAUNCHES] [-w WARMUP] [-r ROUNDS] "
                   "[--kova PATH] [--caller-mb MB] [--variants LIST] [--metrics LIST] "
                   "[--spare-memory N] [--dropped N]\n");
      return 2;
    }
  }
  if (argc % 2 == 0 || launches < 1 || warmup < 0 || rounds < 1 || caller_mb < 0) return 2;
  if (!worker_variant.empty())
    return worker(worker_variant, metric_named(worker_metric), launches, warmup, kova, caller_mb);
  if (dropped > 0) {
    dropped_terminals(kova, dropped, launches, warmup);
    return 0;
  }
  if (spares > 0) {
    spare_memory(kova, 1);
    spare_memory(kova, spares);
    return 0;
  }

  double load[3] = {};
  getloadavg(load, 3);
  std::printf("kova %s, caller of %ld MB, %d rounds of %d launches (after %d warm-up) per "
              "variant, each in a process of its own; load average %.2f %.2f %.2f\n",
              kova.c_str(), caller_mb, rounds, launches, warmup, load[0], load[1], load[2]);
  for (const std::string& metric_name : metrics) {
    const Metric& metric = metric_named(metric_name);
    std::map<std::string, Samples> samples;
    std::vector<std::string> order = variants;
    for (int round = 0; round < rounds; ++round) {
      // Each round in another order, so that no variant always follows
      // the same one.
      std::rotate(order.begin(), order.begin() + (round % static_cast<int>(order.size())),
                  order.end());
      for (const auto& v : order) {
        run_worker(argv[0],
                   {"--worker", v, "--metric", metric_name, "-n", std::to_string(launches), "-w",
                    std::to_string(warmup), "--kova", kova, "--caller-mb",
                    std::to_string(caller_mb)},
                   samples[v]);
      }
      std::sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
        return std::find(variants.begin(), variants.end(), a) <
               std::find(variants.begin(), variants.end(), b);
      });
    }
    std::printf("\n%s\n", metric.title);
    std::printf("%-10s %10s %14s %12s %16s %14s %16s\n", "variant", "median us",
                "rounds' medians", "vs forkpty", "rounds' ratios", "call CPU us", "first launch us");
    const Samples* floor = samples.count("forkpty") != 0 ? &samples["forkpty"] : nullptr;
    for (const auto& v : variants) {
      if (samples.count(v) == 0) continue;
      const Samples& s = samples[v];
      char versus[32] = "-";
      if (floor != nullptr) std::snprintf(versus, sizeof versus, "%.3gx", median(s.all) / median(floor->all));
      char cpu[32] = "-";
      if (!s.cpu.empty()) std::snprintf(cpu, sizeof cpu, "%.0f", median(s.cpu));
      std::printf("%-10s %10.0f %14s %12s %16s %14s %16.0f\n", v.c_str(), median(s.all),
                  range(s.round_medians).c_str(), versus,
                  floor != nullptr ? ratio_range(s.round_medians, floor->round_medians).c_str() : "-",
                  cpu, median(s.firsts));
    }
  }
  return 0;
}
