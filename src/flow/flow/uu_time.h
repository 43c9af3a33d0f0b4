// The unique nanosecond stamp of a flow run: the clock's millisecond, then below it a byte of
// this process (mod 99) and a counter (mod 9999), so stamps of one millisecond differ within a
// process until 9999 of them share it.
#pragma once

#include <cstdint>

#include "kit/util/timex/time.h"

namespace flowx::uu_time {

// The stamp of moment t.
int64_t GetFromTimestamp(const kit::timex::Time& t);
// The stamp of now.
int64_t GetTime();

}  // namespace flowx::uu_time
