#include "kit/sync/err_group.h"

#include <gtest/gtest.h>

#include <atomic>

#include "kit/contextx/wait.h"
#include "kit/errors/errors.h"

namespace kit::sync {
namespace {

using namespace std::chrono_literals;
// Far below the hour a task waits unless the group ends it, far above a busy machine's delays.
constexpr auto kGroupPrompt = 10s;

TEST(ErrGroupTest, FirstFailureCancelsALongSibling) {
  auto failure = std::make_exception_ptr(errors::New400Response(130010031, "实例 a 重载错误"));
  std::atomic<bool> sibling_saw_cancel{false};
  auto start = std::chrono::steady_clock::now();
  ErrGroup g(contextx::Context::Background());
  g.Go([&](const contextx::Context& ctx) {
    // A push that would take an hour unless its context ends.
    if (!contextx::SleepFor(ctx, 1h)) sibling_saw_cancel = true;
  });
  g.Go([&](const contextx::Context&) {
    std::this_thread::sleep_for(20ms);
    std::rethrow_exception(failure);
  });
  g.Go([&](const contextx::Context& ctx) {
    // Fails only once the first failure has cancelled the group, however slow the machine.
    contextx::SleepFor(ctx, 1h);
    throw std::runtime_error("later failure");
  });
  try {
    g.Wait();
    ADD_FAILURE() << "expected the first failure";
  } catch (...) {
    EXPECT_EQ(std::current_exception(), failure);
  }
  EXPECT_TRUE(sibling_saw_cancel.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kGroupPrompt);
  EXPECT_EQ(g.Context().Err(), contextx::ErrKind::kCanceled);
}

TEST(ErrGroupTest, AllSucceedOnAnExecutor) {
  Executor ex({4, 1000ms, "group"});
  std::atomic<int> done{0};
  {
    ErrGroup g(contextx::Context::Background(), &ex);
    for (int i = 0; i < 10; ++i) g.Go([&](const contextx::Context& ctx) {
      EXPECT_FALSE(ctx.Done());
      ++done;
    });
    EXPECT_NO_THROW(g.Wait());
    EXPECT_TRUE(g.Context().Done());  // released after Wait
  }
  EXPECT_EQ(done.load(), 10);
}

TEST(ErrGroupTest, ParentEndReachesTheTasks) {
  auto [parent, cancel] = contextx::WithTimeout(contextx::Context::Background(), 30ms);
  ErrGroup g(parent);
  g.Go([](const contextx::Context& ctx) {
    contextx::SleepFor(ctx, 1h);
    ctx.ThrowIfDone();
  });
  try {
    g.Wait();
    ADD_FAILURE();
  } catch (...) {
    EXPECT_TRUE(errors::Is(std::current_exception(), contextx::DeadlineExceeded()));
  }
}

TEST(ErrGroupTest, StoppedExecutorFailsTheTask) {
  Executor ex;
  ex.Stop();
  ErrGroup g(contextx::Context::Background(), &ex);
  g.Go([](const contextx::Context&) {});
  EXPECT_THROW(g.Wait(), std::runtime_error);
}

}  // namespace
}  // namespace kit::sync
