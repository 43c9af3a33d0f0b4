#pragma once

// Internal: the text of a thrown value, measured before it is made.

#include <cstddef>
#include <functional>
#include <limits>
#include <string>

#include "flow/jsengine/sm.h"

namespace jsengine::detail {

struct ErrorText {
  std::string text;
  bool stopped = false;  // the run had to stop while the text was made, so it says nothing
};

// The interpreter's text of the pending exception: message and position. Clears it. A thrown
// value of any kind is measured first, and each part of its text again before it is copied out
// of the engine: a text longer than max_bytes is not made, the error says so instead. Making
// it may run script code (a toString, a getter), which the run's end stops as any other.
ErrorText TakeErrorText(JSContext* cx, std::size_t max_bytes = std::numeric_limits<std::size_t>::max(),
                        const std::function<bool()>& ended = {});

}  // namespace jsengine::detail
