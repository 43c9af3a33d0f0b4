/*
 * Tests the JWS helpers: unpadded Base64URL segments both ways with the exact error of each bad
 * segment, HMAC against a known vector, a sign, split and verify round trip, and which algorithm
 * names are recognised and how strictly.
 */
#include <gtest/gtest.h>

#include "kit/auth/jws.h"

namespace kit::auth::jws {
namespace {

// Raw lengths 0 to 4 cover every remainder mod 3, so one and two leftover bytes end in two and
// three characters with no '=' ("f" gives "Zg", "fo" gives "Zm8"); the last case checks the URL
// alphabet's '-' and '_'.
TEST(Jws, SegmentsAreUnpaddedBase64URL) {
  struct Case {
    std::string raw, seg;
  } cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeSegment(c.raw), c.seg);
    EXPECT_EQ(DecodeSegment(c.seg), c.raw);
  }
  // Each bad segment must throw SegmentError with the byte offset: '+' is outside the URL
  // alphabet, five characters leave one dangling, '=' padding is refused and a single character is
  // never complete.
  struct Bad {
    const char* seg;
    const char* text;
  } bad[] = {
      {"Zm9v+", "illegal base64 data at input byte 4"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zg==", "illegal base64 data at input byte 2"},
      {"Z", "illegal base64 data at input byte 0"},
  };
  for (const auto& b : bad) {
    try {
      DecodeSegment(b.seg);
      ADD_FAILURE() << b.seg;
    } catch (const SegmentError& e) {
      EXPECT_STREQ(e.what(), b.text) << b.seg;
    }
  }
}

TEST(Jws, HmacMatchesKnownVectors) {
  // RFC 4231 test case 2.
  EXPECT_EQ(EncodeSegment(Hmac(Alg::HS256, "Jefe", "what do ya want for nothing?")),
            "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM");
  // The signing input is the first two segments and the dot between them, cut from the token by
  // their lengths; a different key or a different HMAC method must both fail to verify.
  const auto tok = Sign(Alg::HS256, "k", R"({"sub":"u"})");
  const auto parts = Split(tok);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(DecodeSegment(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
  const std::string input = tok.substr(0, parts[0].size() + 1 + parts[1].size());
  EXPECT_TRUE(Verify(Alg::HS256, "k", input, parts[2]));
  EXPECT_FALSE(Verify(Alg::HS256, "other", input, parts[2]));
  EXPECT_FALSE(Verify(Alg::HS512, "k", input, parts[2]));
}

// HmacAlg matches HMAC names only and is case-sensitive; KnownAlg also accepts RS256 and "none",
// but only in that exact spelling.
TEST(Jws, MethodNames) {
  EXPECT_EQ(HmacAlg("HS384"), Alg::HS384);
  EXPECT_FALSE(HmacAlg("hs256"));
  EXPECT_FALSE(HmacAlg("RS256"));
  EXPECT_TRUE(KnownAlg("RS256"));
  EXPECT_TRUE(KnownAlg("none"));
  EXPECT_FALSE(KnownAlg("None"));
}

}  // namespace
}  // namespace kit::auth::jws
