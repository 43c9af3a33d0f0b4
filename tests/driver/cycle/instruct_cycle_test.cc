// The plan scheduler and the plan object: the next-run rules of the interval schedules and of
// yearly cron expressions, and create, update, delete, scheduled and one-time runs over a
// SQLite store with the kit's cron scheduler.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "driver/bll/instruct_cycle.h"
#include "driver/bll/instruct_cycle_schedule.h"
#include "driver/model/archive_rows.h"
#include "kit/cron/cron.h"
#include "kit/cron/schedule.h"
#include "kit/util/timex/timex.h"
#include "cycle_test_util.h"
#include "store_fixture.h"

namespace cycletest {
namespace {

using namespace std::chrono_literals;
using drvsvc::bll::IntervalSchedule;
using drvsvc::entity::CycleConfig;
using drvsvc::entity::UserInfo;
using kit::timex::Location;
using kit::timex::Time;
using TP = kit::cron::TimePoint;

TP L(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return Time::Date(y, mo, d, h, mi, s, 0, Location::Local()).TimePoint();
}

std::string Show(TP t) { return Time::FromTimePoint(t).Local().Format("2006-01-02 15:04:05"); }

// The first three runs of a schedule.
std::vector<std::string> Runs(const kit::cron::Schedule& s, TP from) {
  std::vector<std::string> out;
  for (int i = 0; i < 3; ++i) {
    auto next = s.Next(from);
    if (!next) break;
    out.push_back(Show(*next));
    from = *next;
  }
  return out;
}

TEST(IntervalScheduleTest, NextRunTable) {
  struct Case {
    const char* name;
    std::shared_ptr<const IntervalSchedule> schedule;
    TP from;
    std::vector<std::string> want;
  };
  const TP feb27 = L(2024, 2, 27, 11);  // after 10:30: the first daily run is tomorrow
  const std::vector<Case> cases = {
      {"every 2 days over a leap day", IntervalSchedule::Days(2, "10:30:00", feb27), feb27,
       {"2024-02-28 10:30:00", "2024-03-01 10:30:00", "2024-03-03 10:30:00"}},
      {"daily, time still to come today", IntervalSchedule::Days(1, "10:30", L(2024, 12, 31, 9)), L(2024, 12, 31, 9),
       {"2024-12-31 10:30:00", "2025-01-01 10:30:00", "2025-01-02 10:30:00"}},
      {"weekly on Monday from a Wednesday", IntervalSchedule::Weeks(1, 1, "08:00:00", L(2024, 5, 1)), L(2024, 5, 1),
       {"2024-05-06 08:00:00", "2024-05-13 08:00:00", "2024-05-20 08:00:00"}},
      {"every 2 weeks, today's time passed", IntervalSchedule::Weeks(2, 1, "08:00:00", L(2024, 5, 6, 9)),
       L(2024, 5, 6, 9), {"2024-05-13 08:00:00", "2024-05-27 08:00:00", "2024-06-10 08:00:00"}},
      {"monthly on the 28th from January 31", IntervalSchedule::Months(1, 28, "00:00:00", L(2024, 1, 31, 12)),
       L(2024, 1, 31, 12), {"2024-02-28 00:00:00", "2024-03-28 00:00:00", "2024-04-28 00:00:00"}},
      {"every 3 months across the year end", IntervalSchedule::Months(3, 15, "06:00:00", L(2024, 11, 20)),
       L(2024, 11, 20), {"2024-12-15 06:00:00", "2025-03-15 06:00:00", "2025-06-15 06:00:00"}},
      // Asleep for ten days: one run at the next time of the pace, not one per missed period.
      {"missed firings of every 3 days", IntervalSchedule::Days(3, "12:00:00", L(2024, 1, 1)), L(2024, 1, 11, 13),
       {"2024-01-13 12:00:00", "2024-01-16 12:00:00", "2024-01-19 12:00:00"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Runs(*c.schedule, c.from), c.want) << c.name;
  }
}

TEST(IntervalScheduleTest, RefusesWhatItCannotRead) {
  const TP now = L(2024, 1, 1);
  EXPECT_EQ(FailureOf([&] { IntervalSchedule::Days(1, "25:00:00", now); }), "无法识别的时间: 25:00:00");
  EXPECT_EQ(FailureOf([&] { IntervalSchedule::Days(1, "10", now); }), "无法识别的时间: 10");
  EXPECT_EQ(FailureOf([&] { IntervalSchedule::Days(1, "10:00:00:00", now); }), "无法识别的时间: 10:00:00:00");
  EXPECT_EQ(FailureOf([&] { IntervalSchedule::Weeks(0, 1, "10:00", now); }), "间隔必须大于0: 0");
}

TEST(IntervalScheduleTest, YearlyPlanByCron) {
  CycleConfig plan;
  plan.CycleInput.PlanName = "y";
  plan.CycleInput.Cycle = 2;
  plan.CycleInput.CycleType = "year";
  plan.CycleInput.TimeConfig.Month = "MAR";
  plan.CycleInput.TimeConfig.Day = 31;  // clamped to 28
  plan.CycleInput.TimeConfig.HMS = "10:30:00";
  plan.Validate();
  auto schedule = kit::cron::SecondsParser().Parse(plan.ToCronExp());
  EXPECT_EQ(Runs(*schedule, L(2024, 3, 28, 11)),
            (std::vector<std::string>{"2025-03-28 10:30:00", "2026-03-28 10:30:00", "2027-03-28 10:30:00"}));
}

CycleConfig DailyPlan(const std::string& name, const std::string& hms = "10:30:00") {
  CycleConfig plan;
  plan.CycleInput.PlanName = name;
  plan.CycleInput.Cycle = 1;
  plan.CycleInput.CycleType = "day";
  plan.CycleInput.TimeConfig.HMS = hms;
  return plan;
}

class PlanTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    auto r = kit::cron::InitCron();
    cron_ = r.cron;
    stopCron_ = r.cleanup;
    cycle_ = std::make_unique<drvsvc::bll::InstructCycle>(std::shared_ptr<drvsvc::model::InstructCycle>(
                                                              store_.get(), [](auto*) {}),
                                                          cron_);
  }
  void TearDown() override {
    stopCron_();
    cycle_.reset();
    StoreFixture::TearDown();
  }
  // The scheduler's next time of the plan's job; empty when it holds none.
  std::string NextOf(const std::string& task, const std::string& name) {
    auto job = cycle_->HeldJob(project_, task, name);
    if (!job || job->Job == 0) return "";
    auto entry = cron_->Entry(static_cast<kit::cron::EntryID>(job->Job));
    if (!entry.Valid() || !entry.next) return "";
    return Show(*entry.next);
  }
  std::int64_t CountOf(const std::string& table) {
    return db_->Count(ctx_, project_, table, gormdb::QueryOption{}, gormdb::RecordType());
  }
  void InsertInstructs(const std::vector<std::pair<std::string, Time>>& seeds) {
    std::vector<drvsvc::model::ArcInstruct> rows;
    for (const auto& [id, t] : seeds) {
      rows.push_back({id, "u1", "t1", "[\"r1\"]", R"({"id":"c","name":"open"})", std::nullopt, t});
    }
    db_->Save(ctx_, project_, "driver_instruct", &rows);
  }

  std::shared_ptr<kit::cron::Cron> cron_;
  std::function<void()> stopCron_;
  std::unique_ptr<drvsvc::bll::InstructCycle> cycle_;
  UserInfo user_{"u-token", "10.0.0.1"};
};

TEST_P(PlanTest, CreateSchedulesAtTheNextOccurrenceAndRefusesWhatCannotRun) {
  auto plan = DailyPlan("A");
  std::string id = cycle_->CreateConfig(ctx_, project_, "clean", &plan, user_);
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(cycle_->GetById(ctx_, project_, id, "clean").PlanName, "A");
  // The scheduler runs on the real clock: the next 10:30 within a day.
  const std::string next = NextOf("clean", "A");
  EXPECT_TRUE(next.ends_with(" 10:30:00")) << next;
  EXPECT_EQ(next, Show(IntervalSchedule::Days(1, "10:30:00", Time::Now().TimePoint())->First()));

  EXPECT_EQ(FailureOf([&] { cycle_->CreateConfig(ctx_, project_, "clean", &plan, user_); }), "配置名称 [A] 已经存在");
  EXPECT_EQ(FailureOf([&] { cycle_->CreateConfig(ctx_, project_, "clean", nullptr, user_); }),
            "保存周期配置出错: 数据为空");

  auto hourly = DailyPlan("H");
  hourly.CycleInput.CycleType = "hour";
  EXPECT_EQ(FailureOf([&] { cycle_->CreateConfig(ctx_, project_, "clean", &hourly, user_); }),
            "不支持的周期类型: hour");
  EXPECT_FALSE(cycle_->GetByName(ctx_, project_, "H", "clean"));
  EXPECT_EQ(NextOf("clean", "H"), "");

  auto unreadable = DailyPlan("B", "25:00:00");
  EXPECT_EQ(FailureOf([&] { cycle_->CreateConfig(ctx_, project_, "clean", &unreadable, user_); }),
            "设置定时任务失败: 无法识别的时间: 25:00:00");
  EXPECT_FALSE(cycle_->GetByName(ctx_, project_, "B", "clean"));

  auto nameless = DailyPlan("");
  EXPECT_NE(FailureOf([&] { cycle_->CreateConfig(ctx_, project_, "clean", &nameless, user_); })
                .rfind("定时任务配置不合规:", 0),
            std::string::npos);
}

TEST_P(PlanTest, CleaningAndArchivingPlansOfOneNameHaveTheirOwnJobs) {
  auto plan = DailyPlan("A");
  cycle_->CreateConfig(ctx_, project_, "clean", &plan, user_);
  cycle_->CreateConfig(ctx_, project_, "archive", &plan, user_);
  ASSERT_NE(NextOf("clean", "A"), "");
  ASSERT_NE(NextOf("archive", "A"), "");
  auto archiveJob = cycle_->HeldJob(project_, "archive", "A")->Job;

  EXPECT_EQ(cycle_->DeleteConfigs(ctx_, project_, "clean", {"A", "missing"}, user_), 1);
  EXPECT_EQ(NextOf("clean", "A"), "");
  EXPECT_FALSE(cycle_->GetByName(ctx_, project_, "A", "clean"));
  EXPECT_EQ(cycle_->HeldJob(project_, "archive", "A")->Job, archiveJob);
  EXPECT_TRUE(cron_->Entry(static_cast<kit::cron::EntryID>(archiveJob)).Valid());
}

TEST_P(PlanTest, UpdateStoresTheMergedPlanWithTheCallersUserAndReschedules) {
  CycleConfig plan = DailyPlan("A");
  plan.CycleInput.CycleType = "month";
  plan.CycleInput.TimeConfig.Day = 20;
  cycle_->CreateConfig(ctx_, project_, "clean", &plan, UserInfo{"creator", "1.1.1.1"});
  const auto created = cycle_->GetByName(ctx_, project_, "A", "clean");
  ASSERT_TRUE(created && created->CreateTime);
  EXPECT_TRUE(NextOf("clean", "A").ends_with("-20 10:30:00")) << NextOf("clean", "A");

  // The change leaves out the day (back to 1) and tries to set its own user.
  CycleConfig change;
  change.CycleInput.PlanName = "B";
  change.CycleInput.Cycle = 2;
  change.CycleInput.CycleType = "month";
  change.CycleInput.TimeConfig.HMS = "08:00:00";
  change.User = UserInfo{"forged", "6.6.6.6"};
  CycleConfig returned = cycle_->UpdateConfig(ctx_, project_, "A", "clean", &change, user_);
  EXPECT_EQ(returned.CycleInput.PlanName, "B");

  EXPECT_FALSE(cycle_->GetByName(ctx_, project_, "A", "clean"));
  auto stored = cycle_->GetByName(ctx_, project_, "B", "clean");
  ASSERT_TRUE(stored);
  CycleConfig form;
  form.FromEntity(&*stored);
  EXPECT_EQ(form.User, user_);
  EXPECT_EQ(form.CycleInput.Cycle, 2);
  EXPECT_EQ(form.CycleInput.TimeConfig.Day, 1);
  ASSERT_TRUE(stored->CreateTime);
  EXPECT_EQ(stored->CreateTime->Unix(), created->CreateTime->Unix());
  // Renaming removed the old name's job.
  EXPECT_EQ(NextOf("clean", "A"), "");
  EXPECT_TRUE(NextOf("clean", "B").ends_with("-01 08:00:00")) << NextOf("clean", "B");

  EXPECT_EQ(FailureOf([&] { cycle_->UpdateConfig(ctx_, project_, "nope", "clean", &change, user_); }),
            "项目 [" + project_ + "] 没有指令状态定时任务 [nope]");
  CycleConfig zero = change;
  zero.CycleInput.Cycle = 0;
  EXPECT_NE(FailureOf([&] { cycle_->UpdateConfig(ctx_, project_, "B", "clean", &zero, user_); }), "");
}

TEST_P(PlanTest, AStoredPlanIsScheduledAgainByUpdateAndAtStartUp) {
  // Stored by another process: this one holds no job for them.
  CycleConfig a = DailyPlan("A");
  CycleConfig broken = DailyPlan("broken", "99:99");
  store_->InsertCycleConfig(ctx_, project_, &a, "clean", user_);
  store_->InsertCycleConfig(ctx_, project_, &broken, "archive", user_);
  EXPECT_EQ(NextOf("clean", "A"), "");

  LogCapture log;
  cycle_->Resume(ctx_, {project_});
  EXPECT_NE(NextOf("clean", "A"), "");
  EXPECT_EQ(NextOf("archive", "broken"), "");
  EXPECT_EQ(log.Count("启动时恢复项目 [" + project_ + "] 定时清除任务失败"), 1);
}

TEST_P(PlanTest, AScheduledCleanRunDeletesWhatWasCreatedBeforeItFired) {
  CycleConfig plan = DailyPlan("A");
  cycle_->CreateConfig(ctx_, project_, "clean", &plan, user_);
  InsertInstructs({{"old", Time::Date(2024, 3, 1, 9, 0, 0, 0, Location::Local())},
                   {"new", Time::Date(2024, 3, 1, 11, 0, 0, 0, Location::Local())}});
  auto held = cycle_->HeldJob(project_, "clean", "A");
  ASSERT_TRUE(held);
  {
    kit::timex::ScopedClock firing(L(2024, 3, 1, 10));
    cycle_->handleDriverInstruct(project_, held->Config);
  }
  ASSERT_TRUE(store_->WaitMoves(60s));
  EXPECT_EQ(CountOf("driver_instruct"), 1);

  // Disabled: the run finds it so and does nothing.
  CycleConfig off = DailyPlan("A");
  off.CycleInput.Disabled = true;
  cycle_->UpdateConfig(ctx_, project_, "A", "clean", &off, user_);
  cycle_->handleDriverInstruct(project_, held->Config);
  ASSERT_TRUE(store_->WaitMoves(60s));
  EXPECT_EQ(CountOf("driver_instruct"), 1);

  // A yearly plan of cycle 2 runs only in its start year and every second year after.
  CycleConfig on = DailyPlan("A");
  on.CycleInput.Disabled = false;
  cycle_->UpdateConfig(ctx_, project_, "A", "clean", &on, user_);
  {
    kit::timex::ScopedClock later(L(2025, 3, 1, 12));
    cycle_->handleDriverInstructByYear(project_, 2024, 2, held->Config);
  }
  ASSERT_TRUE(store_->WaitMoves(60s));
  EXPECT_EQ(CountOf("driver_instruct"), 1);
  {
    kit::timex::ScopedClock later(L(2026, 3, 1, 12));
    cycle_->handleDriverInstructByYear(project_, 2024, 2, held->Config);
  }
  ASSERT_TRUE(store_->WaitMoves(60s));
  EXPECT_EQ(CountOf("driver_instruct"), 0);
}

TEST_P(PlanTest, OneTimeRuns) {
  InsertInstructs({{"a", Time::Date(2024, 3, 1, 9, 0, 0, 0, Location::Local())},
                   {"b", Time::Date(2024, 3, 2, 9, 0, 0, 0, Location::Local())},
                   {"c", Time::Date(2024, 3, 3, 9, 0, 0, 0, Location::Local())}});
  drvsvc::entity::OnetimeConfig request;
  EXPECT_EQ(FailureOf([&] { cycle_->ExecOnetime(ctx_, project_, "archive", request); }),
            "起始时间和终止时间不能同时为空");
  request.Time.Gte = "not a time";
  EXPECT_EQ(FailureOf([&] { cycle_->ExecOnetime(ctx_, project_, "archive", request); }),
            "起始时间和终止时间不能同时为空");

  request.Time.Gte = "2024-03-01 12:00:00";
  request.Time.Lte = "2024-03-02 12:00:00";
  request.CleanArchive = true;  // no meaning for archiving
  auto [n, an] = cycle_->ExecOnetime(ctx_, project_, "archive", request);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(an, 0);
  ASSERT_TRUE(store_->WaitMoves(60s));
  EXPECT_EQ(CountOf("driver_instruct_archive"), 1);

  // Cleaning with the flag also deletes the archived records of the range.
  drvsvc::entity::OnetimeConfig clean;
  clean.Time.Lte = "2024-03-02 12:00:00";
  clean.CleanArchive = true;
  auto [cn, can] = cycle_->ExecOnetime(ctx_, project_, "clean", clean);
  EXPECT_EQ(cn, 1);
  EXPECT_EQ(can, 1);
  ASSERT_TRUE(store_->WaitMoves(60s));
  EXPECT_EQ(CountOf("driver_instruct"), 1);
  EXPECT_EQ(CountOf("driver_instruct_archive"), 0);
}

INSTANTIATE_TEST_SUITE_P(SQLite, PlanTest, ::testing::Values(Dialect::kSQLite));

}  // namespace
}  // namespace cycletest
