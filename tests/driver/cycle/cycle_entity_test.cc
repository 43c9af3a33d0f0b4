// Plan records: validation and normalisation of the time settings, the yearly cron expression,
// merging a change, the JSON forms, form-to-row conversions, operation-log texts and the strict
// local-time range of one-time runs.
#include <gtest/gtest.h>

#include <string>

#include "driver/entity/cycle.h"
#include "kit/errors/errors.h"
#include "cycle_test_util.h"

namespace drvsvc::entity {
namespace {

using cycletest::FailureOf;

// Runs f and returns the ResponseError it throws. Other exception types propagate. If nothing is
// thrown, it records a failure and returns a default error.
kit::errors::ResponseError ResponseOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const kit::errors::ResponseError& e) {
    return e;
  }
  ADD_FAILURE() << "no ResponseError";
  return {};
}

// Builds a plan named p1 that runs every 1 unit of the given type at 10:30:00, with the given
// month text, weekday text and day.
CycleConfig Plan(std::string type, std::string month = "", std::string weekday = "", std::int64_t day = 0) {
  CycleConfig c;
  c.CycleInput.PlanName = "p1";
  c.CycleInput.Cycle = 1;
  c.CycleInput.CycleType = std::move(type);
  c.CycleInput.TimeConfig = ExecTimeConfig{std::move(month), 0, std::move(weekday), 0, day, "10:30:00"};
  return c;
}

// Each row gives the input type, month, weekday and day. It also gives the expected error text,
// the texts and day left after Validate, and the numeric month and weekday, which are checked only
// on acceptance.
struct TimeCase {
  std::string type, month, weekday;
  std::int64_t day;
  std::string error;  // empty: accepted
  std::string wantMonth, wantWeekday;
  std::int64_t wantDay;
  int timeMonth, timeWeek;
};

TEST(CycleValidate, NormalisesAndRefusesTimeSettingsByCycleType) {
  // Weekdays accept three-letter upper case or full English names, Sunday 0 to Saturday 6. Months
  // accept the same two forms, e.g. "SEP" and "September" both give 9. Mixed case such as "Thu" or
  // "Sep" is refused. A refused weekly plan keeps day 1: day 0 was clamped up before the refusal,
  // and a refused plan never reaches the zeroing.
  const TimeCase cases[] = {
      // monthly: day clamped to 1..28, texts cleared
      {"month", "JAN", "MON", 31, "", "", "", 28, 0, 0},
      {"month", "", "", 0, "", "", "", 1, 0, 0},
      {"month", "", "", -3, "", "", "", 1, 0, 0},
      {"month", "", "", 28, "", "", "", 28, 0, 0},
      // weekly and daily end with day 0
      {"week", "MAR", "THU", 12, "", "", "THU", 0, 0, 4},
      {"week", "", "Thursday", 0, "", "", "Thursday", 0, 0, 4},
      {"week", "", "SUN", 0, "", "", "SUN", 0, 0, 0},
      {"week", "", "Sunday", 0, "", "", "Sunday", 0, 0, 0},
      {"week", "", "Saturday", 0, "", "", "Saturday", 0, 0, 6},
      {"week", "", "Thu", 0, "不支持的星期: Thu", "", "Thu", 1, 0, 0},
      {"week", "", "", 0, "不支持的星期: ", "", "", 1, 0, 0},
      {"day", "MAY", "MON", 9, "", "", "", 0, 0, 0},
      // yearly: month kept, weekday cleared, day clamped
      {"year", "SEP", "MON", 40, "", "SEP", "", 28, 9, 0},
      {"year", "September", "", 3, "", "September", "", 3, 9, 0},
      {"year", "MAY", "", 3, "", "MAY", "", 3, 5, 0},
      {"year", "May", "", 3, "", "May", "", 3, 5, 0},
      {"year", "December", "", 1, "", "December", "", 1, 12, 0},
      {"year", "Sep", "", 3, "不支持的月份: Sep", "Sep", "", 3, 0, 0},
      {"year", "jan", "", 3, "不支持的月份: jan", "jan", "", 3, 0, 0},
      {"year", "", "", 3, "不支持的月份: ", "", "", 3, 0, 0},
      // another type passes with only the day clamped
      {"hour", "JAN", "MON", 30, "", "JAN", "MON", 28, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.month + " " + c.weekday + " " + std::to_string(c.day));
    CycleConfig plan = Plan(c.type, c.month, c.weekday, c.day);
    // FailureOf returns the message of whatever Validate throws, or an empty text when it throws
    // nothing.
    EXPECT_EQ(FailureOf([&] { plan.Validate(); }), c.error);
    // Valid is set exactly when Validate accepts.
    EXPECT_EQ(plan.Valid, c.error.empty());
    const auto& t = plan.CycleInput.TimeConfig;
    EXPECT_EQ(t.Month, c.wantMonth);
    EXPECT_EQ(t.Weekday, c.wantWeekday);
    EXPECT_EQ(t.Day, c.wantDay);
    // The numeric month and weekday are compared only for accepted plans.
    if (c.error.empty()) {
      EXPECT_EQ(t.TimeMonth, c.timeMonth);
      EXPECT_EQ(t.TimeWeek, c.timeWeek);
    }
  }
}

TEST(CycleValidate, ChecksCycleThenNameAndRemembersSuccessUntilAMerge) {
  CycleConfig plan = Plan("day");
  plan.CycleInput.Cycle = 0;
  plan.CycleInput.PlanName.clear();
  // Both the cycle and the name are bad here, yet the cycle message wins because the cycle is
  // checked first. Any value up to 0, including -1, is refused.
  EXPECT_EQ(FailureOf([&] { plan.Validate(); }), "cycle must be greater than 0");
  plan.CycleInput.Cycle = -1;
  EXPECT_EQ(FailureOf([&] { plan.Validate(); }), "cycle must be greater than 0");
  plan.CycleInput.Cycle = 2;
  EXPECT_EQ(FailureOf([&] { plan.Validate(); }), "计划名称为空");
  EXPECT_FALSE(plan.Valid);
  // Plain errors: no status, no code.
  try {
    plan.Validate();
  } catch (const kit::errors::ResponseError&) {
    ADD_FAILURE() << "a plain error was expected";
  } catch (const std::exception&) {
  }

  plan.CycleInput.PlanName = "p";
  plan.Validate();
  EXPECT_TRUE(plan.Valid);
  // A plan that passed is not checked again while it is not merged.
  plan.CycleInput.Cycle = 0;
  // Valid short-circuits Validate, so the bad cycle of 0 goes unnoticed.
  EXPECT_EQ(FailureOf([&] { plan.Validate(); }), "");
  CycleConfig change;
  // Even an empty change clears Valid, so the next Validate reruns every check.
  plan.UpdateNonNil(change);
  EXPECT_FALSE(plan.Valid);
  EXPECT_EQ(FailureOf([&] { plan.Validate(); }), "cycle must be greater than 0");
}

TEST(CycleCron, YearlyPlansGiveSixFieldsSecondsFirst) {
  struct Case {
    std::string hms, month;
    std::int64_t day;
    std::string want;
  } cases[] = {
      {"10:30:00", "JUN", 15, "00 30 10 15 6 *"},
      {"08:05:09", "December", 1, "09 05 08 1 12 *"},
      {"23:59:59", "FEB", 31, "59 59 23 28 2 *"},
  };
  for (const auto& c : cases) {
    CycleConfig plan = Plan("year", c.month, "", c.day);
    plan.CycleInput.TimeConfig.HMS = c.hms;
    plan.Validate();
    EXPECT_EQ(plan.ToCronExp(), c.want);
    // The plan-level and time-config builders agree for yearly plans.
    EXPECT_EQ(plan.CycleInput.TimeConfig.toCronExp("year"), c.want);
  }
  CycleConfig monthly = Plan("month", "", "", 3);
  monthly.Validate();
  // Any type other than year gives no expression from ToCronExp, while toCronExp throws for it.
  EXPECT_EQ(monthly.ToCronExp(), "");
  EXPECT_EQ(FailureOf([&] { (void)monthly.CycleInput.TimeConfig.toCronExp("month"); }), "不支持的周期类型: month");
  // A time of day too short for its fixed positions gives no expression.
  CycleConfig shortTime = Plan("year", "JAN", "", 1);
  // "10:30" lacks the seconds field, so the expression cannot be cut from it.
  shortTime.CycleInput.TimeConfig.HMS = "10:30";
  shortTime.Validate();
  EXPECT_EQ(shortTime.ToCronExp(), "");
  EXPECT_EQ(FailureOf([&] { (void)shortTime.CycleInput.TimeConfig.toCronExp("year"); }), "不支持的时间: 10:30");
}

TEST(CycleMerge, SetMembersOfAChangeReplaceOnlyWhatTheyMay) {
  CycleConfig stored = Plan("month", "", "", 5);
  stored.CycleInput.Id = "id1";
  stored.CycleInput.Disabled = false;
  // CycleTyle is a separate field from CycleType.
  stored.CycleInput.CycleTyle = "keep";
  stored.CycleInput.CleanArchive = true;
  stored.CycleInput.Condition.Tables = {IdName{"t1", "T1"}};
  stored.User = UserInfo{"u1", "10.0.0.1"};
  stored.TaskType = "clean";
  stored.CreateTime = kit::timex::Time::Unix(1000);
  stored.LastEdit = kit::timex::Time::Unix(2000);
  stored.Validate();

  // An empty change leaves everything as stored.
  CycleConfig before = stored;
  // An empty change must leave the input and the user as stored.
  stored.UpdateNonNil(CycleConfig{});
  EXPECT_EQ(stored.CycleInput, before.CycleInput);
  EXPECT_EQ(stored.User, before.User);

  CycleConfig change;
  change.CycleInput.Id = "other";
  change.CycleInput.PlanName = "p2";
  change.CycleInput.CycleType = "week";
  change.CycleInput.Cycle = 3;
  change.CycleInput.Disabled = true;
  change.CycleInput.CycleTyle = "changed";
  change.CycleInput.CleanArchive = false;
  change.CycleInput.Condition.Users = {IdName{"u9", ""}};
  change.CycleInput.TimeConfig = ExecTimeConfig{"", 0, "MON", 0, 0, "11:00:00"};
  change.User = UserInfo{"u2", ""};
  change.TaskType = "archive";
  change.CreateTime = kit::timex::Time::Unix(5);
  stored.UpdateNonNil(change);

  const auto& in = stored.CycleInput;
  // The merge result is as follows. Id, CycleTyle, CleanArchive (true stays despite false),
  // Condition (despite Users being set), TaskType and CreateTime keep the stored values. Name,
  // type, cycle, Disabled, weekday and HMS take the change. Day 0 in the change keeps the stored
  // day 5.
  EXPECT_EQ(in.Id, "id1");
  EXPECT_EQ(in.PlanName, "p2");
  EXPECT_EQ(in.CycleType, "week");
  EXPECT_EQ(in.Cycle, 3);
  EXPECT_EQ(in.Disabled, std::optional<bool>(true));
  EXPECT_EQ(in.CycleTyle, "keep");
  EXPECT_TRUE(in.CleanArchive);
  EXPECT_EQ(in.Condition, before.CycleInput.Condition);
  EXPECT_EQ(in.TimeConfig.Weekday, "MON");
  EXPECT_EQ(in.TimeConfig.HMS, "11:00:00");
  EXPECT_EQ(in.TimeConfig.Day, 5);
  // The user id is replaced, but the change's empty address keeps the stored one.
  EXPECT_EQ(stored.User, (UserInfo{"u2", "10.0.0.1"}));
  EXPECT_EQ(stored.TaskType, "clean");
  EXPECT_TRUE(stored.CreateTime.Equal(kit::timex::Time::Unix(1000)));
  EXPECT_FALSE(stored.Valid);
  // The plan is now weekly on MON. Validate zeroes the carried day 5 and sets TimeWeek to 1.
  stored.Validate();
  EXPECT_EQ(stored.CycleInput.TimeConfig.Day, 0);
  EXPECT_EQ(stored.CycleInput.TimeConfig.TimeWeek, 1);
}

TEST(CycleJSON, FormKeepsItsEditablePartAndConditionAtTheTopLevel) {
  const std::string body = R"({"id":"abc","name":"n","cycle":2,"cycleType":"year","cycleTyle":"x",
    "disabled":true,"cleanArchive":true,"timeConfig":{"month":"JAN","day":3,"hms":"01:02:03"},
    "tableData":{"id":"r1","name":"R"},"tables":[],"users":[{"id":"u1","name":"U"}],
    "commands":[{"id":"c1","name":"open"}],"user":{"user":"me","remoteAddr":"1.2.3.4"},
    "taskType":"clean","lastEdit":"2024-05-01T08:30:00.5+08:00","createTime":"2024-05-01T08:30:00+08:00"})";
  CycleConfig c;
  kit::json::Unmarshal(body, c);
  EXPECT_EQ(c.CycleInput.Id, "abc");
  EXPECT_EQ(c.CycleInput.CycleTyle, "x");
  EXPECT_EQ(c.CycleInput.CycleType, "year");
  EXPECT_EQ(c.CycleInput.Disabled, std::optional<bool>(true));
  ASSERT_TRUE(c.CycleInput.Condition.TableRecord);
  EXPECT_EQ(c.CycleInput.Condition.TableRecord->Id, "r1");
  // An explicit empty "tables" array stays present but empty, unlike an absent key.
  ASSERT_TRUE(c.CycleInput.Condition.Tables.has_value());
  EXPECT_TRUE(c.CycleInput.Condition.Tables->empty());
  EXPECT_EQ(c.CycleInput.Condition.Commands->at(0).Name, "open");
  EXPECT_EQ(c.User, (UserInfo{"me", "1.2.3.4"}));
  // lastEdit has a .5 s fraction, so it reads 500 ms after createTime.
  EXPECT_EQ(c.LastEdit.UnixMilli(), c.CreateTime.UnixMilli() + 500);

  // The key order is fixed. The empty tables list is not written. Times are written with their
  // +08:00 offset and fraction, as read.
  EXPECT_EQ(kit::json::Marshal(c),
            R"({"id":"abc","disabled":true,"name":"n","cycle":2,"cycleTyle":"x","cycleType":"year",)"
            R"("timeConfig":{"month":"JAN","day":3,"hms":"01:02:03"},"cleanArchive":true,)"
            R"("tableData":{"id":"r1","name":"R"},"users":[{"id":"u1","name":"U"}],)"
            R"("commands":[{"id":"c1","name":"open"}],"user":{"user":"me","remoteAddr":"1.2.3.4"},)"
            R"("taskType":"clean","lastEdit":"2024-05-01T08:30:00.5+08:00","createTime":"2024-05-01T08:30:00+08:00"})");
  // JSONString writes only the editable part and the condition: no user, task type or times.
  EXPECT_EQ(c.JSONString(),
            R"({"id":"abc","disabled":true,"name":"n","cycle":2,"cycleTyle":"x","cycleType":"year",)"
            R"("timeConfig":{"month":"JAN","day":3,"hms":"01:02:03"},"cleanArchive":true,)"
            R"("tableData":{"id":"r1","name":"R"},"users":[{"id":"u1","name":"U"}],)"
            R"("commands":[{"id":"c1","name":"open"}]})");

  // Zero times are midnight of 1 January of the year 1, UTC; the time settings are always there.
  CycleConfig empty;
  // Disabled is written as null, timeConfig holds only hms when empty, and absent condition lists
  // are left out.
  EXPECT_EQ(kit::json::Marshal(empty),
            R"({"id":"","disabled":null,"name":"","cycle":0,"cycleTyle":"","cycleType":"",)"
            R"("timeConfig":{"hms":""},"cleanArchive":false,"user":{"user":"","remoteAddr":""},)"
            R"("taskType":"","lastEdit":"0001-01-01T00:00:00Z","createTime":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(empty.CycleInput.TimeConfig.JSONString(), R"({"hms":""})");
}

TEST(CycleEntityConversion, RowHoldsJSONTextsAndComesBackAsTheForm) {
  CycleConfig plan = Plan("year", "JAN", "", 3);
  plan.CycleInput.Id = "0123456789abcdef01234567";
  plan.CycleInput.Disabled = false;
  plan.CycleInput.CycleTyle = "range";
  plan.CycleInput.CleanArchive = true;
  plan.CycleInput.Condition.TableRecord = IdName{"r1", "R1"};
  // An explicit empty list becomes the column "[]". The never-set Users becomes a null column.
  plan.CycleInput.Condition.Tables = kit::entitys::OptList<IdName>(std::vector<IdName>{});
  plan.CycleInput.Condition.Commands = {IdName{"c1", "open"}};
  plan.User = UserInfo{"u1", "10.1.1.1"};
  plan.TaskType = "archive";
  plan.CreateTime = kit::timex::Time::Unix(1700000000);
  plan.LastEdit = kit::timex::Time::Unix(1700000100);
  plan.Validate();

  CycleEntity row = plan.ToEntity();
  EXPECT_EQ(row.ID, plan.CycleInput.Id);
  EXPECT_EQ(row.PlanName, "p1");
  EXPECT_EQ(row.Disabled, std::optional<bool>(false));
  EXPECT_EQ(row.TableRecord, std::optional<std::string>(R"({"id":"r1","name":"R1"})"));
  EXPECT_EQ(row.Tables, std::optional<std::string>("[]"));
  EXPECT_EQ(row.Users, std::nullopt);
  EXPECT_EQ(row.Commands, std::optional<std::string>(R"([{"id":"c1","name":"open"}])"));
  EXPECT_EQ(row.CycleTyle, "range");
  EXPECT_EQ(row.Cycle, 1);
  EXPECT_EQ(row.CycleType, "year");
  // The time config is stored as JSON text with only the set month, day and hms.
  EXPECT_EQ(row.TimeConfig, std::optional<std::string>(R"({"month":"JAN","day":3,"hms":"10:30:00"})"));
  EXPECT_TRUE(row.CleanArchive);
  EXPECT_EQ(row.TaskType, "archive");
  EXPECT_EQ(row.User, std::optional<std::string>(R"({"user":"u1","remoteAddr":"10.1.1.1"})"));
  ASSERT_TRUE(row.CreateTime && row.LastEdit);
  EXPECT_TRUE(row.CreateTime->Equal(plan.CreateTime));
  EXPECT_TRUE(row.LastEdit->Equal(plan.LastEdit));
  EXPECT_EQ(CycleEntity::TableName(), "driver_instruct_cron");
  // Every field has its column; only the two times are keyed apart from their columns.
  EXPECT_EQ(kit::entitys::CheckTable<CycleEntity>(),
            (std::vector<std::string>{"column createTime has JSON key create_time",
                                      "column lastEdit has JSON key last_edit"}));

  CycleConfig back;
  // FromEntity parses the JSON text columns back into the condition, user and time config.
  back.FromEntity(&row);
  EXPECT_EQ(back.CycleInput.Condition, plan.CycleInput.Condition);
  EXPECT_EQ(back.CycleInput.PlanName, "p1");
  EXPECT_EQ(back.CycleInput.CycleTyle, "range");
  EXPECT_EQ(back.User, plan.User);
  EXPECT_EQ(back.TaskType, "archive");
  EXPECT_EQ(back.CycleInput.TimeConfig.Month, "JAN");
  EXPECT_EQ(back.CycleInput.TimeConfig.TimeMonth, 0);  // set only by Validate
  EXPECT_TRUE(back.CreateTime.Equal(plan.CreateTime));
  // A plan read from a row must be validated again.
  EXPECT_FALSE(back.Valid);

  // A plan without condition stores null condition columns; a row read without its times
  // gives zero times.
  CycleConfig bare = Plan("day");
  CycleEntity bareRow = bare.ToEntity();
  EXPECT_FALSE(bareRow.TableRecord || bareRow.Tables || bareRow.Users || bareRow.Commands);
  // ToEntity always fills the time columns, here with the zero time.
  EXPECT_TRUE(bareRow.CreateTime && bareRow.CreateTime->IsZero());
  bareRow.CreateTime.reset();
  bareRow.LastEdit.reset();
  CycleConfig bareBack;
  // The nonzero value shows that FromEntity overwrites times with zero when the row lacks them.
  bareBack.CreateTime = kit::timex::Time::Unix(5);
  bareBack.FromEntity(&bareRow);
  EXPECT_TRUE(bareBack.CreateTime.IsZero());
  EXPECT_TRUE(bareBack.LastEdit.IsZero());
  // An absent Tables column stays absent and does not become an empty list.
  EXPECT_FALSE(bareBack.CycleInput.Condition.Tables.has_value());

  // The row's own JSON form answers the single-plan routes.
  EXPECT_EQ(kit::json::Marshal(bareRow),
            R"({"id":"","name":"p1","disabled":null,"cycle_tyle":"","cycle":1,"cycle_type":"day",)"
            R"("time_config":"{\"hms\":\"10:30:00\"}","clean_archive":false,"task_type":"",)"
            R"("user":"{\"user\":\"\",\"remoteAddr\":\"\"}"})");
}

TEST(CycleEntityConversion, FailuresNameTheColumn) {
  // A null row is refused with a ResponseError carrying its own code and message.
  EXPECT_EQ(ResponseOf([] { CycleConfig().FromEntity(nullptr); }).Code(), 130040012);
  EXPECT_EQ(ResponseOf([] { CycleConfig().FromEntity(nullptr); }).Message(), "数据为空");
  // Each case pairs a member pointer to a JSON text column with the column name the error must
  // name in Field.
  struct Case {
    std::optional<std::string> CycleEntity::*member;
    std::string column;
  } cases[] = {
      {&CycleEntity::TableRecord, "table_record"}, {&CycleEntity::Tables, "tables"},
      {&CycleEntity::Users, "users"},              {&CycleEntity::Commands, "commands"},
      {&CycleEntity::User, "user"},                {&CycleEntity::TimeConfig, "time_config"},
  };
  for (const auto& c : cases) {
    // Each of these is refused: unparseable text, an empty text, and "5", which parses but is
    // neither an object nor an array.
    for (const char* bad : {"not json", "", "5"}) {
      SCOPED_TRACE(c.column + " " + bad);
      CycleEntity row;
      row.*c.member = bad;
      auto err = ResponseOf([&] { CycleConfig().FromEntity(&row); });
      // Each bad column gives status 400, one shared code, its column name and the parse failure
      // as cause.
      EXPECT_EQ(err.StatusCode(), 400);
      EXPECT_EQ(err.Code(), 130040010);
      EXPECT_EQ(err.Field(), c.column);
      EXPECT_TRUE(err.Cause());
    }
  }
}

TEST(CycleLogs, ScheduledAndOneTimeRunsDescribeWhatTheyDid) {
  CycleConfig plan = Plan("day");
  plan.User = UserInfo{"u1", "1.1.1.1"};
  plan.TaskType = "clean";
  // The first count is the live rows handled. The second is the archive rows, which appear in the
  // diff only when CleanArchive is set.
  OperationLog log = plan.GenerateLog(7, 3);
  EXPECT_EQ(log.Type, "定时清除指令状态");
  EXPECT_EQ(log.Message, "定时清除指令状态: p1");
  EXPECT_EQ(log.Diff, "定时清除指令状态计划p1执行,清除指令状态7条");
  EXPECT_EQ(log.RemoteAddr, "1.1.1.1");
  // The operator id fills both the id and the name of the logged user.
  EXPECT_EQ(log.User, (IdName{"u1", "u1"}));
  EXPECT_TRUE(log.Data.is_null());
  EXPECT_EQ(kit::json::Marshal(log),
            R"({"type":"定时清除指令状态","message":"定时清除指令状态: p1","data":null,)"
            R"("diff":"定时清除指令状态计划p1执行,清除指令状态7条","remoteAddr":"1.1.1.1","user":{"id":"u1","name":"u1"}})");
  plan.CycleInput.CleanArchive = true;
  EXPECT_EQ(plan.GenerateLog(7, 3).Diff, "定时清除指令状态计划p1执行,清除指令状态7条,清除归档指令状态3条");
  plan.TaskType = "archive";
  log = plan.GenerateLog(7, 3);
  EXPECT_EQ(log.Type, "定时归档指令状态");
  EXPECT_EQ(log.Message, "定时归档指令状态: p1");
  // Archive tasks omit the archive-clean clause even though CleanArchive is still true.
  EXPECT_EQ(log.Diff, "定时归档指令状态计划p1执行,归档指令状态7条");

  OnetimeConfig once;
  once.User = UserInfo{"u2", "2.2.2.2"};
  // For one-time runs the task type comes in as an argument rather than from the config.
  log = once.GenerateLog("clean", 5, 2);
  EXPECT_EQ(log.Type, "一次性清除指令状态");
  EXPECT_EQ(log.Message, "一次性清除指令状态");
  EXPECT_EQ(log.Diff, "执行一次性清除指令状态,清除5条");
  EXPECT_EQ(log.User, (IdName{"u2", "u2"}));
  once.CleanArchive = true;
  // Cleaning the archive adds the archive count to the one-time clean diff.
  EXPECT_EQ(once.GenerateLog("clean", 5, 2).Diff, "执行一次性清除指令状态,清除5条,清除同范围归档指令记录2条");
  log = once.GenerateLog("archive", 5, 2);
  EXPECT_EQ(log.Type, "一次归档性指令状态");
  EXPECT_EQ(log.Message, "一次归档性指令状态");
  EXPECT_EQ(log.Diff, "执行一次性归档指令状态,归档5条");
}

TEST(CycleOnetime, RangeReadsStrictLocalTimesWithFallbackKeys) {
  OnetimeConfig once;
  // "$gte" names month 13, which cannot be read, while "$gt" and "$lt" are readable.
  kit::json::Unmarshal(R"({"tables":[{"id":"t1"}],"time":{"$gte":"2024-13-01 00:00:00","$gt":"2024-01-01 00:00:00",
                            "$lt":"2024-02-01 08:00:00"},"cleanArchive":true})",
                       once);
  EXPECT_EQ(once.Condition.Tables->at(0).Id, "t1");
  EXPECT_TRUE(once.CleanArchive);
  // An unreadable "$gte" refuses the range even beside a readable "$gt": dropping it would widen
  // the range.
  auto err = ResponseOf([&] { once.Time.GetStartTime(); });
  EXPECT_EQ(err.StatusCode(), 400);
  EXPECT_EQ(err.Code(), 130040010);
  EXPECT_EQ(err.Field(), "time");
  EXPECT_EQ(std::string(err.what()), "时间范围 $gte 的值 [2024-13-01 00:00:00] 转换为时间格式错误, 应为 yyyy-MM-dd HH:mm:ss");
  // Only "$lt": the end comes from it, read in local time.
  kit::timex::Time end = once.Time.GetEndTime();
  EXPECT_TRUE(end.Equal(kit::timex::Time::Date(2024, 2, 1, 8, 0, 0, 0, kit::timex::Location::Local())));
  EXPECT_EQ(end.Offset(), 8 * 3600);  // tests run in Asia/Shanghai

  OperationTime t;
  // With only "$gt" the start is read from it, and the end stays zero when no end key is set.
  t.Gt = "2024-01-01 00:00:00";
  EXPECT_TRUE(t.GetStartTime().Equal(kit::timex::Time::Date(2024, 1, 1, 0, 0, 0, 0, kit::timex::Location::Local())));
  EXPECT_TRUE(t.GetEndTime().IsZero());
  // Only "yyyy-MM-dd HH:mm:ss" reads. A T separator, a bare date, an offset suffix and a word are
  // all refused, with the raw value echoed in the message.
  for (const char* bad : {"2024-01-01T00:00:00", "2024-01-01", "2024-01-01 00:00:00+08:00", "yesterday"}) {
    SCOPED_TRACE(bad);
    // "$lte" is cleared so "$lt" is the only end key on the first check.
    t.Lte = "";
    t.Lt = bad;
    EXPECT_EQ(std::string(ResponseOf([&] { t.GetEndTime(); }).what()),
              std::string("时间范围 $lt 的值 [") + bad + "] 转换为时间格式错误, 应为 yyyy-MM-dd HH:mm:ss");
    t.Lte = "2024-02-01 00:00:00";  // a readable "$lte" beside it does not hide it
    EXPECT_EQ(ResponseOf([&] { t.GetEndTime(); }).Code(), 130040010);
  }
}

}  // namespace
}  // namespace drvsvc::entity
