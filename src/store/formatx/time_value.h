// Points in time inside decoded values. Query filters are untyped values (nlohmann::json), and
// the filter rewriting stores points in time in them; JSON has no time kind, so a point in time
// is held as a binary value of its own subtype, which no JSON document can produce. The SQL
// translation recognises it with IsTimeValue and reads it back with TimeFromValue.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "kit/util/timex/time.h"

namespace formatx {

inline constexpr std::uint8_t kTimeValueSubtype = 0x54;

// The value that holds t (instant and zone).
nlohmann::json TimeValue(const kit::timex::Time& t);

bool IsTimeValue(const nlohmann::json& v);

// The point in time v holds, or none when v is no time value.
std::optional<kit::timex::Time> TimeFromValue(const nlohmann::json& v);

}  // namespace formatx
