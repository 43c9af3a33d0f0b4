#pragma once

// Internal: one JS thread with its queue of jobs, its context, its engines and the values kept
// for callers. The Runtime (runtime.h) starts them, places engines on them and retires the held
// ones (worker.cc).

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "flow/jsengine/promise_jobs.h"
#include "flow/jsengine/runtime.h"
#include "flow/jsengine/sm.h"
#include "flow/jsengine/thrown.h"
#include "kit/contextx/wait.h"

namespace jsengine::detail {

// Every JS thread gets a large stack; the interpreter's recursion limit stays well inside it.
constexpr std::size_t kThreadStack = std::size_t{16} << 20;

// A new context (runtime.cc). jobs: the context's promise reactions and off-thread work; by
// default the engine's own queue.
JSContext* NewContext(std::size_t heap_bytes, PromiseJobs* jobs = nullptr);
void DestroyContext(JSContext* cx);
extern const JSClass kGlobalClass;

// A thread with a known stack size (std::thread takes the process default, which may be small).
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

// ---------------------------------------------------------------------------------------------
// Worker: one JS thread with its context, its engines (globals) and the values kept for callers.

struct Job {
  std::function<void()> fn;
  Context ctx;
  std::atomic<bool> cancelled{false};
  // When it was first cancelled, on the steady clock (nanoseconds); 0 until then.
  std::atomic<std::int64_t> cancelled_at{0};
  // When its thread started it, on the same clock; 0 until then. Under the worker's mutex.
  std::int64_t started_at = 0;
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

  // The running job was stopped longer than grace ago and still holds the thread: a native
  // step that takes no interrupt (a search through a long text, say). A job cancelled just
  // before it started counts from its start. Safe from any thread.
  bool HeldPast(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration grace) const {
    std::lock_guard lock(mu_);
    if (!running_) return false;
    std::int64_t at = running_->cancelled_at.load();
    return at != 0 && now.time_since_epoch().count() - std::max(at, running_->started_at) > grace.count();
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
      bool run = false;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;
        job = std::move(queue_.front());
        queue_.pop_front();
        // One cancelled in the queue is skipped: it never holds the thread.
        run = !job->cancelled.load();
        if (run) {
          job->started_at = std::chrono::steady_clock::now().time_since_epoch().count();
          running_ = job;
        }
      }
      current_.store(job.get());
      running_realm_ = 0;
      if (run) {
        try {
          job->fn();
        } catch (...) {
          job->error = std::current_exception();
        }
        if (JS_IsExceptionPending(Cx())) JS_ClearPendingException(Cx());
      }
      // However the run ended (it returned, threw, was stopped, or its result queued more
      // while it was read), none of its reactions runs in a later one.
      promise_jobs_.Discard();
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
      // Nor does the work it started off the thread. Ending that waits for what a helper thread
      // is doing for it now, so it comes after the caller has its answer.
      promise_jobs_.Reset(Cx());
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

inline Worker& ThisWorker(JSContext* cx) { return *static_cast<Worker*>(JS_GetContextPrivate(cx)); }

}  // namespace jsengine::detail
