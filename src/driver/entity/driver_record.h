// What the driver's own records share in their conversions between row and API form: failures
// are ResponseErrors with status 400 that name the offending field and keep the cause, times
// are read with the kit's layout guessing in local time and written as RFC 3339.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "kit/entitys/common.h"
#include "kit/errors/errors.h"
#include "kit/util/timex/time.h"

namespace drvsvc::entity {

// The failure in flight (call inside a catch block) as code on field, with the cause's text.
[[noreturn]] void ThrowFieldCause(std::int64_t code, std::string_view field);

// Runs step; any failure becomes code on field, wrapping the failure.
template <class F>
void FieldStep(std::int64_t code, std::string_view field, F&& step) {
  try {
    step();
  } catch (...) {
    ThrowFieldCause(code, field);
  }
}

// A form's time text as a time (layout guessed from the text, clock reading in local time).
// Throws kit::timex::ParseError.
kit::timex::Time ReadFormTime(std::string_view text);

// A row's time as the form's text: RFC 3339 with whole seconds in the time's own zone; empty for
// the zero time (a row read without its time column).
std::string WriteFormTime(const kit::timex::Time& t);

}  // namespace drvsvc::entity
