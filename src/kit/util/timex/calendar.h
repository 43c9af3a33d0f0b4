// Calendar boundaries in local time. Each function reads the calendar fields of its reference
// time in that time's own zone (or of Now() in local time), replaces or shifts some of them and
// builds the result in local time with nanoseconds 0; fields out of range carry over into the
// next larger one, and i may be negative. A shifted field beyond int's range throws
// std::out_of_range.
#pragma once

#include "kit/util/timex/time.h"

namespace kit::timex {

// Today, hour = current hour - i, 00 minutes and seconds.
Time GetLastServeralHoursFromZero(int i);
// Today, current hour, minute = current minute - i, 0 seconds.
Time GetLastServeralMinuteFromZero(int i);
// Day = today + i, 00:00:00.
Time GetUnixToNewTimeDay(int i);
// Year = current year - i, month = current month - month, day 1, 00:00:00.
Time GetUnixToOldYearTime(int i, int month);

Time GetFutureYearTime(const Time& referTime, int i);    // 1 January of year + i
Time GetFutureMonthTime(const Time& referTime, int i);   // day 1 of month + i
Time GetFutureDayTime(const Time& referTime, int i);     // day + i, 00:00:00
Time GetFutureHourTime(const Time& referTime, int i);    // hour + i, :00:00
Time GetFutureMinuteTime(const Time& referTime, int i);  // minute + i, :00

Time GetFutureYearTimeSpecific(const Time& referTime, int i, int month, int day, int hour, int minute, int second);
Time GetFutureMonthTimeSpecific(const Time& referTime, int i, int day, int hour, int minute, int second);
Time GetFutureDayTimeSpecific(const Time& referTime, int i, int hour, int minute, int second);
Time GetFutureHourTimeSpecific(const Time& referTime, int i, int minute, int second);
Time GetFutureMinuteTimeSpecific(const Time& referTime, int i, int second);

// 00:00:00 of the last day of the reference month.
Time GetLastDayOfMonth(const Time& referTime);

}  // namespace kit::timex
