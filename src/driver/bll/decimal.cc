#include "driver/bll/decimal.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

namespace drvsvc::bll {

namespace {

using Int = boost::multiprecision::cpp_int;

// The largest exponent magnitude Parse accepts from a text.
constexpr std::int64_t kMaxTextExponent = 1'000'000'000;

Int Pow10(std::int64_t n) {
  if (n < 0) throw std::invalid_argument("negative power of ten");
  return boost::multiprecision::pow(Int(10), static_cast<unsigned>(n));
}

// q = n / d rounded to the nearest integer, halves away from zero.
Int DivHalfAway(const Int& n, const Int& d) {
  Int q, r;
  boost::multiprecision::divide_qr(n, d, q, r);  // truncates toward zero
  if (r != 0) {
    Int twice = abs(r) * 2;
    // The remainder takes the sign of n. For n = -7 and d = 2, q = -3 and r = -1; twice = 2
    // reaches |d| and the signs differ, so q becomes -4.
    if (twice >= abs(d)) q += ((n < 0) != (d < 0)) ? -1 : 1;
  }
  return q;
}

// An empty run counts as not digits, so a text such as "1e" or "e5" is refused.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Every result is built here, so each value leaves with its trailing zeros already stripped.
Decimal::Decimal(Int coef, std::int64_t exp) : coef_(std::move(coef)), exp_(exp) { Normalize(); }

// For example, 1200e-3 becomes 12e-1, one division by ten for each zero.
void Decimal::Normalize() {
  if (coef_ == 0) {
    exp_ = 0;
    return;
  }
  Int q, r;
  for (;;) {
    boost::multiprecision::divide_qr(coef_, Int(10), q, r);
    if (r != 0) break;
    coef_ = q;
    ++exp_;
  }
}

// 0.1 becomes 1e-1 through its text "0.1", not the long binary expansion of the double.
Decimal Decimal::FromDouble(double d) {
  if (!std::isfinite(d)) throw std::invalid_argument("not a finite number");
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);  // shortest round-trip form
  if (ec != std::errc()) throw std::invalid_argument("number not representable");
  auto parsed = Parse(std::string_view(buf, end - buf));
  if (!parsed) throw std::invalid_argument("number not representable");
  return *parsed;
}

std::optional<Decimal> Decimal::Parse(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::int64_t exp = 0;
  if (auto e = s.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view es = s.substr(e + 1);
    s = s.substr(0, e);
    bool eneg = false;
    if (!es.empty() && (es[0] == '+' || es[0] == '-')) {
      eneg = es[0] == '-';
      es.remove_prefix(1);
    }
    if (!AllDigits(es)) return std::nullopt;
    // Skip leading zeros so that a long run of them does not count against the limit.
    while (es.size() > 1 && es[0] == '0') es.remove_prefix(1);
    // More than ten digits could overflow the int64 read. Ten digits always fit, and the bound
    // check below then applies.
    if (es.size() > 10) return std::nullopt;
    std::int64_t v = 0;
    std::from_chars(es.data(), es.data() + es.size(), v);
    if (v > kMaxTextExponent) return std::nullopt;
    exp = eneg ? -v : v;
  }
  std::string digits;
  if (auto dot = s.find('.'); dot != std::string_view::npos) {
    std::string_view whole = s.substr(0, dot), frac = s.substr(dot + 1);
    if (whole.empty() && frac.empty()) return std::nullopt;
    if ((!whole.empty() && !AllDigits(whole)) || (!frac.empty() && !AllDigits(frac)))
      return std::nullopt;
    digits.append(whole).append(frac);
    // Fraction digits lower the exponent: "12.50" gives digits "1250" and exp -2.
    exp -= static_cast<std::int64_t>(frac.size());
  } else {
    if (!AllDigits(s)) return std::nullopt;
    digits.assign(s);
  }
  if (digits.size() > kMaxDigits)
    throw std::length_error("a decimal holds at most " + std::to_string(kMaxDigits) + " digits");
  // A leading zero would make the text octal to cpp_int; trailing zeros go to the exponent here,
  // in one step, rather than one division at a time.
  std::size_t nz = digits.find_first_not_of('0');
  // Any all-zero text, such as "0.000" or "-0", gives plain zero.
  if (nz == std::string::npos) return Decimal();
  std::size_t last = digits.find_last_not_of('0');
  // For "1250", last = 2, so one zero moves to the exponent: coefficient 125, exp -1, which is
  // 12.5.
  exp += static_cast<std::int64_t>(digits.size() - 1 - last);
  Int coef(digits.substr(nz, last + 1 - nz));
  if (negative) coef = -coef;
  return Decimal(std::move(coef), exp);
}

void Decimal::Align(const Decimal& a, const Decimal& b, Int& ca, Int& cb, std::int64_t& exp) {
  // 125e-1 and 3e0 align at exp -1 as 125 and 30.
  exp = std::min(a.exp_, b.exp_);
  ca = a.coef_ * Pow10(a.exp_ - exp);
  cb = b.coef_ * Pow10(b.exp_ - exp);
}

Decimal Decimal::operator+(const Decimal& o) const {
  Int ca, cb;
  std::int64_t exp;
  Align(*this, o, ca, cb, exp);
  return Decimal(ca + cb, exp);
}

Decimal Decimal::operator-(const Decimal& o) const {
  Int ca, cb;
  std::int64_t exp;
  Align(*this, o, ca, cb, exp);
  return Decimal(ca - cb, exp);
}

// Coefficients multiply and exponents add, so the product is exact.
Decimal Decimal::operator*(const Decimal& o) const { return Decimal(coef_ * o.coef_, exp_ + o.exp_); }

Decimal Decimal::DivRound(const Decimal& divisor, int places) const {
  if (divisor.coef_ == 0) throw std::domain_error("division by zero");
  // (ca·10^ea) / (cb·10^eb) = q·10^-places  ⇒  q = ca·10^(ea-eb+places) / cb
  std::int64_t shift = exp_ - divisor.exp_ + places;
  Int n = coef_, d = divisor.coef_;
  if (shift >= 0)
    n *= Pow10(shift);
  else
    d *= Pow10(-shift);
  return Decimal(DivHalfAway(n, d), -static_cast<std::int64_t>(places));
}

Decimal Decimal::Round(int places) const {
  // No more places than asked, so there is nothing to round.
  if (exp_ >= -static_cast<std::int64_t>(places)) return *this;
  // 125e-3 to 2 places: drop = 1, and 125 ÷ 10 = 12.5 rounds to 13, giving 13e-2.
  std::int64_t drop = -static_cast<std::int64_t>(places) - exp_;
  return Decimal(DivHalfAway(coef_, Pow10(drop)), -static_cast<std::int64_t>(places));
}

int Decimal::Compare(const Decimal& o) const {
  Int ca, cb;
  std::int64_t exp;
  Align(*this, o, ca, cb, exp);
  return ca < cb ? -1 : (ca > cb ? 1 : 0);
}

std::string Decimal::String() const { return coef_.str() + "e" + std::to_string(exp_); }

std::optional<double> Decimal::ToDouble() const {
  // strtod rounds correctly to the nearest double; an exponent far outside the double range
  // gives ±HUGE_VAL (overflow) or 0 (underflow) at once.
  std::string text = String();
  errno = 0;
  double d = std::strtod(text.c_str(), nullptr);
  // Only overflow is refused. An underflow to 0 is returned as the value.
  if (std::isinf(d)) return std::nullopt;
  return d;
}

}  // namespace drvsvc::bll
