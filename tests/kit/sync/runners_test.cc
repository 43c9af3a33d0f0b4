#include "kit/sync/runners.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace kit::sync {
namespace {

using namespace std::chrono_literals;

// Callbacks held until the test lets them go; each counts itself in when it starts.
struct Held {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool released = false;
  std::function<void()> Callback() {
    return [this] {
      std::unique_lock lk(mu);
      ++started;
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
    };
  }
  bool WaitStarted(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return started == n; });
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
};

// Post returns while callbacks are held; each held callback has a thread of its own up to the
// cap, past it callbacks wait for a free thread; Stop runs what waits and ends the threads.
TEST(RunnersTest, HeldCallbacksHoldOnlyTheirOwnThreads) {
  std::atomic<int> errors{0};
  Runners runners(3, [&](std::exception_ptr) { ++errors; });
  Held held;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(runners.Post(held.Callback()));
  ASSERT_TRUE(held.WaitStarted(3));
  std::atomic<int> queued{0};
  EXPECT_TRUE(runners.Post([&] { ++queued; }));
  EXPECT_TRUE(runners.Post([] { throw std::runtime_error("x"); }));
  EXPECT_EQ(runners.Threads(), 3u);
  EXPECT_EQ(queued.load(), 0);  // no thread free at the cap
  held.Release();
  runners.Stop();
  EXPECT_EQ(queued.load(), 1);
  EXPECT_EQ(errors.load(), 1);
  EXPECT_EQ(runners.Threads(), 0u);
  EXPECT_FALSE(runners.Post([] {}));
}

}  // namespace
}  // namespace kit::sync
