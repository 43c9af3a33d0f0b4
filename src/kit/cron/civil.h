// Wall-clock arithmetic for the cron schedules: civil (local) date-time fields, their naive
// second count, and the mapping from a wall-clock time to the instants at which it occurs in the
// process's zone (libc localtime_r, so TZ and tzset() decide the zone).
//
// Internal to kit_cron; not part of its public interface.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <vector>

namespace kit::cron::detail {

struct Civil {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  auto operator<=>(const Civil&) const = default;
};

// Seconds since 1970-01-01 00:00:00 of the fields read as if they were UTC: uniform, so stepping
// by a day or an hour is plain addition.
std::int64_t NaiveSeconds(const Civil& c);
Civil FromNaive(std::int64_t naive);

int DaysInMonth(int year, int month);
int Weekday(const Civil& c);  // 0 = Sunday

// Local fields and UTC offset (seconds east) of an instant.
Civil LocalCivil(std::time_t t);
long LocalOffset(std::time_t t);

// Where a wall-clock time falls on the real time line.
struct Occurrence {
  enum Kind {
    kOnce,      // the usual case: first is the instant
    kSkipped,   // inside a forward change (spring): first is the first instant after the change
    kRepeated,  // inside a backward change (autumn): it occurs at first and again at second
  };
  Kind kind = kOnce;
  std::time_t first = 0;
  std::time_t second = 0;
};
Occurrence Resolve(const Civil& c);

// Whole seconds of a system-clock instant, and back.
std::time_t ToTimeT(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point FromTimeT(std::time_t t);

// s cut at every sep (empty parts kept: "a,,b" gives three).
std::vector<std::string_view> SplitAt(std::string_view s, char sep);
bool AllDigits(std::string_view s);  // non-empty, ASCII digits only

}  // namespace kit::cron::detail
