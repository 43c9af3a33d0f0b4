/*
 * Implements the lifecycle of a batch outcome log: outcomes are written under the log's mutex, the
 * first write publishes the log in the driver's table, and removal, either at once or through a
 * timer, unlists it and turns later writes into no-ops.
 */
#include "driver/bll/driver_batch.h"

#include "driver/bll/driver.h"
#include "kit/logger/logger.h"
#include "kit/sync/timer_engine.h"

namespace drvsvc::bll {

void BatchRunLog::Set(const std::string& key, std::string text) {
  std::lock_guard lk(mu_);
  if (removed_) return;
  outcomes_[key] = std::move(text);
  if (!listed_) {
    table_.Store(batchId_, shared_from_this());
    listed_ = true;
  }
}

void BatchRunLog::Remove() {
  std::lock_guard lk(mu_);
  removed_ = true;
  if (listed_) table_.Delete(batchId_);
  listed_ = false;
}

BatchRunLog::Outcomes BatchRunLog::Copy() const {
  std::lock_guard lk(mu_);
  return outcomes_;
}

void BatchRunLog::RemoveAfter(kit::sync::TimerEngine* timers, std::chrono::steady_clock::duration lifetime) {
  // The lambda holds a shared_ptr, so the log stays alive until the timer fires; an After result
  // of 0 means the timer was not taken, and removal then runs at once.
  auto remove = [self = shared_from_this()] { self->Remove(); };
  if (timers && timers->After(lifetime, remove) != 0) return;
  remove();
}

BatchRunLog::Outcomes Driver::GetBatchRunLog(const kit::contextx::Context& ctx, const std::string& batchId) {
  auto log = kit::logger::WithContext(ctx);
  if (auto found = batchRunLog.Load(batchId)) {
    auto outcomes = (*found)->Copy();
    log.Debugf("批量执行日志数据: %+v\n", outcomes);
    return outcomes;
  }
  log.Debugf("批量执行日志数据为空！");
  return {};
}

}  // namespace drvsvc::bll
