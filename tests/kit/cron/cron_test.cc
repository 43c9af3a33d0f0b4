#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cron_test_util.h"
#include "kit/cron/cron.h"
#include "kit/errors/errors.h"
#include "kit/logger/logger.h"
#include "kit/sync/executor.h"
#include "kit/util/timex/time.h"
#include "kit/wait.h"

namespace kit::cron {
namespace {

using namespace std::chrono_literals;

// Polls until pred holds or the bound passes; the bound only keeps a broken build from hanging.
bool WaitUntil(const std::function<bool()>& pred) { return kittest::Eventually(pred, kittest::kStateBound, 5ms); }

// A door that jobs wait at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Captures what the process-wide logger writes while it lives.
class LogCapture {
 public:
  LogCapture() { logger::SetOutput(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)); }
  ~LogCapture() { logger::SetOutput(std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr)); }
  std::string Text() {
    std::lock_guard lk(mu_);
    return out_.str();
  }

 private:
  std::mutex mu_;
  std::ostringstream out_;
};

// How many times the scheduler has fired the entry since it started (its previous run moves).
class FireCounter {
 public:
  FireCounter(const Cron& c, EntryID id) : c_(c), id_(id) {}
  int Seen() {
    const auto prev = c_.Entry(id_).prev;
    if (prev && (seen_ == 0 || *prev != last_)) {
      last_ = *prev;
      ++seen_;
    }
    return seen_;
  }

 private:
  const Cron& c_;
  EntryID id_;
  TimePoint last_{};
  int seen_ = 0;
};

TEST(CronSkip, WrapperDropsARunWhileThePreviousOneIsGoing) {
  Gate gate;
  std::atomic<int> calls{0};
  auto job = SkipIfStillRunning()(std::make_shared<FuncJob>([&] {
    ++calls;
    gate.Wait();
  }));
  std::thread first([&] { job->Run(); });
  ASSERT_TRUE(WaitUntil([&] { return calls == 1; }));
  job->Run();  // returns at once: dropped, not queued
  EXPECT_EQ(calls, 1);
  gate.Open();
  first.join();
  job->Run();
  EXPECT_EQ(calls, 2);
}

TEST(CronSkip, SchedulerSkipsRunsOfABlockedJobAndGoesOnAfterwards) {
  auto [c, cleanup] = InitCron();
  Gate gate;
  std::atomic<int> calls{0};
  const EntryID id = c->AddFunc("* * * * * *", [&] {
    if (++calls == 1) gate.Wait();
  });
  FireCounter fires(*c, id);
  ASSERT_TRUE(WaitUntil([&] { return calls == 1; }));
  const int at_block = fires.Seen();
  ASSERT_TRUE(WaitUntil([&] { return fires.Seen() >= at_block + 2; }));
  EXPECT_EQ(calls, 1) << "runs of a blocked job must be dropped";
  gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return calls >= 3; })) << "the entry must run normally afterwards";
  cleanup();
}

// Many entries whose runs outlast their period, on an executor with fewer threads than entries:
// each entry keeps at most one firing waiting or running, so the executor's queue stays flat, and
// the skipped firings are counted in one line when the entry runs again.
TEST(CronSkip, SlowEntriesKeepAtMostOneFiringEachOnTheExecutor) {
  LogCapture log;
  constexpr std::size_t kEntries = 80;
  auto executor = std::make_shared<sync::Executor>(sync::Executor::Options{4, 30s, "cron-test"});
  Gate gate;
  std::atomic<bool> blocked{true};
  auto [c, cleanup] = InitCron(nullptr, executor);
  // Whatever fails below, the held runs end before the scheduler and the gate go.
  struct Release {
    Gate& gate;
    std::atomic<bool>& blocked;
    std::function<void()>& cleanup;
    ~Release() {
      blocked = false;
      gate.Open();
      cleanup();
    }
  } release{gate, blocked, cleanup};
  std::vector<std::unique_ptr<std::atomic<int>>> calls;
  std::vector<EntryID> ids;
  for (std::size_t i = 0; i < kEntries; ++i) {
    calls.push_back(std::make_unique<std::atomic<int>>(0));
    ids.push_back(c->AddFunc("* * * * * *", [&gate, &blocked, n = calls.back().get()] {
      ++*n;
      if (blocked) gate.Wait();
    }));
  }
  std::vector<FireCounter> fires;
  for (const EntryID id : ids) fires.emplace_back(*c, id);
  std::size_t most_waiting = 0;
  auto all_fired = [&](int times) {
    most_waiting = std::max(most_waiting, executor->Pending() + executor->Running());
    int fewest = times;
    for (auto& f : fires) fewest = std::min(fewest, f.Seen());  // every counter sees every firing
    return fewest >= times;
  };
  // Three firings of every entry while four threads are held: 240 would be waiting unbounded.
  ASSERT_TRUE(WaitUntil([&] { return all_fired(3); }));
  EXPECT_LE(most_waiting, kEntries);
  EXPECT_LE(executor->Pending() + executor->Running(), kEntries);

  blocked = false;
  gate.Open();
  EXPECT_TRUE(WaitUntil([&] {
    return std::all_of(calls.begin(), calls.end(), [](const auto& n) { return *n >= 2; });
  })) << "every entry must run again once the threads are free";
  EXPECT_NE(log.Text().find("firings while its previous run waited or ran"), std::string::npos)
      << log.Text();
}

TEST(CronEntries, RemoveOfAnUnknownIdChangesNothing) {
  auto [c, cleanup] = InitCron();
  CustomCron custom = InitCustomCron(c);
  std::atomic<int> kept{0};
  std::atomic<int> removed{0};
  const EntryID a = custom.AddFuncExt("* * * * * *", [&] { ++kept; });
  const EntryID b = custom.AddFuncExt("* * * * * *", [&] { ++removed; });
  EXPECT_GT(a, 0);
  EXPECT_GT(b, a);

  for (EntryID unknown : {EntryID{0}, EntryID{-1}, b + 100}) custom.Remove(unknown);
  EXPECT_EQ(custom.Entries().size(), 2u);

  custom.Remove(b);
  custom.Remove(b);  // already removed
  EXPECT_EQ(custom.Entries().size(), 1u);
  EXPECT_FALSE(custom.Entry(b).Valid());
  EXPECT_EQ(custom.Entry(a).id, a);

  ASSERT_TRUE(WaitUntil([&] { return kept >= 2; }));
  EXPECT_EQ(removed, 0);
  cleanup();
}

TEST(CronEntries, SnapshotsAndPassThroughs) {
  auto [c, cleanup] = InitCron();
  CustomCron custom = InitCustomCron(c);
  EXPECT_TRUE(c->Running());
  custom.Start();  // already running: nothing
  custom.Run();    // already running: returns at once
  EXPECT_EQ(custom.Location(), "Local");

  const EntryID daily = custom.AddFunc("@daily", [] {});
  const EntryID hourly = custom.AddJob("@hourly", std::make_shared<FuncJob>([] {}));
  const EntryID yearly =
      custom.Schedule(SecondsParser().Parse("@yearly"), std::make_shared<FuncJob>([] {}));
  const auto entries = custom.Entries();
  ASSERT_EQ(entries.size(), 3u);
  // Soonest first; in the last hour of a day the hourly and the daily entry fall due together.
  EXPECT_TRUE(entries[0].id == hourly || (entries[0].id == daily && entries[1].id == hourly));
  EXPECT_EQ(entries[0].id == hourly ? entries[1].id : entries[0].id, daily);
  EXPECT_LE(*entries[0].next, *entries[1].next);
  EXPECT_EQ(entries[2].id, yearly);
  for (const auto& e : entries) {
    ASSERT_TRUE(e.next.has_value());
    EXPECT_GT(*e.next, Clock::now());
    EXPECT_FALSE(e.prev.has_value());
    EXPECT_NE(e.job, nullptr);
    EXPECT_NE(e.wrapped_job, e.job);  // the skip wrapper is around it
  }
  EXPECT_EQ(custom.Entry(12345).id, 0);

  const StopSignal done = custom.Stop();
  EXPECT_TRUE(done.Done());
  EXPECT_FALSE(custom.Entry(daily).next.has_value());
  cleanup();  // a second stop is harmless
}

TEST(CronEntries, RefusedExpressionAddsNothing) {
  auto [c, cleanup] = InitCron();
  CustomCron custom = InitCustomCron(c);
  for (const char* spec : {"0 0 2 * *", "0 0 2 L,15 * *", "*/0 * * * * *", "@every 100ms",
                           "0 0 2 * * *  2025"}) {
    try {
      custom.AddFuncExt(spec, [] {});
      ADD_FAILURE() << "accepted " << spec;
    } catch (const errors::ResponseError& e) {
      EXPECT_EQ(e.StatusCode(), 400) << spec;
      EXPECT_FALSE(e.Error().empty()) << spec;
    }
  }
  EXPECT_THROW(c->AddFunc("0 0 2 * * * 2025", [] {}), errors::ResponseError);
  EXPECT_TRUE(custom.Entries().empty());
  EXPECT_EQ(custom.AddFuncExt("0 0 2 L * * 2024-2026", [] {}), 1);
  cleanup();
}

TEST(CronJobs, AThrowingJobIsLoggedAndTheEntryRunsAgain) {
  LogCapture log;
  auto [c, cleanup] = InitCron();
  std::atomic<int> std_throws{0};
  std::atomic<int> other_throws{0};
  c->AddFunc("* * * * * *", [&] {
    ++std_throws;
    throw std::runtime_error("boom in the job");
  });
  c->AddFunc("* * * * * *", [&] {
    ++other_throws;
    throw 42;
  });
  // Running again shows the skip guard was released by the throw.
  EXPECT_TRUE(WaitUntil([&] { return std_throws >= 2 && other_throws >= 2; }));
  cleanup();
  EXPECT_NE(log.Text().find("boom in the job"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("cron: the job of entry 2 failed"), std::string::npos) << log.Text();
}

TEST(CronJobs, StopWaitsWithABoundForRunsUnderWay) {
  auto [c, cleanup] = InitCron();
  Gate gate;
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  c->AddFunc("* * * * * *", [&] {
    ++calls;
    gate.Wait();
    finished = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return calls == 1; }));
  const StopSignal done = c->Stop();
  EXPECT_FALSE(done.Done());
  EXPECT_FALSE(done.WaitFor(50ms));
  gate.Open();
  EXPECT_TRUE(done.WaitFor(kittest::kStateBound));
  EXPECT_TRUE(finished);
  // Nothing starts after the stop.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(calls, 1);
  cleanup();
}

TEST(CronJobs, CleanupLogsRunsThatOutlastItsBound) {
  LogCapture log;
  // Shared with the job: the abandoned run may end after this test.
  auto gate = std::make_shared<Gate>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto [c, cleanup] = InitCron(nullptr, nullptr, 50ms);
  c->AddFunc("* * * * * *", [gate, calls] {
    ++*calls;
    gate->Wait();
  });
  ASSERT_TRUE(WaitUntil([&] { return *calls == 1; }));
  cleanup();
  EXPECT_NE(log.Text().find("cron stop error: runs still under way"), std::string::npos)
      << log.Text();
  gate->Open();
}

TEST(CronJobs, ExtensionChecksTheYearAndTheLastDayWhenItRuns) {
  struct Case {
    std::string spec;
    std::string now;  // the clock when the run starts
    bool runs;
  };
  const std::vector<Case> cases = {
      {"0 0 2 * * * 2025", "2025-06-01 02:00:00", true},
      {"0 0 2 * * * 2025", "2026-06-01 02:00:00", false},
      {"0 0 2 * * * 2024-2026", "2026-12-31 02:00:00", true},
      {"0 0 2 * * * 2024-2026", "2023-12-31 02:00:00", false},
      {"0 0 2 * * * 2026-2024", "2025-06-01 02:00:00", false},
      {"0 0 2 * * * 2024,2026", "2025-06-01 02:00:00", false},
      {"0 0 2 * * * 2024,2026", "2026-06-01 02:00:00", true},
      {"0 0 2 * * * 2024-2025-2026", "2030-06-01 02:00:00", true},
      {"0 0 2 L * *", "2024-02-29 02:00:00", true},
      {"0 0 2 L * *", "2024-02-28 02:00:00", false},
      {"0 0 2 L * *", "2023-02-28 02:00:00", true},
      {"0 0 2 L * 5", "2024-05-31 02:00:00", true},
      {"0 0 2 L * 5", "2024-05-24 02:00:00", false},
      {"0 0 2 L * * 2025", "2024-12-31 02:00:00", false},
  };
  for (const Case& c : cases) {
    timex::ScopedClock clock(testing::At(c.now));
    int calls = 0;
    ExtensionJob(Extension::Split(c.spec), [&] { ++calls; }).Run();
    EXPECT_EQ(calls, c.runs ? 1 : 0) << c.spec << " at " << c.now;
  }
}

}  // namespace
}  // namespace kit::cron
