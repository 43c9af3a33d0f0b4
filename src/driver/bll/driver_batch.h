// Batch runs: one command sent to many records of one table, as one batch request ("all") or
// record by record in the background ("sync" one after the other, "async" side by side), with the
// log of outcomes that callers read back by the batch id.
//
//   std::string id = driver.BatchRun(ctx, "user", ip, userId, project, config);
//   auto outcomes = driver.GetBatchRunLog(ctx, id);   // {"batchRun": "指令执行成功！"} ...
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/bll/driver_reload_map.h"
#include "driver/entity/driver_command.h"
#include "kit/json/json.h"

namespace kit::sync {
class TimerEngine;
}

namespace drvsvc::bll {

// The request of a batch run.
struct BatchRunConfig {
  std::string TableId;
  // When it has entries they are the records, in this order, and Query is not used.
  std::optional<std::vector<std::string>> TableDataIds;
  std::string Query;  // JSON text of a QueryOption over the table's records
  std::string Type;   // "all", "sync" or "async", compared exactly
  entity::Command Command;
  std::optional<std::vector<entity::ElectronicSignature>> Signatures;
  std::optional<std::vector<std::string>> Authorizers;

  KIT_FIELDS(BatchRunConfig, KIT_FIELD(TableId, "tableId"), KIT_FIELD(TableDataIds, "tableDataIds"),
             KIT_FIELD(Query, "query"), KIT_FIELD(Type, "type"), KIT_FIELD(Command, "command"),
             KIT_FIELD(Signatures, "signatures"), KIT_FIELD(Authorizers, "authorizers"))
};

// The key of the one outcome of an "all" batch.
inline constexpr const char* kBatchRunKey = "batchRun";
// The outcome of a successful attempt.
inline constexpr const char* kBatchRunSucceeded = "指令执行成功！";
// How long a batch's log stays readable after the batch call returned.
inline constexpr std::chrono::seconds kBatchRunLogLifetime{3600};
// The most records of one "async" batch that run at the same time: its records are taken by this
// many tasks of the executor, so that a large batch neither starts a thread per record nor
// queues a task per record.
inline constexpr std::size_t kBatchAsyncTasks = 8;

// The outcomes of one batch: key (the record id, or kBatchRunKey) to the text of its latest
// attempt. Every write and every copy holds the log's own lock.
//
// A log enters its table with its first outcome and leaves it for good when it is removed: an
// outcome that comes later is dropped, so no log outlives its removal.
class BatchRunLog : public std::enable_shared_from_this<BatchRunLog> {
 public:
  using Table = SyncMap<std::string, std::shared_ptr<BatchRunLog>>;
  using Outcomes = std::map<std::string, std::string>;

  // Made through std::make_shared only.
  BatchRunLog(Table& table, std::string batchId) : table_(table), batchId_(std::move(batchId)) {}
  BatchRunLog(const BatchRunLog&) = delete;
  BatchRunLog& operator=(const BatchRunLog&) = delete;

  const std::string& BatchId() const { return batchId_; }

  // Sets key's outcome; the first one puts the log into its table under the batch id.
  void Set(const std::string& key, std::string text);
  // Takes the log out of its table; later outcomes are dropped.
  void Remove();
  // Remove() after lifetime, on the timer engine. Without an engine that takes the timer (the
  // service is stopping) the log goes at once, so that none is left behind.
  void RemoveAfter(kit::sync::TimerEngine* timers, std::chrono::steady_clock::duration lifetime);
  Outcomes Copy() const;

 private:
  Table& table_;
  const std::string batchId_;
  mutable std::mutex mu_;
  Outcomes outcomes_;
  bool listed_ = false;
  bool removed_ = false;
};

}  // namespace drvsvc::bll
