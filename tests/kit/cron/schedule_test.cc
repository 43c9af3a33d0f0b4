/*
 * Checks cron schedule computation and expression parsing. Runs() splits an extended spec into a
 * six-field expression plus year and last-day constraints, parses the expression with
 * SecondsParser, then repeatedly calls NextRun from the start time and prints each result as local
 * wall-clock text, which Check compares with the expected list. The Table cases use the process's
 * zone. DaylightSaving switches to Europe/Berlin and prints offsets. The parse tests match
 * refusals by a substring of the exception message, then check the fields Split yields. The last
 * test covers ConstantDelaySchedule at the ends of the clock's range.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cron_test_util.h"
#include "kit/cron/extension.h"
#include "kit/cron/schedule.h"

namespace kit::cron {
namespace {

using testing::At;
using testing::ScopedZone;
using testing::Show;

// One walk through a schedule: runs holds the expected local times in order, and then_never asks
// for one more step that must find no run at all.
struct NextCase {
  std::string spec;  // in AddFuncExt's grammar (seven fields and L allowed)
  std::string now;
  std::vector<std::string> runs;
  bool then_never = false;  // no run after the listed ones
};

// The runs that go ahead, as AddFuncExt's entries would make them.
std::vector<std::string> Runs(const NextCase& c, bool with_offset) {
  // Split takes the year field and a whole-field L out of the spec, so the parser below sees only
  // six fields; the extension's constraints are applied by NextRun.
  const Extension ext = Extension::Split(c.spec);
  const auto schedule = SecondsParser().Parse(ext.expression);
  std::vector<std::string> out;
  std::optional<TimePoint> t = At(c.now);
  // With then_never one extra step is taken and must print "never": two listed runs plus
  // then_never means three NextRun calls.
  const std::size_t want = c.runs.size() + (c.then_never ? 1 : 0);
  while (out.size() < want) {
    // Each step starts from the previous result, so every expected time must be strictly later
    // than the one before it.
    t = NextRun(*schedule, ext, *t);
    out.push_back(Show(t, with_offset));
    // Stopping here keeps the loop from dereferencing an empty optional on the next pass when the
    // schedule has run out.
    if (!t) break;
  }
  return out;
}

void Check(const std::vector<NextCase>& cases, bool with_offset) {
  for (const NextCase& c : cases) {
    std::vector<std::string> want = c.runs;
    // Show prints an empty optional as "never", so the expected list ends with that word.
    if (c.then_never) want.push_back("never");
    EXPECT_EQ(Runs(c, with_offset), want) << "spec \"" << c.spec << "\" from " << c.now;
  }
}

// CTest runs every case with TZ=Asia/Shanghai (no daylight saving).
TEST(CronNext, Table) {
  // Offsets are left out because the zone has no repeated hours. As an example, "0 0 2 L * *
  // 2024-2026" from 2023-12-15 matches 02:00 daily, but only month ends inside the year range go
  // ahead: 2024-01-31, then 2024-02-29 in the leap year. "0 0 2 L 2 * 2025" yields only 2025-02-28
  // and then nothing.
  Check(
      {
          // last day of the month, within a year range
          {"0 0 2 L * * 2024-2026", "2023-12-15 00:00:00",
           {"2024-01-31 02:00:00", "2024-02-29 02:00:00", "2024-03-31 02:00:00"}},
          {"0 0 2 L * * 2024-2026", "2026-11-15 00:00:00",
           {"2026-11-30 02:00:00", "2026-12-31 02:00:00"}, true},
          {"0 0 2 L * *", "2023-02-10 00:00:00",
           {"2023-02-28 02:00:00", "2023-03-31 02:00:00", "2023-04-30 02:00:00"}},
          {"0 0 2 L * *", "2023-01-31 02:00:00", {"2023-02-28 02:00:00"}},
          {"0 0 2 L 2 * 2025", "2024-01-01 00:00:00", {"2025-02-28 02:00:00"}, true},
          // years: one, a list, and forms that restrict nothing or everything
          {"0 0 2 * * * 2025", "2024-12-30 12:00:00",
           {"2025-01-01 02:00:00", "2025-01-02 02:00:00"}},
          {"0 0 2 * * * 2025", "2025-12-31 01:00:00", {"2025-12-31 02:00:00"}, true},
          {"0 0 2 * * * 2024,2026", "2024-12-31 01:00:00",
           {"2024-12-31 02:00:00", "2026-01-01 02:00:00", "2026-01-02 02:00:00"}},
          {"0 0 2 * * * 2024,2026", "2026-12-31 03:00:00", {}, true},
          {"0 0 2 * * * 2024-2025-2026", "2030-05-01 00:00:00", {"2030-05-01 02:00:00"}},
          {"0 0 2 * * * 2024-abc", "2030-05-01 00:00:00", {"2030-05-01 02:00:00"}},
          {"0 0 2 * * * a,b", "2030-05-01 00:00:00", {"2030-05-01 02:00:00"}},
          {"0 0 2 * * * *", "2030-05-01 00:00:00", {"2030-05-01 02:00:00"}},
          {"0 0 2 * * * 2026-2024", "2020-01-01 00:00:00", {}, true},
          {"* * * * * * 2025", "2024-12-31 23:59:58",
           {"2025-01-01 00:00:00", "2025-01-01 00:00:01"}},
          // L with a weekday: scheduled on Fridays, runs only on a Friday that ends its month
          {"0 0 2 L * 5", "2024-01-01 00:00:00",
           {"2024-05-31 02:00:00", "2025-01-31 02:00:00", "2025-02-28 02:00:00",
            "2025-10-31 02:00:00"}},
          // plain six fields
          {"*/15 * * * * *", "2024-01-01 12:00:07",
           {"2024-01-01 12:00:15", "2024-01-01 12:00:30"}},
          {"0 0 12 * * *", "2024-01-01 12:00:00", {"2024-01-02 12:00:00"}},
          {"0 30 9 * * mon-FRI", "2024-09-06 10:00:00",
           {"2024-09-09 09:30:00", "2024-09-10 09:30:00"}},
          {"0 0 12 1 JAN,dec *", "2024-01-01 12:00:01",
           {"2024-12-01 12:00:00", "2025-01-01 12:00:00"}},
          // both day fields given: either matches
          {"0 0 0 13 * 5", "2024-09-01 00:00:00",
           {"2024-09-06 00:00:00", "2024-09-13 00:00:00", "2024-09-20 00:00:00"}},
          // a stepped day field is not "any": with day-of-week "*" both must match
          {"0 0 0 */10 * *", "2024-01-05 00:00:00",
           {"2024-01-11 00:00:00", "2024-01-21 00:00:00", "2024-01-31 00:00:00"}},
          {"0 0 0 ? * 1-5/2", "2024-09-01 00:00:00",
           {"2024-09-02 00:00:00", "2024-09-04 00:00:00", "2024-09-06 00:00:00"}},
          {"0 0 0 29 2 *", "2025-01-01 00:00:00", {"2028-02-29 00:00:00"}},
          {"0 0 0 30 2 *", "2024-01-01 00:00:00", {}, true},
          // descriptors
          {"@daily", "2024-02-28 10:00:00", {"2024-02-29 00:00:00", "2024-03-01 00:00:00"}},
          {"@midnight", "2024-12-31 23:59:59", {"2025-01-01 00:00:00"}},
          {"@weekly", "2024-02-28 10:00:00", {"2024-03-03 00:00:00", "2024-03-10 00:00:00"}},
          {"@monthly", "2024-02-28 10:00:00", {"2024-03-01 00:00:00", "2024-04-01 00:00:00"}},
          {"@yearly", "2024-02-28 10:00:00", {"2025-01-01 00:00:00"}},
          {"@annually", "2024-02-28 10:00:00", {"2025-01-01 00:00:00"}},
          {"@hourly", "2024-02-28 10:59:59", {"2024-02-28 11:00:00", "2024-02-28 12:00:00"}},
          {"@every 90s", "2024-02-28 10:00:00", {"2024-02-28 10:01:30", "2024-02-28 10:03:00"}},
          {"@every 1.5s", "2024-02-28 10:00:00", {"2024-02-28 10:00:01", "2024-02-28 10:00:02"}},
      },
      false);
}

// Europe/Berlin: 2024-03-31 02:00 CET becomes 03:00 CEST; 2024-10-27 03:00 CEST becomes 02:00 CET.
TEST(CronNext, DaylightSaving) {
  // The destructor restores the previous TZ, so the zone change does not leak into later tests.
  ScopedZone zone("Europe/Berlin");
  // Offsets are printed here because the backward change repeats 02:00–03:00. For example, 02:00
  // +0200 and 02:00 +0100 are an hour apart but share the same wall-clock text.
  Check(
      {
          // a fixed time inside the forward gap runs once, right after the change
          {"0 30 2 * * *", "2024-03-30 12:00:00 +0100",
           {"2024-03-31 03:00:00 +0200", "2024-04-01 02:30:00 +0200"}},
          {"0 30 2 L * *", "2024-03-30 12:00:00 +0100",
           {"2024-03-31 03:00:00 +0200", "2024-04-30 02:30:00 +0200"}},
          {"* * 2 * * *", "2024-03-31 01:59:59 +0100",
           {"2024-03-31 03:00:00 +0200", "2024-04-01 02:00:00 +0200"}},
          {"0 0 0 * * *", "2024-03-30 12:00:00 +0100",
           {"2024-03-31 00:00:00 +0100", "2024-04-01 00:00:00 +0200"}},
          // intervals keep to real time across the gap
          {"0 */30 * * * *", "2024-03-31 01:00:00 +0100",
           {"2024-03-31 01:30:00 +0100", "2024-03-31 03:00:00 +0200", "2024-03-31 03:30:00 +0200"}},
          // a fixed time repeated by the backward change runs once
          {"0 30 2 * * *", "2024-10-26 12:00:00 +0200",
           {"2024-10-27 02:30:00 +0200", "2024-10-28 02:30:00 +0100"}},
          {"0 30 2 * * *", "2024-10-27 02:10:00 +0100", {"2024-10-28 02:30:00 +0100"}},
          {"0 15 2 * * *", "2024-10-27 02:20:00 +0200", {"2024-10-28 02:15:00 +0100"}},
          // intervals run through both passes of the repeated hour
          {"0 */30 * * * *", "2024-10-27 01:45:00 +0200",
           {"2024-10-27 02:00:00 +0200", "2024-10-27 02:30:00 +0200", "2024-10-27 02:00:00 +0100",
            "2024-10-27 02:30:00 +0100", "2024-10-27 03:00:00 +0100"}},
          {"0 0 * * * *", "2024-10-27 01:30:00 +0200",
           {"2024-10-27 02:00:00 +0200", "2024-10-27 02:00:00 +0100", "2024-10-27 03:00:00 +0100"}},
          {"0 5 * * * *", "2024-10-27 02:50:00 +0200",
           {"2024-10-27 02:05:00 +0100", "2024-10-27 03:05:00 +0100"}},
          {"@every 30m", "2024-10-27 01:45:00 +0200",
           {"2024-10-27 02:15:00 +0200", "2024-10-27 02:45:00 +0200", "2024-10-27 02:15:00 +0100"}},
      },
      true);
}

// One expression with its expected outcome. An empty error_part means the parser must accept it;
// otherwise error_part is a substring the refusal message must contain.
struct ParseCase {
  std::string spec;
  bool extended;           // through the AddFuncExt split first
  std::string error_part;  // empty: accepted
};

TEST(CronParse, AcceptedAndRefused) {
  // The edge cases of @every sit at 2562047h47m16.854775807s, which is 2^63−1 nanoseconds. That
  // value and anything from 2562047h up are refused as too long, while 876000h is accepted. The
  // extended cases show that Split passes unrecognised forms such as "L,15" or a doubled blank
  // through unchanged, so the parser refuses them.
  const std::vector<ParseCase> cases = {
      {"0 0 2 * * *", false, ""},
      {"*/5 * * * * *", false, ""},
      {"0 0 0 1-31/2 * ?", false, ""},
      {"0 0 0 ? * MON-fri", false, ""},
      {"0 0 0 1,15 jan-mar *", false, ""},
      {"59 59 23 31 12 6", false, ""},
      {"0 0 0 * * 5/2", false, ""},
      {"  0 0 2 * * *\t", false, ""},
      {"@daily", false, ""},
      {"@every 1s", false, ""},
      {"@every 1h30m", false, ""},
      {"@every 1.5s", false, ""},
      {"0 0 2 L * * 2024-2026", true, ""},
      {"0 0 2 L * 5", true, ""},
      {"0 0 2 * * * 2024,2026", true, ""},
      {"0 0 2 * * * foo", true, ""},
      {"@daily", true, ""},
      {"@every 5m", true, ""},

      {"", false, "empty"},
      {"   ", false, "empty"},
      {"0 0 2 * *", false, "expected 6 fields"},
      {"0 0 2 * *", true, "expected 6 fields"},
      {"0 0 2 * * * *", false, "expected 6 fields"},
      {"0 0 2 * * * 2025 x", true, "expected 6 fields"},
      {"*/0 * * * * *", false, "step must be a positive number"},
      {"0 0 0 1-10/0 * *", false, "step must be a positive number"},
      {"0 0 0 1/x * *", false, "step must be a positive number"},
      {"0 0 5-3 * * *", false, "range 5-3 is reversed"},
      {"0 0 0 * dec-jan *", false, "range 12-1 is reversed"},
      {"60 * * * * *", false, "60 is above the maximum 59"},
      {"0 60 * * * *", false, "above the maximum 59"},
      {"0 0 24 * * *", false, "24 is above the maximum 23"},
      {"0 0 0 0 * *", false, "0 is below the minimum 1"},
      {"0 0 0 32 * *", false, "32 is above the maximum 31"},
      {"0 0 0 * 0 *", false, "0 is below the minimum 1"},
      {"0 0 0 * 13 *", false, "13 is above the maximum 12"},
      {"0 0 0 * * 7", false, "7 is above the maximum 6"},
      {"0 0 0 * * 0-7", false, "7 is above the maximum 6"},
      {"0 0 0 * * 99999999999", false, "out of range"},
      {"0 0 0 * foo *", false, "\"foo\" is not a valid value"},
      {"0 0 0 * * -1", false, "a value is missing"},
      {"0 0 0 1,,2 * *", false, "a value is missing"},
      {"1-2-3 * * * * *", false, "more than one \"-\""},
      {"1/2/3 * * * * *", false, "more than one \"/\""},
      {"@foo", false, "unknown descriptor"},
      {"@every", false, "unknown descriptor"},
      {"@daily 2025", true, "unknown descriptor"},
      {"@every 500ms", false, "below one second"},
      {"@every 0", false, "below one second"},
      {"@every -5s", false, "below one second"},
      {"@every 5", false, "unit is missing"},
      {"@every 5 m", false, "unknown unit"},
      {"@every 5d", false, "unknown unit"},
      {"@every x", false, "number is expected"},
      {"@every 1h 2025", true, "unknown unit"},
      {"@every 99999999999h", false, "out of range"},
      {"@every 2562047h", false, "is too long"},
      {"@every 2562047h47m16s", true, "is too long"},
      {"@every 2562047h47m16.854775807s", false, "is too long"},
      {"@every 876000h", false, ""},
      // L only as the whole day-of-month field of an extended expression
      {"0 0 2 L * *", false, "\"L\" is not a valid value"},
      {"0 0 2 L,15 * *", true, "\"L\" is not a valid value"},
      {"0 0 2 l * *", true, "\"l\" is not a valid value"},
      {"0 0 2 * * L", true, "\"L\" is not a valid value"},
      // two blanks before the year give eight fields, handed over unchanged
      {"0 0 2 * * *  2025", true, "expected 6 fields"},
  };
  for (const ParseCase& c : cases) {
    // Only extended cases go through Split; the others reach the parser exactly as written, so a
    // plain "L" is refused there.
    const std::string expression = c.extended ? Extension::Split(c.spec).expression : c.spec;
    try {
      // Parse reports a refusal by throwing, so an accepted case simply falls through to the two
      // checks below.
      const auto schedule = SecondsParser().Parse(expression);
      EXPECT_TRUE(c.error_part.empty()) << "accepted \"" << c.spec << "\"";
      EXPECT_NE(schedule, nullptr);
    } catch (const std::exception& e) {
      // An exception on a case that should be accepted is a failure on its own, whatever the
      // message says.
      if (c.error_part.empty()) {
        ADD_FAILURE() << "refused \"" << c.spec << "\": " << e.what();
      } else {
        // Only a substring is required, so the cases can name the offending value without
        // repeating the whole message.
        EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos)
            << "\"" << c.spec << "\": " << e.what();
      }
    }
  }
}

// Shows how Split divides a spec into the six-field expression and its year and last-day flags,
// including input it does not recognise.
TEST(CronParse, ExtensionFields) {
  struct Case {
    std::string spec;
    std::string expression;
    std::vector<std::int64_t> years;
    // dash_range and list record which form the year field used; last_day records a whole-field L
    // in day-of-month.
    bool dash_range, list, last_day;
  };
  // Year tokens that are not numbers are dropped: "2024,x,2026" keeps 2024 and 2026, and "?" keeps
  // none. "2024-2025-2026" still counts as a dash range with all three years. The Table cases show
  // that this form restricts nothing.
  const std::vector<Case> cases = {
      {"0 0 2 L * * 2024-2026", "0 0 2 * * *", {2024, 2026}, true, false, true},
      {"0 0 2 * * * 2024,x,2026", "0 0 2 * * *", {2024, 2026}, false, true, false},
      {"0 0 2 * * * 2025", "0 0 2 * * *", {2025}, false, true, false},
      {"0 0 2 * * * ?", "0 0 2 * * *", {}, false, false, false},
      {"0 0 2 * * * 2024-2025-2026", "0 0 2 * * *", {2024, 2025, 2026}, true, false, false},
      {"0 0 2 L * *", "0 0 2 * * *", {}, false, false, true},
      {"0 0 2 L,15 * *", "0 0 2 L,15 * *", {}, false, false, false},
      {"0 0 2 * * *  2025", "0 0 2 * * *  2025", {}, false, false, false},
  };
  // Each field is compared separately, so a failure names the exact part of the split that
  // differs.
  for (const Case& c : cases) {
    const Extension ext = Extension::Split(c.spec);
    EXPECT_EQ(ext.expression, c.expression) << c.spec;
    EXPECT_EQ(ext.years, c.years) << c.spec;
    EXPECT_EQ(ext.dash_range, c.dash_range) << c.spec;
    EXPECT_EQ(ext.list, c.list) << c.spec;
    EXPECT_EQ(ext.last_day, c.last_day) << c.spec;
  }
}

// A constant delay whose next run lies beyond the clock's range has no next run, instead of a
// wrapped time in the past that would run at once.
TEST(ConstantDelay, NoRunBeyondTheClock) {
  // This is the last whole second the clock can hold, the largest time a second-aligned schedule
  // can land on.
  const auto last = std::chrono::floor<std::chrono::seconds>(TimePoint::max());
  const ConstantDelaySchedule minute(std::chrono::minutes{1});
  // One minute before the end lands exactly on the end, so this is the largest start that still
  // has a next run.
  EXPECT_EQ(minute.Next(last - std::chrono::minutes{1}), last);
  // From 59 s before the end the next run would fall one second past the clock's range, so none is
  // reported.
  EXPECT_FALSE(minute.Next(last - std::chrono::seconds{59}));
  EXPECT_FALSE(minute.Next(last));
  // Roughly 2562047 hours is most of the clock's span: from 2024 it runs past the end, but from
  // the earliest time it still fits.
  const ConstantDelaySchedule huge(std::chrono::hours{2562047});
  EXPECT_FALSE(huge.Next(At("2024-02-28 10:00:00")));
  EXPECT_TRUE(huge.Next(TimePoint::min()));
}

}  // namespace
}  // namespace kit::cron
