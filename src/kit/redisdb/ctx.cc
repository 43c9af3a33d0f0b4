/*
 * Adapts contextx::Context for the client: Ended exposes its error, Until caps a time-out by its
 * deadline, and OnEnd wraps a done registration in an EndHook whose lifetime keeps the callback
 * registered.
 */
#include "kit/redisdb/ctx.h"

namespace kit::redisdb::detail {

static_assert(std::is_same_v<Clock, contextx::Clock>);

std::exception_ptr Ended(const contextx::Context& ctx) { return ctx.Error(); }

Clock::time_point Until(const contextx::Context& ctx, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  // E.g. a 10 s limit with a deadline 2 s away gives now + 2 s.
  if (const auto d = ctx.Deadline(); d && *d < until) until = *d;
  return until;
}

namespace {
class Hook final : public EndHook {
 public:
  explicit Hook(contextx::Registration r) : reg_(std::move(r)) {}

 private:
  contextx::Registration reg_;
};
}  // namespace

std::unique_ptr<EndHook> OnEnd(const contextx::Context& ctx, std::function<void()> fn) {
  return std::make_unique<Hook>(ctx.OnDone(std::move(fn)));
}

}  // namespace kit::redisdb::detail
