#pragma once

// The one place where error messages and log texts are formatted: Go verbs through kit::gofmt.

#include <string>
#include <string_view>

#include "kit/gofmt/gofmt.h"

namespace kit::errors::detail {

template <class... A>
std::string Format(std::string_view f, const A&... args) {
  return gofmt::Sprintf(f, args...);
}

}  // namespace kit::errors::detail
