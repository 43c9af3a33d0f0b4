#pragma once

// Waiting bounded by a Context: every wait here returns as soon as the context is cancelled or
// its deadline passes, without polling.

#include <condition_variable>
#include <mutex>

#include "kit/contextx/context.h"

namespace kit::contextx {

// Waits on cv (with lock held) until pred() holds or ctx ends. Returns pred()'s final value:
// true when the condition holds, false when the context ended first. Notifiers of cv must
// change the predicate's state under the same mutex.
template <class Lock, class Pred>
bool Wait(const Context& ctx, std::condition_variable_any& cv, Lock& lock, Pred pred) {
  std::stop_token token = ctx.StopToken();
  if (auto d = ctx.Deadline()) return cv.wait_until(lock, token, *d, std::move(pred));
  return cv.wait(lock, token, std::move(pred));
}

// As Wait(), additionally giving up after timeout.
template <class Lock, class Pred>
bool WaitFor(const Context& ctx, std::condition_variable_any& cv, Lock& lock,
             Clock::duration timeout, Pred pred) {
  auto until = Clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  return cv.wait_until(lock, ctx.StopToken(), until, std::move(pred));
}

// Sleeps for d unless ctx ends first. True when the whole duration passed.
bool SleepFor(const Context& ctx, Clock::duration d);

// Blocks until ctx ends (forever for a context that cannot end).
void WaitDone(const Context& ctx);

}  // namespace kit::contextx
