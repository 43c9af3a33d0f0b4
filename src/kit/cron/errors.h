// How kit_cron reports a refused expression. Internal.
#pragma once

#include <string>

namespace kit::cron {

// Throws the error of a refused cron expression (a bad request: status 400, code 400).
[[noreturn]] void ThrowParseError(std::string text);

}  // namespace kit::cron
