#pragma once

// Tasks side by side under one Context; the first failure (a throw) cancels the group's Context
// so that the siblings can give up, and Wait() rethrows that first failure.
//
//   sync::ErrGroup g(ctx);
//   for (auto& inst : instances) g.Go([&](const contextx::Context& c) { Push(c, inst); });
//   g.Wait();

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/contextx/context.h"
#include "kit/sync/executor.h"

namespace kit::sync {

class ErrGroup {
 public:
  // With an executor the tasks run on it (mind its cap when tasks wait for each other);
  // without one each task gets a thread of its own.
  explicit ErrGroup(const contextx::Context& parent, Executor* executor = nullptr);
  // Waits for the tasks (the failure, if any, is dropped when Wait() was not called).
  ~ErrGroup();
  ErrGroup(const ErrGroup&) = delete;
  ErrGroup& operator=(const ErrGroup&) = delete;

  // The group's context: ends at the first failure, when the parent ends, or after Wait().
  const contextx::Context& Context() const { return ctx_; }

  void Go(std::function<void(const contextx::Context&)> task);

  // Waits for every task, cancels the group's context and rethrows the first failure.
  void Wait();

  // The first failure so far, or null.
  std::exception_ptr FirstError() const;

 private:
  void Run(const std::function<void(const contextx::Context&)>& task);
  void WaitAll();

  contextx::Context ctx_;
  contextx::CancelFunc cancel_;
  Executor* executor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t active_ = 0;
  std::exception_ptr first_;
  std::vector<std::thread> threads_;
};

}  // namespace kit::sync
