/*
 * Reads a JSON value as a double, with the error text telling an empty value from a non-numeric
 * one. It also finds the leftmost signed decimal number in a text.
 */
#include "kit/util/numberx/numberx.h"

namespace kit::numberx {

double GetFloatNumber(const nlohmann::json& data) {
  switch (data.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: throw NumberError(kErrEmpty);
    case nlohmann::json::value_t::number_float: return data.get<double>();
    case nlohmann::json::value_t::number_integer: return static_cast<double>(data.get<int64_t>());
    default: throw NumberError(kErrNotNumber);
  }
}

std::string GetNumberExp(std::string_view s) {
  auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  for (size_t i = 0; i < s.size(); ++i) {
    size_t p = i;
    // A '-' with no digit after it is passed over and the scan moves on one byte, so "--5": i=0
    // fails at p=1, and i=1 returns "-5".
    if (s[p] == '-') ++p;
    if (!digit(p)) continue;
    while (digit(p)) ++p;
    if (p < s.size() && s[p] == '.' && digit(p + 1)) {
      p += 1;
      while (digit(p)) ++p;
    }
    return std::string(s.substr(i, p - i));
  }
  return {};
}

}  // namespace kit::numberx
