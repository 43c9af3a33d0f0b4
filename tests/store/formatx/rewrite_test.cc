// Rewriting of query filters in place: which keys are time fields, which shapes are looked at on
// which level, and which resolver each one goes to.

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

// Wednesday 15 May 2024, 14:37:25.
class Rewrite : public ::testing::Test {
 protected:
  // Every test in the fixture sees the clock held at this instant, so kToday and the now - 1h
  // window from 13:37:25 to 14:37:25 are both derived from it.
  FixedNow now_{Local(2024, 5, 15, 14, 37, 25)};

  // Builds the column map passed as the second argument to the rewrite. Each pair is a column name
  // and its Format. An empty Format makes a column no time field, as ColumnsDecideBeforeNames
  // shows.
  static ColumnMap Columns(std::initializer_list<std::pair<const char*, const char*>> formats) {
    ColumnMap m;
    for (auto [name, format] : formats) {
      kit::entitys::ExcelColNameTypeExt d;
      d.Name = name;
      d.Format = format;
      m[name] = d;
    }
    return m;
  }
};

// Expected values. kToday runs from the fixed day's midnight to the next one. The two back-3 forms
// cover 12 May 00:00 to 15 May 00:00, which is the fixed day minus three days. They are a range of
// texts or a range of points depending on which resolver handles the value.
const json kToday = PointRange("2024-05-15 00:00:00", "2024-05-16 00:00:00");
const json kBack3Texts = Range("2024-05-12 00:00:00", "2024-05-15 00:00:00");
const json kBack3Points = PointRange("2024-05-12 00:00:00", "2024-05-15 00:00:00");

TEST_F(Rewrite, BuiltinNamesOnTheTopLevel) {
  // Only exact built-in names are rewritten, so Time and createtime stay as written. Empty text
  // becomes null. Numbers, booleans, null and arrays pass through unchanged. A bare date gains
  // 00:00:00, and now - 1h gives the hour that ends at the fixed instant.
  json f = {{"createTime", "今天"}, {"Time", "今天"},      {"createtime", "今天"}, {"name", "今天"},
            {"updateTime", ""},     {"modifyTime", 5},    {"endTime", true},     {"printTime", nullptr},
            {"exportTime", json::array({"今天"})},        {"time", "2024-05-01"}, {"startTime", "now - 1h"},
            {"createTime_default", "前3天"}};
  FormatDynamicTimeRangeMap(f);
  json want = {{"createTime", kToday},  {"Time", "今天"},      {"createtime", "今天"}, {"name", "今天"},
               {"updateTime", nullptr}, {"modifyTime", 5},    {"endTime", true},     {"printTime", nullptr},
               {"exportTime", json::array({"今天"})},         {"time", "2024-05-01 00:00:00"},
               {"startTime", Range("2024-05-15 13:37:25", "2024-05-15 14:37:25")},
               {"createTime_default", kBack3Texts}};
  EXPECT_EQ(f, want);
}

TEST_F(Rewrite, ColumnsDecideBeforeNames) {
  // A column with an empty format is no time field, even under a built-in name; a column with a
  // format is one whatever its name.
  json f = {{"createTime", "今天"}, {"due", "今天"}, {"plain", "今天"}};
  FormatDynamicTimeRangeMap(f, Columns({{"createTime", ""}, {"due", "date"}, {"plain", ""}}));
  EXPECT_EQ(f, (json{{"createTime", "今天"}, {"due", kToday}, {"plain", "今天"}}));
}

TEST_F(Rewrite, OperatorMapsOnTheTopLevel) {
  // A column's operator map is resolved operand by operand with the "now" forms and written as
  // texts; a built-in name's goes to the operator-map rewriting (points, no "now" forms).
  json f = {{"due", {{"$gte", "前3天"}, {"$lt", "2024-05-01"}, {"$ne", 5}, {"$in", json::array({"今天"})}}},
            {"createTime", {{"$gte", "前3天"}, {"$lt", "now - 1h"}, {"$eq", ""}, {"$ne", "2024"}}}};
  // The address is taken before the call and compared after it, so the rewrite must change the
  // value inside the existing entry instead of replacing the entry.
  json* due = &f["due"];
  FormatDynamicTimeRangeMap(f, Columns({{"due", "date"}}));
  EXPECT_EQ(&f["due"], due);
  EXPECT_EQ(f["due"], (json{{"$gte", kBack3Texts}, {"$lt", "2024-05-01 00:00:00"}, {"$ne", 5},
                            {"$in", json::array({"今天"})}}));
  // Under a built-in name, the now form stays as text and empty text becomes null. A bare year
  // becomes one point at its first instant, so 2024 gives 2024-01-01 00:00:00.
  EXPECT_EQ(f["createTime"], (json{{"$gte", kBack3Points}, {"$lt", "now - 1h"}, {"$eq", nullptr},
                                   {"$ne", Point("2024-01-01 00:00:00")}}));
}

// The rewrite descends only into a top-level $or array. Its object elements are treated like the
// top level. An $and array inside one of them is level three, where columns and built-in names
// swap resolvers. A top-level $and, an $or inside an $or, an $and given as an object and any
// non-object element are left untouched.
TEST_F(Rewrite, InsideOrAndAndInsideOr) {
  ColumnMap cols = Columns({{"due", "date"}});
  json f = {{"$or", json::array({
                        "skipped text",
                        {{"createTime", "今天"}, {"due", {{"$gte", "前3天"}}}, {"other", "今天"}},
                        {{"$and", json::array({
                                      {{"due", {{"$gte", "前3天"}, {"$lt", "now - 1h"}}},
                                       {"createTime", {{"$gte", "前3天"}, {"$lt", "now - 1h"}}},
                                       {"time", "now d"}},
                                      5,
                                  })}},
                        {{"$and", {{"createTime", "今天"}}}},
                        {{"$or", json::array({{{"createTime", "今天"}}})}},
                    })},
            {"$and", json::array({{{"createTime", "今天"}}})}};
  FormatDynamicTimeRangeMap(f, cols);
  json want = {{"$or", json::array({
                           "skipped text",
                           {{"createTime", kToday}, {"due", {{"$gte", kBack3Texts}}}, {"other", "今天"}},
                           {{"$and", json::array({
                                         // level 3: columns go to the operator-map rewriting,
                                         // built-in names are resolved operand by operand
                                         {{"due", {{"$gte", kBack3Points}, {"$lt", "now - 1h"}}},
                                          {"createTime", {{"$gte", kBack3Texts},
                                                          {"$lt", Range("2024-05-15 13:37:25", "2024-05-15 14:37:25")}}},
                                          {"time", Range("2024-05-15 00:00:00", "2024-05-16 00:00:00")}},
                                         5,
                                     })}},
                           {{"$and", {{"createTime", "今天"}}}},
                           {{"$or", json::array({{{"createTime", "今天"}}})}},
                       })},
               {"$and", json::array({{{"createTime", "今天"}}})}};
  EXPECT_EQ(f, want);
}

TEST_F(Rewrite, OrThatIsNoListAndOddShapes) {
  // An $or given as an object instead of an array is not descended into.
  json f = {{"$or", {{"createTime", "今天"}}}};
  json before = f;
  FormatDynamicTimeRangeMap(f);
  EXPECT_EQ(f, before);
  // Null, an array, a bare string and an empty object are each left exactly as they were.
  for (json odd : {json(nullptr), json::array({"今天"}), json("今天"), json::object()}) {
    json copy = odd;
    FormatDynamicTimeRangeMap(odd);
    EXPECT_EQ(odd, copy);
  }
}

TEST_F(Rewrite, UnreadableCountIsLoggedAndTheRestStillRewritten) {
  LogCapture log;
  // A value that cannot be converted stays as written, while the neighbouring field and the $lt
  // operand are still rewritten. Each failure logs the counted message once, which makes two here.
  json f = {{"createTime", "前天"}, {"time", "今天"}, {"updateTime", {{"$gte", "前天"}, {"$lt", "今天"}}}};
  FormatDynamicTimeRangeMap(f);
  EXPECT_EQ(f, (json{{"createTime", "前天"}, {"time", kToday}, {"updateTime", {{"$gte", "前天"}, {"$lt", kToday}}}}));
  EXPECT_EQ(log.Count("时间周期转数字失败:"), 2) << log.Text();
}

TEST_F(Rewrite, OneReferenceTimePerCall) {
  // The clock moves on every reading; both fields still get the same range.
  kit::timex::Time start = Local(2024, 5, 15, 14, 37, 25);
  int readings = 0;
  // readings++ hands out its old value, so the first reading is the start instant and each later
  // reading is one second further. Both ranges end at the start instant, which shows the first
  // reading serves every field.
  kit::timex::ScopedClock moving([&] { return start.Add(std::chrono::seconds(readings++)).TimePoint(); });
  json f = {{"createTime", "now - 1h"}, {"updateTime", "now - 1h"}};
  FormatDynamicTimeRangeMap(f);
  EXPECT_EQ(f["createTime"], f["updateTime"]);
  EXPECT_EQ(f["createTime"], Range("2024-05-15 13:37:25", "2024-05-15 14:37:25"));
}

// A second pass over the first pass's output must keep every instant. Text ranges under built-in
// names turn into point ranges of the same times. The value under due, which was a column in the
// first pass, is not a time field without columns and stays as it was.
TEST_F(Rewrite, SecondPassChangesNoInstant) {
  ColumnMap cols = Columns({{"due", "date"}});
  json f = {{"createTime", "前3天"},
            {"time", "今天"},
            {"endTime", "2024-05-01"},
            {"startTime", ""},
            {"due", "now - 1h"},
            {"$or", json::array({{{"updateTime", "前3天"}, {"$and", json::array({{{"time", "前3天"}}})}}})}};
  FormatDynamicTimeRangeMap(f, cols);
  FormatDynamicTimeRangeMap(f);  // the store's second pass, with no columns
  json want = {{"createTime", kBack3Points},  // range of texts under a built-in name: now points
               {"time", kToday},
               {"endTime", "2024-05-01 00:00:00"},
               {"startTime", nullptr},
               {"due", Range("2024-05-15 13:37:25", "2024-05-15 14:37:25")},  // no time field now
               {"$or", json::array({{{"updateTime", kBack3Points},
                                     // level 3 resolves a built-in name's operands as texts
                                     {"$and", json::array({{{"time", kBack3Texts}}})}}})}};
  EXPECT_EQ(f, want);
}

// The operator-map rewriting on its own. String operands become a point or a point range, empty
// text becomes null, and the $gt lookback gives a range of two nulls. $eq covers the whole of
// 2024. Arrays, objects, numbers and the now and English forms are left alone.
TEST(FormatDynamicTimeLoopMap, OperandsBecomePoints) {
  FixedNow now(Local(2024, 5, 20, 9, 0, 0));
  json m = {{"$gte", "今天"}, {"$ne", 5}, {"$lt", ""}, {"$eq", "当前年"}, {"$gt", "前3小时"},
            {"$lte", "2024-03-01 08:00:00"}, {"$in", json::array({"今天"})}, {"$nin", {{"a", "今天"}}},
            {"$x", "now d"}, {"$y", "yesterday"}};
  FormatDynamicTimeLoopMap(m);
  EXPECT_EQ(m, (json{{"$gte", PointRange("2024-05-20 00:00:00", "2024-05-21 00:00:00")},
                     {"$ne", 5},
                     {"$lt", nullptr},
                     {"$eq", PointRange("2024-01-01 00:00:00", "2025-01-01 00:00:00")},
                     {"$gt", NullRange()},
                     {"$lte", Point("2024-03-01 08:00:00")},
                     {"$in", json::array({"今天"})},
                     {"$nin", {{"a", "今天"}}},
                     {"$x", "now d"},
                     {"$y", "yesterday"}}));
  json text = "今天";
  // A bare string is no operator map, so it comes back unchanged.
  FormatDynamicTimeLoopMap(text);
  EXPECT_EQ(text, "今天");
}

// Matching is exact and case-sensitive. Names with surrounding spaces, a trailing underscore,
// other casing, names outside the set and the empty name are all rejected. createTime_default is
// accepted, while createTime_ is not.
TEST(IsBuiltinTimeField, ExactNames) {
  for (const char* n : {"time", "endTime", "startTime", "printTime", "createTime", "modifyTime", "updateTime",
                        "exportTime", "handleTime", "confirmTime", "connectTime", "processTime", "timeoutTime",
                        "createTime_default"})
    EXPECT_TRUE(IsBuiltinTimeField(n)) << n;
  for (const char* n : {"Time", "createtime", " time", "time ", "createTime_", "deleteTime", ""})
    EXPECT_FALSE(IsBuiltinTimeField(n)) << n;
}

}  // namespace
}  // namespace formatx
