// The Launcher object: launches through a spare it keeps, and the thread
// that starts the next spare once a launch has its answer.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "kova/client.h"
#include "launch.h"
#include "request.h"
#include "spare.h"

namespace kova::client {

namespace detail {

// One process's spare and the thread that starts it. A forked child makes
// its own and leaves the parent's alone: neither its thread (which the
// child does not have) nor its spare (the parent's child) is the child's.
class SpareKeeper {
 public:
  SpareKeeper() : owner_(getpid()) {}
  SpareKeeper(const SpareKeeper&) = delete;
  SpareKeeper& operator=(const SpareKeeper&) = delete;
  ~SpareKeeper() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (ready_) discard(*ready_);
  }

  pid_t owner() const { return owner_; }

  // The spare, where it may serve a launch of `options`; one being started
  // is waited for, since it is ready sooner than a cold launcher would be.
  // A spare that may not serve is discarded.
  std::optional<Spare> take(const Options& options) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !starting_; });
    if (!ready_ || ready_->launcher != options.launcher) return std::nullopt;
    std::optional<Spare> spare = std::move(ready_);
    ready_.reset();
    lock.unlock();
    if (can_serve(*spare, options)) return spare;
    discard(*spare);
    return std::nullopt;
  }

  // A spare taken that a launch could not use after all.
  void give_back(Spare spare) {
    {
      const std::lock_guard lock(mutex_);
      if (!ready_ && !stopping_) {
        ready_ = std::move(spare);
        return;
      }
    }
    discard(spare);
  }

  // A spare for `launcher` from the thread, unless one is there.
  void want(const std::string& launcher) {
    {
      const std::lock_guard lock(mutex_);
      if (stopping_ || (ready_ && ready_->launcher == launcher && !starting_)) return;
      wanted_ = launcher;
      if (!worker_.joinable()) {
        // With every signal blocked, which it inherits, so that none meant
        // for the caller's threads is handled on it.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
          worker_ = std::thread(&SpareKeeper::work, this);
        } catch (const std::system_error&) {
          // No thread to be had: the next launches are cold.
          wanted_.reset();
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (!wanted_) return;
      }
    }
    changed_.notify_all();
  }

  // A spare for `launcher`, started on the calling thread: 0 or an errno.
  int prepare(const std::string& launcher) {
    std::optional<Spare> old;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !starting_; });
      // The last ask: a spare that a launch asked for and the thread has
      // not begun is not to replace this one.
      wanted_.reset();
      if (ready_ && ready_->launcher == launcher) return 0;
      old = std::move(ready_);
      ready_.reset();
      starting_ = true;
    }
    if (old) discard(*old);
    auto spare = start_spare(launcher);
    {
      const std::lock_guard lock(mutex_);
      starting_ = false;
      if (spare) ready_ = std::move(spare.value());
    }
    changed_.notify_all();
    if (spare) return 0;
    return spare.error().error_number != 0 ? spare.error().error_number : EIO;
  }

  pid_t ready_pid() {
    const std::lock_guard lock(mutex_);
    return ready_ ? ready_->process.pid : -1;
  }

  // In a forked child: closes this process's copies of the parent's spare's
  // descriptors, where nothing held the lock at the fork.
  void abandon() {
    if (!mutex_.try_lock()) return;
    if (ready_) discard(*ready_);
    ready_.reset();
    mutex_.unlock();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // One start at a time: prepare() may be in one.
      changed_.wait(lock, [this] { return stopping_ || (wanted_ && !starting_); });
      if (stopping_) return;
      const std::string launcher = std::move(*wanted_);
      wanted_.reset();
      if (ready_ && ready_->launcher == launcher) continue;
      // The spare follows the launcher last asked for.
      std::optional<Spare> old = std::move(ready_);
      ready_.reset();
      starting_ = true;
      lock.unlock();
      if (old) discard(*old);
      auto spare = start_spare(launcher);
      lock.lock();
      starting_ = false;
      if (spare) ready_ = std::move(spare.value());
      changed_.notify_all();
    }
  }


  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Spare> ready_;
  std::optional<std::string> wanted_;
  bool starting_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace detail

namespace {

bool spares_allowed_by_environment() {
  const char* setting = std::getenv("KOVA_SPARE");
  return setting == nullptr || std::strcmp(setting, "0") != 0;
}

// The absolute directory a spare launch names for `options`: Options::cwd,
// taken from this process's current directory when relative, or that
// directory itself. nullopt where a request naming it could differ from a
// cold launch: no path to it, or one the program could not enter again
// (a directory searchable only by those who are in it already).
std::optional<std::string> directory_for(const Options& options) {
  if (options.cwd && !options.cwd->empty() && options.cwd->front() == '/') return options.cwd;
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr || buffer[0] != '/') return std::nullopt;
  std::string directory = buffer;
  if (options.cwd) {
    if (options.cwd->empty()) return std::nullopt;
    directory += "/" + *options.cwd;
  }
  if (faccessat(AT_FDCWD, directory.c_str(), X_OK, AT_EACCESS) != 0) return std::nullopt;
  return directory;
}

}  // namespace

Launcher::Launcher() : Launcher(true) {}

Launcher::Launcher(bool spares)
    : spares_(spares && spares_allowed_by_environment()), keeper_(new detail::SpareKeeper) {}

Launcher::~Launcher() {
  detail::SpareKeeper* keeper = keeper_.load();
  // A forked child's copy of the parent's keeper is left as it is: its
  // thread is not the child's to join.
  if (keeper->owner() == getpid()) {
    delete keeper;
  } else {
    keeper->abandon();
  }
}

detail::SpareKeeper& Launcher::keeper() {
  detail::SpareKeeper* keeper = keeper_.load();
  if (keeper->owner() == getpid()) return *keeper;
  auto* fresh = new detail::SpareKeeper;
  if (keeper_.compare_exchange_strong(keeper, fresh)) {
    keeper->abandon();
    return *fresh;
  }
  delete fresh;
  return *keeper;
}

Result<Terminal> Launcher::start(const Options& options) {
  if (!spares_) return kova::client::start(options);
  detail::collect_dropped();
  // Refused as a cold launch would be, whatever a spare could carry.
  if (auto request = encode_request(options, true); !request) return request.error();
  if (auto unusable = detail::unusable_cancel_fd(options)) return *unusable;
  detail::SpareKeeper& spares = keeper();
  std::optional<Result<detail::Started>> started;
  std::optional<std::string> directory;
  if (options.pass_fds.empty()) directory = directory_for(options);
  if (directory) {
    if (auto spare = spares.take(options)) {
      const auto request = detail::spare_request(options, true, *directory, spare->environment);
      if (request) {
        started.emplace(detail::launch(options, true, std::move(spare->process), *request));
      } else {
        spares.give_back(std::move(*spare));
      }
    }
  }
  if (!started) started.emplace(detail::launch(options, true));
  spares.want(options.launcher);
  if (!*started) return started->error();
  return Terminal(std::move(started->value()), options);
}

std::future<Result<Terminal>> Launcher::start_async(Options options) {
  return std::async(std::launch::async,
                    [this, options = std::move(options)] { return start(options); });
}

int Launcher::prepare(const std::string& launcher) {
  if (!spares_) return 0;
  return keeper().prepare(launcher);
}

pid_t Launcher::spare_pid() { return keeper().ready_pid(); }

}  // namespace kova::client
