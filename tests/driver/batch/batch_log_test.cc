// The log of a batch: made by its first outcome, read as a copy, removed for good on its timer.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "driver/bll/driver.h"
#include "kit/contextx/context.h"
#include "kit/sync/timer_engine.h"

namespace {

using namespace std::chrono_literals;
using drvsvc::bll::BatchRunLog;
using drvsvc::bll::Driver;
using Outcomes = BatchRunLog::Outcomes;

const kit::contextx::Context kCtx;

// Whether the log of id goes within a bound far above any lifetime here.
bool EventuallyEmpty(Driver& d, const std::string& id) {
  for (int i = 0; i < 1500; ++i) {
    if (d.GetBatchRunLog(kCtx, id).empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(BatchRunLog, MadeByTheFirstOutcomeAndReadAsACopy) {
  Driver d;
  auto log = std::make_shared<BatchRunLog>(d.batchRunLog, "b1");
  EXPECT_TRUE(d.GetBatchRunLog(kCtx, "b1").empty()) << "no log before the first outcome";
  log->Set("A", "first");
  Outcomes seen = d.GetBatchRunLog(kCtx, "b1");
  log->Set("A", "second");
  log->Set("B", "指令执行成功！");
  EXPECT_EQ(seen, (Outcomes{{"A", "first"}}));
  EXPECT_EQ(d.GetBatchRunLog(kCtx, "b1"), (Outcomes{{"A", "second"}, {"B", "指令执行成功！"}}));
  EXPECT_TRUE(d.GetBatchRunLog(kCtx, "never-made").empty());
}

TEST(BatchRunLog, RemovedAfterItsLifetimeAndNeverMadeAgain) {
  Driver d;
  kit::sync::TimerEngine timers(1);
  auto log = std::make_shared<BatchRunLog>(d.batchRunLog, "b1");
  log->Set("A", "x");
  log->RemoveAfter(&timers, 2s);  // outlasts the checks right below on a busy machine
  EXPECT_EQ(d.GetBatchRunLog(kCtx, "b1"), (Outcomes{{"A", "x"}}));
  EXPECT_EQ(timers.Pending(), 1u);
  ASSERT_TRUE(EventuallyEmpty(d, "b1"));
  // An outcome that comes after the removal (a record still running) makes no new log.
  log->Set("B", "late");
  EXPECT_TRUE(d.GetBatchRunLog(kCtx, "b1").empty());
  EXPECT_TRUE(d.batchRunLog.Snapshot().empty());

  // A removal timer that runs before the first outcome leaves nothing behind either.
  auto early = std::make_shared<BatchRunLog>(d.batchRunLog, "b2");
  early->RemoveAfter(&timers, 10ms);
  // The engine's one thread runs its tasks in turn: once a later timer has run, so has the removal.
  std::promise<void> later;
  timers.After(20ms, [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(30s), std::future_status::ready);
  early->Set("A", "late");
  EXPECT_TRUE(d.batchRunLog.Snapshot().empty());
}

TEST(BatchRunLog, WithoutATimerEngineTheLogGoesAtOnce) {
  Driver d;
  kit::sync::TimerEngine stopped(1);
  stopped.Stop();
  for (kit::sync::TimerEngine* timers : {&stopped, static_cast<kit::sync::TimerEngine*>(nullptr)}) {
    auto log = std::make_shared<BatchRunLog>(d.batchRunLog, "b1");
    log->Set("A", "x");
    log->RemoveAfter(timers, 1h);
    EXPECT_TRUE(d.GetBatchRunLog(kCtx, "b1").empty());
  }
}

}  // namespace
