// The store of driver events (table "driver_event" of each project).
//
//   model::DriverEvent events(db, api);
//   events.Create(ctx, project, &row);  // row.ID filled when empty
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "driver/entity/driver_event.h"
#include "driver/model/driver_instruct_store.h"

namespace drvsvc::model {

class DriverEvent {
 public:
  DriverEvent(std::shared_ptr<gormdb::Client> db, std::shared_ptr<apiclient::Client> grpcClient)
      : DB(db), GrpcClient(std::move(grpcClient)), rows_(std::move(db), 130020008) {}

  // No row: 130020008 "数据为空"; a row without id gets a new one.
  void Create(const Context& ctx, const std::string& project, entity::DriverEvent* row) const;
  // Both put the path id into the row first, so neither changes an event's id.
  std::int64_t Update(const Context& ctx, const std::string& project, const std::string& id,
                      entity::DriverEvent& row) const;
  std::int64_t Replace(const Context& ctx, const std::string& project, const std::string& id,
                       entity::DriverEvent& row) const;
  void Delete(const Context& ctx, const std::string& project, const std::string& id) const;
  entity::DriverEvent Get(const Context& ctx, const std::string& project, const std::string& id) const;
  // All columns without a projection. An unreadable "time" operator text is a plain
  // std::runtime_error "时间范围字段格式错误:<cause>".
  std::pair<std::int64_t, std::vector<entity::DriverEvent>> Query(const Context& ctx, const std::string& project,
                                                                  gormdb::QueryOption query) const;

  const std::shared_ptr<gormdb::Client> DB;
  const std::shared_ptr<apiclient::Client> GrpcClient;

 private:
  RowStore<entity::DriverEvent> rows_;
};

}  // namespace drvsvc::model
