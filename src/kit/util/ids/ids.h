// Identifiers: 12-byte object ids and UUID texts.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "kit/util/ids/encoding.h"

namespace kit::ids {

// 12 bytes: seconds since the epoch (4, big-endian), a random value fixed per process (5) and a
// counter that starts at a random value (3). Written as 24 lower-case hex digits.
class ObjectID {
 public:
  ObjectID() = default;  // the zero id
  explicit ObjectID(const std::array<uint8_t, 12>& bytes) : bytes_(bytes) {}

  static ObjectID New();
  // Throws std::invalid_argument unless text is 24 hex digits.
  static ObjectID FromHex(std::string_view text);
  static bool IsValidHex(std::string_view text);

  std::string Hex() const;
  std::time_t Timestamp() const;
  bool IsZero() const;
  const std::array<uint8_t, 12>& bytes() const { return bytes_; }

  friend bool operator==(const ObjectID&, const ObjectID&) = default;
  friend auto operator<=>(const ObjectID&, const ObjectID&) = default;

 private:
  std::array<uint8_t, 12> bytes_{};
};

// New object id as its 24-digit hex text.
std::string NewObjectID();

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case.
std::string NewUUIDv4();
// Time-based (version 1), lower case.
std::string NewUUIDv1();

}  // namespace kit::ids
