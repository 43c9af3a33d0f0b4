/*
 * Turns date texts into Time values through layouts. FormatTimeFormat guesses a layout from a
 * text's length and its T or Z. ParseLayoutPrefix walks the layout's elements in order over the
 * text and passes the fields to Time::Date, and ConvertStringToTime also requires that the whole
 * text is used. ToString renders a layout in Go's reference notation, which only error messages
 * use. Each field is range-checked as it is read, except the day, which waits until year and month
 * are known.
 */
#include "kit/util/timex/layout.h"

#include "kit/util/timex/civil.h"

namespace kit::timex {
namespace {

using E = LayoutElement;

std::string Quote(std::string_view s) {
  // Time texts are short; a long one is cut so an error never carries much input.
  std::string q = "\"";
  q += s.substr(0, 64);
  if (s.size() > 64) q += "...";
  q += '"';
  return q;
}

E El(E::Kind k) { return E{k, 0, {}}; }
E Lit(std::string text) { return E{E::kLiteral, 0, std::move(text)}; }
E Frac(size_t digits) { return E{E::kFraction, static_cast<int>(digits), {}}; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string ElementText(const E& e) {
  switch (e.kind) {
    case E::kYear: return "2006";
    case E::kMonth: return "01";
    case E::kDay: return "02";
    case E::kHour: return "15";
    case E::kMinute: return "04";
    case E::kSecond: return "05";
    // A fraction shows as a dot and one zero per digit, so Frac(3) renders as ".000".
    case E::kFraction: return std::string(".").append(static_cast<size_t>(e.digits), '0');
    case E::kLiteral: return e.text;
  }
  return {};
}

}  // namespace

std::string Layout::ToString() const {
  std::string s;
  for (const auto& e : elements) s += ElementText(e);
  return s;
}

Layout BaseLayout(char sep) {
  return Layout{{El(E::kYear), Lit("-"), El(E::kMonth), Lit("-"), El(E::kDay),
                 Lit(std::string(1, sep)), El(E::kHour), Lit(":"), El(E::kMinute),
                 Lit(":"), El(E::kSecond)}};
}

Layout FormatTimeFormat(std::string_view data) {
  const size_t n = data.size();
  // Lengths 4, 7 and 10 are the date-only forms 2006, 2006-01 and 2006-01-02, and for them no T or
  // Z is looked for.
  if (n == 4) return Layout{{El(E::kYear)}};
  if (n == 7) return Layout{{El(E::kYear), Lit("-"), El(E::kMonth)}};
  if (n == 10)
    return Layout{{El(E::kYear), Lit("-"), El(E::kMonth), Lit("-"), El(E::kDay)}};
  // Every other length starts from the 19-byte date and time. The separator is T if the text holds
  // one anywhere, else a space.
  Layout l = BaseLayout(data.find('T') != std::string_view::npos ? 'T' : ' ');
  if (data.find('Z') != std::string_view::npos) {
    // With Z the text is 19 bytes, an optional dot and digits, then Z, so 20 means no fraction and
    // otherwise n-21 is the digit count: "2023-12-14T10:30:05.123Z" is 24 long and gives Frac(3).
    // Lengths below 20, and 21, add nothing.
    if (n == 20) {
      l.elements.push_back(Lit("Z"));
    } else if (n >= 22) {
      l.elements.push_back(Frac(n - 21));
      l.elements.push_back(Lit("Z"));
    }
  } else {
    // Without Z the last six bytes are taken as the offset text, such as "+08:00". A length of 25
    // means no fraction, and 27 or more gives n-26 digits, so "2023-12-14 10:30:05.5+08:00" (27
    // long) gives Frac(1).
    if (n == 25) {
      l.elements.push_back(Lit(std::string(data.substr(n - 6))));
    } else if (n >= 27) {
      l.elements.push_back(Frac(n - 26));
      l.elements.push_back(Lit(std::string(data.substr(n - 6))));
    }
  }
  return l;
}

Time ParseLayoutPrefix(const Layout& layout, std::string_view value, const Location& location,
                       std::string_view display, size_t& consumed) {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, nsec = 0;
  // The day check is deferred to the end, when the month and year it depends on have been read.
  bool have_day = false;
  size_t p = 0;
  auto rest = [&] { return value.substr(p); };
  auto bad = [&](const E& e) -> ParseError {
    return ParseError("parsing time " + Quote(value) + " as " + Quote(display) + ": cannot parse " + Quote(rest()) +
                      " as " + Quote(ElementText(e)));
  };
  auto range = [&](const char* what) -> ParseError {
    return ParseError("parsing time " + Quote(value) + ": " + what + " out of range");
  };
  auto fixed = [&](const E& e, size_t width) {
    // p never passes value.size(), so the subtraction cannot wrap. A short rest or a non-digit
    // throws the element's parse error.
    if (value.size() - p < width) throw bad(e);
    int v = 0;
    for (size_t k = 0; k < width; ++k) {
      if (!IsDigit(value[p + k])) throw bad(e);
      v = v * 10 + (value[p + k] - '0');
    }
    p += width;
    return v;
  };
  // Nanoseconds from the digits of a fraction (only the first nine count).
  auto fraction = [&](size_t digits_begin, size_t digits_end) {
    int v = 0, k = 0;
    for (size_t i = digits_begin; i < digits_end && k < 9; ++i, ++k) v = v * 10 + (value[i] - '0');
    // Fewer than nine digits are scaled up: ".5" gives 500000000.
    for (; k < 9; ++k) v *= 10;
    return v;
  };
  const auto& els = layout.elements;
  for (size_t idx = 0; idx < els.size(); ++idx) {
    const E& e = els[idx];
    switch (e.kind) {
      case E::kYear: year = fixed(e, 4); break;
      case E::kMonth:
        month = fixed(e, 2);
        if (month < 1 || month > 12) throw range("month");
        break;
      case E::kDay:
        day = fixed(e, 2);
        have_day = true;
        break;
      case E::kHour: {
        // The hour takes a second digit only if one follows. So "9:05" reads 9, while "123" reads
        // 12 and leaves 3 for the next element.
        if (p >= value.size() || !IsDigit(value[p])) throw bad(e);
        hour = value[p++] - '0';
        if (p < value.size() && IsDigit(value[p])) hour = hour * 10 + (value[p++] - '0');
        if (hour > 23) throw range("hour");
        break;
      }
      case E::kMinute:
        minute = fixed(e, 2);
        if (minute > 59) throw range("minute");
        break;
      case E::kSecond: {
        second = fixed(e, 2);
        if (second > 59) throw range("second");
        // An unlisted fraction is read only when the next element is not kFraction, so a listed
        // fraction keeps its exact width. Here "05,25" gives nsec 250000000, and any number of
        // digits is taken.
        const bool layout_has_fraction = idx + 1 < els.size() && els[idx + 1].kind == E::kFraction;
        if (!layout_has_fraction && value.size() - p >= 2 && (value[p] == '.' || value[p] == ',') &&
            IsDigit(value[p + 1])) {
          size_t end = p + 1;
          while (end < value.size() && IsDigit(value[end])) ++end;
          nsec = fraction(p + 1, end);
          p = end;
        }
        break;
      }
      case E::kFraction: {
        size_t need = static_cast<size_t>(e.digits) + 1;
        // Exactly `digits` digits must follow the dot or comma. Further digits are left for the
        // next element, or end up as extra text.
        if (value.size() - p < need || (value[p] != '.' && value[p] != ',')) throw bad(e);
        for (size_t k = 1; k < need; ++k)
          if (!IsDigit(value[p + k])) throw bad(e);
        nsec = fraction(p + 1, p + need);
        p += need;
        break;
      }
      case E::kLiteral:
        if (value.substr(p, e.text.size()) != e.text) throw bad(e);
        p += e.text.size();
        break;
    }
  }
  // Checked against the month's length in that year, so 2023-02-29 is out of range while
  // 2024-02-29 passes.
  if (have_day && (day < 1 || day > civil::DaysIn(year, month))) throw range("day");
  consumed = p;
  // A matched offset literal does not change the result: the fields are read as a wall clock in
  // location.
  return Time::Date(year, month, day, hour, minute, second, nsec, location);
}

Time ConvertStringToTime(const Layout& layout, std::string_view value, const Location& location) {
  std::string display = layout.ToString();
  size_t consumed = 0;
  Time t = ParseLayoutPrefix(layout, value, location, display, consumed);
  // Trailing bytes that the prefix parse leaves are an error here, and the message quotes the
  // unread text.
  if (consumed != value.size())
    throw ParseError("parsing time " + Quote(value) + ": extra text: " + Quote(value.substr(consumed)));
  return t;
}

}  // namespace kit::timex
