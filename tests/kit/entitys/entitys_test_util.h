// Small helpers shared by the record tests.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kit/util/timex/time.h"

namespace entitys_test {

// The text of the failure f throws, or nothing when it succeeds.
template <class F>
std::optional<std::string> ThrownText(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
}

// The text of the failure f throws, or "" when it succeeds.
template <class F>
std::string FailureOf(F&& f) {
  return ThrownText(std::forward<F>(f)).value_or("");
}

// The text of the failure f throws, or "<no failure>" when it succeeds.
template <class F>
std::string FailureText(F&& f) {
  return ThrownText(std::forward<F>(f)).value_or("<no failure>");
}

inline bool StartsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

inline kit::timex::Time Local(int y, int mo, int d, int h, int mi, int s) {
  return kit::timex::Time::Date(y, mo, d, h, mi, s, 0, kit::timex::Location::Local());
}

}  // namespace entitys_test
