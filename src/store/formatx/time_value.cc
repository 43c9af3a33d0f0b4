/*
 * Stores a point in time as a binary value of subtype kTimeValueSubtype and reads it back.
 * TimeValue writes a 17-byte big-endian header, then the zone name. IsTimeValue checks the
 * subtype, the length and the zone-kind byte before TimeFromValue reads the same offsets.
 */
#include "store/formatx/time_value.h"

#include <string>
#include <vector>

namespace formatx {
namespace {

using kit::timex::Location;
using kit::timex::Time;

// Layout: seconds (8 bytes), nanoseconds (4), zone kind (1), zone offset (4), zone name (rest);
// integers big-endian.
constexpr size_t kHeader = 17;

// Writes the low bytes most significant first: Put(b, 0x0102, 2) appends 01 02.
void Put(std::vector<std::uint8_t>& b, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The caller guarantees the bytes exist; IsTimeValue checks the header length.
std::uint64_t Get(const std::vector<std::uint8_t>& b, size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + i];
  return v;
}

}  // namespace

nlohmann::json TimeValue(const Time& t) {
  std::vector<std::uint8_t> b;
  const Location& loc = t.location();
  b.reserve(kHeader + loc.name().size());
  // Negative seconds pass through the unsigned cast and come back by the int64 cast in
  // TimeFromValue.
  Put(b, static_cast<std::uint64_t>(t.Unix()), 8);
  Put(b, static_cast<std::uint32_t>(t.Nanosecond()), 4);
  b.push_back(static_cast<std::uint8_t>(loc.kind()));
  // A negative offset is restored through the uint32-to-int32 casts on reading.
  Put(b, static_cast<std::uint32_t>(loc.fixed_offset()), 4);
  b.insert(b.end(), loc.name().begin(), loc.name().end());
  return nlohmann::json::binary(std::move(b), kTimeValueSubtype);
}

bool IsTimeValue(const nlohmann::json& v) {
  if (!v.is_binary()) return false;
  const auto& b = v.get_binary();
  // Byte 12 is the zone kind; no kind beyond kFixed is accepted.
  return b.has_subtype() && b.subtype() == kTimeValueSubtype && b.size() >= kHeader &&
         b[12] <= static_cast<std::uint8_t>(Location::Kind::kFixed);
}

std::optional<Time> TimeFromValue(const nlohmann::json& v) {
  if (!IsTimeValue(v)) return std::nullopt;
  const auto& b = v.get_binary();
  auto sec = static_cast<std::int64_t>(Get(b, 0, 8));
  auto nsec = static_cast<std::int64_t>(Get(b, 8, 4));
  auto kind = static_cast<Location::Kind>(b[12]);
  auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(Get(b, 13, 4)));
  Time t = Time::Unix(sec, nsec);
  switch (kind) {
    // Only the fixed kind uses the stored name and offset.
    case Location::Kind::kLocal: return t;
    case Location::Kind::kUTC: return t.UTC();
    case Location::Kind::kFixed:
      return t.In(Location::Fixed(std::string(b.begin() + kHeader, b.end()), offset));
  }
  return t;
}

}  // namespace formatx
