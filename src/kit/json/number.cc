/*
 * Turns doubles and integers into the texts Go's strconv and encoding/json write. Shortest digits
 * come from std::to_chars in scientific form, which DigitsFromScientific unpacks into a Digits
 * record: a digit run plus the decimal point's position. FmtE and FmtF then lay those digits out
 * in exponent or fixed form. Texts with a given precision in 'f', 'e' or 'E' go straight through
 * to_chars, while the 'g' family and the shortest fixed form are built from Digits.
 * AppendJsonFloat picks fixed or exponent form by magnitude and trims the exponent as Go does.
 */
#include "kit/json/number.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "kit/json/errors.h"

namespace kit::json {
namespace {

// Decimal digits d[0..nd) with the decimal point after dp digits (Go's decimalSlice).
struct Digits {
  // The value is 0.d[0]d[1]... times 10^dp: "1.2345e+07" gives d "12345", nd 5, dp 8, that is
  // 12345000. Zero is nd 0, dp 0.
  char d[800];
  int nd = 0;
  int dp = 0;
};

// Digits from a %e text such as "1.2345e+07" or "5e-324".
void DigitsFromScientific(const char* s, const char* end, Digits& out) {
  out.nd = 0;
  const char* p = s;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') out.d[out.nd++] = *p;
  int exp = 0;
  // from_chars takes no leading '+', so it is skipped; "5e-324" leaves exponent -324 and, after dp
  // = exp + 1, dp -323.
  if (p < end) std::from_chars(p + 1 + (p[1] == '+'), end, exp);
  // Trailing zeros carry nothing (Go's decimal trims them), but keep at least one digit.
  while (out.nd > 1 && out.d[out.nd - 1] == '0') --out.nd;
  if (out.nd == 1 && out.d[0] == '0') {
    out.nd = 0;
    out.dp = 0;
    return;
  }
  out.dp = exp + 1;
}

// Without a precision to_chars writes the shortest text that reads back as the same value; for 32
// bits the value is narrowed to float first, so the digits are the shortest for a float.
void ShortestScientific(double v, int bits, Digits& out) {
  char buf[64];
  std::to_chars_result r = bits == 32
                               ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                               std::chars_format::scientific)
                               : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  DigitsFromScientific(buf, r.ptr, out);
}

// %e: d.ddddde±dd, prec digits after the point.
void FmtE(std::string& out, bool neg, const Digits& d, int prec, char fmt) {
  if (neg) out += '-';
  out += d.nd == 0 ? '0' : d.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    // Takes at most prec digits after the leading one and pads with zeros: digits "12345", dp 8,
    // prec 2 give "1.23e+07". No rounding happens here.
    int m = std::min(d.nd, prec + 1);
    if (i < m) {
      out.append(d.d + i, m - i);
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  int exp = d.dp - 1;
  if (d.nd == 0) exp = 0;
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    out += static_cast<char>('0' + exp / 10);
    out += static_cast<char>('0' + exp % 10);
  } else {
    out += static_cast<char>('0' + exp / 100);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  }
}

// %f: integer part, then prec digits after the point.
void FmtF(std::string& out, bool neg, const Digits& d, int prec) {
  if (neg) out += '-';
  // The integer part is d[0..dp) padded with zeros when dp exceeds nd, or "0" when dp <= 0;
  // fraction digit i is d[dp+i-1], zero outside the run. Digits "5", dp -1, prec 3 give "0.050".
  if (d.dp > 0) {
    int m = std::min(d.nd, d.dp);
    out.append(d.d, m);
    for (; m < d.dp; ++m) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      int j = d.dp + i - 1;
      out += (j >= 0 && j < d.nd) ? d.d[j] : '0';
    }
  }
}

}  // namespace

void AppendFloat(std::string& out, double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[1024];
  const bool f32 = bits == 32;
  const float fv = static_cast<float>(v);
  // Shortest fixed texts are built from the shortest digits: to_chars would write the exact
  // binary value of large numbers (12345678901234567168 where Go writes 12345678901234567000).
  if (fmt == 'f' && prec < 0) {
    Digits d;
    ShortestScientific(std::fabs(v), bits, d);
    // The precision nd - dp shows every digit after the point and no more: digits "15" with dp 21
    // give 150000000000000000000 with no fraction.
    FmtF(out, std::signbit(v), d, std::max(d.nd - d.dp, 0));
    return;
  }
  // Precisions up to 300 and the shortest 'e' and 'E' forms go through to_chars directly; when
  // that fails, control continues on the general path below.
  if ((fmt == 'f' || fmt == 'e' || fmt == 'E') && (prec < 0 || prec <= 300)) {
    std::chars_format cf = fmt == 'f' ? std::chars_format::fixed : std::chars_format::scientific;
    std::to_chars_result r{};
    if (prec < 0)
      r = f32 ? std::to_chars(buf, buf + sizeof buf, fv, cf) : std::to_chars(buf, buf + sizeof buf, v, cf);
    else
      r = f32 ? std::to_chars(buf, buf + sizeof buf, fv, cf, prec)
              : std::to_chars(buf, buf + sizeof buf, v, cf, prec);
    if (r.ec == std::errc()) {
      if (fmt == 'E')
        for (char* p = buf; p < r.ptr; ++p)
          if (*p == 'e') *p = 'E';
      out.append(buf, r.ptr);
      return;
    }
  }
  // 'g' / 'G' (and anything else as 'g'), following strconv's rules.
  const bool neg = std::signbit(v);
  const double a = std::fabs(v);
  Digits d;
  bool shortest = prec < 0;
  if (shortest) {
    ShortestScientific(a, bits, d);
    prec = d.nd;
  } else {
    // Precision 0 means one significant digit; to_chars with prec - 1 fraction digits yields prec
    // significant digits, capped at 700 so the text fits buf.
    if (prec == 0) prec = 1;
    if (prec > 700) prec = 700;
    std::to_chars_result r = f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(a),
                                                 std::chars_format::scientific, prec - 1)
                                 : std::to_chars(buf, buf + sizeof buf, a,
                                                 std::chars_format::scientific, prec - 1);
    DigitsFromScientific(buf, r.ptr, d);
  }
  int eprec = prec;
  if (eprec > d.nd && d.nd >= d.dp) eprec = d.nd;
  // The shortest form decides with precision 6, so 1e+06 but 100000.
  if (shortest) eprec = 6;
  int exp = d.dp - 1;
  if (d.nd == 0) exp = 0;
  const char efmt = fmt == 'G' ? 'E' : 'e';
  // Exponent form below 1e-4 or when the exponent reaches eprec: shortest 1e6 has exponent 6 and
  // gives "1e+06", while 0.0001 (exponent -4) stays fixed.
  if (exp < -4 || exp >= eprec) {
    if (prec > d.nd) prec = d.nd;
    FmtE(out, neg, d, std::max(prec - 1, 0), efmt);
    return;
  }
  if (prec > d.dp) prec = d.nd;
  // For 0.0001 the digits are "1" with dp -3, so prec becomes 1 and prec - dp gives 4 fraction
  // digits: "0.0001".
  FmtF(out, neg, d, std::max(prec - d.dp, 0));
}

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  std::string s;
  AppendFloat(s, v, fmt, prec, bits);
  return s;
}

void AppendJsonFloat(std::string& out, double v, int bits) {
  // NaN and infinities have no JSON form; the message names the value as "NaN", "+Inf" or "-Inf".
  if (!std::isfinite(v)) throw EncodeError("unsupported value: " + FormatFloat(v, 'g', -1));
  double a = std::fabs(v);
  bool exp_form = false;
  if (a != 0) {
    // 32-bit values are compared as floats, so the thresholds round as the float would.
    if (bits == 32) {
      float fa = static_cast<float>(a);
      exp_form = fa < 1e-6f || fa >= 1e21f;
    } else {
      exp_form = a < 1e-6 || a >= 1e21;
    }
  }
  if (!exp_form) {
    AppendFloat(out, v, 'f', -1, bits);
    return;
  }
  char buf[64];
  std::to_chars_result r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                                      std::chars_format::scientific)
                                      : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // Go cleans e-09 up to e-9; e+21 keeps its two digits.
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace kit::json
