#pragma once

// Internal: the promise job queue of a JS thread.

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "flow/jsengine/sm.h"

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

}  // namespace jsengine::detail
