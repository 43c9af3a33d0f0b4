// The local level on its own: lifetimes by the test clock, sweeping, and the one sweeping task on
// the timer engine.
#include <gtest/gtest.h>

#include <future>

#include "flow/cache/sweep.h"
#include "flow/cache/user.h"
#include "support.h"

namespace {

using namespace cachetest;
using namespace std::chrono_literals;

TEST(LocalCache, AnEntryLivesItsLifetimeFromWhenItWasStoredAndHitsDoNotExtendIt) {
  ManualClock clock;
  cache::Local<std::string> local(clock.Fn());
  local.Set("a", std::make_shared<const std::string>("A"), 60s);
  auto first = local.Get("a");
  ASSERT_TRUE(first);
  clock.Advance(59s);
  EXPECT_EQ(local.Get("a"), first) << "the same shared object";
  clock.Advance(1s);
  EXPECT_FALSE(local.Get("a")) << "expired at exactly its lifetime, though not swept";
  EXPECT_EQ(local.Len(), 1u);

  // Storing again starts a new lifetime.
  local.Set("a", std::make_shared<const std::string>("A2"), 60s);
  clock.Advance(30s);
  EXPECT_EQ(*local.Get("a"), "A2");
  EXPECT_FALSE(local.Get("b"));
}

TEST(LocalCache, SweepDropsOnlyExpiredEntries) {
  ManualClock clock;
  cache::Local<int> local(clock.Fn());
  local.Set("old", std::make_shared<const int>(1), 10s);
  local.Set("new", std::make_shared<const int>(2), 60s);
  clock.Advance(30s);
  local.Sweep();
  EXPECT_EQ(local.Len(), 1u);
  EXPECT_EQ(*local.Get("new"), 2);
}

TEST(LocalCache, TheSweepingTaskOnTheTimerEngineSweepsEveryKind) {
  ManualClock clock;
  ClockOf guard(cache::user::LocalCache(), clock);
  auto& local = cache::user::LocalCache();
  local.Set("p:u", std::make_shared<const kit::entitys::UserSchema>(), cache::kLifetime);
  kit::sync::TimerEngine timers(1);
  auto handle = cache::StartSweeping(timers, 20ms);
  ASSERT_NE(handle, 0u);
  // Not yet expired: a sweep keeps it. The engine's one thread runs its tasks in turn, so once a
  // later timer has run, a sweep has too.
  std::promise<void> swept;
  timers.After(50ms, [&] { swept.set_value(); });
  ASSERT_EQ(swept.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_GE(local.Len(), 1u);
  // Far enough for whatever other tests of this process left behind.
  clock.Advance(10 * cache::kLifetime);
  EXPECT_TRUE(Eventually([&] { return local.Len() == 0; }));
  EXPECT_TRUE(timers.Cancel(handle));
}

}  // namespace
