#include <cstdlib>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "kit/util/timex/timex.h"

namespace {

using namespace kit::timex;

// CTest runs these with TZ=Asia/Shanghai (UTC+8, no daylight saving).
class InZone {
 public:
  explicit InZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~InZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

Time Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ns = 0) {
  return Time::Date(y, mo, d, h, mi, s, ns, Location::Local());
}

TEST(Timex, ZoneOfTheTestRun) {
  InZone zone("Asia/Shanghai");
  EXPECT_EQ(Local(2023, 5, 1).Offset(), 8 * 3600);
}

TEST(Timex, FormatTimeFormatGuessesLayouts) {
  const std::pair<const char*, const char*> cases[] = {
      {"2023", "2006"},
      {"2023-05", "2006-01"},
      {"2023-05-01", "2006-01-02"},
      {"2023-05-01 10:20:30", "2006-01-02 15:04:05"},
      {"2023-05-01T10:20:30", "2006-01-02T15:04:05"},
      {"2023-05-01T10:20:30Z", "2006-01-02T15:04:05Z"},
      {"2023-05-01T10:20:30.123Z", "2006-01-02T15:04:05.000Z"},
      {"2023-05-01T10:20:30+08:00", "2006-01-02T15:04:05+08:00"},
      {"2023-05-01T10:20:30.123456+08:00", "2006-01-02T15:04:05.000000+08:00"},
      {"2023-05-01 10:20:30.5", "2006-01-02 15:04:05"},
      {"2023-05-01T10:20:30.5Z", "2006-01-02T15:04:05.0Z"},
      {"2023-05-01T10:20:30Z0", "2006-01-02T15:04:05"},  // length 21 with Z: base layout alone
      {"x", "2006-01-02 15:04:05"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatTimeFormat(in).ToString(), want) << in;
  // The offset is literal text, not a zone element.
  auto l = FormatTimeFormat("2023-05-01T10:20:30+05:30");
  ASSERT_EQ(l.elements.size(), 12u);
  EXPECT_EQ(l.elements.back().kind, LayoutElement::kLiteral);
  EXPECT_EQ(l.elements.back().text, "+05:30");
}

TEST(Timex, ConvertStringToTimeReadsZoneDesignatorAsText) {
  InZone zone("Asia/Shanghai");
  struct Case {
    const char* text;
    const char* local;  // the result in local time
    int nsec;
  };
  const Case cases[] = {
      {"2023-05-01T10:20:30Z", "2023-05-01 10:20:30", 0},  // 10:20:30 local, not UTC
      {"2023-05-01T10:20:30+00:00", "2023-05-01 10:20:30", 0},
      {"2023-05-01T10:20:30.123Z", "2023-05-01 10:20:30", 123000000},
      {"2023-05-01T10:20:30.123456-07:00", "2023-05-01 10:20:30", 123456000},
      {"2023-05-01 10:20:30.5", "2023-05-01 10:20:30", 500000000},
      {"2023-05-01 10:20:30,25", "2023-05-01 10:20:30", 250000000},
      {"2023", "2023-01-01 00:00:00", 0},
      {"2023-05", "2023-05-01 00:00:00", 0},
      {"2024-02-29", "2024-02-29 00:00:00", 0},
  };
  for (const auto& c : cases) {
    Time t = ConvertStringToTime(FormatTimeFormat(c.text), c.text, Location::Local());
    EXPECT_EQ(t.FormatDateTime(), c.local) << c.text;
    EXPECT_EQ(t.Nanosecond(), c.nsec) << c.text;
    EXPECT_EQ(t.Offset(), 8 * 3600) << c.text;
  }
  Time utc = ConvertStringToTime(FormatTimeFormat("2023-05-01T10:20:30Z"), "2023-05-01T10:20:30Z", Location::UTC());
  EXPECT_EQ(utc.Unix(), 1682936430);
  // Hours take one or two digits.
  Time h = ConvertStringToTime(BaseLayout(' '), "2023-05-01 7:05:00", Location::Local());
  EXPECT_EQ(h.Hour(), 7);
}

TEST(Timex, ConvertStringToTimeRejectsBadTexts) {
  InZone zone("Asia/Shanghai");
  struct Case {
    const char* layout_of;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"2023-05-01", "2023-13-01", "parsing time \"2023-13-01\": month out of range"},
      {"2023-05-01", "2023-02-29", "parsing time \"2023-02-29\": day out of range"},
      {"2023-05-01", "2023-04-31", "parsing time \"2023-04-31\": day out of range"},
      {"2023-05-01", "2023-00-10", "parsing time \"2023-00-10\": month out of range"},
      {"2023-05-01 10:20:30", "2023-05-01 24:00:00", "parsing time \"2023-05-01 24:00:00\": hour out of range"},
      {"2023-05-01 10:20:30", "2023-05-01 10:60:00", "parsing time \"2023-05-01 10:60:00\": minute out of range"},
      {"2023-05-01 10:20:30", "2023-05-01 10:20:61", "parsing time \"2023-05-01 10:20:61\": second out of range"},
      {"2023-05-01", "2023/05/01",
       "parsing time \"2023/05/01\" as \"2006-01-02\": cannot parse \"/05/01\" as \"-\""},
      {"2023-05-01", "23-05-0101", "parsing time \"23-05-0101\" as \"2006-01-02\": cannot parse \"23-05-0101\" as \"2006\""},
      {"2023-05-01T10:20:30Z", "2023-05-01T10:20:30X",
       "parsing time \"2023-05-01T10:20:30X\" as \"2006-01-02T15:04:05Z\": cannot parse \"X\" as \"Z\""},
      {"2023-05-01T10:20:30.123Z", "2023-05-01T10:20:30.12Z",
       "parsing time \"2023-05-01T10:20:30.12Z\" as \"2006-01-02T15:04:05.000Z\": cannot parse \".12Z\" as \".000\""},
      {"2023-05-01", "2023-05-01x", "parsing time \"2023-05-01x\": extra text: \"x\""},
  };
  for (const auto& c : cases) {
    try {
      ConvertStringToTime(FormatTimeFormat(c.layout_of), c.text, Location::Local());
      ADD_FAILURE() << c.text;
    } catch (const ParseError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Timex, Rfc3339AndDateTimeTexts) {
  InZone zone("Asia/Shanghai");
  Time t = Local(2023, 12, 14, 10, 30, 5, 120000000);
  EXPECT_EQ(t.FormatRFC3339(), "2023-12-14T10:30:05+08:00");
  EXPECT_EQ(t.FormatRFC3339Nano(), "2023-12-14T10:30:05.12+08:00");
  EXPECT_EQ(t.UTC().FormatRFC3339(), "2023-12-14T02:30:05Z");
  EXPECT_EQ(t.In(Location::Fixed("", -(3 * 3600 + 30 * 60))).FormatRFC3339(), "2023-12-13T23:00:05-03:30");
  EXPECT_EQ(t.FormatDateTime(), "2023-12-14 10:30:05");
  EXPECT_EQ(t.String(), "2023-12-14 10:30:05.12 +0800 CST");
  EXPECT_EQ(t.Format("Mon Jan _2 3:04PM 06 .000 002 January Monday -07 Z0700"),
            "Thu Dec 14 10:30AM 23 .120 348 December Thursday +08 +0800");

  Time p = ParseRFC3339("2023-12-14T02:30:05Z");
  EXPECT_EQ(p.Unix(), t.Unix());
  EXPECT_EQ(p.location().kind(), Location::Kind::kUTC);
  Time q = ParseRFC3339("2023-12-14T10:30:05.5+08:00");
  EXPECT_EQ(q.Unix(), t.Unix());
  EXPECT_EQ(q.Nanosecond(), 500000000);
  EXPECT_EQ(q.location().kind(), Location::Kind::kLocal);  // the local offset keeps the local zone
  Time r = ParseRFC3339("2023-12-14T00:30:05-02:00");
  EXPECT_EQ(r.Unix(), t.Unix());
  EXPECT_EQ(r.FormatRFC3339(), "2023-12-14T00:30:05-02:00");
  for (const char* bad : {"2023-12-14T10:30:05", "2023-12-14 10:30:05Z", "2023-12-14T10:30:05+0800",
                          "2023-12-14T10:30:05+08:00x"})
    EXPECT_THROW(ParseRFC3339(bad), ParseError) << bad;

  EXPECT_EQ(ParseDateTime("2023-12-14 10:30:05").Unix(), t.Unix());
}

TEST(Timex, DateCarriesFieldsOver) {
  InZone zone("Asia/Shanghai");
  struct Case {
    Time t;
    const char* want;
  };
  const Case cases[] = {
      {Local(2023, 13, 1), "2024-01-01 00:00:00"},
      {Local(2023, 0, 1), "2022-12-01 00:00:00"},
      {Local(2023, 3, 0), "2023-02-28 00:00:00"},
      {Local(2024, 3, 0), "2024-02-29 00:00:00"},
      {Local(2023, 1, 1, -1), "2022-12-31 23:00:00"},
      {Local(2023, 1, 1, 10, 60), "2023-01-01 11:00:00"},
      {Local(2023, 1, 31, 0, 0, -1), "2023-01-30 23:59:59"},
      {Local(2023, -13, 1), "2021-11-01 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.FormatDateTime(), c.want);
  EXPECT_EQ(Local(2023, 1, 31).AddDate(0, 1, 0).FormatDateTime(), "2023-03-03 00:00:00");  // as Go
}

TEST(Timex, DaylightSavingZone) {
  InZone zone("Europe/Berlin");
  Time winter = Local(2023, 1, 15, 12);
  Time summer = Local(2023, 7, 15, 12);
  EXPECT_EQ(winter.FormatRFC3339(), "2023-01-15T12:00:00+01:00");
  EXPECT_EQ(summer.FormatRFC3339(), "2023-07-15T12:00:00+02:00");
  EXPECT_EQ(summer.String(), "2023-07-15 12:00:00 +0200 CEST");
  // Spring forward: 02:30 on 26 March 2023 does not exist; Go moves it to 03:30 CEST.
  EXPECT_EQ(Local(2023, 3, 26, 2, 30).FormatRFC3339(), "2023-03-26T03:30:00+02:00");
  // Fall back: 02:30 on 29 October exists twice; Go's lookup lands on the second (CET).
  EXPECT_EQ(Local(2023, 10, 29, 2, 30).FormatRFC3339(), "2023-10-29T02:30:00+01:00");
  // A day boundary across the switch is a calendar day, not 24 hours.
  Time before = Local(2023, 3, 25, 0);
  Time next = GetFutureDayTime(before.Add(std::chrono::hours(13)), 1);
  EXPECT_EQ(next.FormatRFC3339(), "2023-03-26T00:00:00+01:00");
  EXPECT_EQ(GetFutureDayTime(next, 1).Sub(next), std::chrono::hours(23));
  // Parsing takes the zone's rule at that date.
  Time p = ConvertStringToTime(FormatTimeFormat("2023-07-01T10:00:00Z"), "2023-07-01T10:00:00Z", Location::Local());
  EXPECT_EQ(p.Unix(), 1688198400);  // 08:00 UTC
}

TEST(Timex, CalendarFunctionsFromAReference) {
  InZone zone("Asia/Shanghai");
  Time ref = Local(2023, 12, 31, 22, 45, 30, 999);
  struct Case {
    Time got;
    const char* want;
  };
  const Case cases[] = {
      {GetFutureYearTime(ref, 1), "2024-01-01 00:00:00"},
      {GetFutureYearTime(ref, -3), "2020-01-01 00:00:00"},
      {GetFutureMonthTime(ref, 1), "2024-01-01 00:00:00"},
      {GetFutureMonthTime(ref, -12), "2022-12-01 00:00:00"},
      {GetFutureDayTime(Local(2023, 1, 31), 1), "2023-02-01 00:00:00"},
      {GetFutureDayTime(ref, -31), "2023-11-30 00:00:00"},
      {GetFutureHourTime(ref, 2), "2024-01-01 00:00:00"},
      {GetFutureMinuteTime(ref, 15), "2023-12-31 23:00:00"},
      {GetFutureYearTimeSpecific(ref, 1, 2, 30, 8, 0, 0), "2024-03-01 08:00:00"},
      {GetFutureMonthTimeSpecific(ref, 2, 31, 23, 59, 59), "2024-03-02 23:59:59"},
      {GetFutureDayTimeSpecific(ref, 1, 25, 0, 0), "2024-01-02 01:00:00"},
      {GetFutureHourTimeSpecific(ref, -1, 60, 5), "2023-12-31 22:00:05"},
      {GetFutureMinuteTimeSpecific(ref, 0, 61), "2023-12-31 22:46:01"},
      {GetLastDayOfMonth(Local(2024, 2, 10, 13)), "2024-02-29 00:00:00"},
      {GetLastDayOfMonth(Local(2023, 2, 1)), "2023-02-28 00:00:00"},
      {GetLastDayOfMonth(ref), "2023-12-31 00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.FormatDateTime(), c.want);
    EXPECT_EQ(c.got.Nanosecond(), 0);
    EXPECT_EQ(c.got.location().kind(), Location::Kind::kLocal);
  }
  // The reference's own zone decides its fields; the result is local.
  Time utc_ref = Time::Date(2023, 6, 30, 20, 0, 0, 0, Location::UTC());  // 04:00 on 1 July in Shanghai
  EXPECT_EQ(GetFutureDayTime(utc_ref, 0).FormatDateTime(), "2023-06-30 00:00:00");
  EXPECT_EQ(GetFutureDayTime(utc_ref.Local(), 0).FormatDateTime(), "2023-07-01 00:00:00");
}

// A shift whose field sum leaves int's range is refused, never wrapped around; the largest
// that fits still works late in a month.
TEST(Timex, CalendarShiftsBeyondIntAreRefused) {
  InZone zone("Asia/Shanghai");
  constexpr int kMax = std::numeric_limits<int>::max(), kMin = std::numeric_limits<int>::min();
  const Time late = Local(2024, 5, 31, 23, 59, 59);
  EXPECT_THROW(GetFutureDayTime(late, kMax - 30), std::out_of_range);
  EXPECT_THROW(GetFutureDayTimeSpecific(late, kMax, 0, 0, 0), std::out_of_range);
  EXPECT_THROW(GetFutureMonthTime(late, kMax), std::out_of_range);
  EXPECT_THROW(GetFutureYearTime(late, kMax), std::out_of_range);
  EXPECT_THROW(GetFutureHourTimeSpecific(late, kMax, 0, 0), std::out_of_range);
  EXPECT_THROW(GetFutureMinuteTime(late, kMax), std::out_of_range);
  EXPECT_TRUE(GetFutureDayTime(late, kMax - 31).After(late));
  EXPECT_TRUE(GetFutureDayTime(late, kMin + 1).Before(late));
  ScopedClock clock(late.TimePoint());
  EXPECT_THROW(GetUnixToNewTimeDay(kMax), std::out_of_range);
  EXPECT_THROW(GetUnixToOldYearTime(kMin, 0), std::out_of_range);
  EXPECT_THROW(GetLastServeralHoursFromZero(kMin), std::out_of_range);
  EXPECT_TRUE(GetUnixToNewTimeDay(kMax - 31).After(late));
}

TEST(Timex, CalendarFunctionsFromTheClock) {
  InZone zone("Asia/Shanghai");
  ScopedClock clock(Local(2024, 3, 15, 0, 10, 20).TimePoint());
  EXPECT_EQ(Time::Now().FormatDateTime(), "2024-03-15 00:10:20");
  struct Case {
    Time got;
    const char* want;
  };
  const Case cases[] = {
      {GetLastServeralHoursFromZero(0), "2024-03-15 00:00:00"},
      {GetLastServeralHoursFromZero(1), "2024-03-14 23:00:00"},
      {GetLastServeralHoursFromZero(-3), "2024-03-15 03:00:00"},
      {GetLastServeralMinuteFromZero(15), "2024-03-14 23:55:00"},
      {GetUnixToNewTimeDay(-15), "2024-02-29 00:00:00"},
      {GetUnixToNewTimeDay(17), "2024-04-01 00:00:00"},
      {GetUnixToOldYearTime(0, 0), "2024-03-01 00:00:00"},
      {GetUnixToOldYearTime(0, 3), "2023-12-01 00:00:00"},  // month 0 carries over
      {GetUnixToOldYearTime(1, -10), "2024-01-01 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.FormatDateTime(), c.want);
}

TEST(Timex, ClockIsRestored) {
  {
    ScopedClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(100)));
    EXPECT_EQ(Time::Now().Unix(), 100);
  }
  EXPECT_GT(Time::Now().Unix(), 1600000000);
}

TEST(Timex, ZeroUnixAndJson) {
  InZone zone("Asia/Shanghai");
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time::UnixMilli(-1).FormatRFC3339Nano(), "1970-01-01T07:59:59.999+08:00");
  Time t = Local(2023, 12, 14, 10, 30, 5);
  EXPECT_EQ(kit::json::Marshal(t), "\"2023-12-14T10:30:05+08:00\"");
  Time back;
  kit::json::Unmarshal("\"2023-12-14T02:30:05Z\"", back);
  EXPECT_TRUE(back.Equal(t));
  EXPECT_THROW(kit::json::Unmarshal("\"yesterday\"", back), kit::json::DecodeError);
  EXPECT_EQ(kit::gofmt::Sprintf("%v", t), "2023-12-14 10:30:05 +0800 CST");
}

}  // namespace
