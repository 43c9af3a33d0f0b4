// The interpreter side: process start-up, the compiled library pack, the JS threads and the
// engines on them.

#include "flow/jsengine/runtime.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "flow/jsengine/api/lib.h"
#include "flow/jsengine/embedded.h"
#include "flow/jsengine/modules.h"
#include "flow/jsengine/prelude.h"
#include "flow/jsengine/sm.h"
#include "kit/contextx/wait.h"
#include "kit/logger/logger.h"

namespace jsengine::detail {

// The promise reactions of a JS thread, run in the order they were queued, and the work done off
// the thread whose promises settle on it (a compilation, say). The thread's own queue rather
// than the engine's: that one drains to the end whatever stops a reaction, so reactions that
// queue new ones before they are stopped would hold the thread for good.
class PromiseJobs final : public JS::JobQueue {
 public:
  // Becomes the context's queue, before any script runs; Detach before the context goes.
  void Attach(JSContext* cx) {
    queue_.init(cx);
    JS::SetJobQueue(cx, this);
    JS::InitDispatchToEventLoop(cx, &PromiseJobs::Dispatch, this);
  }

  // Ends the work done off the thread and lets go of the reactions; the context is going.
  void Detach(JSContext* cx) {
    for (JS::Dispatchable* d : TakeDispatched(true)) d->run(cx, JS::Dispatchable::ShuttingDown);
    JS::SetJobQueue(cx, nullptr);
    queue_.reset();
  }

  JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }

  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                         JS::HandleObject) override {
    if (queue_.get().append(job)) return true;
    JS_ReportOutOfMemory(cx);
    return false;
  }

  void runJobs(JSContext* cx) override { Drain(cx, [] { return false; }); }

  bool empty() const override { return next_ == queue_.get().length(); }

  // Only a debugger saves the queue, and scripts get none.
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext* cx) override {
    JS_ReportErrorASCII(cx, "the promise job queue cannot be saved");
    return nullptr;
  }

  // Settles the promises of the work finished off the thread, then runs the reactions, and
  // those they queue, until none is left or stop() holds; the ones left then are discarded.
  // True when it ran anything.
  template <class Stop>
  bool Drain(JSContext* cx, Stop stop) {
    bool ran = false;
    for (JS::Dispatchable* d : TakeDispatched(false)) {
      d->run(cx, JS::Dispatchable::NotShuttingDown);
      ran = true;
    }
    auto& queue = queue_.get();
    JS::RootedObject job(cx);
    JS::RootedValue ignored(cx);
    while (next_ < queue.length() && !stop()) {
      ran = true;
      job = queue[next_++];
      if (next_ * 2 >= queue.length()) {  // what ran goes, or a long chain grows the queue
        queue.erase(queue.begin(), queue.begin() + next_);
        next_ = 0;
      }
      JSAutoRealm ar(cx, job);
      // A reaction's uncaught exception goes no further, as with the engine's own queue.
      if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &ignored)) {
        JS_ClearPendingException(cx);
      }
    }
    Discard();
    // The end of a turn: objects that weak references kept alive during it may go.
    JS::ClearKeptObjects(cx);
    return ran;
  }

  void Discard() {
    queue_.get().clear();
    next_ = 0;
  }

  // Drops the reactions and ends the work still done off the thread, after waiting for what a
  // helper thread is doing for it now: nothing a run started settles in a later one.
  void Reset(JSContext* cx) {
    Discard();
    for (JS::Dispatchable* d : TakeDispatched(true)) d->run(cx, JS::Dispatchable::ShuttingDown);
    // Refused from here on (see Dispatch), the work in flight is cancelled once it finishes.
    JS::ShutdownAsyncTasks(cx);
    {
      std::lock_guard lock(dispatch_mu_);
      detached_ = false;
    }
    JS::InitDispatchToEventLoop(cx, &PromiseJobs::Dispatch, this);
  }

 private:
  using Queue = JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>;

  // From any thread: work finished off the thread, to settle on it. Refused once the context
  // is going, which cancels the work.
  static bool Dispatch(void* closure, JS::Dispatchable* d) {
    auto* self = static_cast<PromiseJobs*>(closure);
    std::lock_guard lock(self->dispatch_mu_);
    if (self->detached_) return false;
    self->dispatched_.push_back(d);
    return true;
  }

  std::vector<JS::Dispatchable*> TakeDispatched(bool detach) {
    std::lock_guard lock(dispatch_mu_);
    detached_ = detached_ || detach;
    return std::exchange(dispatched_, {});
  }

  JS::PersistentRooted<Queue> queue_;
  std::size_t next_ = 0;  // the first reaction not run yet
  std::mutex dispatch_mu_;
  std::vector<JS::Dispatchable*> dispatched_;
  bool detached_ = false;
};

namespace {

// Every JS thread gets a large stack; the interpreter's recursion limit stays well inside it.
constexpr std::size_t kThreadStack = std::size_t{16} << 20;
constexpr std::size_t kStackQuota = std::size_t{12} << 20;

// How often a running script's memory is measured besides after each collection: collections
// come further apart as the heap grows, and a script fills its buffers in between.
constexpr auto kMemoryCheckEvery = std::chrono::milliseconds(10);

// A run stopped at its end leaves its thread within milliseconds, unless a native step that
// takes no interrupt holds it; past this grace the thread is retired (see Runtime).
constexpr auto kHeldGrace = std::chrono::milliseconds(500);

// The size limit of crypto.getRandomValues, as in the Web Crypto API.
constexpr std::size_t kMaxRandomBytes = 65536;

bool BuildId(JS::BuildIdCharVector* id) {
  static const char kId[] = "driver-jsengine-102";
  return id->append(kId, sizeof kId - 1);
}

// Contexts alive in the process: the engine is shut down at exit only when none is left.
std::atomic<int> live_contexts{0};

void InitProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Stencils are encoded for sharing between threads, which needs the build id first.
    JS::SetProcessBuildIdOp(BuildId);
    if (!JS_Init()) throw std::runtime_error("jsengine: the JavaScript engine failed to initialise");
    // Registered after the library's own statics, so it runs before they are destroyed.
    std::atexit([] {
      if (live_contexts.load() == 0) JS_ShutDown();
    });
  });
}

}  // namespace

// A thread with a known stack size (std::thread takes the process default, which may be small).
// Outside the anonymous namespace: Worker, declared in the header, holds one.
class BigThread {
 public:
  explicit BigThread(std::function<void()> fn) : fn_(std::move(fn)) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    int rc = pthread_create(&thread_, &attr, &BigThread::Main, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("jsengine: cannot start a JS thread");
    started_ = true;
  }
  ~BigThread() { Join(); }
  BigThread(const BigThread&) = delete;
  BigThread& operator=(const BigThread&) = delete;

  void Join() {
    if (started_) {
      pthread_join(thread_, nullptr);
      started_ = false;
    }
  }

 private:
  static void* Main(void* self) {
    static_cast<BigThread*>(self)->fn_();
    return nullptr;
  }
  std::function<void()> fn_;
  pthread_t thread_{};
  bool started_ = false;
};

namespace {

void DestroyContext(JSContext* cx) {
  JS_DestroyContext(cx);
  live_contexts.fetch_sub(1);
}

// jobs: the context's promise reactions and off-thread work; by default the engine's own queue.
JSContext* NewContext(std::size_t heap_bytes, PromiseJobs* jobs = nullptr) {
  auto max = static_cast<uint32_t>(std::min<std::size_t>(heap_bytes, std::numeric_limits<uint32_t>::max()));
  JSContext* cx = JS_NewContext(max);
  if (!cx) throw std::runtime_error("jsengine: cannot create a JavaScript context");
  live_contexts.fetch_add(1);
  JS_SetNativeStackQuota(cx, kStackQuota);
  if (jobs) jobs->Attach(cx);
  if ((!jobs && !js::UseInternalJobQueues(cx)) || !JS::InitSelfHostedCode(cx)) {
    if (jobs) jobs->Detach(cx);
    DestroyContext(cx);
    throw std::runtime_error("jsengine: cannot initialise a JavaScript context");
  }
  return cx;
}

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// Deeper nesting than this is not looked into when a thrown value is measured.
constexpr std::size_t kMaxMeasuredDepth = 1000;
// The run's end is read this often (in array elements) while a thrown value is measured.
constexpr std::uint32_t kElementsPerCheck = 4096;

// A length that the text of a thrown value has at least, found without running script code: a
// string's length, an error's own message, and in arrays however nested their strings, errors
// and separators (what joining them makes of the rest is not known before it is made). Counting
// ends once it passes the limit, or when the run has to stop.
class KnownTextLength {
 public:
  KnownTextLength(JSContext* cx, std::size_t limit, const std::function<bool()>& ended)
      : cx_(cx), limit_(limit), ended_(ended), path_(cx) {}

  std::size_t Of(JS::HandleValue v) {
    Add(v);
    return total_;
  }
  bool Stopped() const { return stopped_; }

 private:
  bool Done() const { return total_ > limit_ || stopped_; }
  void Count(std::size_t n) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    total_ = n > kMax - total_ ? kMax : total_ + n;
  }

  void Add(JS::HandleValue v) {
    if (Done()) return;
    if (v.isString()) {
      Count(JS_GetStringLength(v.toString()));
      return;
    }
    if (!v.isObject()) return;
    JS::RootedObject obj(cx_, &v.toObject());
    // A proxy's traps are script code; an array met again on the way joins as "".
    if (js::IsProxy(obj) || path_.length() >= kMaxMeasuredDepth) return;
    for (const JS::Value& seen : path_) {
      if (&seen.toObject() == obj) return;
    }
    js::ESClass cls;
    if (!JS::GetBuiltinClass(cx_, obj, &cls)) {
      JS_ClearPendingException(cx_);
      return;
    }
    JS::RootedValue item(cx_);
    if (cls == js::ESClass::Error) {
      JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> desc(cx_);
      if (!JS_GetOwnPropertyDescriptor(cx_, obj, "message", &desc)) JS_ClearPendingException(cx_);
      if (DataValue(desc, &item)) Add(item);
      return;
    }
    if (JS_IsTypedArrayObject(obj)) {
      // A digit at least for every element, and the separators.
      if (std::size_t n = JS_GetTypedArrayLength(obj); n > 0) Count(2 * n - 1);
      return;
    }
    if (cls != js::ESClass::Array) return;
    uint32_t n = 0;
    if (!JS::GetArrayLength(cx_, obj, &n)) {
      JS_ClearPendingException(cx_);
      return;
    }
    if (n == 0) return;
    Count(n - 1);
    if (!path_.append(v)) {
      JS_ClearPendingException(cx_);
      return;
    }
    JS::RootedId id(cx_);
    for (uint32_t i = 0; i < n && !Done(); ++i) {
      if (i % kElementsPerCheck == kElementsPerCheck - 1 && ended_ && ended_()) {
        stopped_ = true;
        break;
      }
      if (!JS_IndexToId(cx_, i, &id)) {
        JS_ClearPendingException(cx_);
        break;
      }
      JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> desc(cx_);
      if (!JS_GetOwnPropertyDescriptorById(cx_, obj, id, &desc)) JS_ClearPendingException(cx_);
      if (DataValue(desc, &item)) Add(item);
    }
    path_.popBack();
  }

  // The value of an own data property; false for an accessor (script code) or none.
  static bool DataValue(JS::Handle<mozilla::Maybe<JS::PropertyDescriptor>> desc, JS::MutableHandleValue out) {
    if (desc.isNothing() || !desc->hasValue()) return false;
    out.set(desc->value());
    return true;
  }

  JSContext* cx_;
  std::size_t limit_;
  const std::function<bool()>& ended_;
  JS::RootedValueVector path_;  // the arrays being measured, outermost first
  std::size_t total_ = 0;
  bool stopped_ = false;
};

struct ErrorText {
  std::string text;
  bool stopped = false;  // the run had to stop while the text was made, so it says nothing
};

// The interpreter's text of the pending exception: message and position. Clears it. A thrown
// value of any kind is measured first, and each part of its text again before it is copied out
// of the engine: a text longer than max_bytes is not made, the error says so instead. Making
// it may run script code (a toString, a getter), which the run's end stops as any other.
ErrorText TakeErrorText(JSContext* cx, std::size_t max_bytes = std::numeric_limits<std::size_t>::max(),
                        const std::function<bool()>& ended = {}) {
  JS::ExceptionStack st(cx);
  if (!JS::StealPendingExceptionStack(cx, &st)) {
    JS_ClearPendingException(cx);
    return {"unknown script error"};
  }
  JS::RootedValue thrown(cx, st.exception());
  const std::string bound = std::to_string(max_bytes);
  {
    KnownTextLength known(cx, max_bytes, ended);
    std::size_t length = known.Of(thrown);
    if (known.Stopped()) return {"", true};
    if (length > max_bytes) {
      return {"a thrown text of " + std::to_string(length) + " characters, longer than the bound of " + bound + " bytes"};
    }
  }
  ResultBudget budget(max_bytes, ended);
  std::string text;
  JSErrorReport* report = nullptr;
  js::ESClass cls = js::ESClass::Other;
  JS::RootedObject obj(cx, thrown.isObject() ? &thrown.toObject() : nullptr);
  bool made = !obj || JS::GetBuiltinClass(cx, obj, &cls);
  if (made && cls == js::ESClass::Error) {
    // "name: message", as the interpreter's own report makes it.
    JS::RootedValue name(cx), message(cx);
    std::string n = "Error", m;
    made = JS_GetProperty(cx, obj, "name", &name) && (name.isUndefined() || TextOf(cx, name, n, budget)) &&
           JS_GetProperty(cx, obj, "message", &message) && (message.isUndefined() || TextOf(cx, message, m, budget));
    if (made) {
      text = n + ": " + m;
      report = JS_ErrorFromException(cx, obj);
      JS_ClearPendingException(cx);
    }
  } else if (made) {
    made = TextOf(cx, thrown, text, budget);
  }
  if (!made) {
    bool pending = JS_IsExceptionPending(cx);
    JS_ClearPendingException(cx);
    if (budget.Exceeded()) return {"a thrown value whose text is longer than the bound of " + bound + " bytes"};
    if (!pending) return {"", true};
    text = "unknown (can't convert to string)";
  }
  // Where it was thrown: an error's own position, else the first frame of the thrown stack.
  std::string file;
  uint32_t line = 0, column = 0;
  if (report && report->filename) {
    file = report->filename;
    line = report->lineno;
    column = report->column;
  } else if (st.stack()) {
    JS::RootedObject frame(cx, st.stack());
    JS::RootedString source(cx);
    if (JS::GetSavedFrameSource(cx, nullptr, frame, &source, JS::SavedFrameSelfHosted::Exclude) ==
            JS::SavedFrameResult::Ok &&
        source && ToUtf8(cx, source, file)) {
      JS::GetSavedFrameLine(cx, nullptr, frame, &line, JS::SavedFrameSelfHosted::Exclude);
      JS::GetSavedFrameColumn(cx, nullptr, frame, &column, JS::SavedFrameSelfHosted::Exclude);
    }
    JS_ClearPendingException(cx);
  }
  if (!file.empty()) text += " at " + file + ":" + std::to_string(line) + ":" + std::to_string(column + 1);
  return {std::move(text)};
}

// Compiles one program at global scope (non-strict) and encodes it for the JS threads.
Program CompileProgram(JSContext* cx, std::string path, std::string_view source) {
  JS::CompileOptions opts(cx);
  opts.setFileAndLine(path.c_str(), 1);
  // Bytecode for every function: otherwise each engine parses again what it first calls.
  opts.setForceFullParse();
  JS::SourceText<mozilla::Utf8Unit> text;
  RefPtr<JS::Stencil> stencil;
  if (text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) {
    stencil = JS::CompileGlobalScriptToStencil(cx, opts, text);
  }
  if (!stencil) {
    throw std::runtime_error("compile " + path + " err," + TakeErrorText(cx).text);
  }
  JS::TranscodeBuffer buffer;
  if (JS::EncodeStencil(cx, stencil, buffer) != JS::TranscodeResult::Ok) {
    JS_ClearPendingException(cx);
    throw std::runtime_error("compile " + path + " err,cannot encode the compiled program");
  }
  return Program{std::move(path), std::vector<std::uint8_t>(buffer.begin(), buffer.end())};
}

Programs CompileAll() {
  InitProcess();
  Programs programs;
  std::exception_ptr error;
  // A context of its own, on a thread of its own: a thread may hold only one context.
  BigThread t([&] {
    JSContext* cx = nullptr;
    try {
      cx = NewContext(std::size_t{256} << 20);
      // Process-wide settings, made once before any JS thread starts. The libraries' top levels
      // run once per engine: compiling them to machine code early costs more than it saves;
      // hot script code still reaches the JIT.
      JS_SetGlobalJitCompilerOption(cx, JSJITCOMPILER_BASELINE_INTERPRETER_WARMUP_TRIGGER, 100);
      JS_SetGlobalJitCompilerOption(cx, JSJITCOMPILER_BASELINE_WARMUP_TRIGGER, 1000);
      // Compilation needs a realm.
      JS::RealmOptions options;
      JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
      if (!global) throw std::runtime_error("jsengine: cannot create a global");
      JSAutoRealm ar(cx, global);
      programs.prelude = CompileProgram(cx, "jsengine/prelude.js", PreludeSource());
      static const char* const kOrder[] = {"packages/buffer.js",    "packages/lodash.js",
                                           "packages/crypto-js.js", "packages/moment.js",
                                           "packages/xml-js.js",    "packages/formulajs.js",
                                           "packages/iconv-lite.js"};
      auto files = EmbeddedPackages();
      for (const char* path : kOrder) {
        auto it = std::find_if(files.begin(), files.end(), [&](const EmbeddedFile& f) { return f.path == path; });
        if (it == files.end()) throw std::runtime_error(std::string("read ") + path + " err,file does not exist");
        programs.libraries.push_back(CompileProgram(cx, path, it->data));
      }
    } catch (...) {
      error = std::current_exception();
    }
    if (cx) DestroyContext(cx);
  });
  t.Join();
  if (error) std::rethrow_exception(error);
  return programs;
}

}  // namespace

const Programs& CompiledPrograms() {
  static const Programs programs = CompileAll();
  return programs;
}

// ---------------------------------------------------------------------------------------------
// Worker: one JS thread with its context, its engines (globals) and the values kept for callers.

struct Job {
  std::function<void()> fn;
  Context ctx;
  std::atomic<bool> cancelled{false};
  // When it was first cancelled, on the steady clock (nanoseconds); 0 until then.
  std::atomic<std::int64_t> cancelled_at{0};
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  std::exception_ptr error;
};

class Worker : public std::enable_shared_from_this<Worker> {
 public:
  Worker(const Programs& programs, const RuntimeOptions& options) : programs_(programs), options_(options) {}
  ~Worker() { Stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Start() {
    thread_.emplace([this] { Main(); });
    std::unique_lock lock(mu_);
    ready_cv_.wait(lock, [&] { return ready_; });
    if (init_error_) {
      lock.unlock();
      Stop();
      std::rethrow_exception(init_error_);
    }
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_) thread_.reset();  // joins
  }

  // Runs fn(job) on this thread and waits for it with ctx. fn must capture by value: when ctx
  // ends the caller leaves at once and the job, stopped or skipped, finishes without it.
  template <class F>
  auto Await(const Context& ctx, Stage stage, F fn) -> std::invoke_result_t<F&, Job&> {
    using R = std::invoke_result_t<F&, Job&>;
    auto job = std::make_shared<Job>();
    job->ctx = ctx;
    auto box = std::make_shared<std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>>();
    job->fn = [box, fn = std::move(fn), j = job.get()]() mutable {
      if constexpr (std::is_void_v<R>) {
        fn(*j);
        box->emplace(true);
      } else {
        box->emplace(fn(*j));
      }
    };
    if (ctx.Done()) ThrowEnded(stage, ctx);
    auto registration = ctx.OnDone([this, j = job.get()] { Cancel(*j); });
    Enqueue(job);
    {
      std::unique_lock lock(job->mu);
      if (!kit::contextx::Wait(ctx, job->cv, lock, [&] { return job->done; })) {
        lock.unlock();
        // The wait can end by the clock before the Context has run its done-callbacks; leaving
        // drops the registration, so the job is stopped here too or it would run on unbounded.
        Cancel(*job);
        ThrowEnded(stage, ctx);
      }
    }
    if (job->error) std::rethrow_exception(job->error);
    if constexpr (!std::is_void_v<R>) return std::move(**box);
  }

  // Fire and forget (releases of engines and values); dropped once the thread has stopped.
  void Post(std::function<void()> fn) {
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    Enqueue(job);
  }

  // Has the running job's memory measured at its next interrupt check; safe from any thread.
  void CheckMemorySoon() {
    if (current_.load()) JS_RequestInterruptCallback(cx_.load());
  }

  // How many engines live on the thread or are being built there; for placing new engines.
  std::size_t Engines() const { return engines_.load() + building_.load(); }
  std::size_t Queued() const { return queued_.load(); }
  void EngineMade() { engines_.fetch_add(1); }
  void EngineGone() { engines_.fetch_sub(1); }
  void BuildStarted() { building_.fetch_add(1); }
  void BuildEnded() { building_.fetch_sub(1); }

  // --- the rest runs on the thread only ---

  JSContext* Cx() const { return cx_.load(); }
  Job* Current() const { return current_.load(); }
  // The running job has to stop: its Context ended or its scripts went past the memory limit.
  bool Stopped() const {
    Job* job = Current();
    return over_memory_ || (job && (job->cancelled.load() || job->ctx.Done()));
  }

  // Reacts to settled promises the way a script expects before its result is read; false when
  // the run has to stop (a reaction went past the memory limit, the Context ended), which fails
  // it like the script itself would. The reactions left then are dropped.
  bool RunPromiseJobs() {
    auto stop = [this] { return Stopped(); };
    // Another round for off-thread work that finished meanwhile.
    while (promise_jobs_.Drain(Cx(), stop) && !Stopped()) continue;
    return !Stopped();
  }
  const RuntimeOptions& Options() const { return options_; }

  // Throws the ScriptError for a failed interpreter call: the pending exception's text, the
  // memory limit, or the Context's error when the run was stopped.
  [[noreturn]] void Fail(Stage stage) {
    JSContext* cx = Cx();
    Job* job = Current();
    if (JS_IsExceptionPending(cx)) {
      ErrorText e = TakeErrorText(cx, options_.result_bytes, [job] { return job && (job->cancelled.load() || job->ctx.Done()); });
      if (!e.stopped) throw ScriptError(stage, std::move(e.text));
    }
    if (over_memory_) {
      throw ScriptError(stage, "out of memory: scripts hold more than " +
                                   std::to_string(options_.heap_bytes_per_thread) + " bytes");
    }
    // The Context itself, not only the job's flag: the flag is set by one of the Context's
    // done-callbacks, and another of them (the one that wakes a sleeping script) may run first,
    // so the script can stop before the flag is up. The Context is ended before any callback runs.
    if (job && (job->cancelled.load() || job->ctx.Done())) ThrowEnded(stage, job->ctx);
    throw ScriptError(stage, "script terminated");
  }

  // The bounds of reading the running job's result.
  ResultBudget Budget(Job& job) const {
    return ResultBudget(options_.result_bytes, [&job] { return job.cancelled.load() || job.ctx.Done(); });
  }

  JSObject* Global(std::uint64_t realm) {
    auto it = realms_.find(realm);
    if (it == realms_.end()) throw ScriptError(Stage::kCall, "the engine has been released");
    running_realm_ = realm;
    return it->second->get();
  }

  // The engine was dropped for holding the thread past its memory limit; safe from any thread.
  bool Dropped(std::uint64_t realm) const {
    if (retired_.load()) return true;
    std::lock_guard lock(dropped_mu_);
    return dropped_.contains(realm);
  }

  // The running job was cancelled longer than grace ago and still holds the thread: a native
  // step that takes no interrupt (a search through a long text, say). Safe from any thread.
  bool HeldPast(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration grace) const {
    std::lock_guard lock(mu_);
    if (!running_) return false;
    std::int64_t at = running_->cancelled_at.load();
    return at != 0 && now.time_since_epoch().count() - at > grace.count();
  }

  // Takes no further job, for good: the queued ones fail as never run (see NotRun), later ones
  // at once, and the thread ends when its running job returns. Its engines count as dropped, so
  // the cache builds them anew elsewhere. Safe from any thread.
  void Retire() {
    std::deque<std::shared_ptr<Job>> left;
    {
      std::lock_guard lock(mu_);
      retired_.store(true);
      stopping_ = true;
      left.swap(queue_);
      queued_.fetch_sub(left.size());
    }
    cv_.notify_all();
    for (auto& job : left) Refuse(*job);
  }

  // The thread has finished (and torn its context down). Safe from any thread.
  bool Ended() const { return ended_.load(); }

  std::uint64_t Keep(std::uint64_t realm, JS::HandleValue v) {
    std::uint64_t id = next_slot_++;
    slots_.emplace(id, Slot{realm, std::make_unique<JS::PersistentRootedValue>(Cx(), v)});
    return id;
  }

  // The value of a slot, wrapped for the current realm.
  bool SlotValue(std::uint64_t slot, JS::MutableHandleValue out) {
    auto it = slots_.find(slot);
    if (it == slots_.end()) {
      out.setUndefined();
      return true;
    }
    out.set(it->second.value->get());
    return JS_WrapValue(Cx(), out);
  }

  std::uint64_t SlotRealm(std::uint64_t slot) const {
    auto it = slots_.find(slot);
    return it == slots_.end() ? 0 : it->second.realm;
  }

  void ReleaseSlot(std::uint64_t slot) { slots_.erase(slot); }

  std::uint64_t BuildRealm();

  void ReleaseRealm(std::uint64_t realm) {
    Forget(realm);
    {
      std::lock_guard lock(dropped_mu_);
      dropped_.erase(realm);
    }
    // The engine's memory goes with the next collection, which the heap's growth starts; a
    // forced one here would stall the engines that share the thread.
    JS_MaybeGC(Cx());
  }

 private:
  struct Slot {
    std::uint64_t realm;
    std::unique_ptr<JS::PersistentRootedValue> value;
  };

  // Marks the job stopped: skipped if it has not started, interrupted if it runs. Safe from any
  // thread; the flag and current_ are checked in opposite orders here and in Main, so one of the
  // two sides always sees the other.
  void Cancel(Job& j) {
    std::int64_t none = 0;
    j.cancelled_at.compare_exchange_strong(none, std::chrono::steady_clock::now().time_since_epoch().count());
    j.cancelled.store(true);
    if (current_.load() == &j) JS_RequestInterruptCallback(cx_.load());
  }

  // Stops the running job when it was cancelled or its scripts hold too much memory; false ends
  // the script without an exception, so a script cannot catch it.
  static bool OnInterrupt(JSContext* cx) {
    auto* self = static_cast<Worker*>(JS_GetContextPrivate(cx));
    Job* job = self->current_.load();
    if (!job) return true;
    if (job->cancelled.load()) return false;
    return self->WithinMemory();
  }

  // A collection ends: what it left is measured at the script's next interrupt check. Buffer
  // contents are allocated outside the collected heap, whose limit does not see them, but their
  // growth is what starts collections.
  static void OnGC(JSContext* cx, JSGCStatus status, JS::GCReason, void* data) {
    auto* self = static_cast<Worker*>(data);
    if (status == JSGC_END && self->current_.load()) JS_RequestInterruptCallback(cx);
  }

  // The memory the scripts of this thread hold: the collected heap and what its cells keep
  // outside it (buffer contents, string characters, array elements), as the collector counts
  // them.
  double MemoryInUse() {
    JSContext* cx = Cx();
    JS::RootedObject info(cx, memory_info_->get());
    JSAutoRealm ar(cx, info);
    double total = 0;
    JS::RootedValue v(cx);
    for (const char* key : {"gcBytes", "mallocBytes"}) {
      if (!JS_GetProperty(cx, info, key, &v)) {
        JS_ClearPendingException(cx);
        continue;
      }
      if (v.isNumber()) total += v.toNumber();
    }
    return total;
  }

  bool OverLimit() { return MemoryInUse() > static_cast<double>(options_.heap_bytes_per_thread); }

  // Over the limit the garbage is collected first: only what the scripts still hold counts.
  bool WithinMemory() {
    if (!OverLimit()) return true;
    JS_GC(Cx());
    if (!OverLimit()) return true;
    over_memory_ = true;
    return false;
  }

  // After a job. A job stopped at the limit leaves garbage: collected at once. When the thread
  // stays past its limit all the same, the engine the job ran in keeps it (in its globals or
  // _state) and is dropped, or every later run on the thread would fail too.
  void ReclaimMemory() {
    bool stopped = std::exchange(over_memory_, false);
    if (!stopped && !OverLimit()) return;
    JS_GC(Cx());
    if (running_realm_ == 0 || !OverLimit()) return;
    std::uint64_t realm = running_realm_;
    {
      std::lock_guard lock(dropped_mu_);
      dropped_.insert(realm);
    }
    Forget(realm);
    JS_GC(Cx());
  }

  // The engine's global and the values kept for its callers.
  void Forget(std::uint64_t realm) {
    for (auto it = slots_.begin(); it != slots_.end();) {
      it = it->second.realm == realm ? slots_.erase(it) : std::next(it);
    }
    realms_.erase(realm);
  }

  [[noreturn]] static void ThrowEnded(Stage stage, const Context& ctx) {
    std::exception_ptr err = ctx.Error();
    std::string text = kit::contextx::ErrText(ctx.Err());
    throw ScriptError(stage, text, err);
  }

  void Enqueue(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        // A stopped thread runs nothing: waiters learn it at once.
        Refuse(*job);
        return;
      }
      queue_.push_back(std::move(job));
      queued_.fetch_add(1);
    }
    cv_.notify_one();
  }

  // Ends a job that never ran.
  void Refuse(Job& job) {
    std::lock_guard lock(job.mu);
    job.error = retired_.load()
                    ? std::make_exception_ptr(ScriptError(Stage::kCall, "the engine's thread is held by an earlier run",
                                                          nullptr, ScriptError::kNotRun))
                    : std::make_exception_ptr(ScriptError(Stage::kCall, "the script engine has stopped"));
    job.done = true;
    job.cv.notify_all();
  }

  void Init() {
    JSContext* cx = NewContext(options_.heap_bytes_per_thread, &promise_jobs_);
    cx_.store(cx);
    JS_SetContextPrivate(cx, this);
    JS_AddInterruptCallback(cx, &Worker::OnInterrupt);
    JS_SetGCCallback(cx, &Worker::OnGC, this);
    auto decode = [&](const Program& p) {
      JS::DecodeOptions options;
      options.borrowBuffer = true;  // the encoded bytes live as long as the process
      JS::Stencil* raw = nullptr;
      JS::TranscodeRange range(p.encoded.data(), p.encoded.size());
      if (JS::DecodeStencil(cx, options, range, &raw) != JS::TranscodeResult::Ok || !raw) {
        JS_ClearPendingException(cx);
        throw std::runtime_error("compile " + p.path + " err,cannot decode the compiled program");
      }
      return RefPtr<JS::Stencil>(already_AddRefed<JS::Stencil>(raw));
    };
    prelude_ = decode(programs_.prelude);
    for (const auto& p : programs_.libraries) libraries_.push_back(decode(p));
    // Engines share one zone per thread: it makes building an engine markedly cheaper, and
    // their globals stay apart all the same.
    JS::RealmOptions options;
    anchor_ = std::make_unique<JS::PersistentRootedObject>(
        cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (!anchor_->get()) throw std::runtime_error("jsengine: cannot create a global");
    {
      JSAutoRealm ar(cx, anchor_->get());
      memory_info_ = std::make_unique<JS::PersistentRootedObject>(cx, js::gc::NewMemoryInfoObject(cx));
    }
    if (!memory_info_->get()) throw std::runtime_error("jsengine: cannot create a global");
  }

  void Teardown() {
    slots_.clear();
    realms_.clear();
    memory_info_.reset();
    anchor_.reset();
    libraries_.clear();
    prelude_ = nullptr;
    if (JSContext* cx = cx_.exchange(nullptr)) {
      promise_jobs_.Detach(cx);
      DestroyContext(cx);
    }
  }

  void Main() {
    try {
      Init();
    } catch (...) {
      init_error_ = std::current_exception();
    }
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    if (init_error_) {
      Teardown();
      return;
    }
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;
        job = std::move(queue_.front());
        queue_.pop_front();
        running_ = job;
      }
      current_.store(job.get());
      running_realm_ = 0;
      if (!job->cancelled.load()) {
        try {
          job->fn();
        } catch (...) {
          job->error = std::current_exception();
        }
        if (JS_IsExceptionPending(Cx())) JS_ClearPendingException(Cx());
      }
      // However the run ended (it returned, threw, was stopped, or its result queued more
      // while it was read), none of its reactions or off-thread work runs in a later one.
      promise_jobs_.Reset(Cx());
      ReclaimMemory();
      current_.store(nullptr);
      {
        std::lock_guard lock(mu_);
        running_ = nullptr;
      }
      job->fn = nullptr;  // captured engine values are released here, on their thread
      queued_.fetch_sub(1);
      {
        std::lock_guard lock(job->mu);
        job->done = true;
      }
      job->cv.notify_all();
    }
    // Jobs posted while stopping fail at once (see Enqueue); the rest ran above.
    Teardown();
    ended_.store(true);
  }

  const Programs& programs_;
  RuntimeOptions options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable ready_cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::shared_ptr<Job> running_;  // the job taken last, until it has finished
  bool stopping_ = false;
  std::atomic<bool> retired_{false};
  std::atomic<bool> ended_{false};
  bool ready_ = false;
  std::exception_ptr init_error_;
  std::optional<BigThread> thread_;

  std::atomic<JSContext*> cx_{nullptr};
  std::atomic<Job*> current_{nullptr};
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> engines_{0};
  std::atomic<std::size_t> building_{0};

  // Thread-only state.
  RefPtr<JS::Stencil> prelude_;
  std::vector<RefPtr<JS::Stencil>> libraries_;
  std::unique_ptr<JS::PersistentRootedObject> anchor_;
  std::unique_ptr<JS::PersistentRootedObject> memory_info_;  // the collector's counts
  PromiseJobs promise_jobs_;
  bool over_memory_ = false;  // the running job was stopped for the memory limit
  std::uint64_t running_realm_ = 0;  // the engine the running job entered last
  mutable std::mutex dropped_mu_;
  std::unordered_set<std::uint64_t> dropped_;
  std::unordered_map<std::uint64_t, std::unique_ptr<JS::PersistentRootedObject>> realms_;
  std::unordered_map<std::uint64_t, Slot> slots_;
  std::uint64_t next_realm_ = 1;
  std::uint64_t next_slot_ = 1;

};

namespace {

Worker& ThisWorker(JSContext* cx) { return *static_cast<Worker*>(JS_GetContextPrivate(cx)); }

bool ArgString(JSContext* cx, const JS::CallArgs& args, unsigned i, std::string& out) {
  JS::RootedString s(cx, JS::ToString(cx, args.get(i)));
  return s && ToUtf8(cx, s, out);
}

bool DefineString(JSContext* cx, JS::HandleObject obj, const char* name, std::string_view text) {
  JS::RootedValue v(cx);
  return FromUtf8(cx, text, &v) && JS_DefineProperty(cx, obj, name, v, JSPROP_ENUMERATE);
}

// host.resolve(dir|null, id) -> {path, dir, source, json}
bool NativeResolve(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string dir, id;
  if (!args.get(0).isNullOrUndefined() && !ArgString(cx, args, 0, dir)) return false;
  if (!ArgString(cx, args, 1, id)) return false;
  ModuleFile m;
  try {
    m = ResolveModule(ThisWorker(cx).Options().module_folder, dir, id);
  } catch (const std::exception& e) {
    JS_ReportErrorUTF8(cx, "%s", e.what());
    return false;
  }
  JS::RootedObject out(cx, JS_NewPlainObject(cx));
  if (!out || !DefineString(cx, out, "path", m.path) || !DefineString(cx, out, "dir", m.dir) ||
      !DefineString(cx, out, "source", m.source) ||
      !JS_DefineProperty(cx, out, "json", m.json, JSPROP_ENUMERATE))
    return false;
  args.rval().setObject(*out);
  return true;
}

// host.compile(source, path) -> function (exports, require, module, __filename, __dirname)
bool NativeCompile(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string source, path;
  if (!ArgString(cx, args, 0, source) || !ArgString(cx, args, 1, path)) return false;
  static const char* const kArgs[] = {"exports", "require", "module", "__filename", "__dirname"};
  JS::CompileOptions opts(cx);
  opts.setFileAndLine(path.c_str(), 1);
  JS::SourceText<mozilla::Utf8Unit> text;
  if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) return false;
  JS::RootedObjectVector env(cx);
  JSFunction* fn = JS::CompileFunction(cx, env, opts, "module", 5, kArgs, text);
  if (!fn) return false;
  args.rval().setObject(*JS_GetFunctionObject(fn));
  return true;
}

// host.write(text): one console line on standard error, behind the local date and time. Queued
// for the stream's writer: the script's thread never waits for the stream.
bool NativeWrite(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string text;
  if (!ArgString(cx, args, 0, text)) return false;
  kit::logger::PlainLog(text);
  args.rval().setUndefined();
  return true;
}

// host.random(integerTypedArray): fills it from OpenSSL's generator and returns it.
bool NativeRandom(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!args.get(0).isObject() || !JS_IsTypedArrayObject(&args.get(0).toObject())) {
    JS_ReportErrorASCII(cx, "crypto.getRandomValues: the argument must be an integer typed array");
    return false;
  }
  JS::RootedObject arr(cx, &args.get(0).toObject());
  switch (JS_GetArrayBufferViewType(arr)) {
    case js::Scalar::Float32:
    case js::Scalar::Float64:
      JS_ReportErrorASCII(cx, "crypto.getRandomValues: the argument must be an integer typed array");
      return false;
    default:
      break;
  }
  std::size_t len = JS_GetArrayBufferViewByteLength(arr);
  if (len > kMaxRandomBytes) {
    JS_ReportErrorASCII(cx, "crypto.getRandomValues: %zu bytes asked, at most 65536 allowed", len);
    return false;
  }
  bool ok = true;
  {
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    void* data = JS_GetArrayBufferViewData(arr, &shared, nogc);
    if (len > 0) ok = RAND_bytes(static_cast<unsigned char*>(data), static_cast<int>(len)) == 1;
  }
  if (!ok) {
    JS_ReportErrorASCII(cx, "crypto.getRandomValues: the random generator failed");
    return false;
  }
  args.rval().setObject(*arr);
  return true;
}

}  // namespace

// apilib.SleepMill(ms): blocks the engine's thread, ending early when the run's Context ends.
bool NativeSleepMill(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  double ms = 0;
  if (!JS::ToNumber(cx, args.get(0), &ms)) return false;
  args.rval().setUndefined();
  if (!(ms >= 1)) return true;  // 0, negative and NaN return at once
  Worker& w = ThisWorker(cx);
  Job* job = w.Current();
  Context ctx = job ? job->ctx : Context::Background();
  auto millis = static_cast<std::int64_t>(std::min(ms, 1e12));
  // false without an exception stops the script; the run then fails with the Context's error.
  return api::Lib::Shared().SleepMill(ctx, millis);
}

std::uint64_t Worker::BuildRealm() {
  JSContext* cx = Cx();
  JS::RealmOptions options;
  options.creationOptions().setNewCompartmentInExistingZone(anchor_->get());
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) Fail(Stage::kLibrary);
  JSAutoRealm ar(cx, global);

  auto run = [&](RefPtr<JS::Stencil>& stencil, JS::MutableHandleValue rval) {
    JS::InstantiateOptions io;
    JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, io, stencil));
    return script && JS_ExecuteScript(cx, script, rval);
  };

  // require, console and crypto.
  JS::RootedValue setup(cx), finish(cx);
  if (!run(prelude_, &setup)) Fail(Stage::kLibrary);
  JS::RootedObject host(cx, JS_NewPlainObject(cx));
  if (!host || !JS_DefineFunction(cx, host, "resolve", NativeResolve, 2, 0) ||
      !JS_DefineFunction(cx, host, "compile", NativeCompile, 2, 0) ||
      !JS_DefineFunction(cx, host, "write", NativeWrite, 1, 0) ||
      !JS_DefineFunction(cx, host, "random", NativeRandom, 1, 0))
    Fail(Stage::kLibrary);
  JS::RootedValueArray<1> setup_args(cx);
  setup_args[0].setObject(*host);
  if (!JS::Call(cx, JS::UndefinedHandleValue, setup, setup_args, &finish)) Fail(Stage::kLibrary);

  // _state, before any library runs.
  JS::RootedObject state(cx, JS_NewPlainObject(cx));
  if (!state || !JS_DefineProperty(cx, global, "_state", state, JSPROP_ENUMERATE)) Fail(Stage::kSetGlobal);

  JS::RootedValue ignored(cx);
  for (auto& lib : libraries_) {
    if (!run(lib, &ignored)) Fail(Stage::kLibrary);
  }
  // The aliases, and the libraries as modules of require.
  if (!JS::Call(cx, JS::UndefinedHandleValue, finish, JS::HandleValueArray::empty(), &ignored))
    Fail(Stage::kLibrary);

  JS::RootedObject apilib(cx, JS_NewPlainObject(cx));
  if (!apilib || !JS_DefineFunction(cx, apilib, "SleepMill", NativeSleepMill, 1, JSPROP_ENUMERATE) ||
      !JS_DefineProperty(cx, global, "apilib", apilib, JSPROP_ENUMERATE))
    Fail(Stage::kLibrary);

  std::uint64_t id = next_realm_++;
  realms_.emplace(id, std::make_unique<JS::PersistentRootedObject>(cx, global));
  return id;
}

// ---------------------------------------------------------------------------------------------
// VmCore and values.

VmCore::VmCore(std::shared_ptr<Worker> worker, std::uint64_t id) : worker_(std::move(worker)), id_(id) {
  worker_->EngineMade();
}

VmCore::~VmCore() {
  Worker* w = worker_.get();
  w->EngineGone();
  std::uint64_t id = id_;
  w->Post([w, id] { w->ReleaseRealm(id); });
}

ValueRef::~ValueRef() {
  Worker* w = &vm_->GetWorker();
  std::uint64_t slot = slot_;
  // vm_ goes after this post, so the value is released before its engine.
  w->Post([w, slot] { w->ReleaseSlot(slot); });
}

bool VmCore::Dropped() const { return worker_->Dropped(id_); }

const std::shared_ptr<ValueRef>& ValueAccess::Ref(const EngineValue& v) { return v.ref_; }

EngineValue VmCore::MakeValue(std::uint64_t slot, bool is_function) {
  return EngineValue(std::make_shared<ValueRef>(shared_from_this(), slot, is_function));
}

namespace {

// Arguments on the engine's thread: foreign engine values arrive as their plain values; a
// uint64_t is a value slot of this thread.
using LocalArg = std::variant<nlohmann::json, Date, std::uint64_t>;

std::vector<LocalArg> Localize(const Context& ctx, const Worker& here, const std::vector<Arg>& args) {
  std::vector<LocalArg> out;
  out.reserve(args.size());
  for (const Arg& a : args) {
    const auto& v = a.Get();
    if (const auto* j = std::get_if<nlohmann::json>(&v)) {
      out.emplace_back(std::in_place_type<nlohmann::json>, *j);
    } else if (const auto* d = std::get_if<Date>(&v)) {
      out.emplace_back(std::in_place_type<Date>, *d);
    } else {
      const auto& ev = std::get<EngineValue>(v);
      const auto& ref = ValueAccess::Ref(ev);
      if (!ref) {
        out.emplace_back(std::in_place_type<nlohmann::json>, nullptr);
      } else if (&ref->Vm()->GetWorker() == &here) {
        out.emplace_back(std::in_place_type<std::uint64_t>, ref->Slot());
      } else {
        out.emplace_back(std::in_place_type<nlohmann::json>, ref->Vm()->Export(ctx, ev).value);
      }
    }
  }
  return out;
}

bool ToEngine(JSContext* cx, Worker& w, const LocalArg& a, JS::MutableHandleValue out) {
  if (const auto* j = std::get_if<nlohmann::json>(&a)) return ImportJson(cx, *j, out);
  if (const auto* d = std::get_if<Date>(&a)) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d->time_since_epoch()).count();
    JSObject* date = JS::NewDateObject(cx, JS::TimeClip(static_cast<double>(ms)));
    if (!date) return false;
    out.setObject(*date);
    return true;
  }
  return w.SlotValue(std::get<std::uint64_t>(a), out);
}

bool ToId(JSContext* cx, std::string_view key, JS::MutableHandleId id) {
  JS::RootedValue v(cx);
  if (!FromUtf8(cx, key, &v)) return false;
  JS::RootedString s(cx, v.toString());
  return JS_StringToId(cx, s, id);
}

}  // namespace

EngineValue VmCore::RunScript(const Context& ctx, Stage stage, std::string_view source, std::string_view name,
                              std::string_view then_global) {
  auto self = shared_from_this();
  return worker_->Await(ctx, stage,
                        [self, stage, src = std::string(source), nm = std::string(name),
                         key = std::string(then_global)](Job&) -> EngineValue {
                          Worker& w = *self->worker_;
                          JSContext* cx = w.Cx();
                          JS::RootedObject global(cx, w.Global(self->id_));
                          JSAutoRealm ar(cx, global);
                          JS::CompileOptions opts(cx);
                          opts.setFileAndLine(nm.c_str(), 1);
                          JS::SourceText<mozilla::Utf8Unit> text;
                          JS::RootedValue rv(cx);
                          if (!text.init(cx, src.data(), src.size(), JS::SourceOwnership::Borrowed) ||
                              !JS::Evaluate(cx, opts, text, &rv))
                            w.Fail(stage);
                          if (!w.RunPromiseJobs()) w.Fail(stage);
                          if (!key.empty()) {
                            JS::RootedId id(cx);
                            if (!ToId(cx, key, &id) || !JS_GetPropertyById(cx, global, id, &rv)) w.Fail(stage);
                          }
                          bool fn = rv.isObject() && JS::IsCallable(&rv.toObject());
                          return self->MakeValue(w.Keep(self->id_, rv), fn);
                        });
}

EngineValue VmCore::GetGlobal(const Context& ctx, std::string_view key) {
  auto self = shared_from_this();
  return worker_->Await(ctx, Stage::kCall, [self, k = std::string(key)](Job&) -> EngineValue {
    Worker& w = *self->worker_;
    JSContext* cx = w.Cx();
    JS::RootedObject global(cx, w.Global(self->id_));
    JSAutoRealm ar(cx, global);
    JS::RootedId id(cx);
    JS::RootedValue rv(cx);
    if (!ToId(cx, k, &id) || !JS_GetPropertyById(cx, global, id, &rv)) w.Fail(Stage::kCall);
    bool fn = rv.isObject() && JS::IsCallable(&rv.toObject());
    return self->MakeValue(w.Keep(self->id_, rv), fn);
  });
}

void VmCore::SetGlobal(const Context& ctx, std::string_view key, const Arg& value) {
  auto local = Localize(ctx, *worker_, {value});
  auto self = shared_from_this();
  worker_->Await(ctx, Stage::kSetGlobal, [self, k = std::string(key), local = std::move(local)](Job&) {
    Worker& w = *self->worker_;
    JSContext* cx = w.Cx();
    JS::RootedObject global(cx, w.Global(self->id_));
    JSAutoRealm ar(cx, global);
    JS::RootedId id(cx);
    JS::RootedValue v(cx);
    if (!ToId(cx, k, &id) || !ToEngine(cx, w, local[0], &v) || !JS_SetPropertyById(cx, global, id, v))
      w.Fail(Stage::kSetGlobal);
  });
}

Result VmCore::Call(const Context& ctx, const EngineValue& fn, const std::vector<Arg>& args) {
  auto local = Localize(ctx, *worker_, args);
  const auto& ref = ValueAccess::Ref(fn);
  if (!ref || &ref->Vm()->GetWorker() != worker_.get())
    throw ScriptError(Stage::kCall, "TypeError: handler is not a function of this engine");
  auto self = shared_from_this();
  return worker_->Await(ctx, Stage::kCall, [self, fn, local = std::move(local)](Job& job) -> Result {
    Worker& w = *self->worker_;
    JSContext* cx = w.Cx();
    JS::RootedObject global(cx, w.Global(self->id_));
    JSAutoRealm ar(cx, global);
    JS::RootedValueVector argv(cx);
    JS::RootedValue v(cx), f(cx), rv(cx);
    for (const auto& a : local) {
      if (!ToEngine(cx, w, a, &v) || !argv.append(v)) w.Fail(Stage::kCall);
    }
    if (!w.SlotValue(ValueAccess::Ref(fn)->Slot(), &f)) w.Fail(Stage::kCall);
    if (!JS::Call(cx, JS::UndefinedHandleValue, f, JS::HandleValueArray(argv), &rv)) w.Fail(Stage::kCall);
    if (!w.RunPromiseJobs()) w.Fail(Stage::kCall);
    Result r;
    ResultBudget budget = w.Budget(job);
    if (!ExportValue(cx, rv, r.value, budget) || !TextOf(cx, rv, r.text, budget)) w.Fail(Stage::kCall);
    return r;
  });
}

Result VmCore::Export(const Context& ctx, const EngineValue& value) {
  const auto& ref = ValueAccess::Ref(value);
  if (!ref) return Result{nullptr, "undefined"};
  if (&ref->Vm()->GetWorker() != worker_.get()) return ref->Vm()->Export(ctx, value);
  auto self = shared_from_this();
  return worker_->Await(ctx, Stage::kCall, [self, value](Job& job) -> Result {
    Worker& w = *self->worker_;
    JSContext* cx = w.Cx();
    std::uint64_t slot = ValueAccess::Ref(value)->Slot();
    JS::RootedObject global(cx, w.Global(w.SlotRealm(slot)));
    JSAutoRealm ar(cx, global);
    JS::RootedValue v(cx);
    Result r;
    ResultBudget budget = w.Budget(job);
    if (!w.SlotValue(slot, &v) || !ExportValue(cx, v, r.value, budget) || !TextOf(cx, v, r.text, budget))
      w.Fail(Stage::kCall);
    return r;
  });
}

// ---------------------------------------------------------------------------------------------
// Runtime.

Runtime::Runtime(const RuntimeOptions& options) : options_(options), programs_(CompiledPrograms()) {
  options_.threads = std::max<std::size_t>(1, options_.threads);
  workers_.push_back(StartWorker());
  memory_watch_ = std::jthread([this](std::stop_token stop) {
    std::mutex m;
    std::unique_lock lock(m);
    while (!stop.stop_requested()) {
      memory_watch_cv_.wait_for(lock, stop, kMemoryCheckEvery, [] { return false; });
      {
        std::lock_guard workers(mu_);
        for (auto& w : workers_) w->CheckMemorySoon();
      }
      RetireHeld();
    }
  });
}

Runtime::~Runtime() {
  // First: it reaches into the workers' contexts.
  memory_watch_.request_stop();
  if (memory_watch_.joinable()) memory_watch_.join();
  std::lock_guard lock(mu_);
  for (auto& w : workers_) w->Stop();
  for (auto& w : held_) w->Stop();  // waits for the steps that hold them
}

void Runtime::RetireHeld() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Worker>> retire, gone;
  {
    std::lock_guard lock(mu_);
    // Only this list still refers to one that has ended: it goes, here and not on its own thread.
    for (auto it = held_.begin(); it != held_.end();) {
      if ((*it)->Ended() && it->use_count() == 1) {
        gone.push_back(std::move(*it));
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
    // The bound counts the threads still held; an ended one that an engine still refers to
    // costs nothing but its record.
    auto held = static_cast<std::size_t>(
        std::count_if(held_.begin(), held_.end(), [](const auto& w) { return !w->Ended(); }));
    for (auto it = workers_.begin(); it != workers_.end() && held < options_.held_threads;) {
      if ((*it)->HeldPast(now, kHeldGrace)) {
        ++held;
        retire.push_back(*it);
        held_.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : retire) {
    w->Retire();
    kit::logger::Warnf("jsengine: a JS thread still runs more than %d ms past its run's end; another takes its place",
                       std::chrono::duration_cast<std::chrono::milliseconds>(kHeldGrace).count());
  }
}

std::shared_ptr<Worker> Runtime::StartWorker() {
  auto w = std::make_shared<Worker>(programs_, options_);
  w->Start();
  return w;
}

std::shared_ptr<Worker> Runtime::Place() {
  std::lock_guard lock(mu_);
  // An engine gets a thread of its own while there are fewer engines than the thread limit, so
  // calls of different engines run in parallel; beyond it engines share the least loaded thread.
  std::shared_ptr<Worker> chosen;
  for (auto& w : workers_) {
    if (w->Engines() == 0) {
      chosen = w;
      break;
    }
  }
  if (!chosen && workers_.size() < options_.threads) {
    workers_.push_back(StartWorker());
    chosen = workers_.back();
  }
  if (!chosen) {
    chosen = *std::min_element(workers_.begin(), workers_.end(), [](const auto& a, const auto& b) {
      return std::pair(a->Engines(), a->Queued()) < std::pair(b->Engines(), b->Queued());
    });
  }
  chosen->BuildStarted();  // under the lock, so a concurrent placement sees it
  return chosen;
}

std::shared_ptr<VmCore> Runtime::NewVm(const Context& ctx) {
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<Worker> w = Place();
    // Counted as building until the job is gone, run or not.
    auto building = std::shared_ptr<Worker>(w.get(), [keep = w](Worker* p) { p->BuildEnded(); });
    try {
      // The engine is made on its thread: when the caller has left, dropping it releases the
      // global there.
      return w->Await(ctx, Stage::kLibrary,
                      [w, building](Job&) { return std::make_shared<VmCore>(w, w->BuildRealm()); });
    } catch (const ScriptError& e) {
      // Queued on a thread retired meanwhile: the next placement finds another.
      if (!e.NotRun() || attempt > 0) throw;
    }
  }
}

}  // namespace jsengine::detail
