#include "driver/model/driver_instruct.h"

#include <array>

#include "driver/model/cycle.h"
#include "kit/contextx/values.h"
#include "kit/logger/logger.h"
#include "kit/util/timex/time.h"

namespace drvsvc::model {

namespace {

// The projection of a list read: "id" always, unless the query groups.
void ProjectID(gormdb::QueryOption& query) {
  if (query.GroupBy.empty()) query.Project["id"] = 1;
}

}  // namespace

void DriverInstruct::Create(const Context& ctx, const std::string& project, entity::DriverInstruct* row) const {
  rows_.Create(ctx, project, row);
}
void DriverInstruct::CreateWithRelation(const Context& ctx, const std::string& project, entity::DriverInstruct* row,
                                        entity::DriverInstructRelation* relation, bool* relationFailed) const {
  if (relationFailed != nullptr) *relationFailed = false;
  gormdb::Insertion record = rows_.Insertion(row);
  if (relation == nullptr) {
    if (relationFailed != nullptr) *relationFailed = true;
    throw kit::errors::New400Response(130050010, "关系数据为空");
  }
  relation->InstructID = row->ID;
  const std::array<gormdb::Insertion, 2> both{record, relations_.Insertion(relation)};
  std::size_t failedAt = 0;
  try {
    DB->SaveAll(ctx, project, both, &failedAt);
  } catch (...) {
    if (relationFailed != nullptr) *relationFailed = failedAt == 1;
    throw;
  }
}
std::int64_t DriverInstruct::Update(const Context& ctx, const std::string& project, const std::string& id,
                                    entity::DriverInstruct& row) const {
  return rows_.UpdateKeepingID(ctx, project, id, row);
}
std::int64_t DriverInstruct::Replace(const Context& ctx, const std::string& project, const std::string& id,
                                     entity::DriverInstruct& row) const {
  return rows_.Replace(ctx, project, id, row);
}
void DriverInstruct::Delete(const Context& ctx, const std::string& project, const std::string& id) const {
  rows_.Delete(ctx, project, id);
}
entity::DriverInstruct DriverInstruct::Get(const Context& ctx, const std::string& project,
                                           const std::string& id) const {
  return rows_.Get(ctx, project, id);
}
std::pair<std::int64_t, std::vector<entity::DriverInstruct>> DriverInstruct::Query(const Context& ctx,
                                                                                   const std::string& project,
                                                                                   gormdb::QueryOption query) const {
  ProjectID(query);
  return rows_.Find(ctx, project, query);
}

namespace {

// The tables of a project that keeps no records here (or older ones) hold no relation.
bool NoSuchTable(const std::shared_ptr<gormdb::Client>& db, const std::string& project) {
  const std::exception_ptr kind = db->CheckErr(project, std::current_exception());
  return kind == gormdb::ErrTableNotExist || kind == gormdb::ErrDBNotExist || kind == gormdb::ErrUnknownColumn;
}

// A locked read of the relations of serialNo: it waits for a transaction that holds them (an
// archive batch or a restore moving the record) and then sees where they are. It reads the
// serial number alone, which its index holds, so the read touches no row of the table itself.
bool HasRelation(gormdb::SimpleClient& db, const Context& ctx, const std::string& project,
                 std::string_view relationTable, const std::string& serialNo) {
  gormdb::QueryOption q;
  q.Filter["serialNo"] = serialNo;
  q.Project["serialNo"] = 1;
  q.Limit = 1;
  q.ForUpdate = true;
  std::vector<entity::DriverInstructRelation> relations;
  db.FindMany(ctx, project, std::string(relationTable), q, &relations);
  return !relations.empty();
}

}  // namespace

void DriverInstructLog::FollowRecord(const Context& caller, const std::string& project,
                                     const entity::DriverInstructLog& row) const {
  // The report is stored: what follows is clean-up, under a bound of its own, so that a caller
  // whose time ran out does not leave the report apart from its record, and nothing in it turns
  // the caller's stored report into a failure. What it cannot finish the next archive run repairs.
  auto [ctx, cancel] = kit::contextx::WithTimeout(kit::contextx::WithTraceID(Context(), kit::contextx::TraceID(caller)),
                                                  kFollowTimeout);
  try {
    // Mostly the record is live, and one locked read says so. A read chosen as a deadlock victim
    // (it locks the serial number's index entry before the row, an archive batch the other way
    // round) settles in the transaction below, which runs again as long as it is chosen.
    bool live = false;
    try {
      live = HasRelation(*DB, ctx, project, kRelationTable, row.SerialNo);
    } catch (...) {
      if (!gormdb::IsRollbackVictim(std::current_exception())) throw;
    }
    if (!live) {
      DB->Transaction(ctx, [&](gormdb::SimpleClient& tx) {
        if (HasRelation(tx, ctx, project, kRelationTable, row.SerialNo)) return;
        if (!HasRelation(tx, ctx, project, kRelationArchiveTable, row.SerialNo)) return;
        // The batch that archived the record may have moved this report with it: only a report
        // still live is moved, so a run again (or a second mover) inserts nothing twice.
        gormdb::QueryOption own;
        own.Filter["id"] = row.ID;
        if (tx.DeleteFilter(ctx, project, std::string(kInstructLogTable), own) == 0) return;
        entity::DriverInstructLog moved = row;
        tx.Create(ctx, project, std::string(kInstructLogArchiveTable), &moved);
      });
    }
  } catch (...) {
    if (!NoSuchTable(DB, project))
      kit::logger::WithContext(caller).Errorf("项目[%s]指令日志[%s]未能随指令记录归档, 由下次归档移动: %s", project,
                                              row.ID, kit::errors::Text(std::current_exception()));
  }
  cancel();
}

void DriverInstructLog::Create(const Context& ctx, const std::string& project, entity::DriverInstructLog* row) const {
  rows_.Create(ctx, project, row);
  // A report goes beside its record. An archive batch locks the relations it moves before it
  // reads their reports, so this report, committed above, is either seen and moved by the batch,
  // or the batch ended before the locked read below and the report follows its record into the
  // archive (should that not finish, the next archive run moves it). A report whose record is
  // nowhere stays among the live ones.
  if (!row->SerialNo.empty()) FollowRecord(ctx, project, *row);
}
std::int64_t DriverInstructLog::Update(const Context& ctx, const std::string& project, const std::string& id,
                                       entity::DriverInstructLog& row) const {
  return rows_.UpdateKeepingID(ctx, project, id, row);
}
std::int64_t DriverInstructLog::Replace(const Context& ctx, const std::string& project, const std::string& id,
                                        entity::DriverInstructLog& row) const {
  return rows_.Replace(ctx, project, id, row);
}
void DriverInstructLog::Delete(const Context& ctx, const std::string& project, const std::string& id) const {
  rows_.Delete(ctx, project, id);
}
entity::DriverInstructLog DriverInstructLog::Get(const Context& ctx, const std::string& project,
                                                 const std::string& id) const {
  return rows_.Get(ctx, project, id);
}
std::pair<std::int64_t, std::vector<entity::DriverInstructLog>> DriverInstructLog::Query(
    const Context& ctx, const std::string& project, gormdb::QueryOption query) const {
  try {
    ReadTimeFilter(query.Filter);
  } catch (...) {
    throw kit::errors::Wrap400Err(std::current_exception(), 130050009);
  }
  ProjectID(query);
  return rows_.Find(ctx, project, query);
}

std::pair<std::int64_t, std::vector<entity::DriverInstructRelation>> DriverInstructLog::QueryRelations(
    const Context& ctx, const std::string& project, const gormdb::QueryOption& query) const {
  return relations_.Find(ctx, project, query);
}

void DriverInstructLog::CreateInstructLogRelation(const Context& ctx, const std::string& project,
                                                  entity::DriverInstructRelation* relation) const {
  if (relation == nullptr) throw kit::errors::New400Response(130050010, "关系数据为空");
  relations_.Create(ctx, project, relation);
}

}  // namespace drvsvc::model
