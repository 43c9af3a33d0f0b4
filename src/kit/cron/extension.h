// The two extensions of AddFuncExt's expressions: an optional seventh field of years, and "L" as
// the whole day-of-month field for the last day of the month.
//
// Both restrict runs when they happen rather than the schedule itself: the scheduler keeps the
// six-field schedule (with L read as "*"), and each run first checks the year and the day.
//
//   year field        restriction
//   absent, "*", "?"  none
//   "a-b"             years a..b; a > b never runs
//   "a" or "a,b,..."  the listed years
// Parts that are not decimal integers are skipped ("2024-x" is one year of a range: no
// restriction; "x,y" is an empty list: no restriction); three or more years joined by "-"
// restrict nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/cron/schedule.h"

namespace kit::cron {

struct Extension {
  std::string expression;           // what the scheduler's parser gets
  std::vector<std::int64_t> years;  // in the order written
  bool dash_range = false;          // the year field was "a-b"
  bool list = false;                // the year field was one year or a comma list
  bool last_day = false;            // the day-of-month field was "L"

  // Splits spec at every single blank (two blanks give an empty field); never fails: whether
  // the remaining expression is valid is the parser's business.
  static Extension Split(std::string_view spec);

  // Whether a run at t (local time) goes ahead.
  bool Allows(TimePoint t) const;
  bool AllowsYear(std::int64_t year) const;

  // Whether the year field restricts runs at all, and whether it rules out every year.
  bool RestrictsYears() const;
  bool NeverRuns() const;
};

// The first run after t that goes ahead: the schedule's next times filtered by Allows. nullopt
// when there is none (past the last allowed year, or none within 30 years).
std::optional<TimePoint> NextRun(const Schedule& schedule, const Extension& ext, TimePoint t);

}  // namespace kit::cron
