/*
 * Drops the expired entries of every kind's process-local cache in one pass, and schedules that
 * pass on a timer engine at a fixed period.
 */
#include "flow/cache/sweep.h"

#include "flow/cache/department.h"
#include "flow/cache/flow.h"
#include "flow/cache/system_variable.h"
#include "flow/cache/table.h"
#include "flow/cache/table_data.h"
#include "flow/cache/user.h"

namespace cache {

// The caches are swept one after another, each under its own write lock, so only one kind's
// lookups wait at a time.
void SweepAll() {
  table::LocalCache().Sweep();
  table_data::LocalCache().Sweep();
  user::LocalCache().Sweep();
  department::LocalCache().Sweep();
  system_variable::LocalCache().Sweep();
  flow::LocalCache().Sweep();
  flow::FailureCache().Sweep();
}

kit::sync::TimerEngine::Handle StartSweeping(kit::sync::TimerEngine& timers, std::chrono::steady_clock::duration period) {
  return timers.Every(period, &SweepAll);
}

}  // namespace cache
