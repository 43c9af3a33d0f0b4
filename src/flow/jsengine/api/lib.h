#pragma once

// The host object that scripts reach as the global `apilib`; one is shared by all engines.

#include <cstdint>

#include "kit/contextx/context.h"

namespace jsengine::api {

class Lib {
 public:
  // Blocks the calling thread for ms milliseconds; 0 or less returns at once.
  void SleepMill(std::int64_t ms) const;
  // As above, but ends early when ctx ends: false then, true when the whole time passed.
  bool SleepMill(const kit::contextx::Context& ctx, std::int64_t ms) const;

  static const Lib& Shared();
};

}  // namespace jsengine::api
