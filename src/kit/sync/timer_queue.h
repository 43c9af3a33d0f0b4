#pragma once

// A single thread that runs callbacks at given instants. It is the low-level core under the
// contexts' deadlines and the TimerEngine; it knows nothing of logging, so a callback that throws
// is handed to the error handler given at construction.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace kit::sync {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;  // never 0
  using ErrorHandler = std::function<void(std::exception_ptr)>;

  explicit TimerQueue(ErrorHandler on_error = {});
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs fn on the queue's thread at `when` and, with a period above zero, again every period
  // after that (ticks missed while the thread was busy are skipped, not run in a burst).
  // After Stop() nothing is scheduled and 0 is returned.
  Id At(Clock::time_point when, std::function<void()> fn, Clock::duration period = {});

  // True when the timer was still scheduled; a callback that is running is not interrupted,
  // but a repeating one does not run again.
  bool Cancel(Id id);

  // Drops every scheduled timer, waits for a running callback and ends the thread. Idempotent.
  void Stop();

  std::size_t Pending() const;

 private:
  struct Entry {
    std::function<void()> fn;
    Clock::time_point when;
    Clock::duration period;
  };

  void Loop();

  ErrorHandler on_error_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<Id, Entry> entries_;
  std::set<std::pair<Clock::time_point, Id>> order_;
  Id next_id_ = 1;
  // When the thread looks at the timers next; min() while it is awake, max() while none wait.
  Clock::time_point wake_at_ = Clock::time_point::min();
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kit::sync
