#include "kit/util/timex/calendar.h"

namespace kit::timex {
namespace {

Time L(int y, int mo, int d, int h, int mi, int s) { return Time::Date(y, mo, d, h, mi, s, 0, Location::Local()); }

Civil NowFields() { return Time::Now().Local().Fields(); }

}  // namespace

Time GetLastServeralHoursFromZero(int i) {
  Civil c = NowFields();
  return L(c.year, c.month, c.day, c.hour - i, 0, 0);
}

Time GetLastServeralMinuteFromZero(int i) {
  Civil c = NowFields();
  return L(c.year, c.month, c.day, c.hour, c.minute - i, 0);
}

Time GetUnixToNewTimeDay(int i) {
  Civil c = NowFields();
  return L(c.year, c.month, c.day + i, 0, 0, 0);
}

Time GetUnixToOldYearTime(int i, int month) {
  Civil c = NowFields();
  return L(c.year - i, c.month - month, 1, 0, 0, 0);
}

Time GetFutureYearTime(const Time& t, int i) { return L(t.Fields().year + i, 1, 1, 0, 0, 0); }

Time GetFutureMonthTime(const Time& t, int i) {
  Civil c = t.Fields();
  return L(c.year, c.month + i, 1, 0, 0, 0);
}

Time GetFutureDayTime(const Time& t, int i) {
  Civil c = t.Fields();
  return L(c.year, c.month, c.day + i, 0, 0, 0);
}

Time GetFutureHourTime(const Time& t, int i) {
  Civil c = t.Fields();
  return L(c.year, c.month, c.day, c.hour + i, 0, 0);
}

Time GetFutureMinuteTime(const Time& t, int i) {
  Civil c = t.Fields();
  return L(c.year, c.month, c.day, c.hour, c.minute + i, 0);
}

Time GetFutureYearTimeSpecific(const Time& t, int i, int month, int day, int hour, int minute, int second) {
  return L(t.Fields().year + i, month, day, hour, minute, second);
}

Time GetFutureMonthTimeSpecific(const Time& t, int i, int day, int hour, int minute, int second) {
  Civil c = t.Fields();
  return L(c.year, c.month + i, day, hour, minute, second);
}

Time GetFutureDayTimeSpecific(const Time& t, int i, int hour, int minute, int second) {
  Civil c = t.Fields();
  return L(c.year, c.month, c.day + i, hour, minute, second);
}

Time GetFutureHourTimeSpecific(const Time& t, int i, int minute, int second) {
  Civil c = t.Fields();
  return L(c.year, c.month, c.day, c.hour + i, minute, second);
}

Time GetFutureMinuteTimeSpecific(const Time& t, int i, int second) {
  Civil c = t.Fields();
  return L(c.year, c.month, c.day, c.hour, c.minute + i, second);
}

Time GetLastDayOfMonth(const Time& t) {
  Civil c = t.Fields();
  // The first day of the next month less one calendar day.
  return L(c.year, c.month + 1, 1, 0, 0, 0).AddDate(0, 0, -1);
}

}  // namespace kit::timex
