/*
 * Checks how keys map to cluster slots: the CRC16 checksum and the slot of fixed keys, then which
 * part of a key is hashed when it carries a brace tag.
 */
#include <gtest/gtest.h>

#include "kit/redisdb/slots.h"

namespace kit::redisdb {
namespace {

TEST(Slots, Crc16MatchesTheClusterReference) {
  EXPECT_EQ(Crc16("123456789"), 0x31C3);
  EXPECT_EQ(KeySlot("foo"), 12182);
  EXPECT_EQ(KeySlot(""), 0);
}

TEST(Slots, HashTags) {
  struct Case {
    const char* key;
    const char* hashed;
  } cases[] = {
      {"{user1000}.following", "user1000"},
      {"foo{}{bar}", "foo{}{bar}"},  // empty first tag: the whole key
      {"foo{{bar}}zap", "{bar"},
      {"foo{bar}{zap}", "bar"},
      {"no-tag", "no-tag"},
      {"open{only", "open{only"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HashTag(c.key), c.hashed) << c.key;
    // A tagged key must land in the same slot as its tag alone, so that keys sharing a tag share a
    // slot.
    EXPECT_EQ(KeySlot(c.key), KeySlot(c.hashed)) << c.key;
  }
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("{user1000}.followers"));
}

}  // namespace
}  // namespace kit::redisdb
