#include "kit/sync/timer_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "kit/sync/timer_queue.h"
#include "kit/wait.h"
#include "log_capture.h"

namespace kit::sync {
namespace {

using namespace std::chrono_literals;

// One task thread: tasks run in the order of their times, so a timer due after another has
// run only once the earlier one's run (had it not been cancelled) would have ended.
TEST(TimerEngineTest, AfterRunsOnceAndCancelPreventsIt) {
  TimerEngine timers(1);
  std::atomic<bool> cancelled_ran{false};
  auto start = std::chrono::steady_clock::now();
  auto h = timers.After(30ms, [&] { cancelled_ran = true; });
  std::promise<std::chrono::steady_clock::time_point> fired;
  timers.After(30ms, [&] { fired.set_value(std::chrono::steady_clock::now()); });
  EXPECT_TRUE(timers.Cancel(h));
  EXPECT_FALSE(timers.Cancel(h));
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(kittest::kStateBound), std::future_status::ready);
  EXPECT_GE(f.get() - start, 30ms);
  EXPECT_FALSE(cancelled_ran.load());
}

TEST(TimerEngineTest, TimersFireInOrderOfTheirTimes) {
  TimerEngine timers(1);
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> last;
  // One instant on both clocks, read close together, so that however long the calls below take,
  // the three times keep their order.
  auto steady = std::chrono::steady_clock::now();
  auto wall = std::chrono::system_clock::now();
  while (std::chrono::steady_clock::now() - steady > 1ms) {
    steady = std::chrono::steady_clock::now();
    wall = std::chrono::system_clock::now();
  }
  timers.At(steady + 300ms, [&] {
    std::lock_guard lk(mu);
    order.push_back(3);
    last.set_value();
  });
  timers.At(steady + 100ms, [&] { std::lock_guard lk(mu); order.push_back(1); });
  timers.At(wall + 200ms, [&] { std::lock_guard lk(mu); order.push_back(2); });
  ASSERT_EQ(last.get_future().wait_for(kittest::kStateBound), std::future_status::ready);
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// The queue's thread sleeps toward a far timer; timers added meanwhile, due before it (sooner
// than the thread's next look and later than it), still run in time and in order.
TEST(TimerQueueTest, TimersAddedWhileTheThreadSleepsRunInTimeAndInOrder) {
  TimerQueue q;
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> both;
  auto add = [&](int n) {
    std::lock_guard lk(mu);
    order.push_back(n);
    if (order.size() == 2) both.set_value();
  };
  const auto start = TimerQueue::Clock::now();
  q.At(start + 30s, [&] { add(9); });
  std::this_thread::sleep_for(20ms);
  q.At(start + 400ms, [&] { add(2); });
  q.At(start + 60ms, [&] { add(1); });
  ASSERT_EQ(both.get_future().wait_for(kittest::kStateBound), std::future_status::ready);
  EXPECT_GE(TimerQueue::Clock::now() - start, 400ms);
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(q.Pending(), 1u);
}

// Waits until every task that the engine's one task thread was handed before now has run: a
// timer due later runs after them.
void RunQueued(TimerEngine& timers, std::chrono::milliseconds later) {
  auto ran = std::make_shared<std::promise<void>>();
  timers.After(later, [ran] { ran->set_value(); });
  ASSERT_EQ(ran->get_future().wait_for(kittest::kStateBound), std::future_status::ready);
}

TEST(TimerEngineTest, EveryRepeatsUntilCancelled) {
  TimerEngine timers(1);
  std::atomic<int> runs{0};
  auto h = timers.Every(10ms, [&] { ++runs; });
  EXPECT_TRUE(kittest::Eventually([&] { return runs.load() >= 3; }, kittest::kStateBound, 5ms));
  EXPECT_TRUE(timers.Cancel(h));
  RunQueued(timers, 0ms);  // a run handed over before the cancel may still finish
  int settled = runs.load();
  // Five periods: a repeat that went on would be handed over before this.
  RunQueued(timers, 50ms);
  EXPECT_EQ(runs.load(), settled);
}

TEST(TimerEngineTest, SlowRepeatingTaskIsNotRunTwiceAtOnce) {
  TimerEngine timers;
  std::atomic<int> inside{0}, most{0}, runs{0};
  auto h = timers.Every(2ms, [&] {
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(15ms);
    --inside;
    ++runs;
  });
  // Several runs, however slowly a loaded machine gets through them.
  kittest::Eventually([&] { return runs.load() >= 3; }, kittest::kStateBound, 5ms);
  timers.Cancel(h);
  timers.Stop();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GE(runs.load(), 3);
}

TEST(TimerEngineTest, ThrowingTaskIsLoggedAndTimersGoOn) {
  testing::LogCapture log;
  {
    TimerEngine timers;
    std::promise<void> second;
    timers.After(5ms, [] { throw std::runtime_error("timer exploded"); });
    timers.After(20ms, [&] { second.set_value(); });
    ASSERT_EQ(second.get_future().wait_for(kittest::kStateBound), std::future_status::ready);
    timers.Stop();
  }
  EXPECT_NE(log.Text().find("timer exploded"), std::string::npos) << log.Text();
}

TEST(TimerEngineTest, StopCancelsPendingAndWaitsForRunning) {
  TimerEngine timers;
  std::atomic<bool> finished{false}, never{false};
  std::promise<void> started;
  timers.After(1ms, [&] {
    started.set_value();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  timers.After(1h, [&] { never = true; });
  ASSERT_EQ(started.get_future().wait_for(kittest::kStateBound), std::future_status::ready);
  timers.Stop();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(timers.Pending(), 0u);
  EXPECT_EQ(timers.After(1ms, [&] { never = true; }), 0u);
  EXPECT_FALSE(never.load());
}

}  // namespace
}  // namespace kit::sync
