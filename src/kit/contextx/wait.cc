/*
 * Implements the non-template waits. Each blocks on a local condition variable that nothing
 * notifies, so only the context's stop token or a time limit ever wakes it.
 */
#include "kit/contextx/wait.h"

namespace kit::contextx {

bool SleepFor(const Context& ctx, Clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  auto until = Clock::now() + d;
  auto token = ctx.StopToken();
  // A deadline before until means the full duration can never pass, so the result is false.
  if (auto dl = ctx.Deadline(); dl && *dl < until) {
    cv.wait_until(lk, token, *dl, [] { return false; });
    return false;
  }
  cv.wait_until(lk, token, until, [] { return false; });
  return !ctx.Done() && Clock::now() >= until;
}

void WaitDone(const Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  Wait(ctx, cv, lk, [&] { return ctx.Done(); });
}

}  // namespace kit::contextx
