/*
 * Parses cron expressions and descriptors into schedules and computes their next run times.
 * Parser::Parse splits the text at blanks. A leading "@" sends the whole text to ParseDescriptor;
 * otherwise each enabled field, or its fallback for a disabled one, goes through ParseField and
 * ParseRange into a bit mask per field. SpecSchedule::Next finds matching wall-clock times with
 * NextCivil, checking the coarsest field first, and then maps each time to real instants through
 * Resolve, which handles daylight-saving changes. ConstantDelaySchedule adds its delay in whole
 * seconds, and ParseGoDuration reads the interval of "@every".
 */
#include "kit/cron/schedule.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/cron/civil.h"
#include "kit/cron/errors.h"

namespace kit::cron {

namespace {

using detail::AllDigits;
using detail::Civil;
using detail::FromTimeT;
using detail::ToTimeT;

// Next searches wall-clock times up to the end of the year that lies this many years after now's
// year.
constexpr int kYearsAhead = 5;

// Fields reach at most value 59, so every bit fits in the 64-bit mask.
bool Has(std::uint64_t bits, int i) { return (bits >> i) & 1u; }

// Example: Bits(0, 59, 15) sets bits 0, 15, 30 and 45.
std::uint64_t Bits(int from, int to, int step) {
  std::uint64_t bits = 0;
  for (int i = from; i <= to; i += step) bits |= std::uint64_t{1} << i;
  return bits;
}

// ---- expression fields ----

struct FieldKind {
  // Appears in error messages and in the list of expected fields.
  const char* name;
  int min;
  int max;
  // Entry i stands for value min + i, so "mar" in the months gives 1 + 2 = 3; the list ends at
  // nullptr.
  const char* const* names;  // names for min.., or nullptr
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec", nullptr};
constexpr const char* kDowNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

constexpr FieldKind kSecondField{"second", 0, 59, nullptr};
constexpr FieldKind kMinuteField{"minute", 0, 59, nullptr};
constexpr FieldKind kHourField{"hour", 0, 23, nullptr};
constexpr FieldKind kDomField{"day-of-month", 1, 31, nullptr};
constexpr FieldKind kMonthField{"month", 1, 12, kMonthNames};
constexpr FieldKind kDowField{"day-of-week", 0, 6, kDowNames};

// Any run of whitespace separates fields, and leading or trailing blanks produce no field: "  a  b
// " gives {"a", "b"}.
std::vector<std::string_view> SplitBlanks(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) fields.push_back(s.substr(start, i - start));
  }
  return fields;
}

// Compares byte by byte after std::tolower, so only single-byte letters fold.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Produces text such as: cron expression: hour field "25": 25 is above the maximum 23.
[[noreturn]] void FieldError(const FieldKind& kind, std::string_view part, std::string_view why) {
  ThrowParseError("cron expression: " + std::string(kind.name) + " field \"" + std::string(part) +
                  "\": " + std::string(why));
}

// Caps digit strings at four so std::stoi cannot overflow; range checks come later in ParseRange.
// Anything that is neither digits nor a name of this field ends in FieldError.
int ParseNumber(const FieldKind& kind, std::string_view part, std::string_view text) {
  if (AllDigits(text)) {
    if (text.size() > 4) FieldError(kind, part, std::string(text) + " is out of range");
    return std::stoi(std::string(text));
  }
  if (kind.names != nullptr) {
    for (int i = 0; kind.names[i] != nullptr; ++i) {
      if (EqualFold(text, kind.names[i])) return kind.min + i;
    }
  }
  if (text.empty()) FieldError(kind, part, "a value is missing");
  FieldError(kind, part, "\"" + std::string(text) + "\" is not a valid value");
}

// One element of a comma list: "*", "?", "a", "a-b", each optionally "/step".
std::uint64_t ParseRange(const FieldKind& kind, std::string_view part, bool& any) {
  // The step and the range are checked separately; the step must be a positive number of up to
  // four digits.
  const auto slash = detail::SplitAt(part, '/');
  if (slash.size() > 2) FieldError(kind, part, "more than one \"/\"");
  const std::string_view range = slash[0];
  int from = 0;
  int to = 0;
  int step = 1;
  const bool has_step = slash.size() == 2;
  if (has_step) {
    if (!AllDigits(slash[1])) FieldError(kind, part, "the step must be a positive number");
    if (slash[1].size() > 4) FieldError(kind, part, "the step is out of range");
    step = std::stoi(std::string(slash[1]));
    if (step == 0) FieldError(kind, part, "the step must be a positive number");
  }
  if (range == "*" || range == "?") {
    from = kind.min;
    to = kind.max;
    if (!has_step) any = true;
  } else {
    const auto dash = detail::SplitAt(range, '-');
    if (dash.size() > 2) FieldError(kind, part, "more than one \"-\"");
    from = ParseNumber(kind, part, dash[0]);
    if (dash.size() == 2) {
      to = ParseNumber(kind, part, dash[1]);
    } else {
      // "5/10" runs from 5 to the field's maximum: 5, 15, 25, ...
      to = has_step ? kind.max : from;
    }
  }
  // A name always falls within the field's range, so these checks catch only numbers and reversed
  // ranges.
  if (from < kind.min) {
    FieldError(kind, part,
               std::to_string(from) + " is below the minimum " + std::to_string(kind.min));
  }
  if (to > kind.max) {
    FieldError(kind, part,
               std::to_string(to) + " is above the maximum " + std::to_string(kind.max));
  }
  if (from > to) {
    FieldError(kind, part,
               "the range " + std::to_string(from) + "-" + std::to_string(to) + " is reversed");
  }
  return Bits(from, to, step);
}

// ORs each comma element: "1,5-7" gives bits 1, 5, 6 and 7, and any is set if any element is a
// bare "*".
std::uint64_t ParseField(const FieldKind& kind, std::string_view field, bool& any) {
  std::uint64_t bits = 0;
  for (std::string_view part : detail::SplitAt(field, ',')) bits |= ParseRange(kind, part, any);
  return bits;
}

// Starts from midnight every day, meaning second, minute and hour at bit 0 with both day fields
// any; each descriptor then narrows or widens one field.
std::shared_ptr<const Schedule> ParseDescriptor(std::string_view spec) {
  auto s = std::make_shared<SpecSchedule>();
  const std::uint64_t all_dom = Bits(1, 31, 1);
  const std::uint64_t all_month = Bits(1, 12, 1);
  const std::uint64_t all_dow = Bits(0, 6, 1);
  s->second = 1;
  s->minute = 1;
  s->hour = 1;
  s->dom = all_dom;
  s->month = all_month;
  s->dow = all_dow;
  s->dom_any = s->dow_any = true;
  if (spec == "@yearly" || spec == "@annually") {
    // @yearly sets day 1 of month 1, midnight on 1 January.
    s->dom = 1u << 1;
    s->month = 1u << 1;
    s->dom_any = false;
  } else if (spec == "@monthly") {
    s->dom = 1u << 1;
    s->dom_any = false;
  } else if (spec == "@weekly") {
    // @weekly runs Sunday at midnight.
    s->dow = 1u << 0;
    s->dow_any = false;
  } else if (spec == "@daily" || spec == "@midnight") {
  } else if (spec == "@hourly") {
    // @hourly runs every hour at minute 0, second 0.
    s->hour = Bits(0, 23, 1);
  } else if (spec.starts_with("@every ")) {
    // Skips the seven characters of "@every " to leave the duration text.
    const std::string_view text = spec.substr(6 + 1);
    std::chrono::nanoseconds d{};
    try {
      d = ParseGoDuration(text);
    } catch (const std::invalid_argument& e) {
      ThrowParseError(std::string("cron expression: @every: ") + e.what());
    }
    // Zero, negative and sub-second intervals are all refused.
    if (d < std::chrono::seconds{1}) {
      ThrowParseError("cron expression: @every: the interval \"" + std::string(text) +
                      "\" is below one second");
    }
    // Drops fractions of a second: "1.9s" becomes 1s.
    const auto delay = std::chrono::floor<std::chrono::seconds>(d);
    // Probes from the current time; an interval whose next run cannot be represented is refused
    // here instead of silently never running.
    if (!ConstantDelaySchedule(delay).Next(Clock::now())) {
      ThrowParseError("cron expression: @every: the interval \"" + std::string(text) +
                      "\" is too long: its next run lies beyond the clock's range");
    }
    return std::make_shared<ConstantDelaySchedule>(delay);
  } else {
    // Shows at most 32 characters of the unknown descriptor.
    const std::string name(spec.substr(0, std::min<std::size_t>(spec.size(), 32)));
    ThrowParseError("cron expression: unknown descriptor \"" + name + "\"");
  }
  return s;
}

}  // namespace

// ---- schedules ----

bool SpecSchedule::DayMatches(int day_of_month, int weekday) const {
  // With both day fields restricted, "0 0 0 1 * MON" matches the 1st or any Monday. With
  // day-of-month any, "0 0 0 * * MON" matches only Mondays, because every day-of-month bit is set.
  const bool dom_match = Has(dom, day_of_month);
  const bool dow_match = Has(dow, weekday);
  if (dom_any || dow_any) return dom_match && dow_match;
  return dom_match || dow_match;
}

namespace {

// The first wall-clock time at or after from that matches s, up to the end of limit_year.
std::optional<Civil> NextCivil(const SpecSchedule& s, Civil from, int limit_year) {
  // Counts zone-free wall-clock seconds. Each mismatch jumps to the start of the next unit of that
  // field, for example a wrong month jumps to the first of the next month, so a whole year is
  // searched in few steps.
  constexpr std::int64_t kDay = 86400;
  std::int64_t n = detail::NaiveSeconds(from);
  while (true) {
    const Civil c = detail::FromNaive(n);
    if (c.year > limit_year) return std::nullopt;
    if (!Has(s.month, c.month)) {
      const Civil next = c.month == 12 ? Civil{c.year + 1, 1, 1} : Civil{c.year, c.month + 1, 1};
      n = detail::NaiveSeconds(next);
    } else if (!s.DayMatches(c.day, detail::Weekday(c))) {
      // Rounds down to midnight and adds one day.
      n = (n / kDay + 1) * kDay;
    } else if (!Has(s.hour, c.hour)) {
      n = (n / 3600 + 1) * 3600;
    } else if (!Has(s.minute, c.minute)) {
      n = (n / 60 + 1) * 60;
    } else if (!Has(s.second, c.second)) {
      n += 1;
    } else {
      return c;
    }
  }
}

}  // namespace

std::optional<TimePoint> SpecSchedule::Next(TimePoint t) const {
  const std::time_t now = ToTimeT(t);
  // A schedule that names particular hours runs a repeated wall-clock time once and a skipped
  // one at the end of the gap; one that runs every hour follows real time instead.
  const bool every_hour = hour == Bits(0, 23, 1);
  const Civil now_civil = detail::LocalCivil(now);
  // The +1 makes the result strictly after now.
  std::int64_t start = detail::NaiveSeconds(now_civil) + 1;
  // A backward change ahead repeats wall-clock times that lie before now's; their second
  // occurrences are still to come, so the search starts early enough to see them.
  const long shift = detail::LocalOffset(now) - detail::LocalOffset(now + 6 * 3600);
  if (shift > 0) start -= shift;

  std::optional<std::time_t> best;
  Civil from = detail::FromNaive(start);
  while (true) {
    // Finds the next matching wall-clock time; Resolve then tells whether it occurs once, is
    // skipped, or repeats.
    const auto c = NextCivil(*this, from, now_civil.year + kYearsAhead);
    if (!c) break;
    const detail::Occurrence o = detail::Resolve(*c);
    std::array<std::time_t, 2> runs{};
    std::size_t count = 0;
    switch (o.kind) {
      case detail::Occurrence::kOnce:
        runs[count++] = o.first;
        break;
      case detail::Occurrence::kSkipped:
        // A schedule for every hour gets no run for a skipped time, because its next hour follows
        // at once.
        if (!every_hour) runs[count++] = o.first;
        break;
      case detail::Occurrence::kRepeated:
        runs[count++] = o.first;
        if (every_hour) runs[count++] = o.second;
        break;
    }
    for (std::size_t i = 0; i < count; ++i) {
      // Candidates can lie at or before now because the start was moved back, so only later ones
      // count, and the earliest of them wins.
      if (runs[i] > now && (!best || runs[i] < *best)) best = runs[i];
    }
    // Later wall-clock times never occur before this one's first occurrence.
    if (count > 0 && runs[0] > now) break;
    if (o.kind == detail::Occurrence::kSkipped) {
      // Jumps past the whole gap to the local time of the first instant after it.
      from = detail::LocalCivil(o.first);  // past the whole gap at once
    } else {
      from = detail::FromNaive(detail::NaiveSeconds(*c) + 1);
    }
  }
  if (!best) return std::nullopt;
  return FromTimeT(*best);
}

std::optional<TimePoint> ConstantDelaySchedule::Next(TimePoint t) const {
  // In whole seconds throughout: the first second of the clock's range has no exact nanosecond
  // value. No run at all when the next one cannot be represented (rather than a wrapped time
  // that lies in the past and runs at once).
  const auto from = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
  const auto last = std::chrono::floor<std::chrono::seconds>(TimePoint::max().time_since_epoch());
  // Compares against the room left instead of adding, so the sum cannot overflow.
  if (delay_ > last - from) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(from + delay_));
}

// ---- parser ----

Parser::Parser(unsigned options) : options_(options) {}

// All six fields, seconds first, and descriptors.
Parser SecondsParser() { return Parser(kSecond | kMinute | kHour | kDom | kMonth | kDow | kDescriptor); }

std::shared_ptr<const Schedule> Parser::Parse(std::string_view spec) const {
  const auto fields = SplitBlanks(spec);
  // Also covers text that is only blanks.
  if (fields.empty()) ThrowParseError("cron expression: the expression is empty");
  if (fields[0].starts_with("@")) {
    if (!(options_ & kDescriptor)) {
      ThrowParseError("cron expression: descriptors such as \"@daily\" are not accepted here");
    }
    // The descriptor is the whole text, so "@every 1m" keeps its blank.
    std::string_view trimmed = spec.substr(spec.find('@'));
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) {
      trimmed.remove_suffix(1);
    }
    return ParseDescriptor(trimmed);
  }

  struct Slot {
    ParseOption option;
    const FieldKind* kind;
    const char* fallback;
  };
  // The order must match the targets array below, because slot i writes target i. A disabled field
  // takes its fallback: 0 for the second, "*" for the rest.
  static constexpr Slot kSlots[] = {
      {kSecond, &kSecondField, "0"}, {kMinute, &kMinuteField, "*"},
      {kHour, &kHourField, "*"},     {kDom, &kDomField, "*"},
      {kMonth, &kMonthField, "*"},   {kDow, &kDowField, "*"},
  };
  std::string wanted;
  std::size_t expected = 0;
  for (const Slot& slot : kSlots) {
    if (options_ & slot.option) {
      wanted += (expected++ ? " " : "") + std::string(slot.kind->name);
    }
  }
  // With kMinute|kHour|kDom|kMonth|kDow, five fields are required and the second is fixed at 0.
  if (fields.size() != expected) {
    ThrowParseError("cron expression: expected " + std::to_string(expected) + " fields (" +
                    wanted + "), found " + std::to_string(fields.size()));
  }

  auto s = std::make_shared<SpecSchedule>();
  std::uint64_t* targets[] = {&s->second, &s->minute, &s->hour, &s->dom, &s->month, &s->dow};
  std::size_t next = 0;
  for (std::size_t i = 0; i < std::size(kSlots); ++i) {
    // Fields are used in order, one per enabled slot.
    const std::string_view text = (options_ & kSlots[i].option) ? fields[next++]
                                                                 : std::string_view(kSlots[i].fallback);
    bool any = false;
    *targets[i] = ParseField(*kSlots[i].kind, text, any);
    // The any flag matters only for the two day fields, which DayMatches reads.
    if (kSlots[i].kind == &kDomField) s->dom_any = any;
    if (kSlots[i].kind == &kDowField) s->dow_any = any;
  }
  return s;
}

// ---- Go durations ----

std::chrono::nanoseconds ParseGoDuration(std::string_view text) {
  // Quotes at most 32 characters of the input in the message.
  const auto invalid = [&](const std::string& why) -> std::invalid_argument {
    const std::string shown(text.substr(0, std::min<std::size_t>(text.size(), 32)));
    return std::invalid_argument("invalid duration \"" + shown + "\": " + why);
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0" needs no unit; any other value needs one after every number.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) throw invalid("empty");
  // The running total stays within int64 so that negating it at the end cannot overflow.
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::uint64_t total = 0;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || digit(s[0]))) throw invalid("a number is expected");
    std::uint64_t whole = 0;
    bool has_whole = false;
    while (!s.empty() && digit(s[0])) {
      // Checks before multiplying, so whole never exceeds kMax.
      if (whole > (kMax - (s[0] - '0')) / 10) throw invalid("out of range");
      whole = whole * 10 + static_cast<std::uint64_t>(s[0] - '0');
      has_whole = true;
      s.remove_prefix(1);
    }
    std::uint64_t frac = 0;
    double scale = 1;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      while (!s.empty() && digit(s[0])) {
        has_frac = true;
        // Once frac is near the limit, further digits are dropped.
        if (!overflow && frac <= (kMax - 9) / 10) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[0] - '0');
          scale *= 10;
        } else {
          overflow = true;  // further digits cannot change the result
        }
        s.remove_prefix(1);
      }
    }
    // A lone "." has no digits on either side and is refused.
    if (!has_whole && !has_frac) throw invalid("a number is expected");
    std::size_t n = 0;
    while (n < s.size() && s[n] != '.' && !digit(s[n])) ++n;
    if (n == 0) throw invalid("a unit is missing");
    const std::string_view unit = s.substr(0, n);
    s.remove_prefix(n);
    std::uint64_t per = 0;
    // Microseconds accept "us" and the two other byte spellings listed.
    if (unit == "ns") per = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") per = 1000;
    else if (unit == "ms") per = 1000000;
    else if (unit == "s") per = 1000000000;
    else if (unit == "m") per = 60ull * 1000000000;
    else if (unit == "h") per = 3600ull * 1000000000;
    else throw invalid("unknown unit \"" + std::string(unit.substr(0, 8)) + "\"");
    if (whole > kMax / per) throw invalid("out of range");
    std::uint64_t v = whole * per;
    if (has_frac) {
      // Example: in "1.5h", frac 5 and scale 10 give 3.6e12 / 10 * 5 = 1.8e12 ns, which is added
      // to 3.6e12 for a total of 5.4e12.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(per) / scale));
      if (v > kMax) throw invalid("out of range");
    }
    // Each unit's value is checked before adding, so "1h1h" is summed and a sum past int64 is
    // refused.
    if (total > kMax - v) throw invalid("out of range");
    total += v;
  }
  const auto value = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds{negative ? -value : value};
}

}  // namespace kit::cron
