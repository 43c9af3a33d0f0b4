#include "driver/model/driver_instruct.h"

#include <array>

#include "driver/model/cycle.h"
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

bool DriverInstructLog::WriteBeside(const Context& ctx, const std::string& project, std::string_view relationTable,
                                    std::string_view logTable, entity::DriverInstructLog& row) const {
  bool written = false;
  try {
    DB->Transaction(ctx, [&](gormdb::SimpleClient& tx) {
      written = false;  // a transaction run again starts over
      gormdb::QueryOption q;
      q.Filter["serialNo"] = row.SerialNo;
      q.Project["id"] = 1;
      q.ForUpdate = true;
      std::vector<entity::DriverInstructRelation> relations;
      tx.FindMany(ctx, project, std::string(relationTable), q, &relations);
      if (relations.empty()) return;
      tx.Create(ctx, project, std::string(logTable), &row);
      written = true;
    });
  } catch (...) {
    const std::exception_ptr kind = DB->CheckErr(project, std::current_exception());
    // A project without these tables (or with older ones) keeps no record here.
    if (kind != gormdb::ErrTableNotExist && kind != gormdb::ErrDBNotExist && kind != gormdb::ErrUnknownColumn)
      throw;
    return false;
  }
  return written;
}

void DriverInstructLog::Create(const Context& ctx, const std::string& project, entity::DriverInstructLog* row) const {
  rows_.Insertion(row);  // checks the row and gives it an id
  // A report goes beside its record: among the live reports while the record's relation is
  // live, among the archived ones once an archive run has moved it. Each look-up locks the
  // relation in the transaction that writes the report, so an archive batch or a restore (which
  // lock the relations they move) and the write take turns, and the report moves with its
  // record or follows it.
  if (!row->SerialNo.empty()) {
    if (WriteBeside(ctx, project, kRelationTable, kInstructLogTable, *row)) return;
    if (WriteBeside(ctx, project, kRelationArchiveTable, kInstructLogArchiveTable, *row)) return;
  }
  // No record has this serial number: among the live reports, as before any archiving.
  rows_.Create(ctx, project, row);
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
