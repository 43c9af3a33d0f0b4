// The text of one scalar value, as record ids, department ids and select-column options are
// written into cache keys and flow data. The kind is the value's exact type: booleans, signed
// and unsigned integers of every width, float and double, and texts have a text; null and every
// other type (lists, maps, points in time, enumerations, records, pointers, plain char) give the
// empty text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace formatx {

namespace detail {

// Go's strconv.FormatFloat(v, 'f', -1, 64): shortest round-trip digits in fixed notation;
// "NaN", "+Inf", "-Inf"; "-0" for negative zero.
std::string FloatText(double v);

template <class T>
inline constexpr bool kIsSignedInt =
    std::is_same_v<T, signed char> || std::is_same_v<T, short> || std::is_same_v<T, int> ||
    std::is_same_v<T, long> || std::is_same_v<T, long long>;

template <class T>
inline constexpr bool kIsUnsignedInt =
    std::is_same_v<T, unsigned char> || std::is_same_v<T, unsigned short> || std::is_same_v<T, unsigned> ||
    std::is_same_v<T, unsigned long> || std::is_same_v<T, unsigned long long>;

}  // namespace detail

// A decoded value: JSON numbers (doubles), integers put in by code, booleans and texts have a
// text; null, lists, maps and points in time give the empty text.
std::string InterfaceTypeToString(const nlohmann::json& t);

// A value of a static type, by the same rules.
template <class T>
std::string InterfaceTypeToString(const T& t) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return t ? "true" : "false";
  } else if constexpr (detail::kIsSignedInt<U>) {
    return std::to_string(static_cast<long long>(t));
  } else if constexpr (detail::kIsUnsignedInt<U>) {
    return std::to_string(static_cast<unsigned long long>(t));
  } else if constexpr (std::is_same_v<U, float> || std::is_same_v<U, double>) {
    return detail::FloatText(static_cast<double>(t));
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return std::string(t);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return t ? std::string(t) : std::string();
  } else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    return std::string(t);
  } else {
    return {};
  }
}

}  // namespace formatx
