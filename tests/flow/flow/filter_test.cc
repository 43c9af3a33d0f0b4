/*
 * Checks FormatTableDataFilterInMapAt, which rewrites the time expressions in a table data filter
 * in place, at a given instant. Relative expressions become $gte/$lt ranges of local time text,
 * absolute ones a normalised date-time, and values it cannot read are kept as they are. Time keys
 * are built-in names such as createTime and columns whose format is set.
 */
#include "flow/flow/filter.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// The range form the rewriting produces: the lower bound inclusive, the upper exclusive.
json Range(const char* from, const char* to) { return json{{"$gte", from}, {"$lt", to}}; }

TEST(FilterTimeRanges, AtAFixedInstant) {
  // The half second shows that bounds are cut to whole seconds.
  const auto at = kit::timex::Time::Date(2024, 5, 15, 10, 20, 30, 500000000, kit::timex::Location::Local());
  flowx::ColumnMap columns;
  columns["due"].Format = "YYYY-MM-DD";
  columns["modifyTime"].Format = "";  // a column without format is no time key, built-in name or not
  struct Case {
    const char* name;
    json in;
    json want;
  } cases[] = {
      {"now minus hours", {{"createTime", "now - 2h"}}, {{"createTime", Range("2024-05-15 08:20:30", "2024-05-15 10:20:30")}}},
      {"now plus minutes", {{"createTime", "now + 2m"}}, {{"createTime", Range("2024-05-15 10:20:30", "2024-05-15 10:22:30")}}},
      {"now second", {{"createTime", "now s"}}, {{"createTime", Range("2024-05-15 10:20:30", "2024-05-15 10:20:31")}}},
      {"current month", {{"createTime_default", "当前月"}},
       {{"createTime_default", Range("2024-05-01 00:00:00", "2024-06-01 00:00:00")}}},
      {"unknown unit", {{"createTime", "now q"}}, {{"createTime", Range("", "")}}},
      {"now of wrong shape", {{"createTime", "now x 3d"}}, {{"createTime", ""}}},
      {"blank before unit", {{"createTime", "now - 3 d"}}, {{"createTime", ""}}},
      {"empty", {{"createTime", ""}}, {{"createTime", ""}}},
      {"bad now count", {{"createTime", "now - xd"}}, {{"createTime", "now - xd"}}},
      {"bad count", {{"createTime", "前x天"}}, {{"createTime", "前x天"}}},
      {"absolute with zone", {{"createTime", "2024-03-01T08:00:00Z"}}, {{"createTime", "2024-03-01 08:00:00"}}},
      {"year", {{"createTime", "2024"}}, {{"createTime", "2024-01-01 00:00:00"}}},
      {"unreadable", {{"createTime", "yesterday"}}, {{"createTime", "yesterday"}}},
      {"single now", {{"createTime", "now"}}, {{"createTime", "now"}}},
      {"operator record of a column",
       {{"due", {{"$gte", "now - 2h"}, {"$lt", "2024-06-01"}, {"$ne", 5}}}},
       {{"due", {{"$gte", Range("2024-05-15 08:20:30", "2024-05-15 10:20:30")}, {"$lt", "2024-06-01 00:00:00"}, {"$ne", 5}}}}},
      {"column without format", {{"modifyTime", "now s"}}, {{"modifyTime", "now s"}}},
      {"no time key", {{"name", "now s"}}, {{"name", "now s"}}},
      {"list operand", {{"createTime", {{"$in", {"now s"}}}}}, {{"createTime", {{"$in", {"now s"}}}}}},
      {"number", {{"createTime", 12}}, {{"createTime", 12}}},
      {"top-level and", {{"$and", {{{"createTime", "now s"}}}}}, {{"$and", {{{"createTime", "now s"}}}}}},
      {"or and inner and",
       {{"$or", {{{"createTime", "now - 2h"}, {"$or", {{{"createTime", "now s"}}}}},
                 {{"$and", {{{"due", "当前月"}, {"name", "now s"}}}}}}}},
       {{"$or", {{{"createTime", Range("2024-05-15 08:20:30", "2024-05-15 10:20:30")}, {"$or", {{{"createTime", "now s"}}}}},
                 {{"$and", {{{"due", Range("2024-05-01 00:00:00", "2024-06-01 00:00:00")}, {"name", "now s"}}}}}}}}},
  };
  // "now - 2h" spans [now-2h, now), "now + 2m" spans [now, now+2m) and "now s" spans one second.
  // An unknown unit gives empty bounds, a malformed now expression gives an empty string, and an
  // unreadable count is kept. Each operator of a column is rewritten on its own, while lists and
  // numbers are left alone. Each element of a top-level $or is rewritten, and so is an $and inside
  // it, but a top-level $and and an $or inside $or are not.
  for (const auto& c : cases) {
    json filter = c.in;
    flowx::FormatTableDataFilterInMapAt(filter, columns, "f1", at);
    EXPECT_EQ(filter, c.want) << c.name << ": " << filter.dump();
  }
}

}  // namespace
