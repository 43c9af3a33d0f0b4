// Date-text layouts: guessing the layout of a text and reading a text by a layout.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/util/timex/time.h"

namespace kit::timex {

// One element of a layout, matched in order when parsing:
//   kYear      exactly four digits
//   kMonth     exactly two digits, 01-12
//   kDay       exactly two digits, valid for the month
//   kHour      one or two digits, 0-23
//   kMinute    exactly two digits, 00-59
//   kSecond    exactly two digits, 00-59; a fraction ("." or "," and digits) that the layout
//              does not hold may follow it
//   kFraction  "." or "," followed by exactly `digits` digits
//   kLiteral   `text` as it stands
struct LayoutElement {
  enum Kind { kYear, kMonth, kDay, kHour, kMinute, kSecond, kFraction, kLiteral };
  Kind kind;
  int digits = 0;
  std::string text;
  friend bool operator==(const LayoutElement&, const LayoutElement&) = default;
};

struct Layout {
  std::vector<LayoutElement> elements;
  // In Go's layout notation, for messages: 2006-01-02T15:04:05.000+08:00.
  std::string ToString() const;
  friend bool operator==(const Layout&, const Layout&) = default;
};

// Year, "-", month, "-", day, sep, hour, ":", minute, ":", second.
Layout BaseLayout(char sep);

// The layout guessed from a date text by its length and the letters T and Z. A zone designator
// ("Z", "+08:00") becomes literal text: it is matched, never read as a zone.
Layout FormatTimeFormat(std::string_view data);

// Reads value by layout; the clock reading is taken in location. Missing fields are the
// earliest possible (month and day 1, 00:00:00). Throws ParseError.
Time ConvertStringToTime(const Layout& layout, std::string_view value, const Location& location);

// Reads the layout's elements from the start of value and says how many bytes they took; the
// rest is the caller's. display names the layout in error texts.
Time ParseLayoutPrefix(const Layout& layout, std::string_view value, const Location& location,
                       std::string_view display, size_t& consumed);

}  // namespace kit::timex
