// The archive mover of InstructCycle: cleaning and archiving instruction records in batches, and
// deleting archived records by range and condition.
#include <algorithm>
#include <functional>
#include <span>
#include <utility>

#include "driver/model/archive_rows.h"
#include "driver/model/cycle.h"
#include "kit/errors/errors.h"
#include "kit/gofmt/gofmt.h"
#include "kit/logger/logger.h"

namespace drvsvc::model {

namespace {

using gormdb::QueryOption;
using kit::timex::Time;

const std::string kInstruct(kInstructTable);
const std::string kRelation(kRelationTable);
const std::string kInstructLog(kInstructLogTable);
const std::string kInstructArchive(kInstructArchiveTable);
const std::string kRelationArchive(kRelationArchiveTable);
const std::string kInstructLogArchive(kInstructLogArchiveTable);

void CheckRange(const Time& before, const Time& after) {
  if (before.IsZero() && after.IsZero())
    throw kit::errors::New400Response(130050001, "起始时间与结束时间不能同时为空");
}

nlohmann::json IdsOf(const kit::entitys::OptList<entity::IdName>& list, bool names) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : *list) out.push_back(names ? e.Name : e.Id);
  return out;
}

nlohmann::json In(nlohmann::json list) { return nlohmann::json{{"$in", std::move(list)}}; }

// The records of the range (both ends included, in either order) that match the condition.
gormdb::Map RangeFilter(const Time& before, const Time& after, const entity::Condition& c) {
  const Time& from = before.After(after) ? after : before;
  const Time& to = before.After(after) ? before : after;
  gormdb::Map f;
  f["time"] = nlohmann::json{{"$gte", from.FormatRFC3339Nano()}, {"$lte", to.FormatRFC3339Nano()}};
  if (c.Tables.has_elements()) f["table"] = In(IdsOf(c.Tables, false));
  if (c.TableRecord && !c.TableRecord->Id.empty()) f["tableData"] = nlohmann::json{{"$regex", c.TableRecord->Id}};
  if (c.Users.has_elements()) f["user"] = In(IdsOf(c.Users, false));
  if (c.Commands.has_elements()) f["command.name"] = IdsOf(c.Commands, true);
  return f;
}

QueryOption Filtered(gormdb::Map filter, std::initializer_list<const char*> columns = {}) {
  QueryOption q;
  q.Filter = std::move(filter);
  for (const char* c : columns) q.Project[c] = 1;
  return q;
}

// A read inside a transaction of rows that the transaction copies or deletes: they stay locked
// until it ends, so an update or delete committed meanwhile is either in what it read or waits.
QueryOption Locked(QueryOption q) {
  q.ForUpdate = true;
  return q;
}

// Runs step; a failure is logged with onFail before it travels on.
template <class F>
auto Logged(const std::function<void(const std::string&)>& onFail, F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (...) {
    onFail(kit::errors::Text(std::current_exception()));
    throw;
  }
}

std::function<void(const std::string&)> LogError(std::string_view format) {
  return [format](const std::string& err) { kit::logger::Errorf(format, err); };
}
std::function<void(const std::string&)> LogProjectError(std::string_view format, const std::string& projectId) {
  return [format, projectId](const std::string& err) { kit::logger::Errorf(format, projectId, err); };
}

// The ids of rows, as a list for an "$in" filter.
template <class Row>
nlohmann::json RowIds(const std::vector<Row>& rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : rows) out.push_back(r.ID);
  return out;
}

// The instructions of one batch with their relations and status reports, read inside the
// batch's transaction.
struct Batch {
  std::vector<ArcInstruct> instructs;
  std::vector<ArcRelation> relations;
  std::vector<ArcLog> logs;
  nlohmann::json ids = nlohmann::json::array();
  nlohmann::json serials = nlohmann::json::array();
};

// Reads the relations of b's instructions from relationTable and their serial numbers (in
// order, duplicates kept).
void ReadRelations(gormdb::SimpleClient& tx, const Context& ctx, const std::string& projectId,
                   const std::string& relationTable, Batch& b) {
  for (const auto& r : b.instructs) b.ids.push_back(r.ID);
  kit::logger::Debugf("查询指令关系开始");
  Logged(LogError("查询指令状态关系错误: %s"), [&] {
    return tx.FindMany(ctx, projectId, relationTable,
                       Locked(Filtered({{"instructid", In(b.ids)}}, {"id", "instructid", "serialNo"})), &b.relations);
  });
  kit::logger::Debugf("查询指令关系结束");
  for (const auto& r : b.relations) b.serials.push_back(r.SerialNo);
}

}  // namespace

std::int64_t InstructCycle::HandleLogs(const Context& ctx, const std::string& projectId, std::string_view taskType,
                                       const Time& before, const Time& after, const entity::Condition& condition) {
  try {
    std::int64_t n = TransferArcLogs(ctx, projectId, taskType, before, after, condition);
    kit::logger::Infof("项目[%s]处理指令记录成功: 共%d条记录", projectId, n);
    return n;
  } catch (...) {
    kit::logger::Errorf("项目[%s]处理指令记录失败: %s", projectId, kit::errors::Text(std::current_exception()));
    throw;
  }
}

std::int64_t InstructCycle::TransferArcLogs(const Context& ctx, const std::string& projectId,
                                            std::string_view taskType, const Time& before, const Time& after,
                                            const entity::Condition& condition) {
  CheckRange(before, after);
  QueryOption counting = Filtered(RangeFilter(before, after, condition));
  counting.WithCount = true;
  counting.WithoutBody = false;
  std::int64_t count = DB->FindCount(ctx, projectId, kInstruct, counting);

  QueryOption batch = Filtered(counting.Filter);
  batch.Limit = kArchiveBatch;
  batch.Skip = 0;
  batch.Sort["time"] = 1;
  batch.WithCount = false;
  std::int64_t batches = count / kArchiveBatch + (count % kArchiveBatch != 0 ? 1 : 0);
  kit::logger::Infof("每次清除或归档%d条记录，一共%d条记录，需执行%d次", kArchiveBatch, count, batches);

  {
    std::lock_guard lock(mu_);
    if (stopped_) throw kit::errors::PlainError("指令状态清除或归档任务无法启动: 服务正在停止");
    ++moves_;
  }
  std::string task(taskType);
  bool queued = executor_->Submit([this, projectId, task, batch, count, batches] {
    try {
      MoveBatches(projectId, task, batch, count, batches);
    } catch (...) {
      // The failing step has logged what it did; this line also covers a failed commit.
      if (stopCtx_.Done())
        kit::logger::Warnf("项目[%s]指令状态清除或归档中止: 服务停止", projectId);
      else
        kit::logger::Errorf("项目[%s]指令状态清除或归档中止: %s", projectId, kit::errors::Text(std::current_exception()));
    }
    std::lock_guard lock(mu_);
    if (--moves_ == 0) idle_.notify_all();
  });
  if (!queued) {
    std::lock_guard lock(mu_);
    if (--moves_ == 0) idle_.notify_all();
    throw kit::errors::PlainError(executor_->Stopped() ? "指令状态清除或归档任务无法启动: 服务正在停止"
                                                       : "指令状态清除或归档任务无法启动: 任务队列已满");
  }
  return count;
}

void InstructCycle::MoveBatches(const std::string& projectId, const std::string& taskType, const QueryOption& batch,
                                std::int64_t count, std::int64_t batches) {
  const Context& ctx = stopCtx_;
  const bool archive = taskType == entity::kTaskArchive;
  if (ctx.Done()) {
    kit::logger::Warnf("项目[%s]指令状态清除或归档中止: 服务停止", projectId);
    return;
  }
  // Statements inside a batch's transaction do not repair a missing table, so every table the
  // batches touch is made first: the live ones a project may not have yet, and the archive ones.
  Logged(LogProjectError("准备项目[%s]指令状态表失败: %s", projectId), [&] {
    DB->CreateTable(ctx, projectId, kRelation, gormdb::RecordType(&ArcRelation::Columns(), kRelationTable));
    DB->CreateTable(ctx, projectId, kInstructLog, gormdb::RecordType(&ArcLog::Columns(), kInstructLogTable));
    if (!archive) return;
    DB->CreateTable(ctx, projectId, kInstructArchive, gormdb::RecordType(&InstructArchiveColumns(), kInstructArchiveTable));
    DB->CreateTable(ctx, projectId, kRelationArchive, gormdb::RecordType(&RelationArchiveColumns(), kRelationArchiveTable));
    DB->CreateTable(ctx, projectId, kInstructLogArchive,
                    gormdb::RecordType(&InstructLogArchiveColumns(), kInstructLogArchiveTable));
  });

  std::int64_t lost = 0;
  for (std::int64_t i = 0; i < batches; ++i) {
    if (ctx.Done()) {
      kit::logger::Warnf("项目[%s]指令状态清除或归档中止: 服务停止", projectId);
      return;
    }
    // One transaction per batch: the copies and the deletes of its records stand or fall
    // together, so a failure loses or duplicates nothing. A batch that stays a deadlock's victim
    // through the store's own retries leaves its records where they were; the next batch goes
    // on (and takes them up first).
    try {
      const nlohmann::json moved = MoveBatch(projectId, archive, batch);
      if (archive) MoveStrayReports(projectId, moved);
    } catch (...) {
      if (!gormdb::IsRollbackVictim(std::current_exception())) throw;
      ++lost;
      kit::logger::Errorf("项目[%s]指令状态清除或归档第%d批未完成(死锁), 继续下一批: %s", projectId, i + 1,
                          kit::errors::Text(std::current_exception()));
    }
  }
  if (lost > 0)
    kit::logger::Errorf("项目[%s]指令状态清除或归档结束, %d批未完成", projectId, lost);
  else if (archive)
    kit::logger::Infof("项目[%s]指令状态归档成功, 数量: %d", projectId, count);
  else
    kit::logger::Infof("项目[%s]指令状态清除成功, 数量: %d", projectId, count);
}

nlohmann::json InstructCycle::MoveBatch(const std::string& projectId, bool archive, const QueryOption& batch) {
  const Context& ctx = stopCtx_;
  nlohmann::json serials = nlohmann::json::array();
  DB->Transaction(ctx, [&](gormdb::SimpleClient& tx) {
    serials = nlohmann::json::array();  // a transaction run again starts over
    Batch b;
    Logged(LogProjectError("查询项目 [%s] 指令状态失败: %s", projectId),
           [&] { return tx.FindMany(ctx, projectId, kInstruct, Locked(batch), &b.instructs); });
    if (b.instructs.empty()) return;
    ReadRelations(tx, ctx, projectId, kRelation, b);
    if (!b.serials.empty()) {
      kit::logger::Debugf("查询驱动日志开始");
      QueryOption logs = Filtered({{"serialNo", In(b.serials)}}, {"id", "type", "serialNo", "status", "desc", "time"});
      logs.Sort["time"] = 1;
      Logged(LogError("查询日志错误: %s"),
             [&] { return tx.FindMany(ctx, projectId, kInstructLog, Locked(logs), &b.logs); });
      kit::logger::Debugf("查询驱动日志结束");
    }
    if (archive) {
      Logged(LogError("指令状态归档错误: %s"), [&] { return tx.Create(ctx, projectId, kInstructArchive, &b.instructs); });
      if (!b.relations.empty())
        Logged(LogError("指令关联信息归档错误: %s"),
               [&] { return tx.Create(ctx, projectId, kRelationArchive, &b.relations); });
      if (!b.logs.empty())
        Logged(LogError("指令日志归档错误: %s"), [&] { return tx.Create(ctx, projectId, kInstructLogArchive, &b.logs); });
    }
    // Archiving deletes exactly the rows it copied, by their keys: a relation or status report
    // committed after the batch read its rows stays live rather than being deleted uncopied.
    // Cleaning deletes the batch's instructions with everything that belongs to them.
    Logged(LogError("删除指令状态失败: %s"),
           [&] { return tx.DeleteFilter(ctx, projectId, kInstruct, Filtered({{"id", In(b.ids)}})); });
    if (!archive || !b.relations.empty())
      Logged(LogError("删除指令关联信息失败: %s"), [&] {
        return tx.DeleteFilter(ctx, projectId, kRelation,
                               archive ? Filtered({{"id", In(RowIds(b.relations))}})
                                       : Filtered({{"instructid", In(b.ids)}}));
      });
    if (archive ? !b.logs.empty() : !b.serials.empty())
      Logged(LogError("删除指令日志信息失败: %s"), [&] {
        return tx.DeleteFilter(ctx, projectId, kInstructLog,
                               archive ? Filtered({{"id", In(RowIds(b.logs))}})
                                       : Filtered({{"serialNo", In(b.serials)}}));
      });
    serials = std::move(b.serials);
  });
  return serials;
}

void InstructCycle::MoveStrayReports(const std::string& projectId, const nlohmann::json& serials) {
  if (serials.empty()) return;
  const Context& ctx = stopCtx_;
  std::vector<ArcLog> strays;
  try {
    DB->FindMany(ctx, projectId, kInstructLog, Filtered({{"serialNo", In(serials)}}, {"id", "serialNo"}), &strays);
  } catch (...) {
    kit::logger::Errorf("项目[%s]查询已归档指令的状态日志失败: %s", projectId, kit::errors::Text(std::current_exception()));
    return;
  }
  if (strays.empty()) return;
  // Moves the live reports of some of the strays whose relations are still archived. Relations
  // before reports, as every writer locks them: a restore that takes the record back first leaves
  // nothing to move, and a report moved meanwhile is no longer live.
  const auto move = [&](std::span<const ArcLog> some) {
    nlohmann::json ids = nlohmann::json::array(), of = nlohmann::json::array();
    for (const auto& r : some) {
      ids.push_back(r.ID);
      of.push_back(r.SerialNo);
    }
    std::vector<std::string> taken;  // ids that the archive holds already
    DB->Transaction(ctx, [&](gormdb::SimpleClient& tx) {
      taken.clear();  // a transaction run again starts over
      std::vector<ArcRelation> still;
      tx.FindMany(ctx, projectId, kRelationArchive, Locked(Filtered({{"serialNo", In(of)}}, {"serialNo"})), &still);
      if (still.empty()) return;
      nlohmann::json moving = nlohmann::json::array();
      for (const auto& r : still) moving.push_back(r.SerialNo);
      std::vector<ArcLog> logs;
      tx.FindMany(ctx, projectId, kInstructLog,
                  Locked(Filtered({{"id", In(ids)}, {"serialNo", In(moving)}},
                                  {"id", "type", "serialNo", "status", "desc", "time"})),
                  &logs);
      if (logs.empty()) return;
      std::vector<ArcLog> archived;
      tx.FindMany(ctx, projectId, kInstructLogArchive, Filtered({{"id", In(RowIds(logs))}}, {"id"}), &archived);
      for (const auto& r : archived) taken.push_back(r.ID);
      std::erase_if(logs, [&](const ArcLog& r) { return std::find(taken.begin(), taken.end(), r.ID) != taken.end(); });
      if (logs.empty()) return;
      tx.Create(ctx, projectId, kInstructLogArchive, &logs);
      tx.DeleteFilter(ctx, projectId, kInstructLog, Filtered({{"id", In(RowIds(logs))}}));
    });
    for (const std::string& id : taken)
      kit::logger::Errorf("项目[%s]指令日志[%s]未能随指令记录归档, 已跳过: 归档中已有此标识", projectId, id);
  };
  try {
    move(strays);
    return;
  } catch (...) {
    if (ctx.Done()) return;
    // What kept the page from moving is looked for a report at a time: one report that cannot
    // move keeps none of the others.
  }
  for (const auto& r : strays) {
    try {
      move(std::span(&r, 1));
    } catch (...) {
      kit::logger::Errorf("项目[%s]指令日志[%s]未能随指令记录归档, 已跳过: %s", projectId, r.ID,
                          kit::errors::Text(std::current_exception()));
      if (ctx.Done()) return;
    }
  }
}

std::int64_t InstructCycle::DeleteArcLogByConfigs(const Context& ctx, const std::string& projectId,
                                                  const Time& before, const Time& after,
                                                  const entity::Condition& condition) {
  CheckRange(before, after);
  // The same records the plan moves: range and whole condition.
  QueryOption filter = Filtered(RangeFilter(before, after, condition));
  kit::logger::Debugln("filter:", kit::json::Marshal(filter.Filter));
  std::int64_t count = 0;
  try {
    count = DB->FindCount(ctx, projectId, kInstructArchive, filter);
  } catch (...) {
    std::exception_ptr err = std::current_exception();
    std::exception_ptr kind = DB->CheckErr(projectId, err);
    // Nothing was ever archived in this project.
    if (kit::errors::Is(kind, gormdb::ErrTableNotExist) || kit::errors::Is(kind, gormdb::ErrDBNotExist)) return 0;
    kit::logger::Errorf("查询项目 [%s] 指令状态数量失败: %s", projectId, kit::errors::Text(err));
    throw;
  }

  QueryOption batch = filter;
  batch.Limit = kArchiveBatch;
  batch.Skip = 0;
  batch.WithCount = true;
  std::int64_t total = 0;
  for (std::int64_t i = 0; i < count / kArchiveBatch + 1; ++i) {
    std::int64_t deleted = 0;
    DB->Transaction(ctx, [&](gormdb::SimpleClient& tx) {
      Batch b;
      Logged(LogProjectError("查询项目 [%s] 指令状态失败: %s", projectId),
             [&] { return tx.FindMany(ctx, projectId, kInstructArchive, Locked(batch), &b.instructs); });
      if (b.instructs.empty()) return;
      ReadRelations(tx, ctx, projectId, kRelationArchive, b);
      deleted = Logged(LogError("删除指令状态失败: %s"), [&] {
        return tx.DeleteFilter(ctx, projectId, kInstructArchive, Filtered({{"id", In(b.ids)}}));
      });
      Logged(LogError("删除指令关联信息失败: %s"),
             [&] { return tx.DeleteFilter(ctx, projectId, kRelationArchive, Filtered({{"instructid", In(b.ids)}})); });
      if (!b.serials.empty())
        Logged(LogError("删除指令日志信息失败: %s"), [&] {
          return tx.DeleteFilter(ctx, projectId, kInstructLogArchive, Filtered({{"serialNo", In(b.serials)}}));
        });
    });
    if (deleted == 0) break;  // the rest of the range is gone already
    total += deleted;
  }
  return total;
}

namespace {

template <class Row>
std::pair<std::int64_t, std::vector<Row>> ReadAll(gormdb::Client& db, const Context& ctx, const std::string& projectId,
                                                  const std::string& table, const QueryOption& query) {
  std::vector<Row> rows;
  std::int64_t count = db.FindFilter(ctx, projectId, table, query, &rows);
  return {count, std::move(rows)};
}

}  // namespace

void InstructCycle::RestoreLogByIDs(const Context& ctx, const std::string& projectId,
                                    const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  const nlohmann::json idList = ids;
  // Statements inside the transaction do not repair a missing table.
  DB->CreateTable(ctx, projectId, kInstruct, gormdb::RecordType(&ArcInstruct::Columns(), kInstructTable));
  DB->CreateTable(ctx, projectId, kRelation, gormdb::RecordType(&ArcRelation::Columns(), kRelationTable));
  DB->CreateTable(ctx, projectId, kInstructLog, gormdb::RecordType(&ArcLog::Columns(), kInstructLogTable));
  // One transaction that reads (and locks) what it restores: an archived-record delete that
  // commits first leaves nothing to restore, one that comes later waits; a failure leaves every
  // record where it was, and a row archived meanwhile is not deleted unrestored.
  bool neverArchived = false;
  try {
    DB->Transaction(ctx, [&](gormdb::SimpleClient& tx) {
      // A project that never archived has no archive tables: nothing to restore.
      auto read = [&](const std::string& table, const QueryOption& q, auto* rows) {
        try {
          tx.FindMany(ctx, projectId, table, Locked(q), rows);
        } catch (...) {
          const std::exception_ptr kind = DB->CheckErr(projectId, std::current_exception());
          neverArchived = kind == gormdb::ErrTableNotExist || kind == gormdb::ErrDBNotExist;
          throw;
        }
      };
      std::vector<ArcInstruct> instructs;
      std::vector<ArcRelation> relations;
      std::vector<ArcLog> logs;
      read(kInstructArchive, Filtered({{"id", In(idList)}}), &instructs);
      read(kRelationArchive, Filtered({{"instructid", In(idList)}}), &relations);
      if (!relations.empty()) {
        nlohmann::json serials = nlohmann::json::array();
        for (const auto& r : relations) serials.push_back(r.SerialNo);
        read(kInstructLogArchive, Filtered({{"serialNo", In(serials)}}), &logs);
      }
      // Records, relations, reports: the order in which every writer of these tables locks.
      if (!instructs.empty()) {
        Logged(LogProjectError("恢复项目[%s]指令状态信息失败: %s", projectId),
               [&] { return tx.Create(ctx, projectId, kInstruct, &instructs); });
        Logged(LogProjectError("删除项目[%s]指令状态归档信息失败: %s", projectId), [&] {
          return tx.DeleteFilter(ctx, projectId, kInstructArchive, Filtered({{"id", In(RowIds(instructs))}}));
        });
      }
      if (!relations.empty()) {
        Logged(LogProjectError("恢复项目[%s]指令关联信息失败: %s", projectId),
               [&] { return tx.Create(ctx, projectId, kRelation, &relations); });
        Logged(LogProjectError("删除项目[%s]指令关联归档信息失败: %s", projectId), [&] {
          return tx.DeleteFilter(ctx, projectId, kRelationArchive, Filtered({{"id", In(RowIds(relations))}}));
        });
      }
      if (!logs.empty()) {
        tx.Create(ctx, projectId, kInstructLog, &logs);
        Logged(LogProjectError("删除项目[%s]指令日志归档信息失败: %s", projectId), [&] {
          return tx.DeleteFilter(ctx, projectId, kInstructLogArchive, Filtered({{"id", In(RowIds(logs))}}));
        });
      }
    });
  } catch (...) {
    if (neverArchived) return;
    throw;
  }
}

std::int64_t InstructCycle::DeleteArcLogs(const Context& ctx, const std::string& projectId,
                                          const std::vector<std::string>& ids) {
  if (ids.empty()) return 0;
  const nlohmann::json idList = ids;
  std::int64_t deleted = 0;
  DB->Transaction(ctx, [&](gormdb::SimpleClient& tx) {
    // The records first, then their relations: the order every writer of these tables locks in,
    // so that a restore of the same records waits instead of deadlocking.
    std::vector<ArcInstruct> instructs;
    Logged(LogProjectError("查询项目[%s]指令状态归档信息失败: %s", projectId), [&] {
      return tx.FindMany(ctx, projectId, kInstructArchive, Locked(Filtered({{"id", In(idList)}}, {"id"})), &instructs);
    });
    std::vector<ArcRelation> relations;
    Logged(LogProjectError("查询项目[%s]指令关联归档信息失败: %s", projectId), [&] {
      return tx.FindMany(ctx, projectId, kRelationArchive,
                         Locked(Filtered({{"instructid", In(idList)}}, {"id", "instructid", "serialNo"})), &relations);
    });
    deleted = Logged(LogProjectError("删除项目[%s]指令状态归档信息失败: %s", projectId), [&] {
      return tx.DeleteFilter(ctx, projectId, kInstructArchive, Filtered({{"id", In(idList)}}));
    });
    Logged(LogProjectError("删除项目[%s]指令关联归档信息失败: %s", projectId), [&] {
      return tx.DeleteFilter(ctx, projectId, kRelationArchive, Filtered({{"instructid", In(idList)}}));
    });
    if (relations.empty()) return;
    nlohmann::json serials = nlohmann::json::array();
    for (const auto& r : relations) serials.push_back(r.SerialNo);
    Logged(LogProjectError("删除项目[%s]指令日志归档信息失败: %s", projectId), [&] {
      return tx.DeleteFilter(ctx, projectId, kInstructLogArchive, Filtered({{"serialNo", In(serials)}}));
    });
  });
  return deleted;
}

std::pair<std::int64_t, std::vector<entity::DriverInstruct>> InstructCycle::QueryArcInstruct(
    const Context& ctx, const std::string& projectId, const QueryOption& query) {
  return ReadAll<ArcInstruct>(*DB, ctx, projectId, kInstructArchive, query);
}

std::pair<std::int64_t, std::vector<entity::DriverInstructRelation>> InstructCycle::QueryArcInstructRelation(
    const Context& ctx, const std::string& projectId, const QueryOption& query) {
  return ReadAll<ArcRelation>(*DB, ctx, projectId, kRelationArchive, query);
}

std::pair<std::int64_t, std::vector<entity::DriverInstructLog>> InstructCycle::QueryArcInstructLog(
    const Context& ctx, const std::string& projectId, const QueryOption& query) {
  return ReadAll<ArcLog>(*DB, ctx, projectId, kInstructLogArchive, query);
}

entity::DriverInstruct InstructCycle::QueryArcLogById(const Context& ctx, const std::string& projectId,
                                                      const std::string& id) {
  ArcInstruct row;
  DB->FindByID(ctx, projectId, kInstructArchive, id, &row);
  return row;
}

void InstructCycle::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  if (stop_) stop_();
  WaitMoves(std::chrono::hours(24 * 365));
}

bool InstructCycle::WaitMoves(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return moves_ == 0; });
}

}  // namespace drvsvc::model
