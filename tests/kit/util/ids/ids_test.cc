#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/util/ids/ids.h"

namespace {

using namespace kit::ids;

TEST(Ids, ObjectIdTextTimeAndUniqueness) {
  std::time_t before = std::time(nullptr);
  ObjectID id = ObjectID::New();
  std::string hex = id.Hex();
  EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]{24}"))) << hex;
  EXPECT_GE(id.Timestamp(), before);
  EXPECT_LE(id.Timestamp(), std::time(nullptr));
  EXPECT_EQ(ObjectID::FromHex(hex), id);
  EXPECT_EQ(ObjectID::FromHex("64B7C0E3A1B2C3D4E5F60718").Hex(), "64b7c0e3a1b2c3d4e5f60718");
  EXPECT_TRUE(ObjectID().IsZero());
  EXPECT_EQ(ObjectID().Hex(), "000000000000000000000000");

  // Many ids from several threads never repeat.
  std::vector<std::vector<std::string>> per(4);
  std::vector<std::thread> threads;
  for (auto& v : per)
    threads.emplace_back([&v] {
      for (int i = 0; i < 5000; ++i) v.push_back(NewObjectID());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& v : per) {
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), 20000u);

  for (const char* bad : {"", "64b7c0e3a1b2c3d4e5f6071", "64b7c0e3a1b2c3d4e5f607189", "64b7c0e3a1b2c3d4e5f6071g"}) {
    EXPECT_FALSE(ObjectID::IsValidHex(bad)) << bad;
    EXPECT_THROW(ObjectID::FromHex(bad), std::invalid_argument) << bad;
  }
}

TEST(Ids, UuidVersions) {
  std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::regex v1("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string a = NewUUIDv4(), b = NewUUIDv1();
    EXPECT_TRUE(std::regex_match(a, v4)) << a;
    EXPECT_TRUE(std::regex_match(b, v1)) << b;
    seen.insert(a);
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, Base64LikeGo) {
  struct Case {
    std::string raw, std, url, raw_url;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_", "-_-_"},
      {"中文", "5Lit5paH", "5Lit5paH", "5Lit5paH"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64StdEncode(c.raw), c.std);
    EXPECT_EQ(Base64URLEncode(c.raw), c.url);
    EXPECT_EQ(Base64RawURLEncode(c.raw), c.raw_url);
    EXPECT_EQ(Base64StdDecode(c.std), c.raw);
    EXPECT_EQ(Base64URLDecode(c.url), c.raw);
    EXPECT_EQ(Base64RawURLDecode(c.raw_url), c.raw);
  }
  EXPECT_EQ(Base64StdDecode("Zm9v\r\nYmFy\n"), "foobar");  // line breaks are skipped
  const std::pair<const char*, const char*> bad[] = {
      {"Zg", "illegal base64 data at input byte 0"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"-_-_", "illegal base64 data at input byte 0"},
  };
  for (const auto& [in, msg] : bad) {
    try {
      Base64StdDecode(in);
      ADD_FAILURE() << in;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), msg) << in;
    }
  }
  EXPECT_THROW(Base64URLDecode("+/+/"), std::invalid_argument);
  EXPECT_THROW(Base64RawURLDecode("Zg=="), std::invalid_argument);
  EXPECT_THROW(Base64RawURLDecode("Z"), std::invalid_argument);
}

// One text per byte string: every respelling the lenient decoder lets through is refused.
TEST(Ids, CanonicalBase64RawURL) {
  for (const char* ok : {"", "Zg", "Zm8", "Zm9v", "Zm9vYg", "-_-_", "AA", "AAA"}) {
    EXPECT_FALSE(Base64RawURLNonCanonicalAt(ok)) << ok;
    EXPECT_EQ(Base64RawURLDecodeCanonical(ok), Base64RawURLDecode(ok)) << ok;
    EXPECT_EQ(Base64RawURLEncode(Base64RawURLDecodeCanonical(ok)), ok);
  }
  const std::pair<const char*, size_t> bad[] = {
      {"Zh", 1},       {"Zv", 1},    {"Zm9", 2},    {"Zm-", 2},  {"Zm9vYh", 5},
      {"Zm9v\n", 4},  {"\rZm9v", 0}, {"Zm\r9v", 2}, {"Zm9v ", 4}, {"Zg==", 2},
      {"Zm9v+", 4},    {"Zm9v/", 4}, {"Z", 0},      {"Zm9vY", 4}, {"Zm9v.", 4},
  };
  for (const auto& [in, at] : bad) {
    EXPECT_EQ(Base64RawURLNonCanonicalAt(in), at) << in;
    try {
      Base64RawURLDecodeCanonical(in);
      ADD_FAILURE() << in;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "illegal base64 data at input byte " + std::to_string(at)) << in;
    }
  }
  // The lenient decoder, which others rely on, still takes the respellings it took.
  EXPECT_EQ(Base64RawURLDecode("Zh"), "f");
  EXPECT_EQ(Base64RawURLDecode("Zm9v\r\n"), "foo");
}

TEST(Ids, Hex) {
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(HexDecode("007FfF"), std::string("\x00\x7f\xff", 3));
  EXPECT_EQ(HexDecode(""), "");
  EXPECT_THROW(HexDecode("abc"), std::invalid_argument);
  EXPECT_THROW(HexDecode("zz"), std::invalid_argument);
}

}  // namespace
