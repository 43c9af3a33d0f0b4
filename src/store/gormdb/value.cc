/*
 * Converts JSON into bound Values, compares and describes Values for messages, and writes and
 * reads the text form of times exchanged with SQL. FromJSON is the way in for parameters, while
 * SameValue and Describe work on any Value alike. ParseSQLTime reads back what FormatSQLTime
 * writes, including the fraction and the colon zone offset. Parsing checks each character itself
 * through Digits and reports any text it cannot read through BadTime.
 */
#include "store/gormdb/value.h"

#include <charconv>
#include <chrono>
#include <limits>

#include "kit/json/json.h"
#include "store/gormdb/driver.h"

namespace gormdb::driver {

// A value outside the seven kinds, such as a cast integer, is named "unknown".
std::string_view KindName(Kind k) noexcept {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float";
    case Kind::kText: return "text";
    case Kind::kBytes: return "bytes";
    case Kind::kTime: return "time";
  }
  return "unknown";
}

Value FromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    // discarded, the value a parse callback rejects, binds as NULL just like null.
    case nlohmann::json::value_t::discarded:
      return std::monostate{};
    case nlohmann::json::value_t::boolean:
      return j.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return j.get<std::int64_t>();
    // For example, 9223372036854775807 stays an int64, while 9223372036854775808 and above become
    // doubles and may lose their lowest digits.
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(u);
      return static_cast<double>(u);
    }
    case nlohmann::json::value_t::number_float:
      return j.get<double>();
    case nlohmann::json::value_t::string:
      return j.get<std::string>();
    case nlohmann::json::value_t::binary:
      return Bytes{std::string(j.get_binary().begin(), j.get_binary().end())};
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      // Arrays and objects are bound as the text kit::json::Marshal gives, not as bytes.
      return kit::json::Marshal(j);
  }
  // Reached only for a type outside the listed ones, which then binds as NULL.
  return std::monostate{};
}

// Different alternatives are never equal, so int 1 and double 1.0 differ. Times are compared
// before the visit through Equal. The Time branch inside the visit is never taken and exists only
// so the lambda compiles for every alternative.
bool SameValue(const Value& a, const Value& b) {
  if (a.index() != b.index()) return false;
  if (const auto* t = std::get_if<kit::timex::Time>(&a)) return t->Equal(std::get<kit::timex::Time>(b));
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, kit::timex::Time>) {
          return false;
        } else {
          return x == std::get<T>(b);
        }
      },
      a);
}

// Text is JSON-quoted, so embedded quotes and control characters come out escaped. Bytes show only
// their length, such as "bytes(3)" for three bytes, never their content.
std::string Describe(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "NULL";
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::int64_t>) return std::to_string(x);
        else if constexpr (std::is_same_v<T, double>) return kit::json::FormatFloat(x, 'g', -1, 64);
        else if constexpr (std::is_same_v<T, std::string>) return kit::json::Marshal(x);
        else if constexpr (std::is_same_v<T, Bytes>) return "bytes(" + std::to_string(x.data.size()) + ")";
        else return x.String();
      },
      v);
}

std::string FormatSQLTime(const kit::timex::Time& t) {
  return t.Format("2006-01-02 15:04:05.999999999-07:00");
}

namespace {

// Reads exactly n ASCII digits at pos into out. A text that is too short, or any other character,
// fails and leaves out unchanged.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

[[noreturn]] void BadTime(std::string_view text) {
  throw DriverError("cannot read \"" + std::string(text) + "\" as a time");
}

}  // namespace

kit::timex::Time ParseSQLTime(std::string_view text, const kit::timex::Location& loc) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ns = 0;
  if (!Digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, mo) ||
      text[7] != '-' || !Digits(text, 8, 2, d))
    BadTime(text);
  // A date alone leaves pos at 10 with hour, minute and second at zero, which is midnight.
  size_t pos = 10;
  if (pos < text.size() && (text[pos] == ' ' || text[pos] == 'T')) {
    // The clock part needs nine characters from pos: the separator followed by hh:mm:ss.
    if (!Digits(text, pos + 1, 2, h) || text.size() < pos + 9 || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, mi) || text[pos + 6] != ':' || !Digits(text, pos + 7, 2, s))
      BadTime(text);
    pos += 9;
    // The fraction accepts any number of digits but keeps only the first nine. For example, ".5"
    // gives ns 5, and eight multiplications by 10 then give 500000000.
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      int digits = 0;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        if (digits < 9) {
          ns = ns * 10 + (text[pos] - '0');
          ++digits;
        }
        ++pos;
      }
      if (digits == 0) BadTime(text);
      for (; digits < 9; ++digits) ns *= 10;
    }
  }
  std::optional<int> offset;
  if (pos < text.size()) {
    char sign = text[pos];
    // 'Z' counts only as the very last character. Anything after it, or any other character, falls
    // through to BadTime.
    if (sign == 'Z' && pos + 1 == text.size()) {
      offset = 0;
    } else if (sign == '+' || sign == '-') {
      // Hours are required; minutes and seconds are optional, each with an optional colon. "+0530"
      // gives 5*3600+30*60 = 19800 seconds, and "-08" gives -28800.
      int oh = 0, om = 0, os = 0;
      size_t p = pos + 1;
      if (!Digits(text, p, 2, oh)) BadTime(text);
      p += 2;
      if (p < text.size() && text[p] == ':') ++p;
      if (p < text.size()) {
        if (!Digits(text, p, 2, om)) BadTime(text);
        p += 2;
      }
      if (p < text.size() && text[p] == ':') ++p;
      if (p < text.size()) {
        if (!Digits(text, p, 2, os)) BadTime(text);
        p += 2;
      }
      if (p != text.size()) BadTime(text);
      offset = (oh * 3600 + om * 60 + os) * (sign == '-' ? -1 : 1);
    } else {
      BadTime(text);
    }
  }
  // Ranges are checked only after the whole text is read. The day is checked against 31 for every
  // month, and a second of 60 is accepted.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) BadTime(text);
  // An explicit offset becomes an unnamed fixed zone that takes precedence over loc, and the
  // result is then moved to local time.
  kit::timex::Time t = offset ? kit::timex::Time::Date(y, mo, d, h, mi, s, ns,
                                                       kit::timex::Location::Fixed("", *offset))
                              : kit::timex::Time::Date(y, mo, d, h, mi, s, ns, loc);
  return t.Local();
}

}  // namespace gormdb::driver
