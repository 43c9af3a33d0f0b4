// The operator-map rewriting (FormatDynamicTimeLoopMap) form by form at fixed clock readings:
// every result is a point in time, a range of points, null, or the text unchanged.

#include <gtest/gtest.h>

#include "store/formatx/format.h"
#include "store/formatx/support.h"

namespace formatx {
namespace {

using nlohmann::json;
using testing::FixedNow;
using testing::Local;
using testing::LogCapture;
using testing::NullRange;
using testing::Point;
using testing::PointRange;
using testing::Range;
using kit::timex::Time;

// Holds one rewriting check: the clock reading, the text placed under $eq, and the value $eq must
// hold afterwards.
struct LoopCase {
  Time now;
  std::string text;
  json want;  // the operand after the rewriting
};

// FixedNow is scoped to one case so each rewriting reads its own clock. The map is changed in
// place, and the text and clock reading are printed on failure.
void CheckLoop(const std::vector<LoopCase>& cases) {
  for (const auto& c : cases) {
    FixedNow now(c.now);
    json m = {{"$eq", c.text}};
    FormatDynamicTimeLoopMap(m);
    EXPECT_EQ(m["$eq"], c.want) << c.text << " at " << c.now.FormatDateTime();
  }
}

// Sunday 19 and Monday 20 May 2024 sit on either side of a week start, which falls on a Monday.
const Time kSunday = Local(2024, 5, 19, 18, 0, 0);
const Time kMonday = Local(2024, 5, 20, 9, 0, 0);
const Time kMay20 = Local(2024, 5, 20, 11, 0, 0);

// 本周 on a Sunday is the week begun the Monday before, 今年 is twelve months from the start of the
// current month, and 当前年 is the calendar year. 后N counts the current period as the first of N, so
// 后1年 is this year and 后2季度 in February is the first half. A negative count reverses the bounds
// and a zero count gives an empty range.
TEST(FormatDynamicTimeLoopMap, WeeksYearsAndQuarters) {
  CheckLoop({
      {kSunday, "本周", PointRange("2024-05-13 00:00:00", "2024-05-20 00:00:00")},
      {kMonday, "上周", PointRange("2024-05-13 00:00:00", "2024-05-20 00:00:00")},
      {kMonday, "当前周", PointRange("2024-05-20 00:00:00", "2024-05-27 00:00:00")},
      {kSunday, "前1周", PointRange("2024-05-06 00:00:00", "2024-05-13 00:00:00")},
      {kMay20, "今年", PointRange("2024-05-01 00:00:00", "2025-05-01 00:00:00")},
      {kMay20, "当前年", PointRange("2024-01-01 00:00:00", "2025-01-01 00:00:00")},
      {kMay20, "前1年", PointRange("2023-01-01 00:00:00", "2024-01-01 00:00:00")},
      {kMay20, "后1年", PointRange("2024-01-01 00:00:00", "2025-01-01 00:00:00")},
      {kMay20, "当前季度", PointRange("2024-04-01 00:00:00", "2024-07-01 00:00:00")},
      {Local(2024, 11, 15, 8), "当前季度", PointRange("2024-10-01 00:00:00", "2025-01-01 00:00:00")},
      {kMay20, "前1季度", PointRange("2024-01-01 00:00:00", "2024-04-01 00:00:00")},
      {Local(2024, 2, 3, 8), "后2季度", PointRange("2024-01-01 00:00:00", "2024-07-01 00:00:00")},
      {kMay20, "前2月", PointRange("2024-03-01 00:00:00", "2024-05-01 00:00:00")},
      {kMay20, "前-2天", PointRange("2024-05-22 00:00:00", "2024-05-20 00:00:00")},
      {kMay20, "前0天", PointRange("2024-05-20 00:00:00", "2024-05-20 00:00:00")},
  });
}

// A bound that falls on the reference is that point with its 250 ms fraction, while other bounds
// are whole seconds. 前1月当前 on 31 March 2023 steps back to 31 February, which carries over to 3
// March.
TEST(FormatDynamicTimeLoopMap, ExactFormsAndSecondsKeepTheReference) {
  const Time ref = Local(2023, 3, 10, 8, 30, 15, 250000000);
  const json refPoint = TimeValue(ref);
  const Time march31 = Local(2023, 3, 31, 10, 20, 30, 500000000);
  CheckLoop({
      {ref, "前3天当前", Range(Point("2023-03-07 08:30:15"), refPoint)},
      {ref, "后2时当前", Range(refPoint, Point("2023-03-10 10:30:15"))},
      {march31, "前1月当前", Range(Point("2023-03-03 10:20:30"), TimeValue(march31))},
      {ref, "前10秒", Range(Point("2023-03-10 08:30:05"), refPoint)},
      {ref, "前10秒当前", Range(Point("2023-03-10 08:30:05"), refPoint)},
      {ref, "后10秒", Range(refPoint, Point("2023-03-10 08:30:25"))},
      {ref, "当前秒", Range(refPoint, Point("2023-03-10 08:30:16"))},
  });
}

// Unknown units and a trailing space give a range of two nulls, and an empty text gives null.
// Plain dates become a single point, and a year alone means 1 January.
TEST(FormatDynamicTimeLoopMap, TextsThatResolveToNothing) {
  CheckLoop({
      {kMay20, "前3小时", NullRange()},
      {kMay20, "前3个月", NullRange()},
      {kMay20, "当前星期", NullRange()},
      {kMay20, "前3天 ", NullRange()},
      {kMay20, "", nullptr},
      {kMay20, "2024-03-01", Point("2024-03-01 00:00:00")},
      {kMay20, "2024-03-01 08:00:00", Point("2024-03-01 08:00:00")},
      {kMay20, "2024", Point("2024-01-01 00:00:00")},
      // No "now" forms here: they do not parse as a time and stay.
      {kMay20, "now - 2h", "now - 2h"},
      {kMay20, "now d", "now d"},
      {kMay20, "yesterday", "yesterday"},
  });
}

// Each operator is rewritten on its own: only $eq resolves, the three with an unreadable count are
// kept and logged once each, and the array under $in is left as it is.
TEST(FormatDynamicTimeLoopMap, UnreadableCountsAreLoggedAndKept) {
  LogCapture log;
  FixedNow now(kMay20);
  json m = {{"$gte", "前天"}, {"$lt", "前1.5天"}, {"$ne", "后x天"}, {"$eq", "今天"}, {"$in", json::array({"今天"})}};
  FormatDynamicTimeLoopMap(m);
  EXPECT_EQ(m, (json{{"$gte", "前天"},
                     {"$lt", "前1.5天"},
                     {"$ne", "后x天"},
                     {"$eq", PointRange("2024-05-20 00:00:00", "2024-05-21 00:00:00")},
                     {"$in", json::array({"今天"})}}));
  EXPECT_EQ(log.Count("时间周期转数字失败:"), 3) << log.Text();
}

// The fourteen keys are the digits 1 to 7 and the three-letter English names, both starting from
// Sunday, and they map to the same seven day names.
TEST(WeekEnumMap, DayNumbersAndNames) {
  EXPECT_EQ(WeekEnumMap.size(), 14u);
  const char* days[] = {"星期天", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"};
  const char* names[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(WeekEnumMap.at(std::to_string(i + 1)), days[i]);
    EXPECT_EQ(WeekEnumMap.at(names[i]), days[i]);
  }
}

}  // namespace
}  // namespace formatx
