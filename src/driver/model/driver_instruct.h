// The stores of instruction records (table "driver_instruct"), of their status reports
// ("driver_instruct_log") and of the relations that tie a record to its serial numbers
// ("driver_instruct_relations").
//
//   model::DriverInstruct records(db, api);
//   model::DriverInstructLog reports(db);
//   reports.CreateInstructLogRelation(ctx, project, &relation);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "driver/entity/driver_instruct.h"
#include "driver/entity/driver_instruct_log.h"
#include "driver/entity/driver_instruct_relation.h"
#include "driver/model/driver_instruct_store.h"

namespace drvsvc::model {

class DriverInstruct {
 public:
  DriverInstruct(std::shared_ptr<gormdb::Client> db, std::shared_ptr<apiclient::Client> grpcClient)
      : DB(db), GrpcClient(std::move(grpcClient)), rows_(db, 130040008), relations_(std::move(db), 130050010) {}

  // No row: 130040008 "数据为空"; a row without id gets a new one.
  void Create(const Context& ctx, const std::string& project, entity::DriverInstruct* row) const;
  // Create and the relation of the row to a serial number in one transaction: both stored or
  // neither. The relation gets the row's id as its InstructID (and an id of its own when it has
  // none). On failure *relationFailed, when given, tells whether the relation's write failed
  // (rather than the row's or the transaction's).
  void CreateWithRelation(const Context& ctx, const std::string& project, entity::DriverInstruct* row,
                          entity::DriverInstructRelation* relation, bool* relationFailed = nullptr) const;
  // The row keeps the id it has: a row with another id than the path changes nothing.
  std::int64_t Update(const Context& ctx, const std::string& project, const std::string& id,
                      entity::DriverInstruct& row) const;
  // The row takes the path id and is written whole.
  std::int64_t Replace(const Context& ctx, const std::string& project, const std::string& id,
                       entity::DriverInstruct& row) const;
  void Delete(const Context& ctx, const std::string& project, const std::string& id) const;
  // A row without id when none has that id.
  entity::DriverInstruct Get(const Context& ctx, const std::string& project, const std::string& id) const;
  // "id" is added to the projection unless the query groups; a "time" operator filter is read by
  // the caller (see ReadTimeFilter).
  std::pair<std::int64_t, std::vector<entity::DriverInstruct>> Query(const Context& ctx, const std::string& project,
                                                                     gormdb::QueryOption query) const;

  const std::shared_ptr<gormdb::Client> DB;
  const std::shared_ptr<apiclient::Client> GrpcClient;

 private:
  RowStore<entity::DriverInstruct> rows_;
  RowStore<entity::DriverInstructRelation> relations_;
};

class DriverInstructLog {
 public:
  explicit DriverInstructLog(std::shared_ptr<gormdb::Client> db)
      : DB(db), rows_(db, 130050008), relations_(std::move(db), 130050010) {}

  // No row: 130050008 "数据为空"; a row without id gets a new one. The report is stored beside
  // the record its serial number belongs to, in one statement that locks the record's relation:
  // among the live reports while the relation is live, among the archived ones once an archive
  // run moved it, among the live ones when no record has that serial number. A write whose
  // answer was lost is looked up before the failure is told.
  void Create(const Context& ctx, const std::string& project, entity::DriverInstructLog* row) const;
  // Whether a report of the id is stored, live or archived (live first, then archived, so that a
  // report an archive batch moves meanwhile is seen in one of them). A missing table holds none.
  bool Stored(const Context& ctx, const std::string& project, const std::string& id) const;
  std::int64_t Update(const Context& ctx, const std::string& project, const std::string& id,
                      entity::DriverInstructLog& row) const;
  std::int64_t Replace(const Context& ctx, const std::string& project, const std::string& id,
                       entity::DriverInstructLog& row) const;
  void Delete(const Context& ctx, const std::string& project, const std::string& id) const;
  entity::DriverInstructLog Get(const Context& ctx, const std::string& project, const std::string& id) const;
  // An unreadable "time" operator text: 130050009; "id" is added to the projection unless the
  // query groups.
  std::pair<std::int64_t, std::vector<entity::DriverInstructLog>> Query(const Context& ctx,
                                                                        const std::string& project,
                                                                        gormdb::QueryOption query) const;

  std::pair<std::int64_t, std::vector<entity::DriverInstructRelation>> QueryRelations(
      const Context& ctx, const std::string& project, const gormdb::QueryOption& query) const;
  // No relation: 130050010 "关系数据为空"; one without id gets a new one.
  void CreateInstructLogRelation(const Context& ctx, const std::string& project,
                                 entity::DriverInstructRelation* relation) const;

  const std::shared_ptr<gormdb::Client> DB;

 private:
  // Inserts row into logTable when a relation of its serial number is in relationTable, in one
  // statement that locks that relation; true when it did. A missing relations' table holds no
  // relation; the live reports' table is made when it is missing.
  bool InsertBeside(const Context& ctx, const std::string& project, std::string_view relationTable,
                    std::string_view logTable, entity::DriverInstructLog& row) const;
  bool StoredIn(const Context& ctx, const std::string& project, std::string_view table, const std::string& id) const;

  RowStore<entity::DriverInstructLog> rows_;
  RowStore<entity::DriverInstructRelation> relations_;
};

}  // namespace drvsvc::model
