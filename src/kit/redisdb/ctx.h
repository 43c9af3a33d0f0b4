// What the Redis client needs of the caller's Context, in one place.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

#include "kit/contextx/context.h"

namespace kit::redisdb::detail {

using Clock = std::chrono::steady_clock;

// The context's error when it has ended (canceled or past its deadline), else null.
std::exception_ptr Ended(const contextx::Context& ctx);

// now + limit, or the context's deadline when that comes first.
Clock::time_point Until(const contextx::Context& ctx, std::chrono::milliseconds limit);

// Runs fn once when the context ends, for as long as the returned handle lives. fn may run on
// another thread, or at once inside OnEnd when the context has ended already, so it must not
// take a lock its caller may hold; the handle's destruction waits for a running fn.
class EndHook {
 public:
  virtual ~EndHook() = default;
};
std::unique_ptr<EndHook> OnEnd(const contextx::Context& ctx, std::function<void()> fn);

}  // namespace kit::redisdb::detail
