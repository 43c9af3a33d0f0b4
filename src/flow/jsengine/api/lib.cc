/*
 * Gives the scripts' host object its sleeps: one blocks the thread, one ends early when its
 * Context ends, and Shared returns one process-wide instance.
 */
#include "flow/jsengine/api/lib.h"

#include <chrono>
#include <thread>

#include "kit/contextx/wait.h"

namespace jsengine::api {

void Lib::SleepMill(std::int64_t ms) const {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool Lib::SleepMill(const kit::contextx::Context& ctx, std::int64_t ms) const {
  if (ms <= 0) return !ctx.Done();
  return kit::contextx::SleepFor(ctx, std::chrono::milliseconds(ms));
}

const Lib& Lib::Shared() {
  static const Lib lib;
  return lib;
}

}  // namespace jsengine::api
