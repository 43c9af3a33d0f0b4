// The JSON reader. Untyped values follow Go: every number is a double. Errors are DecodeError
// with the byte offset, line and column of the problem.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/json/errors.h"

namespace kit::json {

struct ParseOptions {
  // false (the untyped rule): every number becomes a double.
  // true: integer literals that fit stay int64 / uint64, which typed decoding into integer
  // fields needs to keep values above 2^53 exact.
  bool keep_integers = false;
  // Objects and lists nested deeper than this are refused, as Go does.
  int max_depth = 10000;
};

// Parses one JSON value; white space around it is allowed, anything else after it is an error.
// Invalid UTF-8 inside strings becomes U+FFFD, a lone surrogate escape U+FFFD.
nlohmann::json Parse(std::string_view text, const ParseOptions& options = {});

}  // namespace kit::json
