// Cluster key slots: CRC16 (XMODEM) of the key, or of its hash tag, modulo 16384.
#pragma once

#include <cstdint>
#include <string_view>

namespace kit::redisdb {

inline constexpr int kSlotCount = 16384;

uint16_t Crc16(std::string_view data);

// The part of the key that is hashed: the text between the first "{" and the first "}" after
// it, when that text is not empty; else the whole key.
std::string_view HashTag(std::string_view key);

int KeySlot(std::string_view key);

}  // namespace kit::redisdb
