/*
 * Turns values into text by format directives in the manner of Go's fmt package. Format scans the
 * format string and parses each directive's flags, width, precision and one-rune verb into a Spec.
 * It then hands that Spec to the next argument's own format function, and the Format* functions
 * here turn one value into text for a verb. Pad applies the width last, counted in runes. Problems
 * are written inline rather than thrown: a bad verb, a missing or extra argument, or a directive
 * with no verb each leave a "%!" marker in the output.
 */
#include "kit/gofmt/gofmt.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "kit/json/number.h"
#include "kit/json/utf8.h"

namespace kit::gofmt::detail {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Width is measured in runes, not bytes, so "héllo" (6 bytes) counts as 5.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    size_t size;
    kit::json::utf8::DecodeRune(p + i, s.size() - i, size);
    i += size;
    ++n;
  }
  return n;
}

// The first n runes of s.
std::string_view TruncateRunes(std::string_view s, int n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  for (int k = 0; k < n && i < s.size(); ++k) {
    size_t size;
    kit::json::utf8::DecodeRune(p + i, s.size() - i, size);
    i += size;
  }
  return s.substr(0, i);
}

// Rejects C0 and C1 controls, DEL, the soft hyphen, the line and paragraph separators, the BOM,
// surrogates and U+FFF9..U+FFFB; every other rune up to U+10FFFF is written raw by
// AppendEscapedRune.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r < 0xE000) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  return r <= 0x10FFFF;
}

void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (r == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (IsPrintRune(r)) {
    kit::json::utf8::AppendRune(out, r);
    return;
  }
  if (r < 0x80) {
    out += "\\x";
    out += kLowerHex[r >> 4];
    out += kLowerHex[r & 0xF];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int sh = 12; sh >= 0; sh -= 4) out += kLowerHex[(r >> sh) & 0xF];
  } else {
    out += "\\U";
    for (int sh = 28; sh >= 0; sh -= 4) out += kLowerHex[(r >> sh) & 0xF];
  }
}

// strconv.Quote.
void Quote(std::string& out, std::string_view s) {
  // A byte that fails to decode (kRuneError with size 1) is written as \x and its own hex, so the
  // input bytes stay recoverable. A literal U+FFFD decodes with a size above 1 and goes through
  // AppendEscapedRune instead.
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    size_t size;
    char32_t r = kit::json::utf8::DecodeRune(p + i, s.size() - i, size);
    if (r == kit::json::utf8::kRuneError && size == 1) {
      out += "\\x";
      out += kLowerHex[p[i] >> 4];
      out += kLowerHex[p[i] & 0xF];
    } else {
      AppendEscapedRune(out, r, '"');
    }
    i += size;
  }
  out += '"';
}

// With the space flag, bytes are separated and each one gets the 0x prefix; without it the prefix
// appears once. "ab" with %#x gives "0x6162", and with % #x gives "0x61 0x62".
void AppendHex(std::string& out, std::string_view s, const Spec& spec) {
  const char* digits = spec.verb == 'X' ? kUpperHex : kLowerHex;
  for (size_t i = 0; i < s.size(); ++i) {
    if (spec.space && i > 0) out += ' ';
    if (spec.sharp && (spec.space || i == 0)) out += spec.verb == 'X' ? "0X" : "0x";
    unsigned char c = static_cast<unsigned char>(s[i]);
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
}

// The 72-byte buffer holds the 64 binary digits of the largest magnitude. Precision 0 with a zero
// value leaves no digits, so %.0d of 0 prints nothing. The sign or sign flag comes before the
// prefix: -255 with %#x gives "-0xff".
std::string Integer(uint64_t mag, bool neg, int base, bool upper, const Spec& spec) {
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper)
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (spec.prec >= 0) {
    if (spec.prec == 0 && mag == 0) digits.clear();
    // All leading zeros in one insert: the precision may be up to a million.
    if (digits.size() < static_cast<size_t>(spec.prec))
      digits.insert(0, static_cast<size_t>(spec.prec) - digits.size(), '0');
  }
  std::string out;
  if (neg)
    out += '-';
  else if (spec.plus)
    out += '+';
  else if (spec.space)
    out += ' ';
  // Octal gets its leading 0 only when the digits do not already start with one, for example after
  // precision zeros.
  if (spec.sharp) {
    if (base == 16) out += upper ? "0X" : "0x";
    if (base == 8 && (digits.empty() || digits[0] != '0')) out += '0';
    if (base == 2) out += "0b";
  }
  out += digits;
  return out;
}

// value_text is the decimal form used in BadVerb output. For %c and %q, negative values and values
// above U+10FFFF become kRuneError.
void FormatInteger(std::string& out, uint64_t mag, bool neg, std::string_view type, const Spec& spec,
                   const std::string& value_text) {
  switch (spec.verb) {
    case 'v':
    case 'd': Pad(out, Integer(mag, neg, 10, false, spec), spec); return;
    case 'x': Pad(out, Integer(mag, neg, 16, false, spec), spec); return;
    case 'X': Pad(out, Integer(mag, neg, 16, true, spec), spec); return;
    case 'o': Pad(out, Integer(mag, neg, 8, false, spec), spec); return;
    case 'b': Pad(out, Integer(mag, neg, 2, false, spec), spec); return;
    case 'c': {
      std::string tmp;
      kit::json::utf8::AppendRune(tmp, (neg || mag > 0x10FFFF) ? kit::json::utf8::kRuneError : static_cast<char32_t>(mag));
      Pad(out, tmp, spec);
      return;
    }
    case 'q': {
      std::string tmp = "'";
      AppendEscapedRune(tmp, (neg || mag > 0x10FFFF) ? kit::json::utf8::kRuneError : static_cast<char32_t>(mag), '\'');
      tmp += '\'';
      Pad(out, tmp, spec);
      return;
    }
    default: BadVerb(out, type, value_text, spec);
  }
}

// Pad uses this to decide whether zero fill goes after a leading sign and 0x prefix.
bool IsNumericVerb(char v) {
  return v == 'd' || v == 'x' || v == 'X' || v == 'o' || v == 'b' || v == 'e' || v == 'E' || v == 'f' ||
         v == 'F' || v == 'g' || v == 'G' || v == 'v';
}

}  // namespace

// A negative width means no padding, and text already as wide as the width is left unchanged. The
// minus flag pads on the right. For %08x of -255, the text is "-ff": 3 runes, fill 5, giving
// "-00000ff". For %#08x, "-0xff" gets 3 zeros after the prefix, giving "-0x000ff".
void Pad(std::string& out, std::string_view text, const Spec& spec) {
  if (spec.width < 0) {
    out += text;
    return;
  }
  size_t n = RuneCount(text);
  size_t w = static_cast<size_t>(spec.width);
  if (n >= w) {
    out += text;
    return;
  }
  size_t fill = w - n;
  if (spec.minus) {
    out += text;
    out.append(fill, ' ');
  } else if (spec.zero) {
    // Zeros go after a sign (and a 0x prefix) of a number.
    size_t lead = 0;
    if (IsNumericVerb(spec.verb) && !text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) lead = 1;
    if (IsNumericVerb(spec.verb) && text.size() >= lead + 2 && text[lead] == '0' &&
        (text[lead + 1] == 'x' || text[lead + 1] == 'X'))
      lead += 2;
    out += text.substr(0, lead);
    out.append(fill, '0');
    out += text.substr(lead);
  } else {
    out.append(fill, ' ');
    out += text;
  }
}

// Gives "%!d(bool=true)" for FormatBool with %d. The nil type writes no "=value", giving
// "%!d(<nil>)".
void BadVerb(std::string& out, std::string_view type, std::string_view value, const Spec& spec) {
  out += "%!";
  out += spec.verb;
  out += '(';
  out += type;
  if (type != "<nil>") {
    out += '=';
    out += value;
  }
  out += ')';
}

void FormatString(std::string& out, std::string_view s, const Spec& spec) {
  switch (spec.verb) {
    case 'v':
    case 's':
    case 'w':
      Pad(out, spec.prec >= 0 ? TruncateRunes(s, spec.prec) : s, spec);
      return;
    case 'q': {
      std::string tmp;
      Quote(tmp, spec.prec >= 0 ? TruncateRunes(s, spec.prec) : s);
      Pad(out, tmp, spec);
      return;
    }
    case 'x':
    case 'X': {
      std::string tmp;
      // Hex precision counts bytes, not runes: %.1x of "é" gives "c3".
      AppendHex(tmp, spec.prec >= 0 ? s.substr(0, static_cast<size_t>(spec.prec)) : s, spec);
      Pad(out, tmp, spec);
      return;
    }
    default: BadVerb(out, "string", s, spec);
  }
}

void FormatBytes(std::string& out, const uint8_t* p, size_t n, const Spec& spec) {
  FormatString(out, std::string_view(reinterpret_cast<const char*>(p), n), spec);
}

// Subtracting in unsigned arithmetic gives INT64_MIN the magnitude 9223372036854775808 without
// overflow.
void FormatInt(std::string& out, int64_t v, std::string_view type, const Spec& spec) {
  bool neg = v < 0;
  uint64_t mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  FormatInteger(out, mag, neg, type, spec, std::to_string(v));
}

void FormatUint(std::string& out, uint64_t v, std::string_view type, const Spec& spec) {
  FormatInteger(out, v, false, type, spec, std::to_string(v));
}

void FormatFloat(std::string& out, double v, int bits, const Spec& spec) {
  char fmt;
  int prec = spec.prec;
  switch (spec.verb) {
    case 'v': fmt = 'g'; prec = -1; break;
    case 'g':
    case 'G': fmt = spec.verb; break;
    case 'e':
    case 'E':
    case 'f':
      fmt = spec.verb;
      if (prec < 0) prec = 6;
      break;
    case 'F': fmt = 'f'; if (prec < 0) prec = 6; break;
    default: {
      std::string text;
      kit::json::AppendFloat(text, v, 'g', -1, bits);
      BadVerb(out, bits == 32 ? "float32" : "float64", text, spec);
      return;
    }
  }
  std::string tmp;
  if (spec.verb == 'v' && spec.prec >= 0) prec = spec.prec;
  kit::json::AppendFloat(tmp, v, fmt, prec, bits);
  // A sign flag is added only when AppendFloat wrote no sign; a '+' it wrote is kept only under
  // the plus flag.
  if (tmp[0] != '-' && tmp[0] != '+') {
    if (spec.plus)
      tmp.insert(tmp.begin(), '+');
    else if (spec.space)
      tmp.insert(tmp.begin(), ' ');
  } else if (tmp[0] == '+' && !spec.plus) {
    // "+Inf" loses its sign unless asked for, as in Go.
    tmp.erase(tmp.begin());
  }
  // Infinities and NaN are padded with spaces, never zeros: %05f of +Inf gives "  Inf".
  if (!std::isfinite(v) && spec.zero) {
    Spec s = spec;
    s.zero = false;
    Pad(out, tmp, s);
    return;
  }
  Pad(out, tmp, spec);
}

void FormatBool(std::string& out, bool v, const Spec& spec) {
  if (spec.verb == 'v' || spec.verb == 't') {
    Pad(out, v ? "true" : "false", spec);
    return;
  }
  BadVerb(out, "bool", v ? "true" : "false", spec);
}

void FormatNil(std::string& out, const Spec& spec) {
  if (spec.verb == 'v' || spec.verb == 'w') {
    Pad(out, "<nil>", spec);
    return;
  }
  BadVerb(out, "<nil>", "", spec);
}

// %w is turned into %v before FormatString. Unsupported verbs are reported here so that the type
// shown is "error", not "string".
void FormatError(std::string& out, std::string_view text, const Spec& spec) {
  switch (spec.verb) {
    case 'v':
    case 's':
    case 'w':
    case 'q':
    case 'x':
    case 'X': {
      Spec s = spec;
      if (s.verb == 'w') s.verb = 'v';
      FormatString(out, text, s);
      return;
    }
    default: BadVerb(out, "error", text, spec);
  }
}

// Non-standard exceptions have no what(), so they are all reported as "unknown error".
std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// Scalars go to the typed formatters under the names int64, uint64 and float64. Containers become
// "[a b]" and "map[k:v]", and their elements use a Spec with no width, so only the whole is
// padded. For example, {"a":1,"b":[2,3]} with %v gives "map[a:1 b:[2 3]]". Keys go through
// FormatString, so %q quotes them.
void FormatJson(std::string& out, const nlohmann::json& v, const Spec& spec) {
  using vt = nlohmann::json::value_t;
  switch (v.type()) {
    case vt::null:
    case vt::discarded: FormatNil(out, spec); return;
    case vt::boolean: FormatBool(out, v.get<bool>(), spec); return;
    case vt::number_integer: FormatInt(out, v.get<int64_t>(), "int64", spec); return;
    case vt::number_unsigned: FormatUint(out, v.get<uint64_t>(), "uint64", spec); return;
    case vt::number_float: FormatFloat(out, v.get<double>(), 64, spec); return;
    case vt::string: FormatString(out, v.get_ref<const std::string&>(), spec); return;
    case vt::binary: {
      const auto& b = v.get_binary();
      FormatBytes(out, b.data(), b.size(), spec);
      return;
    }
    case vt::array:
    case vt::object: break;
  }
  Spec inner = spec;
  inner.width = -1;
  std::string tmp;
  if (v.is_array()) {
    tmp += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) tmp += ' ';
      first = false;
      FormatJson(tmp, e, inner);
    }
    tmp += ']';
  } else {
    // Members are already in key order.
    tmp += "map[";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) tmp += ' ';
      first = false;
      FormatString(tmp, it.key(), inner);
      tmp += ':';
      FormatJson(tmp, it.value(), inner);
    }
    tmp += ']';
  }
  Pad(out, tmp, spec);
}

// Arguments are used in order, one per directive, and "%%" uses none. For example, "%d %d" with
// the single argument 1 gives "1 %!d(MISSING)".
void Format(std::string& out, std::string_view f, const Arg* args, size_t n) {
  size_t argi = 0;
  size_t i = 0;
  const size_t end = f.size();
  while (i < end) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.data() + i, end - i);
      break;
    }
    out.append(f.data() + i, pct - i);
    i = pct + 1;
    Spec spec;
    // flags
    for (; i < end; ++i) {
      char c = f[i];
      if (c == '+') spec.plus = true;
      else if (c == '-') spec.minus = true;
      else if (c == '#') spec.sharp = true;
      else if (c == '0') spec.zero = true;
      else if (c == ' ') spec.space = true;
      else break;
    }
    // Left justification overrides zero fill, so %-05d pads with spaces.
    if (spec.minus) spec.zero = false;
    // width
    if (i < end && f[i] >= '0' && f[i] <= '9') {
      int w = 0;
      while (i < end && f[i] >= '0' && f[i] <= '9') w = std::min(w * 10 + (f[i++] - '0'), 1000000);
      spec.width = w;
    }
    // precision
    if (i < end && f[i] == '.') {
      ++i;
      int p = 0;
      while (i < end && f[i] >= '0' && f[i] <= '9') p = std::min(p * 10 + (f[i++] - '0'), 1000000);
      spec.prec = p;
    }
    // A directive cut off by the end of the string, such as a trailing "%-5", writes this marker
    // and stops the scan.
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one rune.
    size_t size;
    kit::json::utf8::DecodeRune(reinterpret_cast<const unsigned char*>(f.data() + i), end - i, size);
    std::string_view verb = f.substr(i, size);
    i += size;
    if (verb == "%") {
      out += '%';
      continue;
    }
    if (argi >= n) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // A multi-byte verb cannot be a valid verb. It uses up its argument, which is shown formatted
    // with the default Spec.
    if (size != 1) {
      out += "%!";
      out += verb;
      out += '(';
      out += args[argi].type();
      out += '=';
      Spec v;
      args[argi].format(out, args[argi].value, v);
      out += ')';
      ++argi;
      continue;
    }
    spec.verb = verb[0];
    // %+v becomes plus_v, so the plus flag does not add a sign to numbers.
    if (spec.verb == 'v' && spec.plus) {
      spec.plus = false;
      spec.plus_v = true;
    }
    if (spec.verb == 'w') spec.verb = 'v';
    const Arg& a = args[argi++];
    a.format(out, a.value, spec);
  }
  // Unused arguments are listed in order, as in "%!(EXTRA int=1, string=x)".
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      out += args[k].type();
      out += '=';
      Spec v;
      args[k].format(out, args[k].value, v);
    }
    out += ')';
  }
}

// In line mode, a space goes between all operands and a newline at the end. Otherwise a space goes
// only between two operands that are both non-strings: 1, 2, "a", 3 gives "1 2a3".
void Print(std::string& out, const Arg* args, const bool* is_string, size_t n, bool line) {
  Spec v;
  for (size_t k = 0; k < n; ++k) {
    if (k > 0 && (line || (!is_string[k] && !is_string[k - 1]))) out += ' ';
    args[k].format(out, args[k].value, v);
  }
  if (line) out += '\n';
}

}  // namespace kit::gofmt::detail
