#pragma once

// The one timer engine for timed work (batch-log removal, cron, plans): delayed and repeating
// tasks, cancelled by handle. The timer thread only dispatches; the tasks run on an executor, so
// a slow task delays no other timer. A repeating task does not start again while its previous
// run is still going (that tick is skipped). A task that throws is caught and logged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "kit/sync/executor.h"
#include "kit/sync/timer_queue.h"

namespace kit::sync {

class TimerEngine {
 public:
  using Clock = std::chrono::steady_clock;
  using Handle = std::uint64_t;  // 0 is never a valid handle

  // Tasks run on an executor of the engine's own with this many threads at most.
  explicit TimerEngine(std::size_t max_threads = 8);
  ~TimerEngine();  // Stop()
  TimerEngine(const TimerEngine&) = delete;
  TimerEngine& operator=(const TimerEngine&) = delete;

  Handle After(Clock::duration delay, std::function<void()> fn);
  Handle At(Clock::time_point when, std::function<void()> fn);
  // At a wall-clock instant (converted once to the steady clock; re-plan after clock changes).
  Handle At(std::chrono::system_clock::time_point when, std::function<void()> fn);
  // First run after one period, then every period.
  Handle Every(Clock::duration period, std::function<void()> fn);

  // True when the timer was still scheduled. A run in progress finishes.
  bool Cancel(Handle h);

  // Cancels every timer, then waits for running tasks. Idempotent; later calls schedule nothing
  // and return 0.
  void Stop();

  std::size_t Pending() const { return queue_.Pending(); }

 private:
  std::function<void()> Dispatch(std::function<void()> fn, bool repeating);

  Executor exec_;
  TimerQueue queue_;
};

}  // namespace kit::sync
