/*
 * Builds calendar boundaries: each function reads the fields of Now() in local time or of a
 * reference time, shifts one field in 64-bit arithmetic and hands all fields to L. L checks each
 * field against int's range with Field, then calls Time::Date in local time with nanoseconds 0,
 * which carries out-of-range fields into larger ones.
 */
#include "kit/util/timex/calendar.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace kit::timex {
namespace {

// The fields are summed in 64 bits; a field whose sum leaves int's range is refused rather than
// wrapped into a time on the other side of the calendar.
int Field(std::int64_t v) {
  // A year of INT_MAX plus 1, for example, throws here.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    throw std::out_of_range("calendar field out of range: " + std::to_string(v));
  return static_cast<int>(v);
}

Time L(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h, std::int64_t mi, std::int64_t s) {
  return Time::Date(Field(y), Field(mo), Field(d), Field(h), Field(mi), Field(s), 0, Location::Local());
}

using I = std::int64_t;

Civil NowFields() { return Time::Now().Local().Fields(); }

}  // namespace

Time GetLastServeralHoursFromZero(int i) {
  Civil c = NowFields();
  // At 01:40 with i = 3 the hour is -2, which Time::Date turns into 22:00 of the day before.
  return L(c.year, c.month, c.day, I(c.hour) - i, 0, 0);
}

Time GetLastServeralMinuteFromZero(int i) {
  Civil c = NowFields();
  return L(c.year, c.month, c.day, c.hour, I(c.minute) - i, 0);
}

Time GetUnixToNewTimeDay(int i) {
  Civil c = NowFields();
  // Day 31 of January plus 1 is day 32, which becomes 1 February.
  return L(c.year, c.month, I(c.day) + i, 0, 0, 0);
}

Time GetUnixToOldYearTime(int i, int month) {
  Civil c = NowFields();
  // Months carry into years: in March of year Y with i = 0 and month = 5, the month is -2, which
  // gives 1 October of year Y-1.
  return L(I(c.year) - i, I(c.month) - month, 1, 0, 0, 0);
}

Time GetFutureYearTime(const Time& t, int i) { return L(I(t.Fields().year) + i, 1, 1, 0, 0, 0); }

Time GetFutureMonthTime(const Time& t, int i) {
  Civil c = t.Fields();
  return L(c.year, I(c.month) + i, 1, 0, 0, 0);
}

Time GetFutureDayTime(const Time& t, int i) {
  Civil c = t.Fields();
  return L(c.year, c.month, I(c.day) + i, 0, 0, 0);
}

Time GetFutureHourTime(const Time& t, int i) {
  Civil c = t.Fields();
  return L(c.year, c.month, c.day, I(c.hour) + i, 0, 0);
}

Time GetFutureMinuteTime(const Time& t, int i) {
  Civil c = t.Fields();
  return L(c.year, c.month, c.day, c.hour, I(c.minute) + i, 0);
}

Time GetFutureYearTimeSpecific(const Time& t, int i, int month, int day, int hour, int minute, int second) {
  return L(I(t.Fields().year) + i, month, day, hour, minute, second);
}

Time GetFutureMonthTimeSpecific(const Time& t, int i, int day, int hour, int minute, int second) {
  Civil c = t.Fields();
  return L(c.year, I(c.month) + i, day, hour, minute, second);
}

Time GetFutureDayTimeSpecific(const Time& t, int i, int hour, int minute, int second) {
  Civil c = t.Fields();
  return L(c.year, c.month, I(c.day) + i, hour, minute, second);
}

Time GetFutureHourTimeSpecific(const Time& t, int i, int minute, int second) {
  Civil c = t.Fields();
  return L(c.year, c.month, c.day, I(c.hour) + i, minute, second);
}

Time GetFutureMinuteTimeSpecific(const Time& t, int i, int second) {
  Civil c = t.Fields();
  return L(c.year, c.month, c.day, c.hour, I(c.minute) + i, second);
}

Time GetLastDayOfMonth(const Time& t) {
  // For December, month 13 becomes 1 January of the next year, and one day back gives 31 December.
  Civil c = t.Fields();
  // The first day of the next month less one calendar day.
  return L(c.year, c.month + 1, 1, 0, 0, 0).AddDate(0, 0, -1);
}

}  // namespace kit::timex
