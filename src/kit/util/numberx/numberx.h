// Numbers read from decoded values and from texts.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace kit::numberx {

// A plain error with one of the texts "该字段值为空" or "该字段不是数字".
class NumberError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kErrEmpty = "该字段值为空";
inline constexpr const char* kErrNotNumber = "该字段不是数字";

// A decoded value: null is "该字段值为空"; a number (JSON numbers are doubles; a signed integer
// built in code) is its double; an unsigned integer, text, bool, list or object is "该字段不是数字".
double GetFloatNumber(const nlohmann::json& data);

// Typed values: signed integers of 8-64 bits and float/double (a float widens exactly, so 0.1f
// reads 0.10000000149011612), directly or through a pointer or optional; an empty pointer or
// optional is "该字段值为空"; any other type is "该字段不是数字".
template <class T>
double GetFloatNumber(const T& data) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    throw NumberError(kErrEmpty);
  } else if constexpr (std::is_pointer_v<U> && !std::is_same_v<std::remove_cv_t<std::remove_pointer_t<U>>, char>) {
    if (data == nullptr) throw NumberError(kErrEmpty);
    using P = std::remove_cv_t<std::remove_pointer_t<U>>;
    if constexpr ((std::is_integral_v<P> && std::is_signed_v<P> && !std::is_same_v<P, char> && !std::is_same_v<P, bool>) ||
                  std::is_floating_point_v<P>)
      return static_cast<double>(*data);
    else
      throw NumberError(kErrNotNumber);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U> && !std::is_same_v<U, char> &&
                       !std::is_same_v<U, bool>) {
    return static_cast<double>(data);
  } else if constexpr (std::is_floating_point_v<U>) {
    return static_cast<double>(data);
  } else {
    throw NumberError(kErrNotNumber);
  }
}

template <class T>
double GetFloatNumber(const std::optional<T>& data) {
  if (!data) throw NumberError(kErrEmpty);
  return GetFloatNumber(&*data);
}

// The leftmost match of -?\d+(\.\d+)? in data (ASCII digits), or "" when there is none:
// "abc-12.5x" gives "-12.5", "1.2.3" gives "1.2", "12." gives "12".
std::string GetNumberExp(std::string_view data);

}  // namespace kit::numberx
