#pragma once

// A mutex whose lock is waited for with a Context: a waiter gives up when its caller's Context
// ends, so one holder stuck on a peer never holds up its queue of waiters past their bounds.
//
//   ContextMutex mu;
//   ContextMutex::Guard guard(mu, ctx);   // throws ctx's error when it ends first

#include <condition_variable>
#include <exception>
#include <mutex>

#include "kit/contextx/context.h"
#include "kit/contextx/wait.h"

namespace kit::sync {

class ContextMutex {
 public:
  // Takes the lock; throws ctx's error (contextx::Canceled() / DeadlineExceeded()) when ctx
  // ends first.
  void Lock(const contextx::Context& ctx) {
    std::unique_lock lk(mu_);
    if (!contextx::Wait(ctx, cv_, lk, [&] { return !held_; })) {
      lk.unlock();
      if (auto e = ctx.Error()) std::rethrow_exception(e);
      std::rethrow_exception(contextx::DeadlineExceeded());
    }
    held_ = true;
  }
  void Unlock() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_all();  // a waiter whose Context ends as it wakes must not swallow the wake-up
  }

  class Guard {
   public:
    Guard(ContextMutex& mu, const contextx::Context& ctx) : mu_(mu) { mu_.Lock(ctx); }
    ~Guard() { mu_.Unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    ContextMutex& mu_;
  };

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
};

}  // namespace kit::sync
