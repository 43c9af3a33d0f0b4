// Time helpers of the cron tests: local times written as text, and a zone switch for a test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "kit/cron/schedule.h"

namespace kit::cron::testing {

// "2024-03-31 02:30:00" in the process's zone, or with an explicit offset
// "2024-10-27 02:10:00 +0100" (to name either of two repeated wall-clock times).
inline TimePoint At(const std::string& text) {
  std::tm tm{};
  char sign = 0;
  int off = 0;
  const int n = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d %c%d", &tm.tm_year, &tm.tm_mon,
                            &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &sign, &off);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  if (n == 8) {
    const long seconds = (off / 100 * 3600 + off % 100 * 60) * (sign == '-' ? -1 : 1);
    return Clock::from_time_t(timegm(&tm) - seconds);
  }
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

// The local wall-clock text of t; with_offset adds " +hhmm".
inline std::string Show(std::optional<TimePoint> t, bool with_offset = false) {
  if (!t) return "never";
  const std::time_t tt = Clock::to_time_t(*t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, with_offset ? "%Y-%m-%d %H:%M:%S %z" : "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Switches the process's zone for the lifetime of the object.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace kit::cron::testing
