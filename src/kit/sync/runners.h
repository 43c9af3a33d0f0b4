#pragma once

// Threads that run posted callbacks. A callback goes to an idle thread, or to a new one while
// fewer than the cap are running, so a slow callback holds only its own thread; past the cap,
// callbacks wait in order for the next free thread. Threads are started on demand and kept
// until Stop(). It knows nothing of logging: a callback that throws is handed to the error
// handler given at construction.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kit::sync {

// Runs fn; what it throws goes to on_error (when set) and no further.
void RunHandled(const std::function<void()>& fn, const std::function<void(std::exception_ptr)>& on_error) noexcept;

// Post never waits for a callback to run or end.
class Runners {
 public:
  using ErrorHandler = std::function<void(std::exception_ptr)>;

  explicit Runners(std::size_t max_threads, ErrorHandler on_error = {});
  ~Runners();  // Stop()
  Runners(const Runners&) = delete;
  Runners& operator=(const Runners&) = delete;

  // Hands fn to a thread. False after Stop() (fn is dropped).
  bool Post(std::function<void()> fn);

  // Runs what is queued, waits for the running callbacks and ends the threads. Idempotent.
  void Stop();

  std::size_t Threads() const;

 private:
  void Loop();

  const std::size_t max_threads_;
  ErrorHandler on_error_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;  // threads waiting for a callback
  bool stopping_ = false;
};

}  // namespace kit::sync
