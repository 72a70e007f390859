// The native side of kova-pty: starts programs through the C++ client, on the
// calling thread or the thread pool, reads and writes their terminals on the
// event loop (a libuv poll on the master) and tells when one has ended (a
// poll on the program's pidfd, then the status of its launcher, which waits
// for it and ends with it). A live terminal holds those two descriptors.
// Requests, decoding, input queueing and errors are in lib/.
#include <napi.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <uv.h>

#include <kova/client.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using kova::client::ExitStatus;
using kova::client::Terminal;

// The most output read in one turn of the event loop, so that one busy
// terminal does not starve the others.
inline constexpr int READS_PER_TURN = 4;
inline constexpr std::size_t READ_SIZE = 65536;

// One per instance of the addon: each worker thread reads into its own buffer.
struct AddonData {
  Napi::FunctionReference process_class;
  std::array<char, READ_SIZE> read_buffer;
  // Launches through a spare: one per Node environment (the main thread's,
  // each worker's), destroyed with it, which kills its spare and collects
  // it. It starts nothing before the first launch or prepare().
  kova::client::Launcher launcher;
};

// A launch of `options`, through the environment's spare when `spare` is set.
kova::client::Result<Terminal> start_with(AddonData& data, bool spare, const kova::client::Options& options) {
  return spare ? data.launcher.start(options) : kova::client::start(options);
}

std::string string_member(const Napi::Object& object, const char* name) {
  return object.Get(name).As<Napi::String>().Utf8Value();
}

using Environment = std::vector<std::pair<std::string, std::string>>;

// This process's environment with the variables of `set` given their
// values, read from environ in native strings: copying process.env through
// JS costs the event loop far more. The first of two entries with one name
// wins, as for getenv().
Environment environment_with(const Environment& set) {
  Environment entries;
  std::unordered_set<std::string_view> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    const std::string_view name = text.substr(0, equals);
    if (!names.insert(name).second) continue;
    entries.emplace_back(name, text.substr(equals + 1));
    for (const auto& [set_name, value] : set) {
      if (name == set_name) entries.back().second = value;
    }
  }
  for (const auto& [name, value] : set) {
    if (names.count(name) == 0) entries.emplace_back(name, value);
  }
  return entries;
}

Environment read_pairs(const Napi::Array& array) {
  Environment entries;
  entries.reserve(array.Length());
  for (uint32_t i = 0; i < array.Length(); ++i) {
    const Napi::Array entry = array.Get(i).As<Napi::Array>();
    entries.emplace_back(entry.Get(0u).As<Napi::String>().Utf8Value(),
                         entry.Get(1u).As<Napi::String>().Utf8Value());
  }
  return entries;
}

// The request as lib/ has checked it: { argv, cwd?, env?, set, modes, cols,
// rows, launcher, timeout }, env, set and modes as [name, value] pairs;
// without env, this process's environment with the variables of set given
// their values. `launch_here`: the launch runs on this thread.
kova::client::Options read_options(const Napi::Object& request, bool launch_here) {
  kova::client::Options options;
  const Napi::Array argv = request.Get("argv").As<Napi::Array>();
  for (uint32_t i = 0; i < argv.Length(); ++i) {
    options.argv.push_back(argv.Get(i).As<Napi::String>().Utf8Value());
  }
  if (request.Get("cwd").IsString()) options.cwd = string_member(request, "cwd");
  if (request.Get("env").IsArray()) {
    options.env = read_pairs(request.Get("env").As<Napi::Array>());
  } else {
    // With every variable of set as it is, a launch on this thread passes
    // the environment on itself; else it is copied here with them set. A
    // launch on the thread pool always gets the copy: environ read there
    // would be the environment of later, and race with process.env's
    // setenv() on this thread.
    const Environment set = read_pairs(request.Get("set").As<Napi::Array>());
    bool as_it_is = launch_here;
    for (const auto& [name, value] : set) {
      const char* current = std::getenv(name.c_str());
      if (current == nullptr || value != current) as_it_is = false;
    }
    if (!as_it_is) options.env = environment_with(set);
  }
  const Napi::Array modes = request.Get("modes").As<Napi::Array>();
  for (uint32_t i = 0; i < modes.Length(); ++i) {
    const Napi::Array mode = modes.Get(i).As<Napi::Array>();
    const Napi::Value value = mode.Get(1u);
    options.modes.emplace_back(mode.Get(0u).As<Napi::String>().Utf8Value(),
                               value.IsBoolean() ? kova::client::ModeValue(value.As<Napi::Boolean>().Value())
                                                 : kova::client::ModeValue(value.As<Napi::Number>().Int32Value()));
  }
  options.cols = request.Get("cols").As<Napi::Number>().Int32Value();
  options.rows = request.Get("rows").As<Napi::Number>().Int32Value();
  options.launcher = string_member(request, "launcher");
  options.timeout = std::chrono::milliseconds(request.Get("timeout").As<Napi::Number>().Int64Value());
  return options;
}

bool wants_spare(const Napi::Object& request) {
  return request.Get("spare").ToBoolean().Value();
}

// The client's error as a JS Error carrying its parts; lib/ turns it into
// the error users see.
Napi::Error launch_error(Napi::Env env, const kova::client::Error& error) {
  Napi::Error js = Napi::Error::New(env, error.message);
  Napi::Object object = js.Value();
  object.Set("kind", kova::client::kind_name(error.kind));
  object.Set("label", error.label);
  object.Set("errorNumber", error.error_number);
  object.Set("exitStatus", error.exit_status);
  object.Set("launcherSignal", error.signal);
  return js;
}

// Closes a poll or timer handle (it is freed once libuv is done with it).
template <typename Handle>
void close_handle(Handle*& handle) {
  if (handle == nullptr) return;
  uv_close(reinterpret_cast<uv_handle_t*>(handle),
           [](uv_handle_t* closed) { delete reinterpret_cast<Handle*>(closed); });
  handle = nullptr;
}

// How often the end of a program is looked for where the kernel has no
// pidfds to poll (before Linux 5.3).
inline constexpr uint64_t EXIT_CHECK_MS = 20;
// How often a launcher's own end (killed on its own while its program runs)
// is looked for: the program's pidfd shows the program's end alone, and
// once the program too has ended, the launcher's status would pass for
// the program's.
inline constexpr uint64_t LAUNCHER_CHECK_MS = 1000;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return fd >= 0 && poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Calls a JS function from a libuv callback; an exception it throws goes to
// 'uncaughtException' as it would from any event.
void call_back(Napi::Env env, const Napi::Object& receiver, const Napi::Function& callback,
               const std::initializer_list<napi_value>& args) {
  try {
    callback.MakeCallback(receiver, args);
  } catch (const Napi::Error& error) {
    napi_fatal_exception(env, error.Value());
  }
}

// Launchers of terminals let go of while their programs ran (the terminals
// of a worker thread that is torn down): each is this process's own child,
// collected by a thread of this addon once it has ended, so that none stays
// a zombie until the next launch. The thread ends when none is left.
class LateCollector {
 public:
  static void add(Terminal terminal) {
    LateCollector& self = instance();
    const std::lock_guard lock(self.mutex_);
    self.terminals_.push_back(std::move(terminal));
    if (self.running_) return;
    try {
      std::thread([&self] { self.run(); }).detach();
      self.running_ = true;
    } catch (const std::system_error&) {
      // No thread: the client collects it at a later launch instead.
      self.terminals_.pop_back();
    }
  }

 private:
  // Never destroyed: the thread may outlive every static's destructor.
  static LateCollector& instance() {
    static auto* collector = new LateCollector;
    return *collector;
  }

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      {
        const std::lock_guard lock(mutex_);
        std::erase_if(terminals_, [](Terminal& terminal) {
          // Ended and collected, or gone some other way: done with it.
          return terminal.try_wait().has_value() || errno != 0;
        });
        if (terminals_.empty()) {
          running_ = false;
          return;
        }
        for (const Terminal& terminal : terminals_) {
          if (terminal.status_fd() >= 0) fds.push_back({terminal.status_fd(), POLLIN, 0});
        }
      }
      // Woken by one that ends, or now and then for one added meanwhile or
      // one without a pidfd.
      poll(fds.data(), fds.size(), LOOK_AGAIN_MS);
    }
  }

  static constexpr int LOOK_AGAIN_MS = 100;
  std::mutex mutex_;
  std::vector<Terminal> terminals_;
  bool running_ = false;
};

// Closes `terminal`'s master (its program hangs up) and has its launcher
// collected once it ends, unless it has been already.
void let_go(Terminal terminal, bool collected) {
  terminal.close();
  if (!collected) LateCollector::add(std::move(terminal));
}

// One started program: its Terminal, a poll on the master for output and
// input, and one on the program's pidfd for its end. The JS callbacks of the master's
// poll are properties of this object's JS side (onData, onWritable), so
// that a terminal nobody refers to any more can be collected with them.
class Process : public Napi::ObjectWrap<Process> {
 public:
  static Napi::Function define(Napi::Env env) {
    return DefineClass(env, "Process",
                       {InstanceAccessor<&Process::pid>("pid"),
                        InstanceMethod<&Process::start_io>("startIo"),
                        InstanceMethod<&Process::set_reading>("setReading"),
                        InstanceMethod<&Process::want_write>("wantWrite"),
                        InstanceMethod<&Process::unref_io>("unrefIo"),
                        InstanceMethod<&Process::write>("write"),
                        InstanceMethod<&Process::read_now>("readNow"),
                        InstanceMethod<&Process::resize>("resize"),
                        InstanceMethod<&Process::signal>("signal"),
                        InstanceMethod<&Process::foreground>("foreground"),
                        InstanceMethod<&Process::hung_up>("hungUp"),
                        InstanceMethod<&Process::pending_output>("pendingOutput"),
                        InstanceMethod<&Process::watch_exit>("watchExit"),
                        InstanceMethod<&Process::close>("close")});
  }

  // The JS object for `terminal`, which it takes only once that object is
  // made: on failure (the environment ending) it stays the caller's.
  static Napi::Object wrap(Napi::Env env, Terminal& terminal) {
    Napi::Object object = env.GetInstanceData<AddonData>()->process_class.New({});
    Unwrap(object)->terminal_.emplace(std::move(terminal));
    return object;
  }

  explicit Process(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Process>(info) {}

  ~Process() override {
    close_handle(io_poll_);
    close_handle(exit_poll_);
    close_handle(exit_timer_);
    if (terminal_) let_go(std::move(*terminal_), collected_);
  }

 private:
  int master() const { return terminal_ ? terminal_->master() : -1; }

  Napi::Value pid(const Napi::CallbackInfo& info) {
    return Napi::Number::New(info.Env(), terminal_ ? terminal_->pid() : -1);
  }

  // startIo(): readies the poll of the master, reading nothing until
  // setReading(true). onData gets each chunk as a Buffer, then null once at
  // the end (EIO: every copy of the terminal's other side has closed);
  // onWritable follows wantWrite().
  Napi::Value start_io(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (master() < 0 || io_poll_ != nullptr) throw Napi::Error::New(env, "the terminal is closed");
    uv_loop_t* loop = nullptr;
    napi_get_uv_event_loop(env, &loop);
    io_poll_ = new uv_poll_t;
    io_poll_->data = this;
    // This also makes the master non-blocking, so that neither a read nor a
    // write can hold the loop.
    const int rc = uv_poll_init(loop, io_poll_, master());
    if (rc != 0) {
      delete io_poll_;
      io_poll_ = nullptr;
      throw Napi::Error::New(env, std::string("uv_poll_init: ") + uv_strerror(rc));
    }
    return env.Undefined();
  }

  Napi::Value set_reading(const Napi::CallbackInfo& info) {
    reading_ = info[0].As<Napi::Boolean>().Value();
    update_io();
    return info.Env().Undefined();
  }

  // Lets the event loop end while output is still read.
  Napi::Value unref_io(const Napi::CallbackInfo& info) {
    if (io_poll_ != nullptr) uv_unref(reinterpret_cast<uv_handle_t*>(io_poll_));
    return info.Env().Undefined();
  }

  Napi::Value want_write(const Napi::CallbackInfo& info) {
    want_write_ = info[0].As<Napi::Boolean>().Value();
    update_io();
    return info.Env().Undefined();
  }

  // write(buffer): the bytes the terminal took now, or -errno (-EAGAIN: full).
  Napi::Value write(const Napi::CallbackInfo& info) {
    const Napi::Buffer<char> data = info[0].As<Napi::Buffer<char>>();
    ssize_t n = -1;
    errno = EBADF;
    if (master() >= 0) {
      do n = ::write(master(), data.Data(), data.Length());
      while (n < 0 && errno == EINTR);
    }
    return Napi::Number::New(info.Env(), n >= 0 ? static_cast<double>(n) : -errno);
  }

  // readNow(limit): the output waiting in the terminal now, read at once
  // (at most `limit` bytes), as one Buffer; empty when there is none.
  Napi::Value read_now(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const auto limit = static_cast<std::size_t>(info[0].As<Napi::Number>().Int64Value());
    std::array<char, READ_SIZE>& buffer = env.GetInstanceData<AddonData>()->read_buffer;
    std::string rest;
    while (master() >= 0 && rest.size() < limit) {
      const ssize_t n = read(master(), buffer.data(), std::min(buffer.size(), limit - rest.size()));
      if (n > 0) {
        rest.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // EAGAIN: nothing more now; EIO: the end.
      }
    }
    return Napi::Buffer<char>::Copy(env, rest.data(), rest.size());
  }

  // resize(cols, rows, width, height): 0 or an errno value; the pixel size
  // is set with the size, in one ioctl.
  Napi::Value resize(const Napi::CallbackInfo& info) {
    const int cols = info[0].As<Napi::Number>().Int32Value();
    const int rows = info[1].As<Napi::Number>().Int32Value();
    const int width = info[2].As<Napi::Number>().Int32Value();
    const int height = info[3].As<Napi::Number>().Int32Value();
    return Napi::Number::New(info.Env(),
                             terminal_ ? terminal_->resize(cols, rows, width, height) : EBADF);
  }

  Napi::Value signal(const Napi::CallbackInfo& info) {
    const int sig = info[0].As<Napi::Number>().Int32Value();
    return Napi::Number::New(info.Env(), terminal_ ? terminal_->signal(sig) : ESRCH);
  }

  // The terminal's foreground process group, or -1.
  Napi::Value foreground(const Napi::CallbackInfo& info) {
    return Napi::Number::New(info.Env(), master() < 0 ? -1 : tcgetpgrp(master()));
  }

  // Whether every copy of the terminal's other side has closed: its output
  // then ends in EIO once read. False while another process holds it open.
  Napi::Value hung_up(const Napi::CallbackInfo& info) {
    pollfd p{master(), POLLIN, 0};
    const bool hup = p.fd >= 0 && poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
    return Napi::Boolean::New(info.Env(), hup);
  }

  // Bytes of output waiting to be read (FIONREAD), 0 when none or closed.
  Napi::Value pending_output(const Napi::CallbackInfo& info) {
    int bytes = 0;
    if (master() < 0 || ioctl(master(), FIONREAD, &bytes) != 0) bytes = 0;
    return Napi::Number::New(info.Env(), bytes);
  }

  // watchExit(callback): calls back once the program has ended with (code,
  // signal), or with (-1, 0, errno, signal) when its status cannot be had:
  // EOWNERDEAD with the signal that killed its launcher on its own, ECHILD
  // when something else in this process took the launcher's status.
  Napi::Value watch_exit(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (!terminal_ || exit_poll_ != nullptr || exit_timer_ != nullptr) {
      throw Napi::Error::New(env, "already watched");
    }
    on_exit_ = Napi::Persistent(info[0].As<Napi::Function>());
    uv_loop_t* loop = nullptr;
    napi_get_uv_event_loop(env, &loop);
    int rc = 0;
    // The program's pidfd, the terminal's second descriptor: readable once
    // the program has ended, when try_wait() collects its launcher, whose
    // exit follows at once; and now and then a look at the launcher, which
    // does not keep the loop alive.
    const bool pidfd = terminal_->status_fd() >= 0;
    if (pidfd) {
      exit_poll_ = new uv_poll_t;
      exit_poll_->data = this;
      rc = uv_poll_init(loop, exit_poll_, terminal_->status_fd());
      if (rc != 0) {
        delete exit_poll_;
        exit_poll_ = nullptr;
      } else {
        rc = uv_poll_start(exit_poll_, UV_READABLE, [](uv_poll_t* poll, int, int) {
          static_cast<Process*>(poll->data)->check_exit();
        });
        if (rc != 0) close_handle(exit_poll_);
      }
    }
    if (rc == 0) {
      exit_timer_ = new uv_timer_t;
      exit_timer_->data = this;
      uv_timer_init(loop, exit_timer_);
      const uint64_t every = pidfd ? LAUNCHER_CHECK_MS : EXIT_CHECK_MS;
      rc = uv_timer_start(exit_timer_, [](uv_timer_t* timer) {
        static_cast<Process*>(timer->data)->check_exit();
      }, every, every);
      if (rc != 0) close_handle(exit_timer_);
      else if (pidfd) uv_unref(reinterpret_cast<uv_handle_t*>(exit_timer_));
    }
    if (rc != 0) {
      close_handle(exit_poll_);
      close_handle(exit_timer_);
    }
    if (rc != 0) throw Napi::Error::New(env, std::string("watchExit: ") + uv_strerror(rc));
    // Alive while its end is awaited.
    Ref();
    return env.Undefined();
  }

  // Stops reading and closes the master: the terminal hangs up.
  Napi::Value close(const Napi::CallbackInfo& info) {
    end_io();
    if (terminal_) terminal_->close();
    release_if_done();
    return info.Env().Undefined();
  }

  // Once the program has ended and the terminal is closed nothing needs the
  // Terminal: its pidfd goes now, not whenever the collector takes this object.
  // A program whose status was lost keeps it until then.
  void release_if_done() {
    if (exited_ && master() < 0) terminal_.reset();
  }

  // Polls the master for what is wanted, and keeps this object alive while
  // it does: output read or input written, whatever JS still holds.
  void update_io() {
    if (io_poll_ == nullptr) return;
    const int events = (reading_ ? UV_READABLE : 0) | (want_write_ ? UV_WRITABLE : 0);
    if (events == 0) {
      uv_poll_stop(io_poll_);
    } else {
      uv_poll_start(io_poll_, events, on_io);
    }
    if ((events != 0) != io_ref_) {
      io_ref_ = events != 0;
      if (io_ref_) Ref();
      else Unref();
    }
  }

  void end_io() {
    if (io_poll_ == nullptr) return;
    close_handle(io_poll_);
    reading_ = false;
    want_write_ = false;
    if (io_ref_) {
      io_ref_ = false;
      Unref();
    }
  }

  // Calls the JS side's callback `name` with `args`.
  void call_js(Napi::Env env, const char* name, const std::initializer_list<napi_value>& args) {
    Napi::Object self = Value();
    call_back(env, self, self.Get(name).As<Napi::Function>(), args);
  }

  static void on_io(uv_poll_t* poll, int status, int events) {
    auto* self = static_cast<Process*>(poll->data);
    Napi::Env env = self->Env();
    Napi::HandleScope scope(env);
    if (status == 0 && (events & UV_WRITABLE) != 0) {
      self->want_write_ = false;
      self->update_io();
      self->call_js(env, "onWritable", {});
    }
    if (status != 0) {
      self->finish_output(env);
      return;
    }
    std::array<char, READ_SIZE>& buffer = env.GetInstanceData<AddonData>()->read_buffer;
    for (int i = 0; i < READS_PER_TURN && self->reading_ && self->io_poll_ != nullptr; ++i) {
      const ssize_t n = read(self->master(), buffer.data(), buffer.size());
      if (n > 0) {
        self->call_js(env, "onData", {Napi::Buffer<char>::Copy(env, buffer.data(), static_cast<std::size_t>(n))});
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        break;
      } else {
        // EIO (the other side has closed: the master's end of file), or any
        // other failure, which no further read would mend.
        self->finish_output(env);
        return;
      }
    }
  }

  void finish_output(Napi::Env env) {
    if (io_poll_ == nullptr) return;
    // Taken first: the reference that keeps it alive goes with the poll.
    Napi::Object self = Value();
    reading_ = false;
    want_write_ = false;
    update_io();
    call_back(env, self, self.Get("onData").As<Napi::Function>(), {env.Null()});
  }

  void check_exit() {
    const std::optional<ExitStatus> status = terminal_->try_wait();
    const int error = status ? 0 : errno;
    if (!status && error == 0) {
      // The program has ended (its pidfd stays readable) but its launcher,
      // held up, has not yet: looked at again shortly, rather than at once
      // from the poll in every turn of the loop.
      if (exit_poll_ != nullptr && exit_timer_ != nullptr && readable(terminal_->status_fd())) {
        close_handle(exit_poll_);
        uv_ref(reinterpret_cast<uv_handle_t*>(exit_timer_));
        uv_timer_start(exit_timer_, [](uv_timer_t* timer) {
          static_cast<Process*>(timer->data)->check_exit();
        }, EXIT_CHECK_MS, EXIT_CHECK_MS);
      }
      return;
    }
    // How the launcher ended on its own, with EOWNERDEAD: its signal, or
    // its exit code (-1: it did not).
    const std::optional<ExitStatus> launcher_end = terminal_->launcher_end();
    const int launcher_signal = launcher_end ? launcher_end->signal : 0;
    const int launcher_code = launcher_end && launcher_end->signal == 0 ? launcher_end->code : -1;
    close_handle(exit_poll_);
    close_handle(exit_timer_);
    // A program whose status is lost may run on: its pidfd stays for kill().
    // Either way its launcher is collected.
    exited_ = status.has_value();
    collected_ = true;
    release_if_done();
    Napi::Env env = Env();
    Napi::HandleScope scope(env);
    const ExitStatus result = status.value_or(ExitStatus{-1, 0});
    call_back(env, Value(), on_exit_.Value(),
              {Napi::Number::New(env, result.code), Napi::Number::New(env, result.signal),
               Napi::Number::New(env, error), Napi::Number::New(env, launcher_signal),
               Napi::Number::New(env, launcher_code)});
    on_exit_.Reset();
    Unref();
  }

  std::optional<Terminal> terminal_;
  uv_poll_t* io_poll_ = nullptr;
  bool reading_ = false;
  bool want_write_ = false;
  // A reference held while the master is polled.
  bool io_ref_ = false;
  uv_poll_t* exit_poll_ = nullptr;
  uv_timer_t* exit_timer_ = nullptr;
  // The program's status has been had; the launcher has been collected
  // (with the status, or finding it lost).
  bool exited_ = false;
  bool collected_ = false;
  Napi::FunctionReference on_exit_;
};

// start(request): launches on the calling thread; the Process, or throws.
Napi::Value start_sync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const Napi::Object request = info[0].As<Napi::Object>();
  kova::client::Result<Terminal> result =
      start_with(*env.GetInstanceData<AddonData>(), wants_spare(request), read_options(request, true));
  if (!result) throw launch_error(env, result.error());
  try {
    return Process::wrap(env, result.value());
  } catch (const Napi::Error&) {
    let_go(std::move(result.value()), false);
    throw;
  }
}

// startAsync(request): launches on the thread pool; a Promise of the Process.
class StartWorker : public Napi::AsyncWorker {
 public:
  // The environment's AddonData outlives the work: an environment ending
  // waits for its work on the thread pool before its finalizers run.
  StartWorker(Napi::Env env, bool spare, kova::client::Options options)
      : Napi::AsyncWorker(env, "kova-pty:start"),
        data_(*env.GetInstanceData<AddonData>()),
        spare_(spare),
        options_(std::move(options)),
        deferred_(env) {}

  // A terminal not handed over (the environment ended before it could be)
  // hangs up, and its launcher is collected once it ends.
  ~StartWorker() override {
    if (result_ && result_->ok() && !handed_over_) let_go(std::move(result_->value()), false);
  }

  Napi::Promise promise() { return deferred_.Promise(); }

  void Execute() override { result_.emplace(start_with(data_, spare_, options_)); }

  void OnOK() override {
    Napi::Env env = Env();
    try {
      if (result_->ok()) {
        Napi::Object process = Process::wrap(env, result_->value());
        handed_over_ = true;
        deferred_.Resolve(process);
      } else {
        deferred_.Reject(launch_error(env, result_->error()).Value());
      }
    } catch (const Napi::Error&) {
      // A worker thread ending meanwhile runs no more JS.
    }
  }

 private:
  AddonData& data_;
  bool spare_;
  kova::client::Options options_;
  Napi::Promise::Deferred deferred_;
  std::optional<kova::client::Result<Terminal>> result_;
  bool handed_over_ = false;
};

Napi::Value start_async(const Napi::CallbackInfo& info) {
  const Napi::Object request = info[0].As<Napi::Object>();
  auto* worker = new StartWorker(info.Env(), wants_spare(request), read_options(request, false));
  Napi::Promise promise = worker->promise();
  worker->Queue();
  return promise;
}

// prepare(launcher): starts the environment's spare for `launcher` on the
// thread pool, unless one is there; a Promise of 0 or the errno of the
// failed start.
class PrepareWorker : public Napi::AsyncWorker {
 public:
  PrepareWorker(Napi::Env env, std::string launcher)
      : Napi::AsyncWorker(env, "kova-pty:prepare"),
        data_(*env.GetInstanceData<AddonData>()),
        launcher_(std::move(launcher)),
        deferred_(env) {}

  Napi::Promise promise() { return deferred_.Promise(); }

  void Execute() override { error_ = data_.launcher.prepare(launcher_); }

  void OnOK() override { deferred_.Resolve(Napi::Number::New(Env(), error_)); }

 private:
  AddonData& data_;
  std::string launcher_;
  Napi::Promise::Deferred deferred_;
  int error_ = 0;
};

Napi::Value prepare(const Napi::CallbackInfo& info) {
  auto* worker = new PrepareWorker(info.Env(), info[0].As<Napi::String>().Utf8Value());
  Napi::Promise promise = worker->promise();
  worker->Queue();
  return promise;
}

// sparePid(): the pid of the environment's spare, -1 when there is none.
Napi::Value spare_pid(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), info.Env().GetInstanceData<AddonData>()->launcher.spare_pid());
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
  auto* data = new AddonData;
  data->process_class = Napi::Persistent(Process::define(env));
  env.SetInstanceData(data);
  exports.Set("start", Napi::Function::New<start_sync>(env, "start"));
  exports.Set("startAsync", Napi::Function::New<start_async>(env, "startAsync"));
  exports.Set("prepare", Napi::Function::New<prepare>(env, "prepare"));
  exports.Set("sparePid", Napi::Function::New<spare_pid>(env, "sparePid"));
  return exports;
}

}  // namespace

NODE_API_MODULE(kova_pty, init)
