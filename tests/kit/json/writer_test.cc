#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kit/json/json.h"

namespace {

using nlohmann::json;
using kit::json::Marshal;

struct NumberCase {
  double value;
  const char* text;
};

// Expected texts are what Go's encoding/json writes for these float64 values.
TEST(JsonWriter, NumbersInGoShortestForm) {
  // The cases bracket the form switch: 1e20 is written in full but 1e21 as 1e+21, and 1e-6 in full
  // but 1e-7 in exponent form. 9007199254740993.0 rounds to 2^53 at compile time, so its text ends
  // in 2.
  const NumberCase cases[] = {
      {1, "1"},
      {0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100, "100"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.2345e-10, "1.2345e-10"},
      {1e-100, "1e-100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
      {3.14159, "3.14159"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(json(c.value)), c.text) << c.text;
}

TEST(JsonWriter, Float32UsesItsOwnShortestForm) {
  std::string out;
  // Bit size 32 picks the shortest digits that read back as the same float, so the widened 0.1f
  // prints as 0.1. A json value holds only the double, so that information is lost and all 17
  // digits appear.
  kit::json::AppendJsonFloat(out, static_cast<double>(0.1f), 32);
  EXPECT_EQ(out, "0.1");
  EXPECT_EQ(kit::json::Marshal(0.1f), "0.1");
  EXPECT_EQ(Marshal(json(static_cast<double>(0.1f))), "0.10000000149011612");
}

TEST(JsonWriter, IntegersExact) {
  // Written as a subtraction because 9223372036854775808 alone does not fit a signed literal. Both
  // extremes must print without passing through a double.
  EXPECT_EQ(Marshal(json(int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  EXPECT_EQ(Marshal(json(uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(Marshal(json(42)), "42");
}

TEST(JsonWriter, NanAndInfinityAreEncodingErrors) {
  // Each non-finite value must fail at top level, inside an array after a valid element, and
  // through the plain double overload.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(Marshal(json(v)), kit::json::EncodeError);
    EXPECT_THROW(Marshal(json::array({1, v})), kit::json::EncodeError);
    EXPECT_THROW(kit::json::Marshal(v), kit::json::EncodeError);
  }
  try {
    Marshal(json(std::nan("")));
  } catch (const kit::json::EncodeError& e) {
    EXPECT_STREQ(e.what(), "json: unsupported value: NaN");
  }
}

struct StringCase {
  std::string in;
  const char* out;
};

TEST(JsonWriter, StringEscapes) {
  const StringCase cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"中文", "\"中文\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"😀", "\"😀\""},
      // Invalid UTF-8: each bad byte becomes \ufffd on its own, as in Go.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(json(c.in)), c.out) << c.out;
}

TEST(JsonWriter, ObjectsSortedCompact) {
  // Insertion order differs from output order. Bytewise sorting puts the empty key first,
  // uppercase before lowercase, and the multibyte é last.
  json v = {{"b", 1}, {"a", json::array({true, nullptr, "x"})}, {"B", json::object()}, {"\xc3\xa9", 2}, {"", 0}};
  EXPECT_EQ(Marshal(v), R"({"":0,"B":{},"a":[true,null,"x"],"b":1,"é":2})");
  EXPECT_EQ(Marshal(json::array()), "[]");
  EXPECT_EQ(Marshal(json()), "null");
  // Keys are escaped like values.
  EXPECT_EQ(Marshal(json{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(JsonWriter, MarshalIndentLikeGo) {
  // The default indent is two spaces, and empty containers stay {} and [] on one line. Commas,
  // colons and braces inside strings do not affect layout, and a scalar comes out unchanged.
  json v = {{"a", 1}, {"b", json::array({1, 2})}, {"c", json::object()}, {"d", json::array()}, {"e", "x,y:{"}};
  EXPECT_EQ(kit::json::MarshalIndent(v),
            "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {},\n  \"d\": [],\n  \"e\": \"x,y:{\"\n}");
  EXPECT_EQ(kit::json::MarshalIndent(json(1), "\t"), "1");
  EXPECT_EQ(kit::json::MarshalIndent(json{{"a", {{"b", "q\\\"{"}}}}, "\t"),
            "{\n\t\"a\": {\n\t\t\"b\": \"q\\\\\\\"{\"\n\t}\n}");
}

TEST(JsonWriter, FormatFloatMatchesStrconv) {
  struct Case {
    double v;
    char fmt;
    int prec;
    const char* out;
  };
  // A precision of -1 means the shortest form. A 'g' or 'e' exponent has at least two digits
  // (1e+06). 'f' with precision 0 rounds 2.5 half to even, giving 2. NaN and -Inf come out as
  // those words in every format.
  const Case cases[] = {
      {1, 'g', -1, "1"},           {1e6, 'g', -1, "1e+06"},      {123456, 'g', -1, "123456"},
      {1.5e-5, 'g', -1, "1.5e-05"}, {0.0001, 'g', -1, "0.0001"}, {1e21, 'f', -1, "1000000000000000000000"},
      {0.5, 'f', 6, "0.500000"},   {2.5, 'f', 0, "2"},           {1234.5678, 'e', 3, "1.235e+03"},
      {1e-7, 'e', -1, "1e-07"},    {100, 'g', 3, "100"},         {1234, 'g', 3, "1.23e+03"},
      {1.0, 'g', 3, "1"},          {0, 'g', -1, "0"},            {-0.0, 'g', -1, "-0"},
      {std::nan(""), 'g', -1, "NaN"}, {-std::numeric_limits<double>::infinity(), 'f', 2, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(kit::json::FormatFloat(c.v, c.fmt, c.prec), c.out) << c.out;
  // Bit size 64 treats the widened float as a double and prints all of its digits, while 32 gives
  // 0.1.
  EXPECT_EQ(kit::json::FormatFloat(static_cast<double>(0.1f), 'f', -1, 64), "0.10000000149011612");
  EXPECT_EQ(kit::json::FormatFloat(static_cast<double>(0.1f), 'g', -1, 32), "0.1");
}

}  // namespace
