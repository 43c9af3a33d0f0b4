#pragma once

// A bounded pool for background work: threads are started on demand up to a cap, an idle thread
// leaves after a while, and Stop() drains (queued tasks still run) before it returns. The queue
// may have a cap too: past it Submit refuses the task at once and never waits. A task that
// throws is caught and logged; it never ends the process.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/thread/thread.hpp>

namespace kit::sync {

class Executor {
 public:
  struct Options {
    std::size_t max_threads = 16;                    // the cap
    std::chrono::milliseconds idle_timeout{30000};   // an idle thread leaves after this
    std::string name = "executor";                   // shown in the log of a failed task
    std::size_t max_queue = 0;                       // tasks waiting for a thread; 0: no cap
    std::size_t stack_size = 0;                      // bytes of each thread's stack; 0: the system's
  };

  Executor();
  explicit Executor(Options options);
  ~Executor();  // Stop()
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues the task; a thread is started when none is idle and the cap allows. False after
  // Stop() began or when the queue is at its cap (the task is dropped); Stopped() tells which.
  bool Submit(std::function<void()> task);

  // Submit with a future of the result; a throw reaches the future (and is not logged).
  template <class F>
  auto Async(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    if (!Submit([task] { (*task)(); })) {
      std::promise<R> p;
      p.set_exception(std::make_exception_ptr(std::runtime_error(name_ + (Stopped() ? " is stopped" : " is full"))));
      return p.get_future();
    }
    return fut;
  }

  // Refuses new tasks, runs every queued task, waits for the running ones and ends the threads.
  // Idempotent. Called from one of its own tasks it does not wait for that task's thread.
  void Stop();

  std::size_t Threads() const;  // threads alive now
  std::size_t Pending() const;  // tasks queued, not yet started
  std::size_t Running() const;  // tasks running now
  bool Stopped() const;
  const std::string& Name() const { return name_; }
  // The caps it was made with (a thread cap of 0 reads as 1).
  const Options& Settings() const { return opt_; }

 private:
  void Worker();
  void JoinFinished(std::unique_lock<std::mutex>& lk);

  Options opt_;
  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  // Boost's threads, since a pool's threads may need a stack of their own size.
  std::map<boost::thread::id, boost::thread> threads_;
  std::vector<boost::thread> finished_;  // threads that left; joined by the next caller
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

// Runs task and logs what it throws ("<what> failed: <text>"); never throws itself.
void RunLogged(const std::string& what, const std::function<void()>& task) noexcept;

}  // namespace kit::sync
