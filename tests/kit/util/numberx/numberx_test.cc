#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/json/reader.h"
#include "kit/util/numberx/numberx.h"

namespace {

using kit::numberx::GetFloatNumber;
using kit::numberx::GetNumberExp;
using kit::numberx::NumberError;

template <class T>
std::string ErrorOf(const T& v) {
  try {
    GetFloatNumber(v);
  } catch (const NumberError& e) {
    return e.what();
  }
  return "";
}

TEST(Numberx, GetFloatNumberOfTypedValues) {
  EXPECT_EQ(GetFloatNumber(int8_t{-8}), -8);
  EXPECT_EQ(GetFloatNumber(int16_t{300}), 300);
  EXPECT_EQ(GetFloatNumber(int32_t{-70000}), -70000);
  EXPECT_EQ(GetFloatNumber(int64_t{-3}), -3);
  EXPECT_EQ(GetFloatNumber(2.5), 2.5);
  EXPECT_EQ(GetFloatNumber(0.1f), 0.10000000149011612);
  int64_t i = 7;
  float f = 0.5f;
  EXPECT_EQ(GetFloatNumber(&i), 7);
  EXPECT_EQ(GetFloatNumber(&f), 0.5);
  EXPECT_EQ(GetFloatNumber(std::optional<int32_t>(4)), 4);

  EXPECT_EQ(ErrorOf(uint8_t{5}), "该字段不是数字");
  EXPECT_EQ(ErrorOf(uint64_t{5}), "该字段不是数字");
  EXPECT_EQ(ErrorOf(std::string("12")), "该字段不是数字");
  EXPECT_EQ(ErrorOf("12"), "该字段不是数字");
  EXPECT_EQ(ErrorOf(true), "该字段不是数字");
  EXPECT_EQ(ErrorOf(std::vector<int>{1}), "该字段不是数字");
  unsigned u = 1;
  EXPECT_EQ(ErrorOf(&u), "该字段不是数字");
  EXPECT_EQ(ErrorOf(nullptr), "该字段值为空");
  EXPECT_EQ(ErrorOf(static_cast<const int64_t*>(nullptr)), "该字段值为空");
  EXPECT_EQ(ErrorOf(std::optional<double>()), "该字段值为空");
}

TEST(Numberx, GetFloatNumberOfDecodedValues) {
  auto v = kit::json::Parse(R"({"n":12,"f":-0.25,"s":"12","b":true,"l":[1],"o":{},"z":null})");
  EXPECT_EQ(GetFloatNumber(v["n"]), 12);
  EXPECT_EQ(GetFloatNumber(v["f"]), -0.25);
  EXPECT_EQ(GetFloatNumber(nlohmann::json(int64_t{-3})), -3);
  for (const char* k : {"s", "b", "l", "o"}) EXPECT_EQ(ErrorOf(v[k]), "该字段不是数字") << k;
  EXPECT_EQ(ErrorOf(nlohmann::json(uint64_t{5})), "该字段不是数字");
  EXPECT_EQ(ErrorOf(v["z"]), "该字段值为空");
}

TEST(Numberx, GetNumberExp) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc-12.5x", "-12.5"}, {"1.2.3", "1.2"}, {"12.", "12"},    {"no digits", ""}, {"", ""},
      {"--5", "-5"},          {"-.5", "5"},     {"x7y8", "7"},   {"last 3 days", "3"}, {"-", ""},
      {"00.010", "00.010"},   {"１２3", "3"},   {"a-b-1", "-1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GetNumberExp(in), want) << in;
}

}  // namespace
