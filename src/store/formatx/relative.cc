/*
 * Turns a relative-time text into a RelativeTime. ResolveRelativeTime tries the forms in a fixed
 * order and stops at the first that applies: fixed word, empty text, "now" form when asked for,
 * 前/后 count form, 当前 period, and finally an absolute date-time. The count forms read N with
 * ParseCount and pass unit, count and direction to CountRange, which builds start and end.
 * CurrentPeriod builds the period that holds the reference. Unit words and letters come from one
 * table. Fixed words and aligned counts take their bounds from timex calendar helpers that read
 * the clock, while exact and current-period forms count from the reference in local time.
 */
#include "store/formatx/relative.h"

#include <charconv>
#include <chrono>
#include <limits>
#include <vector>

#include "kit/util/numberx/numberx.h"
#include "kit/util/timex/calendar.h"
#include "kit/util/timex/layout.h"

namespace formatx {
namespace {

using kit::timex::Time;
using Form = RelativeTime::Form;

// The largest count the calendar arithmetic takes without overflowing an int: weeks are moved
// by 7·N days and quarters by 3·N months, added to a day of the month (up to 31) with a few
// days of alignment, and the whole sum must fit.
constexpr std::int64_t kMaxCount = (std::numeric_limits<int>::max() - 31 - 16) / 7;

// One row of the unit table: the word used by the 前/后/当前 forms and the letter used by the "now"
// forms.
struct UnitName {
  TimeUnit unit;
  std::string_view word;
  std::string_view letter;
};
// UnitFromWord and UnitFromLetter scan these rows in order and compare exactly, so month "M" and
// minute "m" differ only by case.
constexpr UnitName kUnits[] = {
    {TimeUnit::kYear, "年", "Y"},   {TimeUnit::kQuarter, "季度", "Q"}, {TimeUnit::kMonth, "月", "M"},
    {TimeUnit::kWeek, "周", "w"},   {TimeUnit::kDay, "天", "d"},       {TimeUnit::kHour, "时", "h"},
    {TimeUnit::kMinute, "分", "m"}, {TimeUnit::kSecond, "秒", "s"},
};

constexpr std::string_view kBefore = "前";
constexpr std::string_view kAfter = "后";
constexpr std::string_view kCurrent = "当前";

// substr clamps when p is longer than s, so the comparison simply fails.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Drops every non-overlapping occurrence, scanning left to right, so RemoveAll("前3天当前", "当前")
// gives "前3天".
std::string RemoveAll(std::string_view s, std::string_view what) {
  std::string out;
  // An empty what would be found at every position, so the text is returned as it is.
  if (what.empty()) return std::string(s);
  size_t from = 0;
  for (size_t at; (at = s.find(what, from)) != std::string_view::npos; from = at + what.size())
    out.append(s.substr(from, at - from));
  out.append(s.substr(from));
  return out;
}

// Go's strings.Split(s, " ").
std::vector<std::string_view> SplitBlanks(std::string_view s) {
  // Every single blank splits, so "now  d" gives three parts with an empty middle one, and a text
  // without blanks gives one part.
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (size_t at; (at = s.find(' ', from)) != std::string_view::npos; from = at + 1)
    parts.push_back(s.substr(from, at - from));
  parts.push_back(s.substr(from));
  return parts;
}

// Monday 1 .. Sunday 7.
int IsoWeekday(const kit::timex::Civil& c) { return c.weekday == 0 ? 7 : c.weekday; }

// Drops the fraction of a second, so 10:00:05.7 becomes 10:00:05.
Time WholeSecond(const Time& t) { return t.Add(std::chrono::nanoseconds(-t.Nanosecond())); }

RelativeTime Range(Time start, Time end) {
  RelativeTime r;
  r.form = Form::kRange;
  r.start = std::move(start);
  r.end = std::move(end);
  return r;
}

// A result with its form only; for kRange this is the range of two absent bounds that an unknown
// unit gives.
RelativeTime Of(Form form) {
  RelativeTime r;
  r.form = form;
  return r;
}

RelativeTime BadCount(std::string reason) {
  RelativeTime r = Of(Form::kBadCount);
  r.reason = std::move(reason);
  return r;
}

// day(i) is the day i days from today; the year argument counts backward, so 今年 runs from year(0)
// to year(-1) and 去年 from year(1) to year(0).
std::optional<RelativeTime> FixedWord(std::string_view text) {
  using namespace kit::timex;
  auto day = [](int i) { return GetUnixToNewTimeDay(i); };
  auto year = [](int i) { return GetUnixToOldYearTime(i, 0); };
  RelativeTime r;
  if (text == "今天") {
    r = Range(day(0), day(1));
  } else if (text == "昨天") {
    r = Range(day(-1), day(0));
  } else if (text == "明天") {
    r = Range(day(1), day(2));
  } else if (text == "本周" || text == "上周") {
    int k = IsoWeekday(Time::Now().Local().Fields());
    // k is the ISO weekday, so 1-k is this Monday. On a Wednesday (k=3), 本周 runs from day(-2) to
    // day(5), and 上周 runs from day(-9) to day(-2).
    r = text == "本周" ? Range(day(1 - k), day(8 - k)) : Range(day(-6 - k), day(1 - k));
  } else if (text == "今年") {
    r = Range(year(0), year(-1));
  } else if (text == "去年") {
    r = Range(year(1), year(0));
  } else if (text == "明年") {
    r = Range(year(-1), year(-2));
  } else {
    return std::nullopt;
  }
  // Set after Range, which always sets kRange.
  r.form = Form::kFixedWord;
  return r;
}

// The unit that holds ref, from its start to the start of the next one.
RelativeTime CurrentPeriod(std::optional<TimeUnit> unit, const Time& ref) {
  using namespace kit::timex;
  // An unknown unit word or letter gives a range without bounds.
  if (!unit) return Of(Form::kRange);
  auto c = ref.Fields();
  switch (*unit) {
    case TimeUnit::kYear: return Range(GetFutureYearTime(ref, 0), GetFutureYearTime(ref, 1));
    case TimeUnit::kQuarter: {
      // q counts the months since the quarter began: in month 5, q=1, so the range runs from one
      // month back to two months ahead, April to July.
      int q = (c.month - 1) % 3;
      return Range(GetFutureMonthTime(ref, -q), GetFutureMonthTime(ref, 3 - q));
    }
    case TimeUnit::kMonth: return Range(GetFutureMonthTime(ref, 0), GetFutureMonthTime(ref, 1));
    case TimeUnit::kWeek: {
      int wd = IsoWeekday(c);
      return Range(GetFutureDayTime(ref, 1 - wd), GetFutureDayTime(ref, 8 - wd));
    }
    case TimeUnit::kDay: return Range(GetFutureDayTime(ref, 0), GetFutureDayTime(ref, 1));
    case TimeUnit::kHour: return Range(GetFutureHourTime(ref, 0), GetFutureHourTime(ref, 1));
    case TimeUnit::kMinute: return Range(GetFutureMinuteTime(ref, 0), GetFutureMinuteTime(ref, 1));
    // The start is ref itself, keeping its fraction; the end is the next whole second.
    case TimeUnit::kSecond: return Range(ref, WholeSecond(ref).Add(std::chrono::seconds(1)));
  }
  return Of(Form::kRange);
}

// n units forward or back from ref. Aligned: between the start of the current period and the
// start of the period n units away; exact: between ref and the same calendar position n units
// away. Seconds are never aligned.
RelativeTime CountRange(std::optional<TimeUnit> unit, std::int64_t n, bool forward, bool exact,
                        const Time& ref) {
  using namespace kit::timex;
  if (!unit) return Of(Form::kRange);
  // n is at most kMaxCount in size, so the signed count fits an int.
  const int j = static_cast<int>(forward ? n : -n);
  auto c = ref.Fields();
  // Orders the bounds so start comes first: forward, ref starts; backward, the moved point starts.
  auto span = [forward](Time here, Time moved) {
    return forward ? Range(std::move(here), std::move(moved)) : Range(std::move(moved), std::move(here));
  };
  // Seconds are handled the same way, exact or not: back 5 from 10:00:05.7 gives 10:00:00 to
  // 10:00:05.7.
  if (*unit == TimeUnit::kSecond) return span(ref, WholeSecond(ref).Add(std::chrono::seconds(j)));
  // The moved bound keeps ref's calendar fields, so a month back from the 15th at 09:30:00 lands
  // on the 15th at 09:30:00.
  if (exact) {
    switch (*unit) {
      case TimeUnit::kYear:
        return span(ref, GetFutureYearTimeSpecific(ref, j, c.month, c.day, c.hour, c.minute, c.second));
      case TimeUnit::kQuarter:
        return span(ref, GetFutureMonthTimeSpecific(ref, 3 * j, c.day, c.hour, c.minute, c.second));
      case TimeUnit::kMonth:
        return span(ref, GetFutureMonthTimeSpecific(ref, j, c.day, c.hour, c.minute, c.second));
      case TimeUnit::kWeek: return span(ref, GetFutureDayTimeSpecific(ref, 7 * j, c.hour, c.minute, c.second));
      case TimeUnit::kDay: return span(ref, GetFutureDayTimeSpecific(ref, j, c.hour, c.minute, c.second));
      case TimeUnit::kHour: return span(ref, GetFutureHourTimeSpecific(ref, j, c.minute, c.second));
      case TimeUnit::kMinute: return span(ref, GetFutureMinuteTimeSpecific(ref, j, c.second));
      case TimeUnit::kSecond: break;
    }
    return Of(Form::kRange);
  }
  // The month the year forms step back to January from, the weekday and the quarter offset come
  // from ref; the period starts themselves from the clock.
  const int mo = c.month;
  const int q = (mo - 1) % 3;
  const int wd = IsoWeekday(c);
  switch (*unit) {
    // Unlike the day and week helpers, the year, quarter, month, hour and minute helpers are given
    // the negated count.
    case TimeUnit::kYear: return span(GetUnixToOldYearTime(0, mo - 1), GetUnixToOldYearTime(-j, mo - 1));
    case TimeUnit::kQuarter: return span(GetUnixToOldYearTime(0, q), GetUnixToOldYearTime(0, q - 3 * j));
    case TimeUnit::kMonth: return span(GetUnixToOldYearTime(0, 0), GetUnixToOldYearTime(0, -j));
    // Weeks start on the Monday of ref's week, 1-wd days away.
    case TimeUnit::kWeek: return span(GetUnixToNewTimeDay(1 - wd), GetUnixToNewTimeDay(1 - wd + 7 * j));
    case TimeUnit::kDay: return span(GetUnixToNewTimeDay(0), GetUnixToNewTimeDay(j));
    case TimeUnit::kHour: return span(GetLastServeralHoursFromZero(0), GetLastServeralHoursFromZero(-j));
    case TimeUnit::kMinute: return span(GetLastServeralMinuteFromZero(0), GetLastServeralMinuteFromZero(-j));
    case TimeUnit::kSecond: break;
  }
  return Of(Form::kRange);
}

// now U, now ± NU, nowzero ± NU. None when the text is no "now" form.
std::optional<RelativeTime> NowForm(std::string_view text, const Time& ref) {
  // "now" may appear anywhere, but any '(' rules the text out, and it goes on to the later forms.
  if (text.find("now") == std::string_view::npos || text.find('(') != std::string_view::npos)
    return std::nullopt;
  auto parts = SplitBlanks(text);
  // A lone "now" is no now form and falls through to the later forms.
  if (parts.size() < 2) return std::nullopt;
  // "now d" gives the current day; an unknown letter gives a range without bounds.
  if (parts.size() == 2) return CurrentPeriod(UnitFromLetter(parts[1]), ref);
  // Any other operator, or more than three parts, names nothing.
  if (parts.size() != 3 || (parts[1] != "+" && parts[1] != "-")) return Of(Form::kNoValue);
  // The unit letter is the third part with every occurrence of what GetNumberExp returned removed.
  // For "now - 2h", a first part of exactly "now" makes it exact, so it spans from two hours
  // before ref to ref; "nowzero" is aligned.
  std::string number = kit::numberx::GetNumberExp(parts[2]);
  std::string reason;
  auto n = ParseCount(number, reason);
  if (!n) return BadCount(std::move(reason));
  return CountRange(UnitFromLetter(RemoveAll(parts[2], number)), *n, parts[1] == "+", parts[0] == "now", ref);
}

// 前NU / 后NU, with 当前 at the end for the exact form.
RelativeTime PrefixForm(std::string_view text, std::string_view prefix, const Time& ref) {
  // Every 当前 is removed, not only the trailing one.
  const bool exact = EndsWith(text, kCurrent);
  std::string shortened = exact ? RemoveAll(text, kCurrent) : std::string(text);
  std::string number = kit::numberx::GetNumberExp(shortened);
  std::string reason;
  auto n = ParseCount(number, reason);
  if (!n) return BadCount(std::move(reason));
  // "前3天" leaves "天"; "后12月当前" is forward, exact, 12 months.
  std::string unit = RemoveAll(shortened, std::string(prefix) + number);
  return CountRange(UnitFromWord(unit), *n, prefix == kAfter, exact, ref);
}

RelativeTime Absolute(std::string_view text) {
  try {
    auto layout = kit::timex::FormatTimeFormat(text);
    RelativeTime r = Of(Form::kPoint);
    r.point = kit::timex::ConvertStringToTime(layout, text, kit::timex::Location::Local());
    return r;
  } catch (const kit::timex::ParseError&) {
    return Of(Form::kUnreadable);
  }
}

}  // namespace

std::optional<TimeUnit> UnitFromWord(std::string_view w) {
  for (const auto& u : kUnits)
    if (u.word == w) return u.unit;
  return std::nullopt;
}

std::optional<TimeUnit> UnitFromLetter(std::string_view l) {
  for (const auto& u : kUnits)
    if (u.letter == l) return u.unit;
  return std::nullopt;
}

// from_chars takes a leading '-' but no '+', so '+' and the empty text are rejected by hand, and
// so is any trailing character: "3x" is invalid syntax.
std::optional<std::int64_t> ParseCount(std::string_view text, std::string& reason) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  const std::string quoted = "strconv.ParseInt: parsing \"" + std::string(text) + "\": ";
  if (text.empty() || text[0] == '+' || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
      end != text.data() + text.size()) {
    reason = quoted + "invalid syntax";
    return std::nullopt;
  }
  // Syntax is checked first; a whole number that overflows int64 or exceeds kMaxCount (306783371)
  // is out of range.
  if (ec == std::errc::result_out_of_range || v > kMaxCount || v < -kMaxCount) {
    reason = quoted + "value out of range";
    return std::nullopt;
  }
  return v;
}

RelativeTime ResolveRelativeTime(std::string_view text, const Time& reference, const ResolveOptions& options) {
  const Time ref = reference.Local();
  // Fixed words come first and ignore ref.
  if (auto fixed = FixedWord(text)) return *fixed;
  if (text.empty()) return Of(Form::kEmpty);
  if (options.now_forms) {
    if (auto now = NowForm(text, ref)) return *now;
  }
  if (StartsWith(text, kBefore)) return PrefixForm(text, kBefore, ref);
  if (StartsWith(text, kAfter)) return PrefixForm(text, kAfter, ref);
  // "当前" begins with 当, so the 前 test above never takes it.
  if (StartsWith(text, kCurrent)) return CurrentPeriod(UnitFromWord(RemoveAll(text, kCurrent)), ref);
  // The last resort: a text that no layout reads is kUnreadable.
  return Absolute(text);
}

}  // namespace formatx
