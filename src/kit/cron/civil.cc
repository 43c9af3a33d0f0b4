/*
 * Converts between civil fields, a naive second count that treats them as UTC, and real instants,
 * using std::chrono calendar types for date arithmetic and localtime_r for the zone. Resolve ties
 * these together. It probes the local offset a day either side of a naive time to decide whether
 * that wall-clock time happens once, twice or not at all. In the last case it finds the change
 * instant by bisection. Small string helpers follow.
 */
#include "kit/cron/civil.h"

#include <algorithm>
#include <chrono>

namespace kit::cron::detail {

namespace {

constexpr std::int64_t kDay = 86400;

// Division rounded toward negative infinity rather than truncated: FloorDiv(-1, 86400) is -1, so
// one second before the epoch lands on 1969-12-31.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::int64_t NaiveSeconds(const Civil& c) {
  using namespace std::chrono;
  // Days since 1970-01-01 times 86400, plus the time of day; 1970-01-02 01:00:00 gives 86400 +
  // 3600 = 90000.
  const sys_days days{year{c.year} / month{static_cast<unsigned>(c.month)} /
                      day{static_cast<unsigned>(c.day)}};
  return static_cast<std::int64_t>(days.time_since_epoch().count()) * kDay + c.hour * 3600 +
         c.minute * 60 + c.second;
}

Civil FromNaive(std::int64_t naive) {
  using namespace std::chrono;
  const std::int64_t days = FloorDiv(naive, kDay);
  // Because days is floored, rest is always in 0..86399, even for negative naive values (-1 gives
  // rest 86399, so 23:59:59).
  const std::int64_t rest = naive - days * kDay;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest % 3600 / 60);
  c.second = static_cast<int>(rest % 60);
  return c;
}

int DaysInMonth(int y, int m) {
  using namespace std::chrono;
  const year_month_day_last last{year{y} / month{static_cast<unsigned>(m)} / std::chrono::last};
  return static_cast<int>(static_cast<unsigned>(last.day()));
}

int Weekday(const Civil& c) {
  using namespace std::chrono;
  const sys_days days{year{c.year} / month{static_cast<unsigned>(c.month)} /
                      day{static_cast<unsigned>(c.day)}};
  // c_encoding numbers Sunday 0 through Saturday 6, which is the convention the header promises.
  return static_cast<int>(weekday{days}.c_encoding());
}

Civil LocalCivil(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  Civil c;
  // tm_year counts from 1900 and tm_mon from 0, hence the corrections.
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  return c;
}

long LocalOffset(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_gmtoff is the offset in seconds east of UTC in force at t, DST included.
  return tm.tm_gmtoff;
}

Occurrence Resolve(const Civil& c) {
  const std::int64_t naive = NaiveSeconds(c);
  // The offsets in force a day either side; real zones never change twice within two days, so
  // every instant showing c uses one of them.
  const long before = LocalOffset(static_cast<std::time_t>(naive - kDay));
  const long after = LocalOffset(static_cast<std::time_t>(naive + kDay));
  std::time_t found[2];
  // Each candidate instant is naive minus one offset. It is kept only when the zone really uses
  // that offset then, and the second one is dropped when both give the same instant. For +3600
  // before and +7200 after, 02:30 passes neither check (skipped). For +7200 before and +3600
  // after, it passes both (repeated).
  int n = 0;
  for (long off : {before, after}) {
    const auto t = static_cast<std::time_t>(naive - off);
    if (LocalOffset(t) == off && (n == 0 || found[0] != t)) found[n++] = t;
  }
  Occurrence o;
  if (n == 1) {
    o.first = found[0];
    return o;
  }
  if (n == 2) {
    o.kind = Occurrence::kRepeated;
    o.first = std::min(found[0], found[1]);
    o.second = std::max(found[0], found[1]);
    return o;
  }
  // Inside a forward change: find the change itself, the first instant with the new offset.
  o.kind = Occurrence::kSkipped;
  // lo uses the old, larger-before offset and hi the new one. The loop keeps lo on the old offset
  // and hi on the new, so it ends with hi the first second of the new offset. In the +3600 to
  // +7200 example, that is 01:00 UTC.
  std::time_t lo = static_cast<std::time_t>(naive - std::max(before, after));
  std::time_t hi = static_cast<std::time_t>(naive - std::min(before, after));
  const long old_offset = LocalOffset(lo);
  while (hi - lo > 1) {
    const std::time_t mid = lo + (hi - lo) / 2;
    (LocalOffset(mid) == old_offset ? lo : hi) = mid;
  }
  o.first = hi;
  return o;
}

std::time_t ToTimeT(std::chrono::system_clock::time_point t) {
  // floor rather than truncation, so instants before the epoch round down to the earlier second.
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

std::chrono::system_clock::time_point FromTimeT(std::time_t t) {
  return std::chrono::system_clock::time_point{std::chrono::seconds{t}};
}

// An empty s gives one empty part, and a trailing sep gives a trailing empty part.
std::vector<std::string_view> SplitAt(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool AllDigits(std::string_view s) {
  // The empty string is refused, so a bare separator never reads as a number.
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

}  // namespace kit::cron::detail
