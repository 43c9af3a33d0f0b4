// Conversion of a command parameter from the engineering value a user enters to the raw value
// the device expects, by the settings of the command's first form entry.
#pragma once

#include <nlohmann/json.hpp>

#include "kit/errors/errors.h"

namespace drvsvc::bll {

// 400 / 130010020 "原始值为空": the parameter is null. Callers recognise it by identity and stop
// the command; every other conversion failure leaves the parameter as received.
const kit::errors::ResponseError& ErrValNil();

// The raw value for `raw` under the form entry `form` (its `tagValue` limits, `fixed` and `mod`).
// On success the result is a double, or `raw` itself when the exact result lies beyond the range
// of a double. Throws ResponseError: ErrValNil(), 130010021 (the entry is not a map),
// 130010022 "值非数字", 130010023 (`fixed` is not a decimal integer, or lies outside -30..30;
// `mod` is a text of more digits than a decimal may hold).
nlohmann::json convertValue(const nlohmann::json& form, const nlohmann::json& raw);

}  // namespace drvsvc::bll
