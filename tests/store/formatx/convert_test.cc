// Texts of scalar values and of lists of values.

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "kit/json/reader.h"
#include "store/formatx/format.h"
#include "store/formatx/support.h"

namespace formatx {
namespace {

using nlohmann::json;

// Booleans and every integer width print in full at both ends of their range, and strings print
// verbatim. Null, enums, structs, containers, times and pointers all yield an empty text.
TEST(InterfaceTypeToString, TypedValues) {
  enum class Color { kRed = 1 };
  struct Id {
    std::string value;
  };
  EXPECT_EQ(InterfaceTypeToString(true), "true");
  EXPECT_EQ(InterfaceTypeToString(false), "false");
  EXPECT_EQ(InterfaceTypeToString(static_cast<std::int8_t>(-128)), "-128");
  EXPECT_EQ(InterfaceTypeToString(static_cast<std::int16_t>(-32768)), "-32768");
  EXPECT_EQ(InterfaceTypeToString(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(InterfaceTypeToString(static_cast<std::uint8_t>(255)), "255");
  EXPECT_EQ(InterfaceTypeToString(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(InterfaceTypeToString(std::numeric_limits<std::uint32_t>::max()), "4294967295");
  // A float is widened to double before printing, so 0.1f shows every digit of the widened value,
  // while 2.5f, exact in binary, prints short.
  EXPECT_EQ(InterfaceTypeToString(0.1f), "0.10000000149011612");
  EXPECT_EQ(InterfaceTypeToString(2.5f), "2.5");
  EXPECT_EQ(InterfaceTypeToString(std::string("abc")), "abc");
  EXPECT_EQ(InterfaceTypeToString(std::string()), "");
  EXPECT_EQ(InterfaceTypeToString("lit"), "lit");
  EXPECT_EQ(InterfaceTypeToString(nullptr), "");
  EXPECT_EQ(InterfaceTypeToString(Color::kRed), "");
  EXPECT_EQ(InterfaceTypeToString(Id{"x"}), "");
  EXPECT_EQ(InterfaceTypeToString(std::vector<int>{1}), "");
  EXPECT_EQ(InterfaceTypeToString(std::map<std::string, int>{{"a", 1}}), "");
  EXPECT_EQ(InterfaceTypeToString(testing::Local(2024, 5, 15)), "");
  int i = 3;
  EXPECT_EQ(InterfaceTypeToString(&i), "");
}

// Doubles print in fixed notation with the shortest digits that read back to the same value. 1e21
// is written out, 123456789012345678 becomes the nearest double 123456789012345680, -0 keeps its
// sign, and NaN and the infinities get fixed words.
TEST(InterfaceTypeToString, FloatsInFixedNotation) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {3.0, "3"},
      {2.5, "2.5"},
      {-0.25, "-0.25"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456789012345678.0, "123456789012345680"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InterfaceTypeToString(c.v), c.want);
    // A double held in a json value must print exactly like the bare double.
    EXPECT_EQ(InterfaceTypeToString(json(c.v)), c.want);
  }
}

TEST(InterfaceTypeToString, DecodedValues) {
  // JSON numbers arrive as doubles.
  json doc = kit::json::Parse(R"({"a":12,"b":1.50,"c":123456789012345678,"d":"id-1","e":"","f":null,
                                   "g":[1],"h":{"x":1},"i":true})");
  EXPECT_EQ(InterfaceTypeToString(doc["a"]), "12");
  EXPECT_EQ(InterfaceTypeToString(doc["b"]), "1.5");
  // Past 2^53 a parsed number loses its last digits, with the same rounding as the bare double
  // above.
  EXPECT_EQ(InterfaceTypeToString(doc["c"]), "123456789012345680");
  EXPECT_EQ(InterfaceTypeToString(doc["d"]), "id-1");
  // An empty string, null, arrays and objects all give an empty text.
  EXPECT_EQ(InterfaceTypeToString(doc["e"]), "");
  EXPECT_EQ(InterfaceTypeToString(doc["f"]), "");
  EXPECT_EQ(InterfaceTypeToString(doc["g"]), "");
  EXPECT_EQ(InterfaceTypeToString(doc["h"]), "");
  EXPECT_EQ(InterfaceTypeToString(doc["i"]), "true");
  // Integers put in by code, and points in time.
  EXPECT_EQ(InterfaceTypeToString(json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  // Integers stored as integers keep all their digits, while a time value still gives an empty
  // text.
  EXPECT_EQ(InterfaceTypeToString(json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(InterfaceTypeToString(TimeValue(testing::Local(2024, 5, 15))), "");
}

// An empty string is kept as an element, while null and objects, whose text is also empty, are
// dropped, so the text alone does not decide what is dropped.
TEST(InterfaceListToStringList, KeepsEmptyTextsDropsValuesWithoutText) {
  json list = json::array({nullptr, "a", 1.0, 2.5, "", {{"k", 1}}, false});
  json before = list;
  EXPECT_EQ(InterfaceListToStringList(list), (std::vector<std::string>{"a", "1", "2.5", "", "false"}));
  // The input list is only read, never modified.
  EXPECT_EQ(list, before);
  EXPECT_TRUE(InterfaceListToStringList(json::array()).empty());
  EXPECT_TRUE(InterfaceListToStringList(json::array({nullptr, json::object(), json::array({1})})).empty());
  // A non-array input yields an empty list, as does an array in which no element converts.
  EXPECT_TRUE(InterfaceListToStringList(json(nullptr)).empty());
}

}  // namespace
}  // namespace formatx
