// The business operations on instruction records and their status reports: the list query that
// joins each record with its user, table, records and reports, and the receiver of the status
// reports that drivers push.
//
//   bll::DriverInstruct instructs(recordStore, reportStore);
//   auto [count, forms] = instructs.Query(ctx, project, query);  // forms carry their logs
//   bll::DriverInstructLog reports(reportStore);
//   reports.Handler(ctx, project, log);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/entity/driver_instruct.h"
#include "driver/entity/driver_instruct_log.h"
#include "driver/model/driver_instruct.h"
#include "kit/json/json.h"

namespace drvsvc::bll {

using kit::contextx::Context;

// A driver's status report of an instruction.
struct Log {
  std::string serialNo;
  std::string status;
  std::optional<std::int64_t> time;  // Unix milliseconds
  std::string desc;

  KIT_FIELDS(Log, KIT_FIELD(serialNo, "serialNo"), KIT_FIELD(status, "status"),
             KIT_FIELD(time, "time", kit::json::omitempty), KIT_FIELD(desc, "desc"))
};

class DriverInstruct {
 public:
  DriverInstruct(std::shared_ptr<model::DriverInstruct> records, std::shared_ptr<model::DriverInstructLog> reports)
      : DriverInstructModel(std::move(records)), DriverInstructLogModel(std::move(reports)) {}

  // Create fills form.id with the stored id.
  void Create(const Context& ctx, const std::string& project, entity::DriverInstructSchema& form) const;
  // Create and the record's relation to serialNo in one transaction (both or neither); see
  // model::DriverInstruct::CreateWithRelation.
  void CreateWithRelation(const Context& ctx, const std::string& project, entity::DriverInstructSchema& form,
                          const std::string& serialNo, bool* relationFailed = nullptr) const;
  void Update(const Context& ctx, const std::string& project, const std::string& id,
              const entity::DriverInstructSchema& form) const;
  void Replace(const Context& ctx, const std::string& project, const std::string& id,
               const entity::DriverInstructSchema& form) const;
  void Delete(const Context& ctx, const std::string& project, const std::string& id) const;
  // The record with its whole table schema (130040013), its first record (130040014; record ids
  // without table: 130040015) and its user (130040016); no logs.
  entity::DriverInstructSchema Get(const Context& ctx, const std::string& project, const std::string& id) const;
  // A page of records joined with a fixed number of platform and store calls: users (130040016
  // fails the page), one schema and one record query per table (failures only logged), the
  // relations and the reports (failures returned). An unreadable time filter: 130040017.
  std::pair<std::int64_t, std::vector<entity::DriverInstructSchema>> Query(const Context& ctx,
                                                                           const std::string& project,
                                                                           gormdb::QueryOption query) const;

  const std::shared_ptr<model::DriverInstruct> DriverInstructModel;
  const std::shared_ptr<model::DriverInstructLog> DriverInstructLogModel;
};

class DriverInstructLog {
 public:
  explicit DriverInstructLog(std::shared_ptr<model::DriverInstructLog> reports)
      : DriverInstructLogModel(std::move(reports)) {}

  // Stores the report as type "驱动" unless instruction records are switched off; its time is
  // the message's milliseconds when above 0, else now.
  void Handler(const Context& ctx, const std::string& project, const Log& log) const;

  void Create(const Context& ctx, const std::string& project, entity::DriverInstructLogSchema& form) const;
  void Update(const Context& ctx, const std::string& project, const std::string& id,
              const entity::DriverInstructLogSchema& form) const;
  void Replace(const Context& ctx, const std::string& project, const std::string& id,
               const entity::DriverInstructLogSchema& form) const;
  void Delete(const Context& ctx, const std::string& project, const std::string& id) const;
  entity::DriverInstructLogSchema Get(const Context& ctx, const std::string& project, const std::string& id) const;
  // Whether a report of the id is stored, live or archived; a missing table holds none.
  bool Stored(const Context& ctx, const std::string& project, const std::string& id) const {
    return DriverInstructLogModel->Stored(ctx, project, id);
  }
  std::pair<std::int64_t, std::vector<entity::DriverInstructLogSchema>> Query(const Context& ctx,
                                                                              const std::string& project,
                                                                              gormdb::QueryOption query) const;

  const std::shared_ptr<model::DriverInstructLog> DriverInstructLogModel;
};

}  // namespace drvsvc::bll
