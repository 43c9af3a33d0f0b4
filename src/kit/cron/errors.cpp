/*
 * Reports a refused cron expression as std::invalid_argument carrying the parser's text.
 */
#include "kit/cron/errors.h"

#include <stdexcept>

namespace kit::cron {

void ThrowParseError(std::string text) { throw std::invalid_argument(std::move(text)); }

}  // namespace kit::cron
