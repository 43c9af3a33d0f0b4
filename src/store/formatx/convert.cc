/*
 * Implements the text of a float and of a decoded JSON scalar for formatx's conversions.
 */
#include "store/formatx/convert.h"

#include "kit/json/number.h"

namespace formatx {

std::string detail::FloatText(double v) { return kit::json::FormatFloat(v, 'f', -1, 64); }

std::string InterfaceTypeToString(const nlohmann::json& t) {
  switch (t.type()) {
    case nlohmann::json::value_t::boolean: return t.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer: return std::to_string(t.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(t.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return detail::FloatText(t.get<double>());
    case nlohmann::json::value_t::string: return t.get<std::string>();
    // Null, arrays, objects and every other JSON type give the empty text.
    default: return {};
  }
}

}  // namespace formatx
