/*
 * Builds the interval schedules and finds their run times. Each factory checks the step, reads the
 * time of day and picks as the first run the earliest local date at that time that is strictly
 * after from. At gives the k-th run by adding k times the step to the day or month field of that
 * first date and letting Time::Date build the result. Next guesses k from the calendar distance
 * between t and the first run and tries up to four runs from there. A schedule is never changed
 * once made.
 */
#include "driver/bll/instruct_cycle_schedule.h"

#include <chrono>
#include <string>

#include "kit/errors/errors.h"
#include "kit/util/timex/timex.h"

namespace drvsvc::bll {
namespace {

using kit::timex::Location;
using kit::timex::Time;

struct HMS {
  int h = 0, m = 0, s = 0;
};

// Accepts one or two ASCII digits up to max, so "7" and "07" both give 7, while "", "123" and "+1"
// fail; out is written only on success.
bool Number(std::string_view part, int max, int& out) {
  if (part.empty() || part.size() > 2) return false;
  int v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

// Reads two or three colon-separated parts, with seconds 0 when left out: "10:30" gives {10,30,0},
// while "10", "10:30:" (empty third part) and "1:2:3:4" throw.
HMS ParseHMS(std::string_view text) {
  int parts[3] = {0, 0, 0};
  const int max[3] = {23, 59, 59};
  int count = 0;
  bool ok = true;
  for (std::string_view rest = text;; ++count) {
    auto colon = rest.find(':');
    // The count == 3 test comes first, so a fourth part fails before max[3] or parts[3] would be
    // indexed.
    if (count == 3 || !Number(rest.substr(0, colon), max[count], parts[count])) {
      ok = false;
      break;
    }
    if (colon == std::string_view::npos) {
      ++count;
      break;
    }
    rest.remove_prefix(colon + 1);
  }
  if (!ok || count < 2) throw kit::errors::PlainError("无法识别的时间: " + std::string(text));
  return HMS{parts[0], parts[1], parts[2]};
}

void CheckStep(long long n) {
  if (n < 1) throw kit::errors::PlainError("间隔必须大于0: " + std::to_string(n));
}

// Turns a civil date into a day count. Next only uses it for the difference between two dates.
std::chrono::sys_days DaysOf(int y, int m, int d) {
  return std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{static_cast<unsigned>(m)} /
                               std::chrono::day{static_cast<unsigned>(d)}};
}

}  // namespace

// The first candidate is today at the given time. At or before from, it moves to tomorrow, so a
// schedule made exactly at 10:30:00 for "10:30:00" first runs the next day.
std::shared_ptr<const IntervalSchedule> IntervalSchedule::Days(long long n, std::string_view hms, TimePoint from) {
  CheckStep(n);
  HMS t = ParseHMS(hms);
  auto f = Time::FromTimePoint(from).Local().Fields();
  std::shared_ptr<const IntervalSchedule> s(new IntervalSchedule(Unit::kDay, n, f.year, f.month, f.day, t.h, t.m, t.s));
  if (s->At(0) <= from) {
    // f.day + 1 can pass the month's end; the stored date is read back from the Time, not computed
    // here.
    Time next = Time::Date(f.year, f.month, f.day + 1, 0, 0, 0, 0, Location::Local());
    auto g = next.Fields();
    s.reset(new IntervalSchedule(Unit::kDay, n, g.year, g.month, g.day, t.h, t.m, t.s));
  }
  return s;
}

// ahead is the number of days to the wanted weekday, 0 when it is today: from a Wednesday (3) to
// Monday (1), (1 - 3 + 7) % 7 = 5. If today is that weekday and the time has passed, the loop
// tries a week later. The runs are 7 * n days apart.
std::shared_ptr<const IntervalSchedule> IntervalSchedule::Weeks(long long n, int weekday, std::string_view hms,
                                                                TimePoint from) {
  CheckStep(n);
  if (weekday < 0 || weekday > 6) throw kit::errors::PlainError("不支持的星期: " + std::to_string(weekday));
  HMS t = ParseHMS(hms);
  auto f = Time::FromTimePoint(from).Local().Fields();
  int ahead = (weekday - f.weekday + 7) % 7;
  for (;; ahead += 7) {
    auto g = Time::Date(f.year, f.month, f.day + ahead, 0, 0, 0, 0, Location::Local()).Fields();
    std::shared_ptr<const IntervalSchedule> s(
        new IntervalSchedule(Unit::kDay, 7 * n, g.year, g.month, g.day, t.h, t.m, t.s));
    if (s->At(0) > from) return s;
  }
}

std::shared_ptr<const IntervalSchedule> IntervalSchedule::Months(long long n, int day, std::string_view hms,
                                                                 TimePoint from) {
  CheckStep(n);
  // Days above 28 are refused, so the day exists in every month and At never has to move a run
  // into the next month.
  if (day < 1 || day > 28) throw kit::errors::PlainError("不支持的日期: " + std::to_string(day));
  HMS t = ParseHMS(hms);
  auto f = Time::FromTimePoint(from).Local().Fields();
  std::shared_ptr<const IntervalSchedule> s(new IntervalSchedule(Unit::kMonth, n, f.year, f.month, day, t.h, t.m, t.s));
  if (s->At(0) <= from) {
    // December rolls over to January of the next year.
    int y = f.month == 12 ? f.year + 1 : f.year;
    int m = f.month == 12 ? 1 : f.month + 1;
    s.reset(new IntervalSchedule(Unit::kMonth, n, y, m, day, t.h, t.m, t.s));
  }
  return s;
}

// The day or month field can go past its range (month_ 11 plus 3 gives 14), and it is passed to
// Time::Date as it is. k * step_ is narrowed to int.
IntervalSchedule::TimePoint IntervalSchedule::At(long long k) const {
  Time t = unit_ == Unit::kDay
               ? Time::Date(year_, month_, day_ + static_cast<int>(k * step_), hh_, mm_, ss_, 0, Location::Local())
               : Time::Date(year_, month_ + static_cast<int>(k * step_), day_, hh_, mm_, ss_, 0, Location::Local());
  return t.TimePoint();
}

IntervalSchedule::TimePoint IntervalSchedule::First() const { return At(0); }

std::optional<IntervalSchedule::TimePoint> IntervalSchedule::Next(TimePoint t) const {
  auto f = Time::FromTimePoint(t).Local().Fields();
  // elapsed counts days for day units and calendar months for month units, ignoring the time of
  // day (and the day, for months).
  long long elapsed = unit_ == Unit::kDay
                          ? (DaysOf(f.year, f.month, f.day) - DaysOf(year_, month_, day_)).count()
                          : (static_cast<long long>(f.year) * 12 + f.month) - (static_cast<long long>(year_) * 12 + month_);
  // A t before the first run gives elapsed ≤ 0 and k = 0, so Next returns the first run. Example:
  // first run 1 Jan 10:00, step 2 days, t = 4 Jan 12:00: elapsed 3, k 1, At(1) = 3 Jan 10:00 is
  // not after t, then At(2) = 5 Jan 10:00 is returned.
  long long k = elapsed > 0 ? elapsed / step_ : 0;
  // The estimate is at most one run early; the loop settles it.
  for (int i = 0; i < 4; ++i, ++k) {
    TimePoint at = At(k);
    if (at > t) return at;
  }
  return std::nullopt;
}

}  // namespace drvsvc::bll
