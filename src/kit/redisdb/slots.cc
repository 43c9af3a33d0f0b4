/*
 * Computes the cluster slot of a key as a table-driven CRC16 of its hash tag, modulo kSlotCount.
 */
#include "kit/redisdb/slots.h"

#include <array>

namespace kit::redisdb {

namespace {

// Entry i is byte i run through eight shift steps, which lets Crc16 take a whole byte per table
// look-up.
constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) {
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    t[i] = crc;
  }
  return t;
}

constexpr auto kTable = MakeTable();

}  // namespace

uint16_t Crc16(std::string_view data) {
  uint16_t crc = 0;
  for (const unsigned char c : data) {
    crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ c) & 0xff]);
  }
  return crc;
}

std::string_view HashTag(std::string_view key) {
  const auto open = key.find('{');
  if (open == std::string_view::npos) return key;
  const auto close = key.find('}', open + 1);
  // An empty tag counts as none. For "a{}b{c}" the first "}" sits right after "{", so the whole
  // key is hashed; for "user{42}:x" only "42" is hashed.
  if (close == std::string_view::npos || close == open + 1) return key;
  return key.substr(open + 1, close - open - 1);
}

int KeySlot(std::string_view key) { return Crc16(HashTag(key)) % kSlotCount; }

}  // namespace kit::redisdb
