/*
 * These tests cover convertValue, which takes a raw JSON number and a form entry and returns a
 * double. The entry's optional tagValue limits are applied first: either linear scaling from the
 * value range onto the raw range, or clamping to the value range when no raw range is given. The
 * result is then rounded to "fixed" places, then multiplied by "mod". Limits, fixed and mod may be
 * numbers or texts; unreadable ones are ignored or refused with distinct codes. The arithmetic
 * runs on Decimal, whose parsing, rounding and digit bound are tested last.
 */
#include "driver/bll/convert_value.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "driver/bll/decimal.h"

namespace drvsvc::bll {
namespace {

using Json = nlohmann::json;

// Builds a form entry whose tagValue holds all four limits, which turns on linear scaling.
Json Limits(Json minValue, Json maxValue, Json minRaw, Json maxRaw) {
  return {{"tagValue",
           {{"minValue", minValue}, {"maxValue", maxValue}, {"minRaw", minRaw}, {"maxRaw", maxRaw}}}};
}

struct Case {
  const char* name;
  Json form;
  Json raw;
  Json want;
};

TEST(ConvertValue, WorkedExamplesAndEdgeValues) {
  const Case cases[] = {
      {"scale", Limits(0, 100, 0, 4000), 25, 1000.0},
      {"scale from the value as received", Limits(0, 100, 0, 4000), 150, 6000.0},
      {"offset range", Limits(4, 20, 0, 27648), 12, 13824.0},
      {"16-place quotient", Limits(0, 3, 0, 3000), 2, 2000.0},
      {"upper bound only", Json{{"tagValue", {{"minValue", 0}, {"maxValue", 100}}}}, 150, 100.0},
      {"lower bound only", Json{{"tagValue", {{"minValue", 0}, {"maxValue", 100}}}}, -5, 0.0},
      {"fixed 2", Json{{"fixed", 2}}, 12.345, 12.35},
      {"fixed text, half away from zero", Json{{"fixed", "1"}}, -2.25, -2.3},
      {"fixed -2 rounds to hundreds", Json{{"fixed", -2}}, 1234, 1200.0},
      {"mod 0.1 carries no float error", Json{{"mod", 0.1}}, 35, 3.5},
      {"mod text", Json{{"mod", "10"}}, 1.5, 15.0},
      {"round before multiply", Json{{"fixed", 1}, {"mod", 3}}, 1.26, 3.9},
      {"scale, round, multiply", [] {
         Json f = Limits(0, 10, 0, 1000);
         f["fixed"] = 0;
         f["mod"] = 2;
         return f;
       }(),
       3.336, 668.0},
      {"integer beyond 2^53 passes through a double", Json::object(), 9007199254740993ULL,
       9007199254740992.0},
      {"equal limits: bounding only", Limits(5, 5, 0, 100), 12, 5.0},
      {"limits as texts", Limits("0", "100", "0", "4000"), 25, 1000.0},
      {"unreadable limit text counts as absent", Limits("abc", 100, 0, 4000), 150, 100.0},
      {"infinite limit text counts as absent", Limits("inf", 100, 0, 4000), 150, 100.0},
      {"fixed 1.9 is one place", Json{{"fixed", 1.9}}, 2.26, 2.3},
      {"mod abc ignored", Json{{"mod", "abc"}}, 7, 7.0},
      {"no settings", Json::object(), 42, 42.0},
      {"null entry is empty", Json(), 4.5, 4.5},
      {"fixed of another kind ignored", Json{{"fixed", true}}, 1.25, 1.25},
      {"beyond a double: unconverted", Json{{"mod", "1e400"}}, 3, 3},
      {"huge exponent text stays cheap", Json{{"mod", "1e999999999"}}, 3, 3},
      {"tiny value", Json{{"mod", 2}}, 1e-7, 2e-7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json got = convertValue(c.form, c.raw);
    EXPECT_EQ(got, c.want) << got.dump();
    // Where a double is expected, an integer of equal value must not pass, since EXPECT_EQ on json
    // compares numbers across kinds.
    if (c.want.is_number_float()) {
      EXPECT_TRUE(got.is_number_float());
    }
  }
}

TEST(ConvertValue, Failures) {
  try {
    // A null value is refused with the shared ErrValNil record, whatever the form says.
    convertValue(Json::object(), Json());
    FAIL();
  } catch (const kit::errors::ResponseError& e) {
    EXPECT_TRUE(e.SameRecord(ErrValNil()));
    EXPECT_EQ(e.Code(), 130010020);
    EXPECT_EQ(e.StatusCode(), 400);
  }

  struct Bad {
    const char* name;
    Json form;
    Json raw;
    std::int64_t code;
  };
  const Bad cases[] = {
      {"text value", Json::object(), "12", 130010022},
      {"boolean value", Json::object(), true, 130010022},
      {"list value", Json::object(), Json::array({1}), 130010022},
      {"entry is a list", Json::array({1}), 1, 130010021},
      {"entry is a text", "x", 1, 130010021},
      {"fixed text not an integer", Json{{"fixed", "x"}}, 1, 130010023},
      {"fixed text with a fraction", Json{{"fixed", "1.5"}}, 1, 130010023},
      {"fixed text beyond 32 bits", Json{{"fixed", "99999999999"}}, 1, 130010023},
      {"fixed too many places", Json{{"fixed", 31}}, 1, 130010023},
      {"fixed too many tens", Json{{"fixed", "-31"}}, 1, 130010023},
      {"fixed a huge number", Json{{"fixed", 1e300}}, 1, 130010023},
      {"mod of too many digits", Json{{"mod", std::string(100001, '7')}}, 1, 130010023},
      {"mod of too many zeros", Json{{"mod", "1" + std::string(1000000, '0')}}, 1, 130010023},
      {"mod of too many fraction digits", Json{{"mod", "0." + std::string(1000, '0') + "1"}}, 1, 130010023},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      convertValue(c.form, c.raw);
      ADD_FAILURE() << "no error";
    } catch (const kit::errors::ResponseError& e) {
      EXPECT_EQ(e.Code(), c.code);
      EXPECT_EQ(e.StatusCode(), 400);
      EXPECT_FALSE(e.Error().empty());
    }
  }
}

TEST(Decimal, ExactArithmeticAndRounding) {
  auto d = [](const char* s) { return *Decimal::Parse(s); };
  EXPECT_EQ(Decimal::FromDouble(0.1) + Decimal::FromDouble(0.2), d("0.3"));
  // DivRound keeps 16 places, rounding the last one half away from zero.
  EXPECT_EQ(d("2").DivRound(d("3"), 16), d("0.6666666666666667"));
  EXPECT_EQ(d("-2").DivRound(d("3"), 16), d("-0.6666666666666667"));
  // Round(2) rounds half away from zero in both signs: 0.125 becomes 0.13 and −0.125 becomes
  // −0.13.
  EXPECT_EQ(d("0.125").Round(2), d("0.13"));
  EXPECT_EQ(d("-0.125").Round(2), d("-0.13"));
  EXPECT_EQ(d("150").Round(-2), d("200"));
  EXPECT_EQ(d("1.5e3"), d("1500"));
  EXPECT_EQ(d(".5"), d("0.50"));
  EXPECT_EQ(d("0.09") + d("0.018"), d("0.108"));  // leading zeros are not octal
  for (const char* bad : {"", "+", ".", "1e", "e5", "1 ", " 1", "0x10", "inf", "1e+-2", "1..2"})
    EXPECT_FALSE(Decimal::Parse(bad).has_value()) << bad;
  EXPECT_FALSE(d("1e400").ToDouble().has_value());
  // Up to the digit bound a text reads, trailing and leading zeros included; beyond it, an error.
  const std::string zeros(Decimal::kMaxDigits - 1, '0');
  EXPECT_EQ(d(("1" + zeros).c_str()), d(("1e" + std::to_string(zeros.size())).c_str()));
  EXPECT_EQ(d(("0." + zeros.substr(1) + "1").c_str()), d(("1e-" + std::to_string(zeros.size())).c_str()));
  EXPECT_EQ(d((zeros + "5").c_str()), d("5"));
  EXPECT_EQ(d(("-" + zeros + "0").c_str()), d("0"));
  // Each of these exceeds kMaxDigits once its zeros are counted, so parsing throws
  // std::length_error rather than returning nullopt.
  for (const std::string& big : {"1" + zeros + "0", std::string(100001, '9'), "." + zeros + "12", "1" + zeros + ".5e3"})
    EXPECT_THROW(Decimal::Parse(big), std::length_error) << big.size();
  // The smallest subnormal and the largest finite double convert to Decimal and back exactly.
  EXPECT_EQ(*Decimal::FromDouble(5e-324).ToDouble(), 5e-324);
  EXPECT_EQ(*Decimal::FromDouble(1.7976931348623157e308).ToDouble(), 1.7976931348623157e308);
}

}  // namespace
}  // namespace drvsvc::bll
