// An exact decimal number: an arbitrary-precision integer coefficient and a power of ten.
//
// Sums, differences and products are exact; a quotient and a rounding take a number of decimal
// places and round halves away from zero. Values come from doubles (the shortest digits that
// read back as the same double) or from decimal texts, and leave as the nearest double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

namespace drvsvc::bll {

class Decimal {
 public:
  Decimal() = default;

  // The shortest decimal that reads back as d; d must be finite.
  static Decimal FromDouble(double d);
  // The most digits a decimal text may hold (whole and fraction together).
  static constexpr std::size_t kMaxDigits = 1000;

  // [+-]digits[.digits] or [+-].digits, with an optional exponent [eE][+-]digits; nothing else
  // (no spaces, no infinities). Exponents beyond ±1e9 are refused. Throws std::length_error for
  // a text of more than kMaxDigits digits.
  static std::optional<Decimal> Parse(std::string_view text);

  Decimal operator+(const Decimal& o) const;
  Decimal operator-(const Decimal& o) const;
  Decimal operator*(const Decimal& o) const;
  // this ÷ divisor rounded to `places` decimal places; divisor must not be zero.
  Decimal DivRound(const Decimal& divisor, int places) const;
  // Rounded to `places` decimal places; a negative count rounds to tens, hundreds and so on.
  Decimal Round(int places) const;

  int Compare(const Decimal& o) const;
  bool operator<(const Decimal& o) const { return Compare(o) < 0; }
  bool operator>(const Decimal& o) const { return Compare(o) > 0; }
  bool operator==(const Decimal& o) const { return Compare(o) == 0; }

  // The nearest double; nullopt when the value lies beyond the range of a double.
  std::optional<double> ToDouble() const;
  // Plain scientific text, coefficient then exponent ("12345e-2").
  std::string String() const;
  friend void PrintTo(const Decimal& d, std::ostream* os) { *os << d.String(); }

 private:
  using Int = boost::multiprecision::cpp_int;
  Decimal(Int coef, std::int64_t exp);
  void Normalize();
  // Both values with the smaller of the two exponents.
  static void Align(const Decimal& a, const Decimal& b, Int& ca, Int& cb, std::int64_t& exp);

  Int coef_ = 0;
  std::int64_t exp_ = 0;  // value = coef_ × 10^exp_
};

}  // namespace drvsvc::bll
