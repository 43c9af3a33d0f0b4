// Go layout formatting and the RFC 3339 / date-time readers.
#include <cstring>

#include "kit/util/timex/layout.h"
#include "kit/util/timex/time.h"

namespace kit::timex {
namespace {

// The zone kinds from kISO8601TZ through kISO8601ColonSecondsTZ must stay contiguous, because
// AppendOffset tests them as a range; every zone kind reaches AppendOffset through Format's
// default case.
enum Std {
  kNone,
  kLongMonth, kMonth, kNumMonth, kZeroMonth,
  kLongWeekDay, kWeekDay,
  kDay, kUnderDay, kZeroDay, kUnderYearDay, kZeroYearDay,
  kHour, kHour12, kZeroHour12,
  kMinute, kZeroMinute, kSecond, kZeroSecond,
  kLongYear, kYear, kPM, kpm, kTZ,
  kISO8601TZ, kISO8601SecondsTZ, kISO8601ShortTZ, kISO8601ColonTZ, kISO8601ColonSecondsTZ,
  kNumTZ, kNumSecondsTz, kNumShortTZ, kNumColonTZ, kNumColonSecondsTZ,
  kFrac0, kFrac9,
};

// prefix_end is where the element starts, next is just past it, and frac_digits and frac_sep
// (either '.' or ',') are set only for fractions.
struct Chunk {
  size_t prefix_end;  // literal text before the element
  Std std;
  size_t next;        // where the rest of the layout begins
  int frac_digits;
  char frac_sep;
};

bool LowerAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= 'a' && s[i] <= 'z'; }
bool DigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
// substr clips at the end of s, so a word that runs past the end never matches.
bool Has(std::string_view s, size_t i, std::string_view w) { return s.substr(i, w.size()) == w; }

// Go's nextStdChunk: the next layout element at or after `from`.
Chunk NextChunk(std::string_view l, size_t from) {
  // Longer spellings are tried before their prefixes, such as "January" before "Jan" and "-070000"
  // before "-0700", so the longest element wins.
  for (size_t i = from; i < l.size(); ++i) {
    auto ret = [&](Std s, size_t len) { return Chunk{i, s, i + len, 0, 0}; };
    switch (l[i]) {
      case 'J':
        if (Has(l, i, "January")) return ret(kLongMonth, 7);
        // A lower-case letter after "Jan" or "Mon" keeps it literal, so "Janet" is copied as text.
        if (Has(l, i, "Jan") && !LowerAt(l, i + 3)) return ret(kMonth, 3);
        break;
      case 'M':
        if (Has(l, i, "Monday")) return ret(kLongWeekDay, 6);
        if (Has(l, i, "Mon") && !LowerAt(l, i + 3)) return ret(kWeekDay, 3);
        if (Has(l, i, "MST")) return ret(kTZ, 3);
        break;
      case '0':
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static constexpr Std k0x[] = {kZeroMonth, kZeroDay, kZeroHour12, kZeroMinute, kZeroSecond, kYear};
          // The second digit picks the kind: 01 is month, 02 day, 03 12-hour, 04 minute, 05 second
          // and 06 two-digit year.
          return ret(k0x[l[i + 1] - '1'], 2);
        }
        if (Has(l, i, "002")) return ret(kZeroYearDay, 3);
        break;
      case '1':
        if (Has(l, i, "15")) return ret(kHour, 2);
        // Any other '1' is a month number and any other '2' a day, so these digits are never
        // literal.
        return ret(kNumMonth, 1);
      case '2':
        if (Has(l, i, "2006")) return ret(kLongYear, 4);
        return ret(kDay, 1);
      case '_':
        if (Has(l, i, "_2")) {
          // "_2006" is a literal '_' followed by the long year, so the element starts at i + 1.
          if (Has(l, i + 1, "2006")) return Chunk{i + 1, kLongYear, i + 5, 0, 0};
          return ret(kUnderDay, 2);
        }
        if (Has(l, i, "__2")) return ret(kUnderYearDay, 3);
        break;
      case '3': return ret(kHour12, 1);
      case '4': return ret(kMinute, 1);
      case '5': return ret(kSecond, 1);
      case 'P':
        if (Has(l, i, "PM")) return ret(kPM, 2);
        break;
      case 'p':
        if (Has(l, i, "pm")) return ret(kpm, 2);
        break;
      case '-':
        if (Has(l, i, "-070000")) return ret(kNumSecondsTz, 7);
        if (Has(l, i, "-07:00:00")) return ret(kNumColonSecondsTZ, 9);
        if (Has(l, i, "-0700")) return ret(kNumTZ, 5);
        if (Has(l, i, "-07:00")) return ret(kNumColonTZ, 6);
        if (Has(l, i, "-07")) return ret(kNumShortTZ, 3);
        break;
      case 'Z':
        if (Has(l, i, "Z070000")) return ret(kISO8601SecondsTZ, 7);
        if (Has(l, i, "Z07:00:00")) return ret(kISO8601ColonSecondsTZ, 9);
        if (Has(l, i, "Z0700")) return ret(kISO8601TZ, 5);
        if (Has(l, i, "Z07:00")) return ret(kISO8601ColonTZ, 6);
        if (Has(l, i, "Z07")) return ret(kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          char ch = l[i + 1];
          size_t j = i + 1;
          while (j < l.size() && l[j] == ch) ++j;
          // A run of 0s or 9s is a fraction only when no other digit follows it, so ".05" is a
          // literal '.' and then the seconds.
          if (!DigitAt(l, j)) return Chunk{i, ch == '0' ? kFrac0 : kFrac9, j, static_cast<int>(j - i - 1), l[i]};
        }
        break;
      default: break;
    }
  }
  return Chunk{l.size(), kNone, l.size(), 0, 0};
}

constexpr const char* kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Padding goes after the sign, and width 0 pads nothing: 7 with width 2 gives "07", and -5 with
// width 4 gives "-0005".
void AppendInt(std::string& out, int64_t v, int width, char pad = '0') {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int k = n; k < width; ++k) out += pad;
  while (n > 0) out += buf[--n];
}

// offset is in seconds east of UTC. For -12600 with kNumColonTZ, zone is -210 minutes, which
// writes "-", "03", ":" and "30". The ISO kinds write "Z" only for offset 0.
void AppendOffset(std::string& out, int offset, Std std) {
  const bool iso = std >= kISO8601TZ && std <= kISO8601ColonSecondsTZ;
  if (iso && offset == 0) {
    out += 'Z';
    return;
  }
  int zone = offset / 60;
  int abs = offset;
  // The sign follows the whole minutes, so an offset of -30 seconds gives a zone of 0 and is
  // written with '+'.
  if (zone < 0) {
    out += '-';
    zone = -zone;
    abs = -abs;
  } else {
    out += '+';
  }
  AppendInt(out, zone / 60, 2);
  if (std == kISO8601ColonTZ || std == kNumColonTZ || std == kISO8601ColonSecondsTZ || std == kNumColonSecondsTZ)
    out += ':';
  if (std != kNumShortTZ && std != kISO8601ShortTZ) AppendInt(out, zone % 60, 2);
  if (std == kISO8601SecondsTZ || std == kNumSecondsTz || std == kNumColonSecondsTZ || std == kISO8601ColonSecondsTZ) {
    if (std == kNumColonSecondsTZ || std == kISO8601ColonSecondsTZ) out += ':';
    AppendInt(out, abs % 60, 2);
  }
}

// Digits are cut, not rounded: nsec 120000000 gives ".120" for three zeros and ".12" when
// trimming. A trimmed value of all zeros writes nothing, not even the separator.
void AppendFrac(std::string& out, int nsec, int digits, bool trim, char sep) {
  char buf[9];
  int v = nsec;
  for (int k = 8; k >= 0; --k) {
    buf[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int n = digits > 9 ? 9 : digits;
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    if (n == 0) return;
  }
  out += sep;
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

std::string Time::Format(std::string_view layout) const {
  Civil c = Fields();
  std::string out;
  size_t pos = 0;
  // Each pass copies the literal text and then one element; the last literal is copied before the
  // kNone break.
  while (pos < layout.size()) {
    Chunk ch = NextChunk(layout, pos);
    out.append(layout.substr(pos, ch.prefix_end - pos));
    if (ch.std == kNone) break;
    pos = ch.next;
    switch (ch.std) {
      // Stays within 0 to 99 for negative years too: -1 gives 99.
      case kYear: AppendInt(out, ((c.year % 100) + 100) % 100, 2); break;
      // Year 33 is written as "0033".
      case kLongYear: AppendInt(out, c.year, 4); break;
      case kMonth: out.append(kLongMonths[c.month - 1], 3); break;
      case kLongMonth: out += kLongMonths[c.month - 1]; break;
      case kNumMonth: AppendInt(out, c.month, 0); break;
      case kZeroMonth: AppendInt(out, c.month, 2); break;
      case kWeekDay: out.append(kLongDays[c.weekday], 3); break;
      case kLongWeekDay: out += kLongDays[c.weekday]; break;
      case kDay: AppendInt(out, c.day, 0); break;
      case kUnderDay: AppendInt(out, c.day, 2, ' '); break;
      case kZeroDay: AppendInt(out, c.day, 2); break;
      case kUnderYearDay: AppendInt(out, c.yearday, 3, ' '); break;
      case kZeroYearDay: AppendInt(out, c.yearday, 3); break;
      case kHour: AppendInt(out, c.hour, 2); break;
      // Hours 0 and 12 both show as 12.
      case kHour12: AppendInt(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 0); break;
      case kZeroHour12: AppendInt(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 2); break;
      case kMinute: AppendInt(out, c.minute, 0); break;
      case kZeroMinute: AppendInt(out, c.minute, 2); break;
      case kSecond: AppendInt(out, c.second, 0); break;
      case kZeroSecond: AppendInt(out, c.second, 2); break;
      case kPM: out += c.hour >= 12 ? "PM" : "AM"; break;
      case kpm: out += c.hour >= 12 ? "pm" : "am"; break;
      case kTZ:
        if (!c.zone.empty()) {
          out += c.zone;
        } else {
          // No abbreviation: -0700, or -07 for whole hours, as Go writes it.
          int zone = c.offset / 60;
          out += zone < 0 ? '-' : '+';
          if (zone < 0) zone = -zone;
          AppendInt(out, zone / 60, 2);
          if (zone % 60 != 0) AppendInt(out, zone % 60, 2);
        }
        break;
      case kFrac0: AppendFrac(out, c.nanosecond, ch.frac_digits, false, ch.frac_sep); break;
      case kFrac9: AppendFrac(out, c.nanosecond, ch.frac_digits, true, ch.frac_sep); break;
      default: AppendOffset(out, c.offset, ch.std); break;
    }
  }
  return out;
}

std::string Time::FormatRFC3339() const { return Format("2006-01-02T15:04:05Z07:00"); }
std::string Time::FormatRFC3339Nano() const { return Format("2006-01-02T15:04:05.999999999Z07:00"); }
std::string Time::FormatDateTime() const { return Format("2006-01-02 15:04:05"); }
std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

// The date and clock are read in UTC, then the rest must be exactly "Z" or ±hh:mm.
// "T10:00:00+08:00" reads as 10:00 UTC, and subtracting 28800 seconds gives 02:00 UTC.
Time ParseRFC3339(std::string_view text) {
  const std::string_view go_layout = "2006-01-02T15:04:05Z07:00";
  // Only the first 64 bytes of the input are quoted in the error.
  auto fail = [&](const std::string& why) -> ParseError {
    return ParseError("parsing time \"" + std::string(text.substr(0, 64)) + "\" as \"" + std::string(go_layout) +
                      "\": " + why);
  };
  // Date and clock through the shared element reader, then the zone.
  Layout base = BaseLayout('T');
  size_t consumed = 0;
  Time local = ParseLayoutPrefix(base, text, Location::UTC(), go_layout, consumed);
  std::string_view rest = text.substr(consumed);
  if (rest.empty()) throw fail("cannot parse \"\" as \"Z07:00\"");
  if (rest == "Z") return local;
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' || !DigitAt(rest, 1) ||
      !DigitAt(rest, 2) || !DigitAt(rest, 4) || !DigitAt(rest, 5))
    throw fail("cannot parse \"" + std::string(rest.substr(0, 16)) + "\" as \"Z07:00\"");
  int hh = (rest[1] - '0') * 10 + (rest[2] - '0');
  int mm = (rest[4] - '0') * 10 + (rest[5] - '0');
  // Hours up to 24 and minutes up to 59 are accepted.
  if (hh > 24 || mm > 59) throw fail("time zone offset out of range");
  int offset = (hh * 3600 + mm * 60) * (rest[0] == '-' ? -1 : 1);
  Time t = Time::Unix(local.Unix() - offset, local.Nanosecond());
  // Go keeps the local zone when the offset is the local one at that instant.
  if (t.Offset() == offset) return t;
  // The fixed zone has no name, so Format's MST element writes the numeric offset.
  return t.In(Location::Fixed("", offset));
}

Time ParseDateTime(std::string_view text, const Location& loc) {
  // The same date and clock reader with a space separator, read in loc.
  return ConvertStringToTime(BaseLayout(' '), text, loc);
}

}  // namespace kit::timex
