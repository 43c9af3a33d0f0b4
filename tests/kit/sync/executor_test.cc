#include "kit/sync/executor.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <latch>

#include "kit/wait.h"
#include "log_capture.h"

namespace kit::sync {
namespace {

using namespace std::chrono_literals;

// Polls a condition that the executor reaches on its own (threads starting or leaving).
bool Eventually(const std::function<bool()>& f) { return kittest::Eventually(f, kittest::kStateBound, 2ms); }

// A gate the tasks wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(ExecutorTest, GrowsToTheCapAndQueuesTheRest) {
  Executor ex({3, 10000ms, "capped"});
  Gate gate;
  std::atomic<int> started{0}, done{0};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(ex.Submit([&] {
      ++started;
      gate.Wait();
      ++done;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return started.load() == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(ex.Threads(), 3u);
  EXPECT_EQ(ex.Running(), 3u);
  EXPECT_EQ(ex.Pending(), 7u);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return done.load() == 10; }));
  EXPECT_LE(ex.Threads(), 3u);
}

// A capped queue refuses at once and takes work again once it has room.
TEST(ExecutorTest, AFullQueueRefusesAtOnce) {
  Executor ex({.max_threads = 2, .idle_timeout = 10000ms, .name = "lane", .max_queue = 3});
  Gate gate;
  std::atomic<int> started{0}, done{0};
  auto task = [&] {
    ++started;
    gate.Wait();
    ++done;
  };
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ex.Submit(task));
  ASSERT_TRUE(Eventually([&] { return started.load() == 2; }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ex.Submit(task));
  EXPECT_FALSE(ex.Submit(task));
  EXPECT_FALSE(ex.Stopped());
  auto refused = ex.Async([] { return 1; });
  EXPECT_THROW(refused.get(), std::runtime_error);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return done.load() == 5; }));
  EXPECT_TRUE(ex.Submit(task));
  ASSERT_TRUE(Eventually([&] { return done.load() == 6; }));
}

// Reuse with an idle time no pause of a busy machine reaches; leaving with a short one.
TEST(ExecutorTest, ReusesIdleThreadsAndLetsThemGo) {
  std::atomic<int> done{0};
  {
    Executor ex({4, 60000ms, "idle"});
    for (int round = 0; round < 5; ++round) {
      ex.Submit([&] { ++done; });
      // Running() reaches 0 only once the thread is back among the idle ones.
      ASSERT_TRUE(Eventually([&] { return done.load() == round + 1 && ex.Running() == 0; }));
    }
    // Tasks one after another need no second thread.
    EXPECT_EQ(ex.Threads(), 1u);
  }
  Executor ex({4, 50ms, "idle"});
  ex.Submit([&] { ++done; });
  EXPECT_TRUE(Eventually([&] { return done.load() == 6 && ex.Threads() == 0; }));
  // And after leaving, new work brings a thread back.
  ex.Submit([&] { ++done; });
  EXPECT_TRUE(Eventually([&] { return done.load() == 7; }));
}

TEST(ExecutorTest, ThrowingTaskIsLoggedAndWorkGoesOn) {
  testing::LogCapture log;
  Executor ex({1, 1000ms, "worker"});
  std::atomic<int> after{0};
  ex.Submit([] { throw std::runtime_error("task exploded"); });
  ex.Submit([] { throw 42; });
  ex.Submit([&] { ++after; });
  ex.Stop();
  EXPECT_EQ(after.load(), 1);
  std::string text = log.Text();
  EXPECT_NE(text.find("task exploded"), std::string::npos) << text;
  EXPECT_NE(text.find("worker task failed"), std::string::npos) << text;
  EXPECT_NE(text.find("unknown error"), std::string::npos) << text;
}

TEST(ExecutorTest, StopDrainsQueuedAndRunningTasks) {
  Executor ex({2, 1000ms, "drain"});
  std::atomic<int> done{0};
  std::latch running(2);
  for (int i = 0; i < 8; ++i) {
    ex.Submit([&, i] {
      if (i < 2) running.count_down();
      std::this_thread::sleep_for(20ms);
      ++done;
    });
  }
  running.wait();
  ex.Stop();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(ex.Threads(), 0u);
  EXPECT_FALSE(ex.Submit([&] { ++done; }));
  EXPECT_EQ(done.load(), 8);
  ex.Stop();  // idempotent
  auto f = ex.Async([] { return 1; });
  EXPECT_THROW(f.get(), std::runtime_error);
}

TEST(ExecutorTest, AsyncCarriesResultsAndFailures) {
  Executor ex;
  auto ok = ex.Async([] { return 6 * 7; });
  auto bad = ex.Async([]() -> int { throw std::logic_error("no"); });
  EXPECT_EQ(ok.get(), 42);
  EXPECT_THROW(bad.get(), std::logic_error);
}

// A pool asked for a stack size runs its tasks on threads with at least that much stack; one
// that asks for none gets the system's default.
TEST(ExecutorTest, ThreadsHaveTheStackSizeAskedFor) {
  auto stack_of_a_task = [](std::size_t asked) {
    Executor::Options o;
    o.stack_size = asked;
    Executor ex(o);
    return ex.Async([] {
      pthread_attr_t attr;
      std::size_t size = 0;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
      }
      return size;
    }).get();
  };
  EXPECT_GE(stack_of_a_task(48u << 20), 48u << 20);
  EXPECT_LT(stack_of_a_task(0), 48u << 20);
}

TEST(ExecutorTest, StopFromOwnTaskDoesNotDeadlock) {
  Executor ex({2, 1000ms, "self"});
  std::promise<void> stopped;
  ex.Submit([&] {
    ex.Stop();
    stopped.set_value();
  });
  EXPECT_EQ(stopped.get_future().wait_for(kittest::kStateBound), std::future_status::ready);
}

}  // namespace
}  // namespace kit::sync
