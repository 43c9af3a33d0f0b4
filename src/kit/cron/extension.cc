/*
 * Separates an extended cron spec into the six-field expression the parser accepts and the year
 * and last-day restrictions, then finds the next run that passes those restrictions.
 * Extension::Split runs first, and its result feeds both Allows and NextRun. NextRun asks the
 * schedule for successive times. When a time falls in a year that is not allowed, or is not the
 * month's last day while L was given, it moves the cursor forward to the next candidate instead of
 * stepping run by run. For an interval schedule that move is a whole number of delays, so the runs
 * keep their beat.
 */
#include "kit/cron/extension.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "kit/cron/civil.h"
#include "kit/util/timex/calendar.h"
#include "kit/util/timex/time.h"

namespace kit::cron {

namespace {

using detail::FromTimeT;
using detail::SplitAt;
using detail::ToTimeT;

// Accepts only an unsigned decimal that fits in int64; a sign, another character or an overflowing
// value gives nullopt, and the caller then skips the part.
std::optional<std::int64_t> DecimalInteger(std::string_view s) {
  if (!detail::AllDigits(s)) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Extension Extension::Split(std::string_view spec) {
  Extension ext;
  std::vector<std::string_view> fields = SplitAt(spec, ' ');
  // L counts only as the fourth field, day-of-month; "0 0 0 L * *" leaves "0 0 0 * * *" for the
  // parser and sets last_day.
  if (fields.size() > 3 && fields[3] == "L") {
    fields[3] = "*";
    ext.last_day = true;
  }
  std::size_t keep = fields.size();
  // Only a seven-field spec has a year field; any other count passes through whole, so the parser
  // judges it.
  if (fields.size() == 7) {
    keep = 6;
    const std::string_view year = fields[6];
    if (year != "*" && year != "?") {
      // "2020-2025" splits into two parts and becomes a range; "2024" stays one part here and is
      // then read as a one-year list.
      auto parts = SplitAt(year, '-');
      if (parts.size() >= 2) {
        ext.dash_range = true;
      } else {
        parts = SplitAt(year, ',');
        ext.list = true;
      }
      for (std::string_view part : parts) {
        if (auto v = DecimalInteger(part)) ext.years.push_back(*v);
      }
    }
  }
  for (std::size_t i = 0; i < keep; ++i) {
    if (i > 0) ext.expression += ' ';
    ext.expression += fields[i];
  }
  return ext;
}

bool Extension::RestrictsYears() const {
  if (years.empty()) return false;
  // A range needs exactly two parsed years: "2020-x" keeps only 2020, and then no year is
  // restricted.
  if (dash_range) return years.size() == 2;
  return list;
}

bool Extension::NeverRuns() const {
  // "2030-2020" passes RestrictsYears but no year lies between the bounds, so it never runs.
  return RestrictsYears() && dash_range && years[0] > years[1];
}

bool Extension::AllowsYear(std::int64_t year) const {
  if (!RestrictsYears()) return true;
  if (dash_range) return years[0] <= year && year <= years[1];
  return std::find(years.begin(), years.end(), year) != years.end();
}

bool Extension::Allows(TimePoint t) const {
  const timex::Time local = timex::Time::FromTimePoint(t).Local();
  if (!AllowsYear(local.Year())) return false;
  return !last_day || local.Day() == timex::GetLastDayOfMonth(local).Day();
}

std::optional<TimePoint> NextRun(const Schedule& schedule, const Extension& ext, TimePoint t) {
  if (ext.NeverRuns()) return std::nullopt;
  std::optional<std::int64_t> last_year;
  if (ext.RestrictsYears()) {
    // The search stops once a candidate passes this year; for a list it is the largest year,
    // whatever the written order.
    last_year = ext.dash_range ? ext.years[1] : *std::max_element(ext.years.begin(), ext.years.end());
  }
  const auto* every = dynamic_cast<const ConstantDelaySchedule*>(&schedule);
  // Moves the cursor to just before target without leaving an interval schedule's beat.
  const auto skip_to = [&](TimePoint cursor, TimePoint target) {
    if (every == nullptr) return target - std::chrono::seconds{1};
    // Lands one delay short of target so the next beat falls at or after it. Example: delay 60s
    // and target 150s ahead give steps 2, which moves the cursor 60s; the runs that follow come at
    // 120s and 180s.
    const auto steps = (target - cursor) / every->Delay();
    return steps > 0 ? cursor + (steps - 1) * every->Delay() : cursor;
  };
  // Bounds the search to 30 local years after t, so a year far ahead ends the search.
  const int horizon = detail::LocalCivil(ToTimeT(t)).year + 30;
  TimePoint cursor = t;
  while (true) {
    const auto next = schedule.Next(cursor);
    if (!next) return std::nullopt;
    const detail::Civil c = detail::LocalCivil(ToTimeT(*next));
    if ((last_year && c.year > *last_year) || c.year > horizon) return std::nullopt;
    if (!ext.AllowsYear(c.year)) {
      // The check at the top of the loop has already returned for years past the last allowed one,
      // so a later allowed year exists here. For a range that year is the later of the start year
      // and the next year; for a list it is the smallest listed year after this one.
      std::int64_t year = ext.dash_range ? std::max<std::int64_t>(ext.years[0], c.year + 1) : 0;
      for (std::int64_t y : ext.list ? ext.years : std::vector<std::int64_t>{}) {
        if (y > c.year && (year == 0 || y < year)) year = y;
      }
      if (year > horizon) return std::nullopt;
      const detail::Civil first{static_cast<int>(year), 1, 1};
      // The max keeps the cursor from ever moving back, so each pass makes progress; the target is
      // the first instant of 1 January of that year.
      cursor = std::max(*next, skip_to(*next, FromTimeT(detail::Resolve(first).first)));
      continue;
    }
    const int last = detail::DaysInMonth(c.year, c.month);
    // Example: a candidate on 12 February 2024 moves the cursor to just before 29 February 2024,
    // the start of that month's last day.
    if (ext.last_day && c.day != last) {
      const detail::Civil last_day{c.year, c.month, last};
      cursor = std::max(*next, skip_to(*next, FromTimeT(detail::Resolve(last_day).first)));
      continue;
    }
    return next;
  }
}

}  // namespace kit::cron
