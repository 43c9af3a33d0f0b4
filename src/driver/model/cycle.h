// The store of cleaning and archiving plans (table "driver_instruct_cron" of each project) and the
// mover of instruction records between the live tables and the archive tables.
//
//   auto store = std::make_shared<InstructCycle>(apiClient, db, executor);
//   std::string id = store->InsertCycleConfig(ctx, "p1", &plan, "clean", user);
//   std::int64_t n = store->HandleLogs(ctx, "p1", "archive", start, end, condition);  // moves in the background
//   ...
//   store->Stop();   // at shutdown, before the SQL store closes: ends and waits for the moves
//
// Plan operations run on the caller's task with its Context. A move runs on the executor in
// batches of 1000 instruction records, each batch one transaction that copies (archiving) and
// deletes its instructions, their relations and their status reports, so a failure in the
// middle of a batch leaves every record in exactly one place. A move ends when the service
// stops (Stop), at the latest after its current statement.
#pragma once

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "driver/entity/cycle.h"
#include "driver/entity/driver_instruct.h"
#include "driver/entity/driver_instruct_log.h"
#include "driver/entity/driver_instruct_relation.h"
#include "kit/contextx/context.h"
#include "kit/sync/executor.h"
#include "kit/util/timex/timex.h"
#include "store/gormdb/gormdb.h"

namespace drvsvc::model {

using kit::contextx::Context;

// Instructions handled per batch of a move or of a deletion of archived records.
inline constexpr std::int64_t kArchiveBatch = 1000;

// The live tables of instruction records and their archive tables.
inline constexpr std::string_view kInstructTable = "driver_instruct";
inline constexpr std::string_view kRelationTable = "driver_instruct_relations";
inline constexpr std::string_view kInstructLogTable = "driver_instruct_log";
inline constexpr std::string_view kInstructArchiveTable = "driver_instruct_archive";
inline constexpr std::string_view kRelationArchiveTable = "driver_instruct_relations_archive";
inline constexpr std::string_view kInstructLogArchiveTable = "driver_instruct_log_archive";

class InstructCycle {
 public:
  // grpcClient sends the operation logs (may be null: logs are then dropped with a warning);
  // executor runs the moves. Each operation log is sent under a context of its own, bounded by
  // logTimeout and ended with lifetime (the service's own, which ends when a stop has taken its
  // bound).
  InstructCycle(std::shared_ptr<apiclient::Client> grpcClient, std::shared_ptr<gormdb::Client> db,
                std::shared_ptr<kit::sync::Executor> executor, Context lifetime = Context::Background(),
                std::chrono::milliseconds logTimeout = std::chrono::seconds(60));
  ~InstructCycle();  // Stop()
  InstructCycle(const InstructCycle&) = delete;
  InstructCycle& operator=(const InstructCycle&) = delete;

  // ---- plans ----

  // Stamps the last-edit time with now; with create also the creation time, and enables the plan.
  static entity::CycleConfig* NewWrap(entity::CycleConfig* plan, bool create);

  // Stores a new plan (filled in place: user, id when empty, times, enabled) and logs the
  // creation. Throws 400/130050001 "插入数据无效" without a plan, the conversion's error, or the
  // plain error "新增指令状态周期任务失败: %s"; a name that another plan of the task type holds
  // already reads "新增指令状态周期任务失败: 配置名称 [%s] 已经存在".
  std::string InsertCycleConfig(const Context& ctx, const std::string& projectId, entity::CycleConfig* plan,
                                std::string_view taskType, const entity::UserInfo& user);
  // Plans of the task type; without the caller's projection only the columns of a list.
  std::int64_t QueryCycleConfig(const Context& ctx, const std::string& projectId, gormdb::QueryOption query,
                                std::string_view taskType, std::vector<entity::CycleEntity>& rows);
  // By id alone; an id without a row gives an empty row.
  entity::CycleEntity QueryCycleConfigById(const Context& ctx, const std::string& projectId, const std::string& id,
                                           std::string_view taskType);
  std::optional<entity::CycleEntity> QueryCycleConfigByName(const Context& ctx, const std::string& projectId,
                                                            const std::string& name, std::string_view taskType);
  // Returns the number of plans updated (0 is no error, and the change is still logged).
  std::int64_t UpdateCycleConfig(const Context& ctx, const std::string& projectId, const std::string& planName,
                                 const entity::CycleEntity* row, std::string_view taskType,
                                 const entity::UserInfo& user);
  std::int64_t DeleteCycleConfigByNames(const Context& ctx, const std::string& projectId,
                                        const std::vector<std::string>& names, std::string_view taskType,
                                        const entity::UserInfo& user);
  bool ConfigExists(const Context& ctx, const std::string& projectId, const std::string& name,
                    std::string_view taskType);
  // Where the project's plans are stored: projects whose plans share one table (all of them
  // under SQLite) give the same text, so a stored plan is one (table, task type, name).
  std::string PlanTable(const std::string& projectId) const;
  // Sends one operation log with a context of its own; a failure is logged and thrown.
  void InsertLog(const std::string& projectId, const entity::OperationLog& log);
  void ConfigLog(const std::string& projectId, const std::string& operation, const entity::CycleConfig& plan);

  // ---- moving instruction records ----

  // TransferArcLogs with its outcome logged.
  std::int64_t HandleLogs(const Context& ctx, const std::string& projectId, std::string_view taskType,
                          const kit::timex::Time& before, const kit::timex::Time& after,
                          const entity::Condition& condition);
  // Counts the instruction records of the range (either time may be the earlier, a zero time is
  // the earliest) that match the condition and starts their move ("archive") or deletion
  // (any other task type) in the background; returns the count. Throws 400/130050001 when both
  // times are zero, the store's error of the count, and a plain error when the move cannot start.
  std::int64_t TransferArcLogs(const Context& ctx, const std::string& projectId, std::string_view taskType,
                               const kit::timex::Time& before, const kit::timex::Time& after,
                               const entity::Condition& condition);
  // Deletes the archived records of the range that match the whole condition, within the call;
  // returns the number of archived instructions deleted (0 when nothing was ever archived).
  std::int64_t DeleteArcLogByConfigs(const Context& ctx, const std::string& projectId,
                                     const kit::timex::Time& before, const kit::timex::Time& after,
                                     const entity::Condition& condition);

  // Moves the archived records of the instruction ids (with their relations and status reports)
  // back into the live tables, in one transaction: a row whose id is live already fails the
  // whole restore and leaves everything as it was. Ids that are not archived are no error.
  void RestoreLogByIDs(const Context& ctx, const std::string& projectId, const std::vector<std::string>& ids);
  // Deletes the archived records of the instruction ids with their relations and status reports,
  // in one transaction; returns the number of archived instructions deleted. Fails with the
  // store's error in a project that never archived anything.
  std::int64_t DeleteArcLogs(const Context& ctx, const std::string& projectId, const std::vector<std::string>& ids);

  // Plain reads of the archive tables with the query as it comes: the count (when the query asks
  // for it, else 0) and the rows (none while nothing was ever archived).
  std::pair<std::int64_t, std::vector<entity::DriverInstruct>> QueryArcInstruct(const Context& ctx,
                                                                                const std::string& projectId,
                                                                                const gormdb::QueryOption& query);
  std::pair<std::int64_t, std::vector<entity::DriverInstructRelation>> QueryArcInstructRelation(
      const Context& ctx, const std::string& projectId, const gormdb::QueryOption& query);
  std::pair<std::int64_t, std::vector<entity::DriverInstructLog>> QueryArcInstructLog(
      const Context& ctx, const std::string& projectId, const gormdb::QueryOption& query);
  // The archived instruction row; an empty row for an id that is not archived, the store's
  // not-found error (404) in a project without archive table.
  entity::DriverInstruct QueryArcLogById(const Context& ctx, const std::string& projectId, const std::string& id);

  // The platform client of the operation logs, which the archived-record joins use too (may be null).
  const std::shared_ptr<apiclient::Client>& ApiClient() const { return GrpcClient; }

  // Ends the moves (each stops after its current statement, its open batch rolled back) and
  // waits for them; later moves are refused. Idempotent.
  void Stop();
  // Waits until no move runs; false when one still runs after timeout.
  bool WaitMoves(std::chrono::milliseconds timeout);

 private:
  void MoveBatches(const std::string& projectId, const std::string& taskType, const gormdb::QueryOption& batch,
                   std::int64_t count, std::int64_t batches);
  // One batch of a move in one transaction: its records read (and locked), copied when
  // archiving, and deleted. Returns the serial numbers of the relations it archived.
  nlohmann::json MoveBatch(const std::string& projectId, bool archive, const gormdb::QueryOption& batch);
  // After an archive batch: moves the live status reports of the serial numbers whose relations
  // it archived, which a writer that does not wait for the relation (an insert of a report by
  // id, say) stored live after the batch read their reports. It reads no other live report, so
  // its cost follows what the run archives. A report that cannot move (its id archived already,
  // say) is logged and skipped; a failure is logged.
  void MoveStrayReports(const std::string& projectId, const nlohmann::json& serials);

  std::shared_ptr<apiclient::Client> GrpcClient;
  std::shared_ptr<gormdb::Client> DB;
  std::shared_ptr<kit::sync::Executor> executor_;
  Context lifetime_;
  std::chrono::milliseconds logTimeout_;

  Context stopCtx_;
  kit::contextx::CancelFunc stop_;
  std::mutex mu_;
  std::condition_variable idle_;
  int moves_ = 0;
  bool stopped_ = false;
};

}  // namespace drvsvc::model
