#include "driver/bll/driver_batch.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "driver/bll/driver.h"
#include "kit/contextx/values.h"
#include "kit/entitys/oplog.h"
#include "kit/errors/errors.h"
#include "kit/logger/logger.h"
#include "kit/sync/executor.h"
#include "kit/sync/timer_engine.h"
#include "kit/util/ids/ids.h"
#include "store/gormdb/query/query.h"

namespace drvsvc::bll {

namespace {

namespace errors = kit::errors;
using kit::contextx::Context;
using nlohmann::json;

std::string Text(const std::exception_ptr& e) { return errors::Text(e); }

// Up to retry + 1 attempts until the first success, each under a context of its own that the
// caller's request does not end and the time bound does; key's log entry takes the outcome of
// every attempt. The trace id goes along so that the attempts' log lines stay with the batch
// call's. The service's lifetime bounds them too.
template <class Attempt>
void Attempts(const Context& lifetime, std::int64_t retry, const std::string& traceId, BatchRunLog& log,
              const std::string& key, Attempt&& attempt) {
  for (std::int64_t left = retry; left >= 0; --left) {
    const BoundContext bounded = BoundContext::Own(lifetime, traceId, ServiceTimeout());
    try {
      attempt(bounded.ctx());
      log.Set(key, kBatchRunSucceeded);
      return;
    } catch (...) {
      log.Set(key, Text(std::current_exception()));
    }
  }
}

// The entry that a failed batch call leaves in the operation log.
kit::entitys::LogSchema FailureEntry(const BatchRunConfig& config, const entity::Command& command,
                                     const std::string& userId, const std::string& clientIp) {
  kit::entitys::LogSchema entry;
  entry.type = "批量发送指令";
  entry.table = std::make_shared<kit::entitys::TableSchema>();
  entry.table->id = config.TableId;
  entry.tableData = json{{"ids", config.TableDataIds ? json(*config.TableDataIds) : json(nullptr)}};
  entry.user = std::make_shared<kit::entitys::UserSchema>();
  entry.user->id = userId;
  entry.remoteAddr = clientIp;
  entry.data = json{{"name", command.Name}, {"params", command.Params}};
  entry.signatures = command.Signatures ? kit::json::ToValue(*command.Signatures) : json(nullptr);
  if (command.Authorizers) entry.authorizers = kit::entitys::OptList<std::string>(*command.Authorizers);
  return entry;
}

// The records of a batch: the listed ids, else the ids of the records the query selects.
std::vector<std::string> BatchRecords(Driver& d, const Context& ctx, const std::string& projectId,
                                      const BatchRunConfig& config) {
  if (config.TableDataIds && !config.TableDataIds->empty()) return *config.TableDataIds;
  gormdb::QueryOption query;
  try {
    query = gormdb::ParseQueryOption(config.Query);
  } catch (...) {
    throw errors::Wrap400Err(std::current_exception(), 130010016);
  }
  std::vector<json> found;
  d.ApiClient->QueryTableDataByTableId(ctx, projectId, config.TableId, query, &found);
  std::vector<std::string> ids;
  ids.reserve(found.size());
  for (const json& record : found)
    if (record.is_object() && record.contains("id") && record["id"].is_string())
      ids.push_back(record["id"].get<std::string>());
  return ids;
}

// What the background tasks of one "sync" or "async" batch share. The command is never written
// after the batch call: each attempt copies it.
struct RecordBatch {
  RecordBatch(Driver& d, std::string trigger, std::string ip, std::string user, std::string project,
              std::string table, std::string trace, entity::Command cmd, std::vector<std::string> records,
              std::shared_ptr<BatchRunLog> outcomes)
      : driver(d), triggerType(std::move(trigger)), clientIp(std::move(ip)), userId(std::move(user)),
        projectId(std::move(project)), tableId(std::move(table)), traceId(std::move(trace)),
        command(std::move(cmd)), ids(std::move(records)), log(std::move(outcomes)) {}

  Driver& driver;
  std::string triggerType, clientIp, userId, projectId, tableId, traceId;
  entity::Command command;
  std::vector<std::string> ids;
  std::shared_ptr<BatchRunLog> log;
  std::atomic<std::size_t> next{0};  // the next record an "async" task takes

  // One record's attempts, each a whole single command on a copy of the batch's command.
  void Record(const std::string& id) {
    Attempts(driver.Lifetime, command.Retry, traceId, *log, id, [&](const Context& ctx) {
      entity::Command attempt = command;
      attempt.Table = tableId;
      attempt.TableData = id;
      driver.run(ctx, triggerType, clientIp, userId, projectId, attempt);
    });
  }
  void All() {
    for (const auto& id : ids) Record(id);
  }
  void Take() {
    for (std::size_t i = next++; i < ids.size(); i = next++) Record(ids[i]);
  }
};

// Starts the tasks of a "sync" (one task, records in order) or "async" batch (a few tasks that
// take the records one by one). Fails when the executor takes no task at all (stopped, or its
// queue is full).
void StartRecords(Driver& d, std::shared_ptr<RecordBatch> batch, bool sideBySide) {
  std::size_t tasks = sideBySide ? std::min(kBatchAsyncTasks, batch->ids.size()) : 1;
  std::size_t started = 0;
  for (std::size_t i = 0; i < tasks; ++i) {
    bool queued = d.Executor && d.Executor->Submit([batch, sideBySide] {
      if (sideBySide)
        batch->Take();
      else
        batch->All();
    });
    if (!queued) break;
    ++started;
  }
  // Once one task runs it takes every record, so a refusal after that loses nothing.
  if (started > 0) return;
  if (!d.Executor || d.Executor->Stopped()) throw errors::PlainError("批量发送指令任务无法启动: 后台执行器已停止");
  throw errors::PlainError("批量发送指令任务无法启动: 批量任务队列已满");
}

}  // namespace

std::string Driver::BatchRun(const Context& ctx, const std::string& triggerType,
                             const std::string& clientIp, const std::string& userId,
                             const std::string& projectId, const BatchRunConfig& config) {
  entity::Command command = config.Command;
  command.Signatures = config.Signatures;
  command.Authorizers = config.Authorizers;
  kit::entitys::LogSchema failure = FailureEntry(config, command, userId, clientIp);
  try {
    if (config.TableId.empty()) throw errors::New400Response(130010015, "指令配置中工作表id为空");
    CheckRetry(command);
    std::vector<std::string> ids = BatchRecords(*this, ctx, projectId, config);
    if (ids.empty()) throw errors::New400Response(130010017, "绑定的资产或者筛选出的资产为空");

    auto log = std::make_shared<BatchRunLog>(batchRunLog, kit::ids::NewUUIDv4());
    // Every way out from here starts the log's removal clock.
    struct RemoveLater {
      Driver& d;
      const std::shared_ptr<BatchRunLog>& log;
      ~RemoveLater() { log->RemoveAfter(d.Timers.get(), d.batchRunLogLifetime); }
    } removeLater{*this, log};

    const bool all = config.Type == "all";
    if (!all && config.Type != "sync" && config.Type != "async")
      throw errors::New400Response(130010018, "指令配置中类型未找到");
    const std::string traceId = kit::contextx::TraceID(ctx);
    if (all) {
      Attempts(Lifetime, command.Retry, traceId, *log, kBatchRunKey, [&](const Context& actx) {
        entity::Command attempt = command;
        batchRun(actx, triggerType, clientIp, userId, projectId, config.TableId, ids, attempt);
      });
      return log->BatchId();
    }
    auto batch = std::make_shared<RecordBatch>(*this, triggerType, clientIp, userId, projectId, config.TableId,
                                               traceId, command, std::move(ids), log);
    StartRecords(*this, std::move(batch), config.Type == "async");
    return log->BatchId();
  } catch (...) {
    auto err = std::current_exception();
    failure.message = Text(err);
    try {
      // An audit write: the caller's leaving does not cancel it.
      const BoundContext own = BoundContext::Own(Lifetime, kit::contextx::TraceID(ctx), ServiceTimeout());
      ApiClient->CreateLog(own.ctx(), projectId, failure, nullptr);
    } catch (...) {
      kit::logger::WithContext(ctx).Warnf("保存日志数据错误:%s", Text(std::current_exception()));
    }
    std::rethrow_exception(err);
  }
}

json Driver::batchRun(const Context& ctx, const std::string& triggerType, const std::string& clientIp,
                      const std::string& userId, const std::string& projectId, const std::string& tableId,
                      const std::vector<std::string>& ids, const entity::Command& command) {
  entity::DriverInstructSchema record = InstructRecord(userId, tableId, ids);
  record.command = command;
  // One entry for the whole batch: its records under tableDatas, no single record, no signatures.
  kit::entitys::LogSchema entry =
      TryEntry("发送指令", tableId, "", userId, clientIp, {{"name", command.Name}, {"params", command.Params}});
  entry.tableData = nullptr;
  entry.tableDatas = record.tableData;
  TryTrail trail = openTrail(triggerType, projectId, userId, std::move(entry));
  trail.writeLogFailureAsWarning = true;  // and no final trigger: an "all" batch starts no flows
  return runClosed(ctx, trail, [&]() -> json {
    storeInstruct(ctx, trail, record);
    try {
      ApiClient->GetTableSchema(ctx, projectId, tableId, nullptr);
    } catch (...) {
      throw errors::Wrap400Err(std::current_exception(), 130010034);
    }
    CommandDefinition def = this->command(ctx, projectId, command);
    applyParamsScript(ctx, def.definition);
    kit::logger::WithContext(ctx).Debugf("处理后查询到的指令信息为: %+v", def.definition);
    std::string text;
    try {
      text = kit::json::Marshal(def.definition);
    } catch (...) {
      throw errors::Wrap400Err(std::current_exception(), 130010036);
    }
    return GrpcBatchRun(ctx, projectId, servingService(projectId, tableId), tableId, ids, trail.serialNo,
                        std::move(text));
  });
}

}  // namespace drvsvc::bll
