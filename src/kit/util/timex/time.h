// Time: an instant with the zone it is read in, as Go's time.Time. Local time is the process's
// zone through libc (TZ), so daylight-saving rules come from the system's zone files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kit::timex {

// Where a time's calendar fields are read: the process's local zone, UTC or a fixed offset.
class Location {
 public:
  enum class Kind { kLocal, kUTC, kFixed };

  static Location Local() { return Location(Kind::kLocal, "Local", 0); }
  static Location UTC() { return Location(Kind::kUTC, "UTC", 0); }
  // name may be empty (written then as the numeric offset); offset in seconds east of UTC.
  static Location Fixed(std::string name, int offset_seconds) {
    return Location(Kind::kFixed, std::move(name), offset_seconds);
  }

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  int fixed_offset() const { return offset_; }
  friend bool operator==(const Location&, const Location&) = default;

 private:
  Location(Kind k, std::string name, int offset) : kind_(k), name_(std::move(name)), offset_(offset) {}
  Kind kind_;
  std::string name_;
  int offset_;
};

enum class Weekday { kSunday, kMonday, kTuesday, kWednesday, kThursday, kFriday, kSaturday };

// Broken-down calendar fields of a time in its own zone.
struct Civil {
  int year, month, day, hour, minute, second, nanosecond;
  int weekday;  // 0 = Sunday
  int yearday;  // 1..366
  int offset;   // seconds east of UTC
  std::string zone;  // abbreviation ("CST", "CEST", "UTC") or empty
};

class Time {
 public:
  // The zero time, 0001-01-01 00:00:00 UTC, as in Go.
  Time();

  static Time Now();
  static Time Unix(int64_t sec, int64_t nsec = 0);  // in local time
  static Time UnixMilli(int64_t ms);
  static Time FromTimePoint(std::chrono::system_clock::time_point tp);
  // Go's time.Date: fields out of range carry over (month 13 is January of the next year, day 0
  // the last day of the previous month, hour -1 23:00 of the previous day ...).
  static Time Date(int year, int month, int day, int hour, int minute, int second, int nsec,
                   const Location& loc);

  int64_t Unix() const { return sec_; }
  int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }
  int64_t UnixNano() const { return sec_ * 1000000000 + nsec_; }
  int Nanosecond() const { return nsec_; }
  std::chrono::system_clock::time_point TimePoint() const;

  const Location& location() const { return loc_; }
  Time In(const Location& loc) const;
  Time Local() const { return In(Location::Local()); }
  Time UTC() const { return In(Location::UTC()); }

  Civil Fields() const;
  int Year() const { return Fields().year; }
  int Month() const { return Fields().month; }
  int Day() const { return Fields().day; }
  int Hour() const { return Fields().hour; }
  int Minute() const { return Fields().minute; }
  int Second() const { return Fields().second; }
  Weekday GetWeekday() const { return static_cast<Weekday>(Fields().weekday); }
  int YearDay() const { return Fields().yearday; }
  int Offset() const;  // seconds east of UTC at this instant

  bool IsZero() const;
  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& other) const;
  // Go's AddDate: calendar fields shifted, then normalised.
  Time AddDate(int years, int months, int days) const;
  // Instants compared, zones ignored (Go's Equal / Before / After).
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }

  // Go layout texts ("2006-01-02 15:04:05", "Jan _2 15:04:05.000 MST", "-07:00" ...).
  std::string Format(std::string_view layout) const;
  // 2023-12-14T10:30:05+08:00 (Z for UTC), whole seconds.
  std::string FormatRFC3339() const;
  // RFC 3339 with the fraction of the second, trailing zeros removed (Go's RFC3339Nano).
  std::string FormatRFC3339Nano() const;
  // 2023-12-14 10:30:05 in the time's own zone.
  std::string FormatDateTime() const;
  // Go's String(): 2006-01-02 15:04:05.999999999 -0700 MST.
  std::string String() const;

 private:
  Time(int64_t sec, int32_t nsec, Location loc) : sec_(sec), nsec_(nsec), loc_(std::move(loc)) {}
  int64_t sec_;
  int32_t nsec_;
  Location loc_;
};

// A text that does not read as a time. The message follows Go's:
//   parsing time "2023-13-01" as "2006-01-02": month out of range
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// RFC 3339 ("2006-01-02T15:04:05Z07:00", an optional fraction after the seconds). A time whose
// offset is the local zone's offset at that instant is in local time, "Z" is UTC, any other
// offset a fixed zone, as Go reads it.
Time ParseRFC3339(std::string_view text);
// "2006-01-02 15:04:05" read in loc.
Time ParseDateTime(std::string_view text, const Location& loc = Location::Local());

// The clock behind Now(). Tests set it; production never does.
using ClockFunc = std::function<std::chrono::system_clock::time_point()>;
void SetClock(ClockFunc clock);
void ResetClock();

// Sets a fixed (or moving) clock for a scope and restores the real one at its end.
class ScopedClock {
 public:
  explicit ScopedClock(std::chrono::system_clock::time_point fixed);
  explicit ScopedClock(ClockFunc clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace kit::timex
