/*
 * Defines both MapCopy overloads, each returning a new value built from src by copying.
 */
#include "kit/json/copy.h"

namespace kit::json {

std::map<std::string, nlohmann::json> MapCopy(const std::map<std::string, nlohmann::json>& src) {
  return std::map<std::string, nlohmann::json>(src.begin(), src.end());
}

nlohmann::json MapCopy(const nlohmann::json& src) {
  // Any non-object value, such as an array, number or null, yields an empty object rather than a
  // copy.
  if (!src.is_object()) return nlohmann::json::object();
  return src;
}

}  // namespace kit::json
