// The plan scheduler and the plan object: the next-run rules of the interval schedules and of
// yearly cron expressions, and create, update, delete, resume, scheduled and one-time runs on
// every dialect with the kit's cron scheduler and a played platform (operation logs, projects).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "driver/bll/instruct_cycle.h"
#include "driver/bll/instruct_cycle_schedule.h"
#include "driver/model/archive_rows.h"
#include "kit/cron/cron.h"
#include "kit/cron/schedule.h"
#include "kit/util/timex/timex.h"
#include "cycle_test_util.h"
#include "facade.h"
#include "store_fixture.h"

namespace cycletest {
namespace {

using namespace std::chrono_literals;
using drvsvc::bll::IntervalSchedule;
using drvsvc::entity::CycleConfig;
using drvsvc::entity::IdName;
using drvsvc::entity::UserInfo;
using kit::timex::Location;
using kit::timex::Time;
using TP = kit::cron::TimePoint;

// A local wall-clock time as the cron's time point. Hours, minutes and seconds default to
// midnight.
TP L(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return Time::Date(y, mo, d, h, mi, s, 0, Location::Local()).TimePoint();
}

// Formats a time point as local text with seconds.
std::string Show(TP t) { return Time::FromTimePoint(t).Local().Format("2006-01-02 15:04:05"); }

// The first three runs of a schedule.
std::vector<std::string> Runs(const kit::cron::Schedule& s, TP from) {
  std::vector<std::string> out;
  // Each run is asked for from the previous one, so the three are consecutive. A schedule with no
  // next time ends the list early.
  for (int i = 0; i < 3; ++i) {
    auto next = s.Next(from);
    if (!next) break;
    out.push_back(Show(*next));
    from = *next;
  }
  return out;
}

// Each schedule is started at the same time it is asked from, except for the missed-firings case,
// which starts on 1 January and is asked from 11 January.
TEST(IntervalScheduleTest, NextRunTable) {
  struct Case {
    const char* name;
    std::shared_ptr<const IntervalSchedule> schedule;
    TP from;
    std::vector<std::string> want;
  };
  const TP feb27 = L(2024, 2, 27, 11);  // after 10:30: the first daily run is tomorrow
  // Worked examples: every 2 days from 27 February at 11:00 gives 28 February, then 1 March,
  // because 29 February counts as a day. Monthly on the 28th from 31 January gives 28 February.
  // Every 3 months from 20 November gives 15 December, then 15 March. Every 3 days anchored on 1
  // January runs 1, 4, 7, 10 and 13 January, so from the 11th the next run is the 13th.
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
  // Each case is labelled by its name, so a failing row is easy to find.
  for (const auto& c : cases) {
    EXPECT_EQ(Runs(*c.schedule, c.from), c.want) << c.name;
  }
}

TEST(IntervalScheduleTest, RefusesWhatItCannotRead) {
  const TP now = L(2024, 1, 1);
  // Hours above 23, a lone hour, four parts and an interval of zero are each refused with the text
  // that is given.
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
  // The cron expression itself fires every year even with Cycle 2. The two-year pace is checked
  // when the job runs, as handleDriverInstructByYear shows further on. From 28 March 2024 at
  // 11:00, past 10:30, the first run is in 2025.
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

constexpr char kLogCreate[] = "/core.LogService/Create";
constexpr char kProjectQuery[] = "/spm.ProjectService/Query";

// Each test gets the store fixture's db and executor, a model on the played platform, a fresh cron
// and the business object. Tests fire jobs by hand or read their next time through the held job
// ids.
class PlanTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    store_ = std::make_unique<drvsvc::model::InstructCycle>(platform_.facade.client, db_, executor_);
    auto r = kit::cron::InitCron();
    cron_ = r.cron;
    stopCron_ = r.cleanup;
    // The shared pointer has a no-op deleter, so store_ keeps owning the model and must outlive
    // cycle_, which TearDown resets first.
    cycle_ = std::make_unique<drvsvc::bll::InstructCycle>(std::shared_ptr<drvsvc::model::InstructCycle>(
                                                              store_.get(), [](auto*) {}),
                                                          cron_);
  }
  void TearDown() override {
    // The cron stops before the business object goes, so no job can fire into a released object.
    stopCron_();
    cycle_.reset();
    StoreFixture::TearDown();
  }
  // The scheduler's next time of the plan's job; empty when it holds none.
  std::string NextOf(const std::string& task, const std::string& name) {
    auto job = cycle_->HeldJob(project_, task, name);
    // A job id of 0 means no job is held.
    if (!job || job->Job == 0) return "";
    auto entry = cron_->Entry(static_cast<kit::cron::EntryID>(job->Job));
    if (!entry.Valid() || !entry.next) return "";
    return Show(*entry.next);
  }
  std::int64_t CountOf(const std::string& table) {
    return db_->Count(ctx_, project_, table, gormdb::QueryOption{}, gormdb::RecordType());
  }
  void InsertInstructs(const std::vector<std::pair<std::string, Time>>& seeds, const std::string& table = "t1") {
    std::vector<drvsvc::model::ArcInstruct> rows;
    for (const auto& [id, t] : seeds) {
      rows.push_back({id, "u1", table, "[\"r1\"]", R"({"id":"c","name":"open"})", std::nullopt, t});
    }
    db_->Save(ctx_, project_, "driver_instruct", &rows);
  }
  // The ids of the instruction records of a table in the live or the archive table, in order.
  std::vector<std::string> IdsOf(const std::string& from, const std::string& table) {
    std::vector<drvsvc::model::ArcInstruct> rows;
    gormdb::QueryOption q;
    // Rows are filtered by table and sorted by id, so the list order is fixed.
    q.Filter["table"] = table;
    q.Sort["id"] = 1;
    db_->FindFilter(ctx_, project_, from, q, &rows);
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.ID);
    return ids;
  }
  // Fires the plan's job as the scheduler does: the job it holds, with the plan copy it was made with.
  void Fire(const std::string& task, const std::string& name) {
    auto held = cycle_->HeldJob(project_, task, name);
    ASSERT_TRUE(held && held->Job != 0) << name;
    auto entry = cron_->Entry(static_cast<kit::cron::EntryID>(held->Job));
    ASSERT_TRUE(entry.Valid() && entry.job) << name;
    // Runs the job at once regardless of its time, then waits for the background moves it started.
    entry.job->Run();
    ASSERT_TRUE(store_->WaitMoves(60s));
  }
  // The operation logs the platform received, in order.
  std::vector<nlohmann::json> SentLogs() {
    std::vector<nlohmann::json> out;
    for (const auto& c : platform_.rec.Calls()) {
      // Only the log-create calls are kept, and each one's data is parsed as JSON.
      if (c.method == kLogCreate) out.push_back(nlohmann::json::parse(c.Request<::api::CreateRequest>().data()));
    }
    return out;
  }

  apitest::FacadePlatform platform_;
  std::shared_ptr<kit::cron::Cron> cron_;
  std::function<void()> stopCron_;
  std::unique_ptr<drvsvc::bll::InstructCycle> cycle_;
  UserInfo user_{"u-token", "10.0.0.1"};
};

TEST_P(PlanTest, CreateSchedulesAtTheNextOccurrenceAndRefusesWhatCannotRun) {
  auto plan = DailyPlan("A");
  // The new plan's id is a 24-character text, and it reads back by id.
  std::string id = cycle_->CreateConfig(ctx_, project_, "clean", &plan, user_);
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(cycle_->GetById(ctx_, project_, id, "clean").PlanName, "A");
  // The scheduler runs on the real clock: the next 10:30 within a day.
  const std::string next = NextOf("clean", "A");
  EXPECT_TRUE(next.ends_with(" 10:30:00")) << next;
  // The held job's next time equals the first run of a daily 10:30 schedule started now.
  EXPECT_EQ(next, Show(IntervalSchedule::Days(1, "10:30:00", Time::Now().TimePoint())->First()));

  // A second plan of the same name, or no plan at all, is refused.
  EXPECT_EQ(FailureOf([&] { cycle_->CreateConfig(ctx_, project_, "clean", &plan, user_); }), "配置名称 [A] 已经存在");
  EXPECT_EQ(FailureOf([&] { cycle_->CreateConfig(ctx_, project_, "clean", nullptr, user_); }),
            "保存周期配置出错: 数据为空");

  // A cycle type the scheduler does not support is refused, and nothing is stored or scheduled.
  auto hourly = DailyPlan("H");
  hourly.CycleInput.CycleType = "hour";
  EXPECT_EQ(FailureOf([&] { cycle_->CreateConfig(ctx_, project_, "clean", &hourly, user_); }),
            "不支持的周期类型: hour");
  EXPECT_FALSE(cycle_->GetByName(ctx_, project_, "H", "clean"));
  EXPECT_EQ(NextOf("clean", "H"), "");

  // The scheduler's own refusal is passed up, and the plan is not stored.
  auto unreadable = DailyPlan("B", "25:00:00");
  EXPECT_EQ(FailureOf([&] { cycle_->CreateConfig(ctx_, project_, "clean", &unreadable, user_); }),
            "设置定时任务失败: 无法识别的时间: 25:00:00");
  EXPECT_FALSE(cycle_->GetByName(ctx_, project_, "B", "clean"));

  auto nameless = DailyPlan("");
  // An empty name fails the plan's validation, under its prefix.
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

  // The unknown name is skipped, so one plan is deleted, and only the cleaning plan's job goes.
  EXPECT_EQ(cycle_->DeleteConfigs(ctx_, project_, "clean", {"A", "missing"}, user_), 1);
  EXPECT_EQ(NextOf("clean", "A"), "");
  EXPECT_FALSE(cycle_->GetByName(ctx_, project_, "A", "clean"));
  // The archiving plan of the same name keeps its job, with the same id.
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
  // The update renames A to B, and the returned plan is the merged one.
  CycleConfig returned = cycle_->UpdateConfig(ctx_, project_, "A", "clean", &change, user_);
  EXPECT_EQ(returned.CycleInput.PlanName, "B");

  EXPECT_FALSE(cycle_->GetByName(ctx_, project_, "A", "clean"));
  auto stored = cycle_->GetByName(ctx_, project_, "B", "clean");
  ASSERT_TRUE(stored);
  CycleConfig form;
  form.FromEntity(&*stored);
  // The stored user is the caller's: neither the creator's nor the one set in the change.
  EXPECT_EQ(form.User, user_);
  EXPECT_EQ(form.CycleInput.Cycle, 2);
  // The change's time config replaces the stored one whole, so the omitted day becomes 1 rather
  // than staying 20.
  EXPECT_EQ(form.CycleInput.TimeConfig.Day, 1);
  ASSERT_TRUE(stored->CreateTime);
  // The creation time survives the update, compared to the second.
  EXPECT_EQ(stored->CreateTime->Unix(), created->CreateTime->Unix());
  // Renaming removed the old name's job.
  EXPECT_EQ(NextOf("clean", "A"), "");
  EXPECT_TRUE(NextOf("clean", "B").ends_with("-01 08:00:00")) << NextOf("clean", "B");

  EXPECT_EQ(FailureOf([&] { cycle_->UpdateConfig(ctx_, project_, "nope", "clean", &change, user_); }),
            "项目 [" + project_ + "] 没有指令状态定时任务 [nope]");
  CycleConfig zero = change;
  zero.CycleInput.Cycle = 0;
  // A cycle of zero is refused. Only the fact that there is a failure is checked, not its text.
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
  // Resume schedules A. The plan whose time does not read is skipped, and the project's failure is
  // logged once.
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
    // With the clock at 10:00 on 1 March, the run deletes old (9:00) and keeps new (11:00): only
    // what was created before it fired.
    cycle_->handleDriverInstruct(project_, held->Config);
  }
  ASSERT_TRUE(store_->WaitMoves(60s));
  EXPECT_EQ(CountOf("driver_instruct"), 1);

  // Disabled: the run finds it so and does nothing.
  CycleConfig off = DailyPlan("A");
  off.CycleInput.Disabled = true;
  cycle_->UpdateConfig(ctx_, project_, "A", "clean", &off, user_);
  // held->Config is the copy from before the update, yet the run does nothing, so the run goes by
  // the stored plan's disabled flag.
  cycle_->handleDriverInstruct(project_, held->Config);
  ASSERT_TRUE(store_->WaitMoves(60s));
  EXPECT_EQ(CountOf("driver_instruct"), 1);

  // A yearly plan of cycle 2 runs only in its start year and every second year after.
  CycleConfig on = DailyPlan("A");
  on.CycleInput.Disabled = false;
  cycle_->UpdateConfig(ctx_, project_, "A", "clean", &on, user_);
  {
    kit::timex::ScopedClock later(L(2025, 3, 1, 12));
    // 2025 minus the start year 2024 is 1, which is not a multiple of 2, so nothing runs. In 2026
    // the difference is 2, and new is deleted.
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
  // Without either bound the run is refused.
  EXPECT_EQ(FailureOf([&] { cycle_->ExecOnetime(ctx_, project_, "archive", request); }),
            "起始时间和终止时间不能同时为空");
  request.Time.Gte = "not a time";
  EXPECT_EQ(FailureOf([&] { cycle_->ExecOnetime(ctx_, project_, "archive", request); }),
            "时间范围 $gte 的值 [not a time] 转换为时间格式错误, 应为 yyyy-MM-dd HH:mm:ss");

  // 1 March 12:00 to 2 March 12:00 holds only b, so one record is archived. The flag adds no
  // archived count to archiving.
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
  // With only an end, the range starts at the zero time. Live a is counted, then the archived b
  // from the run above, which gives 1 and 1.
  clean.Time.Lte = "2024-03-02 12:00:00";
  clean.CleanArchive = true;
  auto [cn, can] = cycle_->ExecOnetime(ctx_, project_, "clean", clean);
  EXPECT_EQ(cn, 1);
  EXPECT_EQ(can, 1);
  ASSERT_TRUE(store_->WaitMoves(60s));
  EXPECT_EQ(CountOf("driver_instruct"), 1);
  EXPECT_EQ(CountOf("driver_instruct_archive"), 0);
}

TEST_P(PlanTest, AResumedPlanRunsWithItsWholeStoredConditionAndUser) {
  // Stored by the process before the restart; this one holds no job yet.
  CycleConfig clean = DailyPlan("A");
  clean.CycleInput.Condition.Tables = {IdName{"t1", "T1"}};
  store_->InsertCycleConfig(ctx_, project_, &clean, "clean", UserInfo{"owner", "10.1.1.1"});
  CycleConfig archive = DailyPlan("B");
  archive.CycleInput.Condition.Tables = {IdName{"t2", "T2"}};
  archive.CycleInput.Condition.Users = {IdName{"u1", ""}};
  store_->InsertCycleConfig(ctx_, project_, &archive, "archive", UserInfo{"keeper", "10.1.1.2"});
  const Time t = Time::Date(2024, 3, 1, 9, 0, 0, 0, Location::Local());
  // a1 and a2 are in t1, b1 in t2 and c1 in t3, all at the same time, so only the conditions
  // decide what moves.
  InsertInstructs({{"a1", t}, {"a2", t}}, "t1");
  InsertInstructs({{"b1", t}}, "t2");
  InsertInstructs({{"c1", t}}, "t3");

  cycle_->Resume(ctx_, {project_});
  // The cleaning plan's condition names t1, so only t1's rows go.
  Fire("clean", "A");
  EXPECT_TRUE(IdsOf("driver_instruct", "t1").empty());
  EXPECT_EQ(IdsOf("driver_instruct", "t2"), std::vector<std::string>{"b1"});
  EXPECT_EQ(IdsOf("driver_instruct", "t3"), std::vector<std::string>{"c1"});
  // The archiving plan names t2 and user u1, so b1 moves and c1 stays live.
  Fire("archive", "B");
  EXPECT_TRUE(IdsOf("driver_instruct", "t2").empty());
  EXPECT_EQ(IdsOf("driver_instruct_archive", "t2"), std::vector<std::string>{"b1"});
  EXPECT_EQ(IdsOf("driver_instruct", "t3"), std::vector<std::string>{"c1"});

  std::map<std::string, nlohmann::json> runs;
  // Logs are keyed by type, so the last log of each type is the one checked.
  for (const auto& log : SentLogs()) runs[log["type"].get<std::string>()] = log;
  ASSERT_TRUE(runs.count("定时清除指令状态") && runs.count("定时归档指令状态"));
  // The log's user is the plan's stored user, with its id given as both id and name.
  EXPECT_EQ(runs["定时清除指令状态"]["user"], nlohmann::json({{"id", "owner"}, {"name", "owner"}}));
  EXPECT_EQ(runs["定时清除指令状态"]["remoteAddr"], "10.1.1.1");
  EXPECT_EQ(runs["定时清除指令状态"]["diff"], "定时清除指令状态计划A执行,清除指令状态2条");
  EXPECT_EQ(runs["定时归档指令状态"]["user"], nlohmann::json({{"id", "keeper"}, {"name", "keeper"}}));
  EXPECT_EQ(runs["定时归档指令状态"]["diff"], "定时归档指令状态计划B执行,归档指令状态1条");

  // A later change merges into the whole stored plan: its condition stays.
  CycleConfig change = DailyPlan("A", "08:00:00");
  cycle_->UpdateConfig(ctx_, project_, "A", "clean", &change, user_);
  auto held = cycle_->HeldJob(project_, "clean", "A");
  ASSERT_TRUE(held);
  // The held job's plan copy keeps the stored condition after the change.
  EXPECT_TRUE(held->Config.CycleInput.Condition == clean.CycleInput.Condition);
}

TEST_P(PlanTest, AOneTimeRunCoversTheRangeItsBoundsName) {
  const Time now = Time::Now();
  const auto local = [](const Time& t) { return t.Local().Format("2006-01-02 15:04:05"); };
  struct Case {
    const char* name;
    std::string gte, lte;
    std::vector<std::string> moved;  // of a (1 March), b (2 March), c (3 March), d (a day from now)
  };
  // Only a start: the range runs from it up to the run's time, so d, a day from now, is outside
  // it. Bounds given the wrong way round are swapped. A start still to come moves nothing.
  const std::vector<Case> cases = {
      {"only a start: from it up to the run", "2024-03-02 00:00:00", "", {"b", "c"}},
      {"only an end: from the zero time up to it", "", "2024-03-02 00:00:00", {"a"}},
      {"both", "2024-03-01 12:00:00", "2024-03-02 12:00:00", {"b"}},
      {"both, given the wrong way round", "2024-03-02 12:00:00", "2024-03-01 12:00:00", {"b"}},
      {"only a start still to come", local(now.AddDate(0, 0, 2)), "", {}},
  };
  int k = 0;
  for (const std::string task : {"clean", "archive"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(task + ": " + c.name);
      // Each case uses its own table, so no case sees rows left by another.
      const std::string table = "t" + std::to_string(++k);
      const std::string p = table + "-";
      InsertInstructs({{p + "a", Time::Date(2024, 3, 1, 9, 0, 0, 0, Location::Local())},
                       {p + "b", Time::Date(2024, 3, 2, 9, 0, 0, 0, Location::Local())},
                       {p + "c", Time::Date(2024, 3, 3, 9, 0, 0, 0, Location::Local())},
                       {p + "d", now.AddDate(0, 0, 1)}},
                      table);
      drvsvc::entity::OnetimeConfig request;
      request.Condition.Tables = {IdName{table, ""}};
      request.Time.Gte = c.gte;
      request.Time.Lte = c.lte;
      auto [n, an] = cycle_->ExecOnetime(ctx_, project_, task, request);
      // The count is the number of records moved. No archived count comes back, because
      // CleanArchive is not set.
      EXPECT_EQ(n, static_cast<std::int64_t>(c.moved.size()));
      EXPECT_EQ(an, 0);
      ASSERT_TRUE(store_->WaitMoves(60s));
      std::vector<std::string> moved, live;
      for (const char* id : {"a", "b", "c", "d"}) {
        bool m = std::find(c.moved.begin(), c.moved.end(), id) != c.moved.end();
        (m ? moved : live).push_back(p + id);
      }
      EXPECT_EQ(IdsOf("driver_instruct", table), live);
      // The archive table gets rows only when the task is archiving.
      EXPECT_EQ(IdsOf("driver_instruct_archive", table), task == "archive" ? moved : std::vector<std::string>{});
    }
  }
  // Neither bound: refused, nothing moves.
  drvsvc::entity::OnetimeConfig neither;
  neither.Condition.Tables = {IdName{"t1", ""}};
  const auto before = IdsOf("driver_instruct", "t1");
  // A range without bounds is refused before anything is counted or moved.
  EXPECT_EQ(FailureOf([&] { cycle_->ExecOnetime(ctx_, project_, "clean", neither); }), "起始时间和终止时间不能同时为空");
  ASSERT_TRUE(store_->WaitMoves(60s));
  EXPECT_EQ(IdsOf("driver_instruct", "t1"), before);
}

TEST_P(PlanTest, TheResumeWaitsForThePlatformAndSchedulesEachStoredPlanOnce) {
  CycleConfig a = DailyPlan("A");
  CycleConfig b = DailyPlan("B");
  store_->InsertCycleConfig(ctx_, project_, &a, "clean", user_);
  store_->InsertCycleConfig(ctx_, project_, &b, "archive", user_);
  // Under SQLite the other two projects read the same plan table.
  const nlohmann::json projects = nlohmann::json::array(
      {nlohmann::json{{"id", project_}}, nlohmann::json{{"id", project_ + "b"}}, nlohmann::json{{"id", project_ + "c"}}});
  std::atomic<int> queries{0};
  platform_.rec.SetAnswer([&](const std::string& method, grpc::ServerContext*, ::api::Response* r) {
    // The first two project queries are refused, so the resume has to try again.
    if (method == kProjectQuery && ++queries <= 2) {
      r->set_status(false);
      r->set_detail("not up yet");
      return grpc::Status::OK;
    }
    r->set_status(true);
    // Any other call is answered with an empty object.
    r->set_result(method == kProjectQuery ? projects.dump() : "{}");
    return grpc::Status::OK;
  });
  LogCapture log;
  // The resume keeps asking for projects until an answer succeeds. Here that means two refusals,
  // two error logs, and the third query resumes the plans.
  cycle_->ResumeFromPlatform({10ms, 40ms});
  EXPECT_EQ(queries.load(), 3);
  EXPECT_EQ(log.Count("恢复清理归档计划错误: "), 2) << log.Text();
  // Three projects share the SQLite plan table, yet each stored plan has one job.
  EXPECT_EQ(cron_->Entries().size(), 2u);
  EXPECT_NE(NextOf("clean", "A"), "");
  EXPECT_NE(NextOf("archive", "B"), "");

  // A second resume leaves the held jobs as they are.
  const auto job = cycle_->HeldJob(project_, "clean", "A")->Job;
  // A second resume finds both plans already held and adds no job.
  cycle_->Resume(ctx_, {project_, project_ + "b"});
  EXPECT_EQ(cron_->Entries().size(), 2u);
  EXPECT_EQ(cycle_->HeldJob(project_, "clean", "A")->Job, job);
}

TEST_P(PlanTest, StopEndsAResumeThatWaitsForThePlatform) {
  std::atomic<int> queries{0};
  platform_.rec.SetAnswer([&](const std::string& method, grpc::ServerContext*, ::api::Response* r) {
    queries += method == kProjectQuery;
    r->set_status(false);
    r->set_detail("down");
    return grpc::Status::OK;
  });
  auto resume = std::async(std::launch::async, [&] { cycle_->ResumeFromPlatform({20ms, 20ms}); });
  // Waits up to about 30 seconds for the resume to have asked twice.
  for (int i = 0; i < 3000 && queries.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(queries.load(), 2);
  cycle_->Stop();
  // Stop ends the retrying, and the resume returns.
  EXPECT_EQ(resume.wait_for(60s), std::future_status::ready);
}

TEST_P(PlanTest, AFiringAfterTheServiceStoppedMovesNothing) {
  CycleConfig plan = DailyPlan("A");
  cycle_->CreateConfig(ctx_, project_, "clean", &plan, user_);
  InsertInstructs({{"a", Time::Date(2024, 3, 1, 9, 0, 0, 0, Location::Local())}});
  cycle_->Stop();
  // The job is still held after Stop, but when it fires it moves nothing.
  Fire("clean", "A");
  EXPECT_EQ(CountOf("driver_instruct"), 1);
}

TEST_P(PlanTest, AnUpdateOfADeletedOrRenamedPlanIsTheUpdateOfAnUnknownPlan) {
  const auto unknown = [&](const std::string& name) {
    return "项目 [" + project_ + "] 没有指令状态定时任务 [" + name + "]";
  };
  const auto update = [&](const std::string& name, const std::string& newName) {
    CycleConfig change = DailyPlan(newName, "08:00:00");
    return FailureOf([&] { cycle_->UpdateConfig(ctx_, project_, name, "clean", &change, user_); });
  };
  // Deleted here.
  CycleConfig a = DailyPlan("A");
  cycle_->CreateConfig(ctx_, project_, "clean", &a, user_);
  cycle_->DeleteConfigs(ctx_, project_, "clean", {"A"}, user_);
  std::size_t logs = SentLogs().size();
  // The update of the deleted plan is refused as unknown, and no log is sent.
  EXPECT_EQ(update("A", "A"), unknown("A"));
  EXPECT_EQ(SentLogs().size(), logs) << "no operation log";
  EXPECT_FALSE(cycle_->GetByName(ctx_, project_, "A", "clean"));
  EXPECT_FALSE(cycle_->HeldJob(project_, "clean", "A"));
  EXPECT_TRUE(cron_->Entries().empty());

  // Renamed away.
  CycleConfig c = DailyPlan("C");
  cycle_->CreateConfig(ctx_, project_, "clean", &c, user_);
  // An empty failure text means the rename went through.
  EXPECT_EQ(update("C", "D"), "");
  logs = SentLogs().size();
  EXPECT_EQ(update("C", "C"), unknown("C"));
  EXPECT_EQ(SentLogs().size(), logs);
  EXPECT_FALSE(cycle_->GetByName(ctx_, project_, "C", "clean"));
  EXPECT_FALSE(cycle_->HeldJob(project_, "clean", "C"));
  // Only D's job remains after the rename and the refused update.
  ASSERT_EQ(cron_->Entries().size(), 1u);
  EXPECT_EQ(cron_->Entries()[0].id, static_cast<kit::cron::EntryID>(cycle_->HeldJob(project_, "clean", "D")->Job));

  // Deleted through another process: the job this one still holds goes too.
  CycleConfig e = DailyPlan("E");
  cycle_->CreateConfig(ctx_, project_, "clean", &e, user_);
  // Deleting straight through the model leaves the business object still holding E's job.
  store_->DeleteCycleConfigByNames(ctx_, project_, {"E"}, "clean", user_);
  logs = SentLogs().size();
  // The refused update also drops the job held for E.
  EXPECT_EQ(update("E", "E"), unknown("E"));
  EXPECT_EQ(SentLogs().size(), logs);
  EXPECT_FALSE(cycle_->HeldJob(project_, "clean", "E"));
  EXPECT_EQ(cron_->Entries().size(), 1u);
}

TEST_P(PlanTest, ACreateTheSchedulerWouldRefuseStoresNothingEvenBehindASlowStore) {
  // The operation-log save takes longer than the caller's Context lasts.
  platform_.rec.SetAnswer([](const std::string&, grpc::ServerContext*, ::api::Response* r) {
    // Every platform answer takes 300 ms, longer than the 100 ms context each create below gets.
    std::this_thread::sleep_for(300ms);
    r->set_status(true);
    r->set_result("{}");
    return grpc::Status::OK;
  });
  CycleConfig hourly = DailyPlan("H");
  hourly.CycleInput.CycleType = "hour";
  CycleConfig unreadable = DailyPlan("U", "25:99");
  // A yearly plan needs the seconds, so a time without them fails when the job is set.
  CycleConfig yearly = DailyPlan("Y", "10:30");  // a yearly plan needs the seconds
  yearly.CycleInput.CycleType = "year";
  yearly.CycleInput.TimeConfig.Month = "MAR";
  const std::vector<std::pair<CycleConfig*, std::string>> cases = {
      {&hourly, "不支持的周期类型: hour"},
      {&unreadable, "设置定时任务失败: 无法识别的时间: 25:99"},
      {&yearly, "设置定时任务失败: "},
  };
  for (const auto& [plan, want] : cases) {
    SCOPED_TRACE(plan->CycleInput.PlanName);
    // Each create gets its own 100 ms deadline, which is cancelled after the call.
    auto [ctx, cancel] = kit::contextx::WithTimeout(ctx_, 100ms);
    const std::string err = FailureOf([&] { cycle_->CreateConfig(ctx, project_, "clean", plan, user_); });
    cancel();
    EXPECT_EQ(err.rfind(want, 0), 0u) << err;
    EXPECT_FALSE(cycle_->GetByName(ctx_, project_, plan->CycleInput.PlanName, "clean"));
  }
  // Nothing was stored, so no operation log went out and no job was scheduled.
  EXPECT_TRUE(SentLogs().empty()) << "nothing was stored, nothing logged";
  EXPECT_TRUE(cron_->Entries().empty());
  // The names are free.
  CycleConfig fixed = DailyPlan("H");
  // The refused names stay free for a later create.
  EXPECT_FALSE(cycle_->CreateConfig(ctx_, project_, "clean", &fixed, user_).empty());
}

// Runs every plan test once per dialect in kDialects.
INSTANTIATE_TEST_SUITE_P(Dialects, PlanTest, kDialects, gormdb::testing::DialectName());

}  // namespace
}  // namespace cycletest
