// Relative-time texts resolved against a fixed "now".

#include <gtest/gtest.h>

#include "store/formatx/format.h"
#include "store/formatx/support.h"

namespace formatx {
namespace {

using testing::FixedNow;
using testing::Local;
using testing::LogCapture;
using testing::NullRange;
using testing::PointRange;
using testing::Range;
using Kind = DynamicTimeResult::Kind;
using kit::timex::Time;

// Gives bounds as date-time texts. In the cases below the fixed words produce PointRange bounds
// instead, so the two helpers tell the forms apart.
nlohmann::json TextRange(const char* gte, const char* lt) { return Range(gte, lt); }

// Holds one resolution check: the clock reading, the text, the expected kind, and the expected
// range map or single value. want is not checked when the kind is Keep.
struct RelativeCase {
  Time now;
  std::string text;
  Kind kind;
  nlohmann::json want;  // the range map for Range, the value for Value
};

// The reference passed is the clock's own reading, so clock and reference agree here;
// ExactFormsCountFromTheGivenReference separates them.
void CheckRelative(const std::vector<RelativeCase>& cases) {
  for (const auto& c : cases) {
    FixedNow now(c.now);
    DynamicTimeResult got = FormatDynamicTimeText(c.text, now.now());
    SCOPED_TRACE(c.text + " at " + c.now.FormatDateTime());
    // Kinds are compared as int so a mismatch prints numbers. The ASSERT returns from
    // CheckRelative, so one wrong kind skips every later case in the list.
    ASSERT_EQ(static_cast<int>(got.kind), static_cast<int>(c.kind));
    if (c.kind == Kind::Range) {
      EXPECT_EQ(got.timeMap, c.want);
    } else if (c.kind == Kind::Value) {
      EXPECT_EQ(got.queryTime, c.want);
    }
  }
}

// Wednesday 15 May 2024, 14:37:25 and a fraction that no text bound keeps.
const Time kWed = Local(2024, 5, 15, 14, 37, 25, 750000000);

// "now u" is the current period of unit u. "now ± Nu" runs from the exact reference to N units
// away, and nowzero first cuts the reference down to the start of unit u. Units are
// case-sensitive, with M for months and m for minutes. "nowzero - 5s" matches "now - 5s" because
// text bounds drop the fraction either way.
TEST(FormatDynamicTimeText, FormsOnAWednesdayInMay) {
  // 前N covers whole periods ending at the start of the current one, and 后N starts at the current
  // period's start and includes it. A trailing 当前 keeps the exact reference as the near bound;
  // seconds do so even without it. Dates become one value, with fractions and zone suffixes
  // dropped and the written wall-clock time kept, so 10:00:00Z stays 10:00:00.
  CheckRelative({
      {kWed, "今天", Kind::Range, PointRange("2024-05-15 00:00:00", "2024-05-16 00:00:00")},
      {kWed, "昨天", Kind::Range, PointRange("2024-05-14 00:00:00", "2024-05-15 00:00:00")},
      {kWed, "明天", Kind::Range, PointRange("2024-05-16 00:00:00", "2024-05-17 00:00:00")},
      {kWed, "本周", Kind::Range, PointRange("2024-05-13 00:00:00", "2024-05-20 00:00:00")},
      {kWed, "上周", Kind::Range, PointRange("2024-05-06 00:00:00", "2024-05-13 00:00:00")},
      {kWed, "今年", Kind::Range, PointRange("2024-05-01 00:00:00", "2025-05-01 00:00:00")},
      {kWed, "去年", Kind::Range, PointRange("2023-05-01 00:00:00", "2024-05-01 00:00:00")},
      {kWed, "明年", Kind::Range, PointRange("2025-05-01 00:00:00", "2026-05-01 00:00:00")},
      {kWed, "", Kind::Value, nullptr},
      {kWed, "now d", Kind::Range, TextRange("2024-05-15 00:00:00", "2024-05-16 00:00:00")},
      {kWed, "nowzero d", Kind::Range, TextRange("2024-05-15 00:00:00", "2024-05-16 00:00:00")},
      {kWed, "now w", Kind::Range, TextRange("2024-05-13 00:00:00", "2024-05-20 00:00:00")},
      {kWed, "now Q", Kind::Range, TextRange("2024-04-01 00:00:00", "2024-07-01 00:00:00")},
      {kWed, "now Y", Kind::Range, TextRange("2024-01-01 00:00:00", "2025-01-01 00:00:00")},
      {kWed, "now h", Kind::Range, TextRange("2024-05-15 14:00:00", "2024-05-15 15:00:00")},
      {kWed, "now m", Kind::Range, TextRange("2024-05-15 14:37:00", "2024-05-15 14:38:00")},
      {kWed, "now s", Kind::Range, TextRange("2024-05-15 14:37:25", "2024-05-15 14:37:26")},
      {kWed, "now - 2h", Kind::Range, TextRange("2024-05-15 12:37:25", "2024-05-15 14:37:25")},
      {kWed, "nowzero - 2h", Kind::Range, TextRange("2024-05-15 12:00:00", "2024-05-15 14:00:00")},
      {kWed, "now + 1M", Kind::Range, TextRange("2024-05-15 14:37:25", "2024-06-15 14:37:25")},
      {kWed, "nowzero + 1M", Kind::Range, TextRange("2024-05-01 00:00:00", "2024-06-01 00:00:00")},
      {kWed, "nowzero - 1Y", Kind::Range, TextRange("2023-01-01 00:00:00", "2024-01-01 00:00:00")},
      {kWed, "now - 1Y", Kind::Range, TextRange("2023-05-15 14:37:25", "2024-05-15 14:37:25")},
      {kWed, "now + 1Q", Kind::Range, TextRange("2024-05-15 14:37:25", "2024-08-15 14:37:25")},
      {kWed, "nowzero + 1Q", Kind::Range, TextRange("2024-04-01 00:00:00", "2024-07-01 00:00:00")},
      {kWed, "now - 1w", Kind::Range, TextRange("2024-05-08 14:37:25", "2024-05-15 14:37:25")},
      {kWed, "now - 10m", Kind::Range, TextRange("2024-05-15 14:27:25", "2024-05-15 14:37:25")},
      {kWed, "nowzero + 2m", Kind::Range, TextRange("2024-05-15 14:37:00", "2024-05-15 14:39:00")},
      {kWed, "now - 5s", Kind::Range, TextRange("2024-05-15 14:37:20", "2024-05-15 14:37:25")},
      {kWed, "nowzero - 5s", Kind::Range, TextRange("2024-05-15 14:37:20", "2024-05-15 14:37:25")},
      {kWed, "前3天", Kind::Range, TextRange("2024-05-12 00:00:00", "2024-05-15 00:00:00")},
      {kWed, "前3天当前", Kind::Range, TextRange("2024-05-12 14:37:25", "2024-05-15 14:37:25")},
      {kWed, "前1季度", Kind::Range, TextRange("2024-01-01 00:00:00", "2024-04-01 00:00:00")},
      {kWed, "前2月", Kind::Range, TextRange("2024-03-01 00:00:00", "2024-05-01 00:00:00")},
      {kWed, "前1年", Kind::Range, TextRange("2023-01-01 00:00:00", "2024-01-01 00:00:00")},
      {kWed, "前1周", Kind::Range, TextRange("2024-05-06 00:00:00", "2024-05-13 00:00:00")},
      {kWed, "前12月当前", Kind::Range, TextRange("2023-05-15 14:37:25", "2024-05-15 14:37:25")},
      {kWed, "前1天", Kind::Range, TextRange("2024-05-14 00:00:00", "2024-05-15 00:00:00")},
      {kWed, "前2时", Kind::Range, TextRange("2024-05-15 12:00:00", "2024-05-15 14:00:00")},
      {kWed, "前10秒", Kind::Range, TextRange("2024-05-15 14:37:15", "2024-05-15 14:37:25")},
      {kWed, "前10秒当前", Kind::Range, TextRange("2024-05-15 14:37:15", "2024-05-15 14:37:25")},
      {kWed, "后2天", Kind::Range, TextRange("2024-05-15 00:00:00", "2024-05-17 00:00:00")},
      {kWed, "后1天", Kind::Range, TextRange("2024-05-15 00:00:00", "2024-05-16 00:00:00")},
      {kWed, "后1周", Kind::Range, TextRange("2024-05-13 00:00:00", "2024-05-20 00:00:00")},
      {kWed, "后1年", Kind::Range, TextRange("2024-01-01 00:00:00", "2025-01-01 00:00:00")},
      {kWed, "后2时当前", Kind::Range, TextRange("2024-05-15 14:37:25", "2024-05-15 16:37:25")},
      {kWed, "后30分", Kind::Range, TextRange("2024-05-15 14:37:00", "2024-05-15 15:07:00")},
      {kWed, "当前年", Kind::Range, TextRange("2024-01-01 00:00:00", "2025-01-01 00:00:00")},
      {kWed, "当前季度", Kind::Range, TextRange("2024-04-01 00:00:00", "2024-07-01 00:00:00")},
      {kWed, "当前月", Kind::Range, TextRange("2024-05-01 00:00:00", "2024-06-01 00:00:00")},
      {kWed, "当前周", Kind::Range, TextRange("2024-05-13 00:00:00", "2024-05-20 00:00:00")},
      {kWed, "当前天", Kind::Range, TextRange("2024-05-15 00:00:00", "2024-05-16 00:00:00")},
      {kWed, "当前秒", Kind::Range, TextRange("2024-05-15 14:37:25", "2024-05-15 14:37:26")},
      {kWed, "2024-05-01", Kind::Value, "2024-05-01 00:00:00"},
      {kWed, "2024", Kind::Value, "2024-01-01 00:00:00"},
      {kWed, "2024-05", Kind::Value, "2024-05-01 00:00:00"},
      {kWed, "2024-05-15 10:00:00.123", Kind::Value, "2024-05-15 10:00:00"},
      {kWed, "2024-05-15T10:00:00Z", Kind::Value, "2024-05-15 10:00:00"},
      {kWed, "2024-05-15 10:00:00+08:00", Kind::Value, "2024-05-15 10:00:00"},
  });
}

// A range of two nulls comes from a matching shape with an unknown unit, including capital H and D
// and a count with no unit. A null value comes from a now text with too many parts or an operator
// other than + or -. Keep covers the rest: spaces around a fixed word, a first part other than
// now, slashes, and dates that do not exist such as 30 February or 29 February 2023.
TEST(FormatDynamicTimeText, TextsThatNameNothing) {
  CheckRelative({
      // unknown units: a range of two nulls
      {kWed, "前3小时", Kind::Range, NullRange()},
      {kWed, "前3个月", Kind::Range, NullRange()},
      {kWed, "前3天 ", Kind::Range, NullRange()},
      {kWed, "当前星期", Kind::Range, NullRange()},
      {kWed, "当前前3天", Kind::Range, NullRange()},
      {kWed, "now - 3", Kind::Range, NullRange()},
      {kWed, "now - 2H", Kind::Range, NullRange()},
      {kWed, "now -3d", Kind::Range, NullRange()},
      {kWed, "now D", Kind::Range, NullRange()},
      // "now" forms that name nothing: null
      {kWed, "now -3 d", Kind::Value, nullptr},
      {kWed, "now - 2 h", Kind::Value, nullptr},
      {kWed, "now  - 2h", Kind::Value, nullptr},
      {kWed, "now x y z", Kind::Value, nullptr},
      {kWed, "now * 2h", Kind::Value, nullptr},
      // no form and no date-time: kept
      {kWed, "now(1) d", Kind::Keep, nullptr},
      {kWed, "now", Kind::Keep, nullptr},
      {kWed, " 今天", Kind::Keep, nullptr},
      {kWed, "今天 ", Kind::Keep, nullptr},
      {kWed, "2024-02-30", Kind::Keep, nullptr},
      {kWed, "2023-02-29", Kind::Keep, nullptr},
      {kWed, "2024/05/01", Kind::Keep, nullptr},
      {kWed, "yesterday", Kind::Keep, nullptr},
  });
}

// Weeks run Monday to Monday, so 23:59:59 on Sunday still belongs to the week begun the Monday
// before. Month and year steps that land on a missing day carry the excess forward: 31 March 2024
// minus a month is 31 February, two days past the 29th, hence 2 March, and 29 February plus a year
// is 1 March 2025. Bounds may cross into another year.
TEST(FormatDynamicTimeText, CalendarBoundaries) {
  const Time sunday = Local(2024, 5, 19, 23, 59, 59);
  const Time monday = Local(2024, 5, 13, 0, 0, 0);
  const Time december = Local(2024, 12, 10, 8, 0, 0);
  CheckRelative({
      {sunday, "本周", Kind::Range, PointRange("2024-05-13 00:00:00", "2024-05-20 00:00:00")},
      {sunday, "now w", Kind::Range, TextRange("2024-05-13 00:00:00", "2024-05-20 00:00:00")},
      {monday, "本周", Kind::Range, PointRange("2024-05-13 00:00:00", "2024-05-20 00:00:00")},
      {monday, "上周", Kind::Range, PointRange("2024-05-06 00:00:00", "2024-05-13 00:00:00")},
      {december, "今年", Kind::Range, PointRange("2024-12-01 00:00:00", "2025-12-01 00:00:00")},
      {december, "当前季度", Kind::Range, TextRange("2024-10-01 00:00:00", "2025-01-01 00:00:00")},
      {december, "后1月", Kind::Range, TextRange("2024-12-01 00:00:00", "2025-01-01 00:00:00")},
      {Local(2024, 2, 15), "now Q", Kind::Range, TextRange("2024-01-01 00:00:00", "2024-04-01 00:00:00")},
      {Local(2024, 10, 1), "now Q", Kind::Range, TextRange("2024-10-01 00:00:00", "2025-01-01 00:00:00")},
      {Local(2024, 1, 20), "前1季度", Kind::Range, TextRange("2023-10-01 00:00:00", "2024-01-01 00:00:00")},
      {Local(2024, 2, 3), "后2季度", Kind::Range, TextRange("2024-01-01 00:00:00", "2024-07-01 00:00:00")},
      // month ends and leap years: the day carries into the next month
      {Local(2024, 3, 31, 10), "now - 1M", Kind::Range, TextRange("2024-03-02 10:00:00", "2024-03-31 10:00:00")},
      {Local(2023, 3, 31, 10), "前1月当前", Kind::Range, TextRange("2023-03-03 10:00:00", "2023-03-31 10:00:00")},
      {Local(2024, 1, 31, 9), "now + 1M", Kind::Range, TextRange("2024-01-31 09:00:00", "2024-03-02 09:00:00")},
      {Local(2024, 2, 29, 12), "now + 1Y", Kind::Range, TextRange("2024-02-29 12:00:00", "2025-03-01 12:00:00")},
      {Local(2024, 2, 29, 12), "后1天当前", Kind::Range, TextRange("2024-02-29 12:00:00", "2024-03-01 12:00:00")},
      {Local(2024, 3, 1, 12), "前1天当前", Kind::Range, TextRange("2024-02-29 12:00:00", "2024-03-01 12:00:00")},
      {Local(2024, 2, 10), "当前月", Kind::Range, TextRange("2024-02-01 00:00:00", "2024-03-01 00:00:00")},
      {Local(2024, 1, 1, 0, 30), "nowzero - 1h", Kind::Range, TextRange("2023-12-31 23:00:00", "2024-01-01 00:00:00")},
      {Local(2024, 1, 1, 0, 0, 3), "前5秒", Kind::Range, TextRange("2023-12-31 23:59:58", "2024-01-01 00:00:03")},
      {Local(2024, 12, 31, 23, 59, 59), "当前秒", Kind::Range, TextRange("2024-12-31 23:59:59", "2025-01-01 00:00:00")},
      {Local(2024, 12, 31, 23, 59, 59), "当前分", Kind::Range, TextRange("2024-12-31 23:59:00", "2025-01-01 00:00:00")},
  });
}

// A zero count gives an empty range at the period start, or at the reference for now forms. A
// negative count reverses the direction so the first bound lies after the second, and the bounds
// are not reordered. Leading zeros are accepted, so 007 means 7.
TEST(FormatDynamicTimeText, CountsZeroAndNegative) {
  CheckRelative({
      {kWed, "now + 0d", Kind::Range, TextRange("2024-05-15 14:37:25", "2024-05-15 14:37:25")},
      {kWed, "前0天", Kind::Range, TextRange("2024-05-15 00:00:00", "2024-05-15 00:00:00")},
      {kWed, "后0天", Kind::Range, TextRange("2024-05-15 00:00:00", "2024-05-15 00:00:00")},
      {kWed, "now - -2d", Kind::Range, TextRange("2024-05-17 14:37:25", "2024-05-15 14:37:25")},
      {kWed, "前-2天", Kind::Range, TextRange("2024-05-17 00:00:00", "2024-05-15 00:00:00")},
      // the count is the number in the third part; the unit what is left of it
      {kWed, "now - 3d", Kind::Range, TextRange("2024-05-12 14:37:25", "2024-05-15 14:37:25")},
      {kWed, "now - d3", Kind::Range, TextRange("2024-05-12 14:37:25", "2024-05-15 14:37:25")},
      {kWed, "now - 3d3", Kind::Range, TextRange("2024-05-12 14:37:25", "2024-05-15 14:37:25")},
      {kWed, "now - 007d", Kind::Range, TextRange("2024-05-08 14:37:25", "2024-05-15 14:37:25")},
  });
}

TEST(FormatDynamicTimeText, UnreadableCountIsLoggedAndKept) {
  // A count that is missing, fractional, not a number or too large for the parser is logged
  // exactly once with the integer-parse message and the text is kept; 400000000 weeks also fails
  // here. LogCapture and FixedNow are per text so the counts do not accumulate.
  for (const char* text : {"前天", "前1.5天", "后x天", "now - xd", "now + 1.5h", "前99999999999999999999天",
                           "前400000000周"}) {
    FixedNow now(kWed);
    LogCapture log;
    DynamicTimeResult got = FormatDynamicTimeText(text, now.now());
    EXPECT_EQ(got.kind, Kind::Keep) << text;
    EXPECT_EQ(log.Count("时间周期转数字失败:strconv.ParseInt: parsing"), 1) << text << ": " << log.Text();
  }
  FixedNow now(kWed);
  LogCapture log;
  // Texts that fail for other reasons, such as an impossible date, an unknown unit or an empty
  // text, log nothing at all.
  for (const char* text : {"2024-02-30", "前3小时", "now x y z", "", "now(1) d"}) FormatDynamicTimeText(text, now.now());
  EXPECT_EQ(log.Text(), "");
}

TEST(FormatDynamicTimeText, LargestCountsStayInRange) {
  // The largest counts taken: the calendar arithmetic must not overflow for any unit or mode.
  FixedNow now(kWed);
  // The list covers both directions, plain and 当前 modes, every unit, negative counts and the now
  // forms.
  for (const char* text : {"前306783370年", "后306783370年当前", "前306783370季度当前", "后306783370季度",
                           "前306783370周", "后306783370周当前", "前306783370天当前", "后306783370时",
                           "前306783370分当前", "后306783370秒", "now - 306783370Q", "nowzero + 306783370w",
                           "前-306783370月", "now + -306783370Y"}) {
    // ResolveRelativeTime is called directly so the bounds can be inspected: both must exist and
    // differ, showing the step was applied, and FormatDynamicTimeText must agree on the kind.
    RelativeTime r = ResolveRelativeTime(text, kWed);
    ASSERT_EQ(r.form, RelativeTime::Form::kRange) << text;
    ASSERT_TRUE(r.start && r.end) << text;
    EXPECT_FALSE(r.start->Equal(*r.end)) << text;
    EXPECT_EQ(FormatDynamicTimeText(text, kWed).kind, Kind::Range) << text;
  }
}

TEST(FormatDynamicTimeText, LargestCountsLateInAMonth) {
  // Late in a month the day itself adds to 7·N: the bound covers the whole sum, and a count
  // beyond it is logged and kept, whatever the day.
  for (const Time& day : {Local(2024, 5, 31, 23, 59, 59), Local(2024, 1, 28, 0, 0, 0), Local(2024, 5, 15, 12, 0, 0)}) {
    FixedNow now(day);
    // Each count here must resolve with start before end on all three days. 本周 rides along as a
    // fixed word, which the ternary below expects as kFixedWord.
    for (const char* text : {"后306783371周当前", "后306783371周", "前306783371周", "前306783371周当前", "本周"}) {
      RelativeTime r = ResolveRelativeTime(text, day);
      ASSERT_EQ(r.form, text == std::string("本周") ? RelativeTime::Form::kFixedWord : RelativeTime::Form::kRange)
          << text;
      ASSERT_TRUE(r.start && r.end) << text;
      EXPECT_TRUE(r.start->Before(*r.end)) << text;
    }
    // Larger week counts are kept and logged as out of range. The backward count 306783372 already
    // fails, while the forward count tested is 306783375.
    for (const char* text : {"后306783375周当前", "后306783375周", "前306783372周", "now + 306783375w"}) {
      LogCapture log;
      EXPECT_EQ(FormatDynamicTimeText(text, day).kind, Kind::Keep) << text;
      EXPECT_EQ(log.Count("value out of range"), 1) << text << ": " << log.Text();
    }
  }
}

TEST(FormatDynamicTimeText, ExactFormsCountFromTheGivenReference) {
  // The clock says one thing, the reference another: exact and current-period forms follow the
  // reference, the fixed words the clock.
  FixedNow clock(kWed);
  const Time ref = Local(2024, 1, 10, 8, 0, 0);
  // The range counts back from the 08:00 reference, not from the clock's 14:37.
  EXPECT_EQ(FormatDynamicTimeText("now - 1h", ref).timeMap, TextRange("2024-01-10 07:00:00", "2024-01-10 08:00:00"));
  EXPECT_EQ(FormatDynamicTimeText("当前月", ref).timeMap, TextRange("2024-01-01 00:00:00", "2024-02-01 00:00:00"));
  EXPECT_EQ(FormatDynamicTimeText("今天", ref).timeMap, PointRange("2024-05-15 00:00:00", "2024-05-16 00:00:00"));
  // A reference read in another zone is taken in local time.
  EXPECT_EQ(FormatDynamicTimeText("now - 1h", ref.UTC()).timeMap,
            TextRange("2024-01-10 07:00:00", "2024-01-10 08:00:00"));
}

TEST(ResolveRelativeTime, PointsKeepTheReferenceFraction) {
  // What the operator-map rewriting builds on: bounds are points in time, and a bound that is
  // the reference itself keeps its fraction of a second.
  FixedNow now(kWed);
  // The options argument turns the now forms off. The end bound is kWed itself, its 750 ms
  // fraction included, while the start is the whole second ten seconds earlier.
  RelativeTime r = ResolveRelativeTime("前10秒", kWed, {.now_forms = false});
  ASSERT_EQ(r.form, RelativeTime::Form::kRange);
  EXPECT_TRUE(r.start->Equal(Local(2024, 5, 15, 14, 37, 15)));
  EXPECT_TRUE(r.end->Equal(kWed));
  r = ResolveRelativeTime("当前秒", kWed);
  EXPECT_TRUE(r.start->Equal(kWed));
  EXPECT_TRUE(r.end->Equal(Local(2024, 5, 15, 14, 37, 26)));
  // Without "now" forms a "now" text is read as a date-time and does not read.
  EXPECT_EQ(ResolveRelativeTime("now - 2h", kWed, {.now_forms = false}).form, RelativeTime::Form::kUnreadable);
  EXPECT_EQ(ResolveRelativeTime("now - 2h", kWed).form, RelativeTime::Form::kRange);
}

TEST(TimeValue, RoundTrip) {
  // TimeValue stores a Time in a json value that IsTimeValue recognises and TimeFromValue
  // reverses. The instant, the location and the printed form survive for local time, UTC and a
  // fixed zone one hour west.
  for (const Time& t : {kWed, kWed.UTC(), kWed.In(kit::timex::Location::Fixed("X", -3600))}) {
    nlohmann::json v = TimeValue(t);
    ASSERT_TRUE(IsTimeValue(v));
    auto back = TimeFromValue(v);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->Equal(t));
    EXPECT_EQ(back->location(), t.location());
    EXPECT_EQ(back->String(), t.String());
  }
  // A date-time string, null, plain binary, and binary with the time subtype but arbitrary
  // contents are all rejected, so the subtype alone does not make a time value.
  for (const nlohmann::json& v : {nlohmann::json("2024-05-15 00:00:00"), nlohmann::json(nullptr),
                                  nlohmann::json::binary({1, 2, 3}), nlohmann::json::binary({1, 2, 3}, kTimeValueSubtype)}) {
    EXPECT_FALSE(IsTimeValue(v));
    EXPECT_FALSE(TimeFromValue(v).has_value());
  }
}

}  // namespace
}  // namespace formatx
