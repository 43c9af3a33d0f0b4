#include "kit/contextx/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "kit/contextx/values.h"
#include "kit/contextx/wait.h"

namespace kit::contextx {
namespace {

using namespace std::chrono_literals;

// A waiter that is woken at all is woken within this, however busy the machine (a sanitizer
// included); one that is not waits for an hour or for good.
constexpr auto kPrompt = 10s;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_EQ(bg.Err(), ErrKind::kNone);
  EXPECT_EQ(bg.Error(), nullptr);
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.StopToken().stop_possible());
  EXPECT_TRUE(SleepFor(bg, 0ms));
  bool ran = false;
  auto reg = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CancelReachesDescendantsNotAncestors) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(WithProject(parent, "p1"));
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err(), ErrKind::kCanceled);
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  EXPECT_EQ(sibling.Error(), Canceled());
  cancel_parent();  // idempotent
  EXPECT_EQ(parent.Err(), ErrKind::kCanceled);
  EXPECT_THROW(parent.ThrowIfDone(), ContextError);
}

TEST(ContextTest, DerivedFromEndedParentIsEndedAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, c2] = WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), ErrKind::kCanceled);
  auto [past, c3] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_EQ(past.Err(), ErrKind::kDeadlineExceeded);
}

TEST(ContextTest, EarlierParentDeadlineWins) {
  // Times no pause of a busy machine reaches, so that nothing ends while it is looked at.
  auto [parent, c1] = WithTimeout(Context::Background(), 1h);
  auto [child, c2] = WithTimeout(parent, 2h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  auto [tight, c3] = WithTimeout(parent, 10min);
  EXPECT_LT(*tight.Deadline(), *parent.Deadline());
  auto left = *tight.Remaining();
  EXPECT_GT(left, 0s);
  EXPECT_LE(left, 10min);
  auto sys = tight.SystemDeadline();
  ASSERT_TRUE(sys.has_value());
  EXPECT_LT(*sys, std::chrono::system_clock::now() + 11min);
  EXPECT_GT(*sys, std::chrono::system_clock::now() + 9min);
}

TEST(ContextTest, WaiterWokenByCancelAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<bool> returned{false};
  bool result = true;
  Clock::time_point woke;
  std::thread waiter([&] {
    std::unique_lock lk(mu);
    result = Wait(ctx, cv, lk, [] { return false; });
    woke = Clock::now();
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  auto cancelled_at = Clock::now();
  cancel();
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_LT(woke - cancelled_at, kPrompt);
  EXPECT_EQ(ctx.Err(), ErrKind::kCanceled);
}

TEST(ContextTest, WaiterWokenByDeadline) {
  auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  EXPECT_FALSE(Wait(ctx, cv, lk, [] { return false; }));
  auto took = Clock::now() - start;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 100ms + kPrompt);
  EXPECT_EQ(ctx.Err(), ErrKind::kDeadlineExceeded);
  EXPECT_EQ(ctx.Error(), DeadlineExceeded());
}

TEST(ContextTest, WaiterSeesConditionBeforeContextEnd) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lk(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  EXPECT_TRUE(Wait(ctx, cv, lk, [&] { return ready; }));
  lk.unlock();
  setter.join();
  EXPECT_FALSE(ctx.Done());
}

TEST(ContextTest, SleepForEndsEarlyOnCancelAndDeadline) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_FALSE(SleepFor(ctx, 1h));
  EXPECT_LT(Clock::now() - start, kPrompt);
  canceller.join();

  auto [short_ctx, c2] = WithTimeout(Context::Background(), 30ms);
  start = Clock::now();
  EXPECT_FALSE(SleepFor(short_ctx, 1h));
  EXPECT_LT(Clock::now() - start, kPrompt);
  EXPECT_EQ(short_ctx.Err(), ErrKind::kDeadlineExceeded);

  EXPECT_TRUE(SleepFor(Context::Background(), 5ms));
}

TEST(ContextTest, OnDoneRunsOnceAndNotAfterUnregister) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs{0}, dropped{0};
  auto reg = ctx.OnDone([&] { ++runs; });
  {
    auto gone = ctx.OnDone([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  // Registered after the end: runs at once.
  int late = 0;
  auto reg2 = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
  // A throwing callback is contained.
  auto [c2, cancel2] = WithCancel(Context::Background());
  auto reg3 = c2.OnDone([] { throw std::runtime_error("x"); });
  EXPECT_NO_THROW(cancel2());
}

TEST(ContextTest, OnDoneFiresAtDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  auto reg = ctx.OnDone([&] {
    std::lock_guard lk(mu);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.wait_for(lk, kPrompt, [&] { return fired; }));
}

// Holds deadline runners (all of them unless told fewer) inside callbacks of contexts that their
// deadlines ended, one after the other, so that the deadlines of other contexts pass before a
// runner can get to them. A context that ended before its callback was registered (a busy
// machine) runs it on this thread; it does not wait there, and another context is tried.
class HeldDeadlineRunners {
 public:
  explicit HeldDeadlineRunners(std::size_t n = kDeadlineRunners) {
    const auto self = std::this_thread::get_id();
    // Starting threads may take a while on a busy machine under a sanitizer.
    const auto giveUp = Clock::now() + 20s;
    for (std::size_t tries = 0; tries < 4 * n; ++tries) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
      contexts_.push_back(ctx);
      regs_.push_back(ctx.OnDone([this, self] {
        std::unique_lock lk(mu_);
        ++ended_;
        cv_.notify_all();
        if (std::this_thread::get_id() == self) return;
        threads_.insert(std::this_thread::get_id());
        cv_.wait(lk, [&] { return released_; });
      }));
      std::unique_lock lk(mu_);
      if (!cv_.wait_until(lk, giveUp, [&] { return ended_ == contexts_.size(); })) break;
      if (threads_.size() == n) break;
    }
    std::lock_guard lk(mu_);
    held_ = threads_.size() == n;
  }
  ~HeldDeadlineRunners() { Release(); }
  bool Held() const { return held_; }
  bool IsRunner(std::thread::id id) {
    std::lock_guard lk(mu_);
    return threads_.count(id) != 0;
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::thread::id> threads_;
  std::size_t ended_ = 0;
  bool held_ = false;
  bool released_ = false;
  std::vector<Context> contexts_;
  std::vector<Registration> regs_;
};

// Slow callbacks (held until the test ends) hold no other context's end: each next one starts
// while the earlier ones are still held, and with all runners but one held, the next deadline's
// callback still runs.
TEST(ContextTest, SlowCallbacksHoldNoOtherContextsEnd) {
  HeldDeadlineRunners slow(kDeadlineRunners - 1);
  ASSERT_TRUE(slow.Held()) << "a context's end waited for another's slow callback";
  auto [other, cancelOther] = WithTimeout(Context::Background(), 100ms);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::thread::id> ranOn;
  auto reg = other.OnDone([&] {
    std::lock_guard lk(mu);
    ranOn = std::this_thread::get_id();
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return ranOn.has_value(); }))
      << "a context's end waited for others' slow callbacks";
  EXPECT_NE(*ranOn, std::this_thread::get_id());
  EXPECT_FALSE(slow.IsRunner(*ranOn));
}

void WaitPast(const Context& ctx) {
  while (Clock::now() < *ctx.Deadline()) std::this_thread::sleep_for(1ms);
}

// Done() and Err() observe a deadline that has passed, but its callbacks run on a deadline
// runner (or in a Cancel()), never in the observer: an observer under a lock that a callback
// takes would deadlock itself.
TEST(ContextTest, APassedDeadlineIsObservedButEndedOnADeadlineRunner) {
  HeldDeadlineRunners held;
  ASSERT_TRUE(held.Held());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> ranOn;
  auto record = [&] {
    std::lock_guard lk(mu);
    ranOn.push_back(std::this_thread::get_id());
    cv.notify_all();
  };
  auto reg = ctx.OnDone(record);
  WaitPast(ctx);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), ErrKind::kDeadlineExceeded);
  EXPECT_EQ(ctx.Error(), DeadlineExceeded());
  auto [child, cancelChild] = WithCancel(WithProject(ctx, "p"));
  EXPECT_EQ(child.Err(), ErrKind::kDeadlineExceeded);
  auto late = ctx.OnDone(record);  // registered after the deadline: not run here either
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(ranOn.empty()) << "a callback ran inside an observer";
  }
  EXPECT_FALSE(ctx.StopToken().stop_requested());

  // A cancel after the deadline ends the context on its own thread, the deadline staying the
  // reason that observers have read already.
  auto [other, cancelOther] = WithTimeout(Context::Background(), 100ms);
  bool cancelledHere = false;
  auto otherReg = other.OnDone([&] { cancelledHere = true; });
  WaitPast(other);
  cancelOther();
  EXPECT_TRUE(cancelledHere);
  EXPECT_EQ(other.Err(), ErrKind::kDeadlineExceeded);

  held.Release();
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, kPrompt, [&] { return ranOn.size() == 2; }));
  for (const auto& id : ranOn) EXPECT_TRUE(held.IsRunner(id));
  EXPECT_TRUE(child.StopToken().stop_requested());
  EXPECT_EQ(ctx.Err(), ErrKind::kDeadlineExceeded);
}

TEST(ContextTest, Values) {
  Context base = Context::Background();
  Context c = WithProject(base, "p1");
  c = WithUserID(c, "u1");
  c = WithToken(c, "tok");
  c = WithTraceID(c, "t1");
  c = WithTag(c, "__main__");
  c = WithLanguage(c, "en");
  c = WithIncomingMetadata(c, {{"x-request-project", "p1"}});
  c = AppendOutgoingMetadata(c, "authorization", "tok");
  c = AppendOutgoingMetadata(c, "x-request-project", "p1");
  c = WithExtraHeaders(c, {{"Authorization", "Bearer x"}});
  auto err = std::make_exception_ptr(std::runtime_error("e"));
  c = WithErrorStack(c, err);
  auto [cancellable, cancel] = WithCancel(c);
  Context over = WithProject(cancellable, "p2");

  EXPECT_EQ(Project(over), "p2");
  EXPECT_EQ(Project(cancellable), "p1");
  EXPECT_EQ(UserID(over), "u1");
  EXPECT_EQ(Token(over), "tok");
  EXPECT_EQ(TraceID(over), "t1");
  EXPECT_EQ(Tag(over), "__main__");
  EXPECT_EQ(Language(over), "en");
  EXPECT_EQ(IncomingMetadata(over).at("x-request-project"), "p1");
  EXPECT_EQ(OutgoingMetadata(over).size(), 2u);
  EXPECT_EQ(ExtraHeaders(over).at("Authorization"), "Bearer x");
  EXPECT_EQ(ErrorStack(over), err);
  EXPECT_EQ(Project(base), "");
  EXPECT_TRUE(IncomingMetadata(base).empty());
  EXPECT_EQ(ErrorStack(base), nullptr);

  // A value child shares its parent's cancellation.
  cancel();
  EXPECT_TRUE(over.Done());
  EXPECT_FALSE(c.Done());

  // A raw value of another type reads as absent.
  static const char key = 0;
  Context raw = WithValue(base, &key, 42);
  EXPECT_EQ(ValueAs<std::string>(raw, &key), nullptr);
  ASSERT_NE(ValueAs<int>(raw, &key), nullptr);
  EXPECT_EQ(*ValueAs<int>(raw, &key), 42);
}

TEST(ContextTest, ConcurrentDeriveCancelAndDrop) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  std::vector<std::thread> threads;
  std::atomic<int> ended{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, r = root] {
      for (int i = 0; i < 300; ++i) {
        auto [c, cancel] = WithTimeout(r, std::chrono::microseconds(i % 7 * 50));
        auto reg = c.OnDone([&] { ended.fetch_add(1, std::memory_order_relaxed); });
        if (i % 3 == 0) cancel();
        if (i % 5 == 0) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lk(mu);
          WaitFor(c, cv, lk, 1ms, [] { return false; });
        }
      }
    });
  }
  std::this_thread::sleep_for(5ms);
  cancel_root();
  for (auto& t : threads) t.join();
  EXPECT_GT(ended.load(), 0);
}

}  // namespace
}  // namespace kit::contextx
