// Stopping a running statement when its caller's Context ends (used by the drivers only).
#pragma once

#include <functional>
#include <mutex>
#include <thread>

#include "kit/contextx/context.h"

namespace gormdb::driver {

// While alive, an end of ctx runs `interrupt` once on a thread of its own (a Context's callbacks
// must be short, and a cancel request or KILL QUERY is a network round trip). The destructor
// waits for that thread, so the connection is not used again before the interrupt is done.
class InterruptGuard {
 public:
  InterruptGuard(const kit::contextx::Context& ctx, std::function<void()> interrupt);
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // True once the interrupt was started.
  bool Fired() const;
  // Rethrows the context's error when the interrupt was started.
  void ThrowIfFired() const;

 private:
  const kit::contextx::Context& ctx_;
  std::function<void()> interrupt_;
  mutable std::mutex mu_;
  bool fired_ = false;
  std::thread worker_;
  kit::contextx::Registration reg_;
};

}  // namespace gormdb::driver
