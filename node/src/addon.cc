// The native side of kova-pty: starts programs through the C++ client, on the
// calling thread or the thread pool, and tells the event loop when one has
// ended (a libuv poll on its pidfd). Request building, output, errors and
// reaping policy live in lib/.
#include <fcntl.h>
#include <napi.h>
#include <termios.h>
#include <unistd.h>
#include <uv.h>

#include <kova/client.h>

#include <cerrno>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using kova::client::ExitStatus;
using kova::client::Terminal;

struct AddonData {
  Napi::FunctionReference process_class;
};

std::string string_member(const Napi::Object& object, const char* name) {
  return object.Get(name).As<Napi::String>().Utf8Value();
}

// The request as lib/ has checked it: { argv, cwd?, env?, cols, rows,
// launcher, timeout }, env as [name, value] pairs.
kova::client::Options read_options(const Napi::Object& request) {
  kova::client::Options options;
  const Napi::Array argv = request.Get("argv").As<Napi::Array>();
  for (uint32_t i = 0; i < argv.Length(); ++i) {
    options.argv.push_back(argv.Get(i).As<Napi::String>().Utf8Value());
  }
  if (request.Get("cwd").IsString()) options.cwd = string_member(request, "cwd");
  if (request.Get("env").IsArray()) {
    const Napi::Array env = request.Get("env").As<Napi::Array>();
    std::vector<std::pair<std::string, std::string>> entries;
    entries.reserve(env.Length());
    for (uint32_t i = 0; i < env.Length(); ++i) {
      const Napi::Array entry = env.Get(i).As<Napi::Array>();
      entries.emplace_back(entry.Get(0u).As<Napi::String>().Utf8Value(),
                           entry.Get(1u).As<Napi::String>().Utf8Value());
    }
    options.env = std::move(entries);
  }
  options.cols = request.Get("cols").As<Napi::Number>().Int32Value();
  options.rows = request.Get("rows").As<Napi::Number>().Int32Value();
  options.launcher = string_member(request, "launcher");
  options.timeout = std::chrono::milliseconds(request.Get("timeout").As<Napi::Number>().Int64Value());
  return options;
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

// One started program: its Terminal, and the poll that waits for its end.
class Process : public Napi::ObjectWrap<Process> {
 public:
  static Napi::Function define(Napi::Env env) {
    return DefineClass(env, "Process",
                       {InstanceAccessor<&Process::pid>("pid"),
                        InstanceMethod<&Process::dup_master>("dupMaster"),
                        InstanceMethod<&Process::resize>("resize"),
                        InstanceMethod<&Process::signal>("signal"),
                        InstanceMethod<&Process::foreground>("foreground"),
                        InstanceMethod<&Process::watch_exit>("watchExit"),
                        InstanceMethod<&Process::close>("close")});
  }

  static Napi::Object wrap(Napi::Env env, Terminal terminal) {
    Napi::Object object = env.GetInstanceData<AddonData>()->process_class.New({});
    Unwrap(object)->terminal_.emplace(std::move(terminal));
    return object;
  }

  explicit Process(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Process>(info) {}

  ~Process() override { stop_poll(); }

 private:
  Napi::Value pid(const Napi::CallbackInfo& info) {
    return Napi::Number::New(info.Env(), terminal_ ? terminal_->pid() : -1);
  }

  // A close-on-exec copy of the master for the JS stream, which closes it;
  // the Terminal keeps its own for resize and the foreground group.
  Napi::Value dup_master(const Napi::CallbackInfo& info) {
    const int fd = terminal_ ? fcntl(terminal_->master(), F_DUPFD_CLOEXEC, 3) : -1;
    if (fd < 0) throw Napi::Error::New(info.Env(), "the terminal is closed");
    return Napi::Number::New(info.Env(), fd);
  }

  Napi::Value resize(const Napi::CallbackInfo& info) {
    const int cols = info[0].As<Napi::Number>().Int32Value();
    const int rows = info[1].As<Napi::Number>().Int32Value();
    return Napi::Number::New(info.Env(), terminal_ ? terminal_->resize(cols, rows) : EBADF);
  }

  Napi::Value signal(const Napi::CallbackInfo& info) {
    const int sig = info[0].As<Napi::Number>().Int32Value();
    return Napi::Number::New(info.Env(), terminal_ ? terminal_->signal(sig) : ESRCH);
  }

  // The terminal's foreground process group, or -1.
  Napi::Value foreground(const Napi::CallbackInfo& info) {
    const int master = terminal_ ? terminal_->master() : -1;
    return Napi::Number::New(info.Env(), master < 0 ? -1 : tcgetpgrp(master));
  }

  // Calls back once with (code, signal) when the program has ended.
  Napi::Value watch_exit(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (!terminal_ || poll_ != nullptr) throw Napi::Error::New(env, "already watched");
    on_exit_ = Napi::Persistent(info[0].As<Napi::Function>());
    uv_loop_t* loop = nullptr;
    napi_get_uv_event_loop(env, &loop);
    poll_ = new uv_poll_t;
    poll_->data = this;
    int rc = uv_poll_init(loop, poll_, terminal_->pidfd());
    if (rc == 0) rc = uv_poll_start(poll_, UV_READABLE, on_readable);
    if (rc != 0) {
      stop_poll();
      throw Napi::Error::New(env, std::string("uv_poll_start: ") + uv_strerror(rc));
    }
    // Alive while its end is awaited, whatever JS still holds.
    Ref();
    return env.Undefined();
  }

  Napi::Value close(const Napi::CallbackInfo& info) {
    if (terminal_) terminal_->close();
    return info.Env().Undefined();
  }

  static void on_readable(uv_poll_t* poll, int, int) {
    auto* self = static_cast<Process*>(poll->data);
    // A readable pidfd means the program has ended. With no status to be
    // had (another waitpid took it) or a poll error, it is reported unknown.
    const ExitStatus result = self->terminal_->try_wait().value_or(ExitStatus{-1, 0});
    self->stop_poll();
    Napi::Env env = self->Env();
    Napi::HandleScope scope(env);
    Napi::FunctionReference callback = std::move(self->on_exit_);
    self->Unref();
    callback.MakeCallback(env.Global(), {Napi::Number::New(env, result.code),
                                         Napi::Number::New(env, result.signal)});
  }

  void stop_poll() {
    if (poll_ == nullptr) return;
    uv_poll_stop(poll_);
    uv_close(reinterpret_cast<uv_handle_t*>(poll_),
             [](uv_handle_t* handle) { delete reinterpret_cast<uv_poll_t*>(handle); });
    poll_ = nullptr;
  }

  std::optional<Terminal> terminal_;
  uv_poll_t* poll_ = nullptr;
  Napi::FunctionReference on_exit_;
};

// start(request): launches on the calling thread; the Process, or throws.
Napi::Value start_sync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  kova::client::Result<Terminal> result = kova::client::start(read_options(info[0].As<Napi::Object>()));
  if (!result) throw launch_error(env, result.error());
  return Process::wrap(env, std::move(result.value()));
}

// startAsync(request): launches on the thread pool; a Promise of the Process.
class StartWorker : public Napi::AsyncWorker {
 public:
  StartWorker(Napi::Env env, kova::client::Options options)
      : Napi::AsyncWorker(env, "kova-pty:start"), options_(std::move(options)), deferred_(env) {}

  Napi::Promise promise() { return deferred_.Promise(); }

  void Execute() override { result_.emplace(kova::client::start(options_)); }

  void OnOK() override {
    Napi::Env env = Env();
    if (result_->ok()) {
      deferred_.Resolve(Process::wrap(env, std::move(result_->value())));
    } else {
      deferred_.Reject(launch_error(env, result_->error()).Value());
    }
  }

 private:
  kova::client::Options options_;
  Napi::Promise::Deferred deferred_;
  std::optional<kova::client::Result<Terminal>> result_;
};

Napi::Value start_async(const Napi::CallbackInfo& info) {
  auto* worker = new StartWorker(info.Env(), read_options(info[0].As<Napi::Object>()));
  Napi::Promise promise = worker->promise();
  worker->Queue();
  return promise;
}

// reapOrphans(keep): reaps the zombie children that no Terminal owns and
// whose pid is not in the array `keep`; returns how many.
Napi::Value reap_orphans(const Napi::CallbackInfo& info) {
  std::unordered_set<pid_t> keep;
  const Napi::Array pids = info[0].As<Napi::Array>();
  for (uint32_t i = 0; i < pids.Length(); ++i) {
    keep.insert(pids.Get(i).As<Napi::Number>().Int32Value());
  }
  const std::size_t reaped = kova::client::reap_orphans([&keep](pid_t pid) { return keep.count(pid) != 0; });
  return Napi::Number::New(info.Env(), static_cast<double>(reaped));
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
  auto* data = new AddonData;
  data->process_class = Napi::Persistent(Process::define(env));
  env.SetInstanceData(data);
  exports.Set("start", Napi::Function::New<start_sync>(env, "start"));
  exports.Set("startAsync", Napi::Function::New<start_async>(env, "startAsync"));
  exports.Set("reapOrphans", Napi::Function::New<reap_orphans>(env, "reapOrphans"));
  return exports;
}

}  // namespace

NODE_API_MODULE(kova_pty, init)
