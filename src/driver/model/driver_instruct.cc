#include "driver/model/driver_instruct.h"

#include <array>

#include "driver/model/cycle.h"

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

// The failures of a statement on a table, or on a column, that the project does not have (yet).
bool NoSuchTable(const gormdb::Client& db, const std::string& project, const std::exception_ptr& err) {
  const std::exception_ptr kind = db.CheckErr(project, err);
  return kind == gormdb::ErrTableNotExist || kind == gormdb::ErrDBNotExist || kind == gormdb::ErrUnknownColumn;
}

}  // namespace

bool DriverInstructLog::StoredIn(const Context& ctx, const std::string& project, std::string_view table,
                                 const std::string& id) const {
  gormdb::QueryOption q;
  q.Filter["id"] = id;
  q.Project["id"] = 1;
  q.Limit = 1;
  std::vector<entity::DriverInstructLog> rows;
  DB->FindFilter(ctx, project, std::string(table), q, &rows);  // a missing table reads as empty
  return !rows.empty();
}

bool DriverInstructLog::Stored(const Context& ctx, const std::string& project, const std::string& id) const {
  return StoredIn(ctx, project, kInstructLogTable, id) || StoredIn(ctx, project, kInstructLogArchiveTable, id);
}

bool DriverInstructLog::InsertBeside(const Context& ctx, const std::string& project, std::string_view relationTable,
                                     std::string_view logTable, entity::DriverInstructLog& row) const {
  // Through SaveAll, so that on SQLite the report shares the commit of the writes beside it.
  const gormdb::Beside relation{std::string(relationTable), "serialNo", row.SerialNo};
  bool written = false;
  const gormdb::Insertion one{std::string(logTable), &row, &relation, &written};
  const bool live = logTable == kInstructLogTable;
  bool made = false;
  for (int attempt = 1;; ++attempt) {
    try {
      DB->SaveAll(ctx, project, std::span(&one, 1));
      return written;
    } catch (...) {
      const std::exception_ptr err = std::current_exception();
      // A lone statement that lost a deadlock was rolled back whole and may run again.
      if (gormdb::IsRollbackVictim(err) && attempt < gormdb::DB::kVictimAttempts) continue;
      if (!NoSuchTable(*DB, project, err)) throw;
      // A project's first report finds its table missing (or an older one short of a column):
      // made once; what is missing then is the relations' table, which holds no relation. The
      // archive tables are made by the first archive run, never by a report.
      if (!live || made) return false;
      DB->CreateTable(ctx, project, std::string(logTable), gormdb::RecordType(&row));
      made = true;
    }
  }
}

void DriverInstructLog::Create(const Context& ctx, const std::string& project, entity::DriverInstructLog* row) const {
  rows_.Insertion(row);  // checks the row and gives it an id
  if (!row->SerialNo.empty()) {
    if (InsertBeside(ctx, project, kRelationTable, kInstructLogTable, *row)) return;
    if (InsertBeside(ctx, project, kRelationArchiveTable, kInstructLogArchiveTable, *row)) return;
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
