// The one sweeping task of the local caches, on the process's timer engine: every period it drops
// the expired entries of every kind's local cache. Lookups never return expired entries anyway;
// the sweep only gives their memory back.
#pragma once

#include <chrono>

#include "kit/sync/timer_engine.h"

namespace cache {

inline constexpr std::chrono::minutes kSweepPeriod{10};

// Drops the expired entries of every local cache now.
void SweepAll();

// Schedules SweepAll every period; cancel the handle (or stop the engine) to end it.
kit::sync::TimerEngine::Handle StartSweeping(kit::sync::TimerEngine& timers,
                                             std::chrono::steady_clock::duration period = kSweepPeriod);

}  // namespace cache
