/*
 * Holds an instant as Unix seconds plus nanoseconds, which the factory functions keep in 0 to
 * 999999999, together with the Location its calendar fields are read in. OffsetIn gives a zone's
 * offset at an instant: UTC and fixed offsets directly, the local zone through localtime_r. Date
 * uses it to turn wall-clock fields into an instant, and Fields uses it to turn an instant back
 * into fields via civil day counts. Now reads an overridable process-wide clock, which SetClock,
 * ResetClock and ScopedClock share under one mutex.
 */
#include "kit/util/timex/time.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>

#include "kit/util/timex/civil.h"

namespace kit::timex {
namespace {

constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

// Offset and abbreviation of the local zone at a UTC instant.
int LocalOffset(int64_t sec, std::string* zone = nullptr) {
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  // If localtime_r fails, the offset is 0 and zone is left untouched.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  if (zone) *zone = tm.tm_zone ? tm.tm_zone : "";
  return static_cast<int>(tm.tm_gmtoff);
}

int OffsetIn(const Location& loc, int64_t sec, std::string* zone = nullptr) {
  switch (loc.kind()) {
    case Location::Kind::kUTC:
      if (zone) *zone = "UTC";
      return 0;
    case Location::Kind::kFixed:
      if (zone) *zone = loc.name();
      return loc.fixed_offset();
    case Location::Kind::kLocal: return LocalOffset(sec, zone);
  }
  return 0;
}

// Rounds toward negative infinity: FloorDiv(-1, 1000000000) is -1, where plain division gives 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct ClockState {
  std::mutex mu;
  std::shared_ptr<const ClockFunc> fn;
  // The flag lets Now skip the mutex when no clock is installed. fn is shared so that Now can copy
  // it under the lock and call it outside.
  std::atomic<bool> set{false};
};

ClockState& Clock() {
  static ClockState state;
  return state;
}

}  // namespace

Time::Time() : sec_(kZeroUnix), nsec_(0), loc_(Location::UTC()) {}

bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

Time Time::Unix(int64_t sec, int64_t nsec) {
  sec += FloorDiv(nsec, 1000000000);
  // Carries nanoseconds into seconds, so Unix(0, -1) becomes second -1, nanosecond 999999999.
  nsec -= FloorDiv(nsec, 1000000000) * 1000000000;
  return Time(sec, static_cast<int32_t>(nsec), Location::Local());
}

Time Time::UnixMilli(int64_t ms) { return Unix(FloorDiv(ms, 1000), (ms - FloorDiv(ms, 1000) * 1000) * 1000000); }

Time Time::FromTimePoint(std::chrono::system_clock::time_point tp) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

std::chrono::system_clock::time_point Time::TimePoint() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(sec_) +
                                                                      std::chrono::nanoseconds(nsec_)));
}

Time Time::Now() {
  ClockState& c = Clock();
  if (c.set.load(std::memory_order_acquire)) {
    std::shared_ptr<const ClockFunc> fn;
    {
      std::lock_guard<std::mutex> lock(c.mu);
      fn = c.fn;
    }
    // fn may be null if ResetClock ran after the flag was read, and then the real clock is used.
    if (fn) return FromTimePoint((*fn)());
  }
  return FromTimePoint(std::chrono::system_clock::now());
}

Time Time::Date(int year, int month, int day, int hour, int minute, int second, int nsec, const Location& loc) {
  // Normalise from the smallest field up, as Go does.
  int64_t m = static_cast<int64_t>(month) - 1;
  // Month 13 gives m 12, so one year is carried and m becomes 0, January.
  int64_t y = year + FloorDiv(m, 12);
  m -= FloorDiv(m, 12) * 12;
  int64_t ns = nsec;
  int64_t s = second + FloorDiv(ns, 1000000000);
  ns -= FloorDiv(ns, 1000000000) * 1000000000;
  int64_t mi = minute + FloorDiv(s, 60);
  s -= FloorDiv(s, 60) * 60;
  int64_t h = hour + FloorDiv(mi, 60);
  mi -= FloorDiv(mi, 60) * 60;
  int64_t d = day + FloorDiv(h, 24);
  h -= FloorDiv(h, 24) * 24;
  // Days count from the first of the month, so day 0 lands on the last day of the month before.
  int64_t days = civil::DaysFromCivil(y, static_cast<int>(m + 1), 1) + (d - 1);
  int64_t unix = days * 86400 + h * 3600 + mi * 60 + s;
  // The wall clock reading is in loc: find the offset valid at the resulting instant.
  int off = OffsetIn(loc, unix);
  if (off != 0 || loc.kind() == Location::Kind::kLocal) {
    int64_t utc = unix - off;
    int off2 = OffsetIn(loc, utc);
    if (off2 != off) utc = unix - off2;
    unix = utc;
  }
  return Time(unix, static_cast<int32_t>(ns), loc);
}

Time Time::In(const Location& loc) const { return Time(sec_, nsec_, loc); }

int Time::Offset() const { return OffsetIn(loc_, sec_); }

Civil Time::Fields() const {
  Civil c{};
  c.offset = OffsetIn(loc_, sec_, &c.zone);
  int64_t local = sec_ + c.offset;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  int mo, d;
  civil::CivilFromDays(days, y, mo, d);
  c.year = static_cast<int>(y);
  c.month = mo;
  c.day = d;
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  // Day 0 is a Thursday, value 4. C++ remainders of negative days lie in -6..0, so adding 11 keeps
  // the sum positive before the final %7.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.yearday = static_cast<int>(days - civil::DaysFromCivil(y, 1, 1)) + 1;
  return c;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  // Whole seconds and the sub-second rest of d are added separately, then the nanosecond sum is
  // carried.
  int64_t ns = nsec_ + d.count() % 1000000000;
  int64_t s = sec_ + d.count() / 1000000000 + FloorDiv(ns, 1000000000);
  ns -= FloorDiv(ns, 1000000000) * 1000000000;
  return Time(s, static_cast<int32_t>(ns), loc_);
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  return std::chrono::nanoseconds((sec_ - o.sec_) * 1000000000 + (nsec_ - o.nsec_));
}

Time Time::AddDate(int years, int months, int days) const {
  Civil c = Fields();
  // Goes through Date, so overflowing fields carry: 2023-01-31 plus one month is February 31,
  // which becomes March 3.
  return Date(c.year + years, c.month + months, c.day + days, c.hour, c.minute, c.second, c.nanosecond, loc_);
}

void SetClock(ClockFunc clock) {
  ClockState& c = Clock();
  std::lock_guard<std::mutex> lock(c.mu);
  c.fn = std::make_shared<const ClockFunc>(std::move(clock));
  c.set.store(true, std::memory_order_release);
}

void ResetClock() {
  ClockState& c = Clock();
  std::lock_guard<std::mutex> lock(c.mu);
  c.fn.reset();
  c.set.store(false, std::memory_order_release);
}

ScopedClock::ScopedClock(std::chrono::system_clock::time_point fixed) {
  SetClock([fixed] { return fixed; });
}
ScopedClock::ScopedClock(ClockFunc clock) { SetClock(std::move(clock)); }
// Resets to the real clock, not to any clock that was set before the scope.
ScopedClock::~ScopedClock() { ResetClock(); }

}  // namespace kit::timex
