/*
 * Schedules timed work on a TimerQueue whose thread only submits each due task to the engine's own
 * executor, so a slow task never holds the timer thread. Dispatch wraps the caller's function into
 * the quick callback that the queue runs. For repeating timers it adds a shared busy flag, which
 * drops a tick while the previous run is still queued or running. Stop stops the queue before
 * draining the executor, so no tick submits work after that point.
 */
#include "kit/sync/timer_engine.h"

#include "kit/errors/stack.h"
#include "kit/logger/logger.h"

namespace kit::sync {

// The executor is named "timer" for its failed-task logs. The queue's handler sees only failures
// of the dispatch callback itself, since each task runs inside RunLogged.
TimerEngine::TimerEngine(std::size_t max_threads)
    : exec_(Executor::Options{max_threads, std::chrono::milliseconds(30000), "timer"}),
      queue_([](std::exception_ptr e) {
        logger::Errorf("timer dispatch failed: %s", errors::Text(e));
      }) {}

TimerEngine::~TimerEngine() { Stop(); }

std::function<void()> TimerEngine::Dispatch(std::function<void()> fn, bool repeating) {
  // Shared so that every tick of a repeating timer runs the same function object without copying
  // its captures.
  auto task = std::make_shared<std::function<void()>>(std::move(fn));
  if (!repeating) {
    // If Submit refuses (executor stopping or full), this one-shot task is dropped without a log.
    return [this, task] { exec_.Submit([task] { RunLogged("timer task", *task); }); };
  }
  auto busy = std::make_shared<std::atomic<bool>>(false);
  return [this, task, busy] {
    // The exchange sets the flag and returns its old value; true means a run is still pending or
    // going.
    if (busy->exchange(true)) return;  // the previous run is still going
    if (!exec_.Submit([task, busy] {
          RunLogged("timer task", *task);
          busy->store(false);
        })) {
      // Clearing the flag on a refused Submit keeps later ticks from being skipped forever.
      busy->store(false);
    }
  };
}

TimerEngine::Handle TimerEngine::After(Clock::duration delay, std::function<void()> fn) {
  return queue_.At(Clock::now() + delay, Dispatch(std::move(fn), false));
}

TimerEngine::Handle TimerEngine::At(Clock::time_point when, std::function<void()> fn) {
  return queue_.At(when, Dispatch(std::move(fn), false));
}

TimerEngine::Handle TimerEngine::At(std::chrono::system_clock::time_point when,
                                    std::function<void()> fn) {
  // A past instant gives a negative offset, so the timer is due at once.
  auto left = when - std::chrono::system_clock::now();
  return At(Clock::now() + std::chrono::duration_cast<Clock::duration>(left), std::move(fn));
}

TimerEngine::Handle TimerEngine::Every(Clock::duration period, std::function<void()> fn) {
  // A zero or negative period returns 0, which is never a valid handle.
  if (period <= Clock::duration::zero()) return 0;
  return queue_.At(Clock::now() + period, Dispatch(std::move(fn), true), period);
}

bool TimerEngine::Cancel(Handle h) { return queue_.Cancel(h); }

void TimerEngine::Stop() {
  queue_.Stop();
  exec_.Stop();
}

}  // namespace kit::sync
