// The store of driver instances (table "driver_instance" of each project): uniqueness checks,
// the record operations, and the list query that joins the platform's users.
//
//   model::DriverInstance store(db, api);
//   store.CheckName(ctx, project, id, name);          // throws ResponseError
//   auto [count, forms] = store.Query(ctx, project, query);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "driver/entity/driver_instance.h"
#include "kit/contextx/context.h"
#include "store/gormdb/gormdb.h"
#include "store/gormdb/query/query.h"

namespace drvsvc::model {

using kit::contextx::Context;

class DriverInstance {
 public:
  DriverInstance(std::shared_ptr<gormdb::Client> db, std::shared_ptr<apiclient::Client> grpcClient)
      : DB(std::move(db)), GrpcClient(std::move(grpcClient)) {}

  // A blank id: 130030011 "驱动实例编号为空"; an id a row has: 130030012 "驱动实例编号已被占用";
  // a failing count: 130030014 with the cause's text. All on field "id".
  void CheckID(const Context& ctx, const std::string& project, const std::string& id) const;
  // A blank name: 130030013 "驱动实例名称为空"; a name that a row with another id has: 130030016
  // "驱动实例名称已被占用"; a failing count: 130030015. All on field "name".
  void CheckName(const Context& ctx, const std::string& project, const std::string& id,
                 const std::string& name) const;

  // Stores a new row; an empty id is made here (written into the row). No row: 130030017
  // "数据为空"; the store's failure as it comes.
  void Create(const Context& ctx, const std::string& project, entity::DriverInstance* row) const;
  // The row's id is set to id; then the columns the row sets (Update) or all columns (Replace)
  // are written. Returns the rows changed.
  std::int64_t Update(const Context& ctx, const std::string& project, const std::string& id,
                      entity::DriverInstance& row) const;
  std::int64_t Replace(const Context& ctx, const std::string& project, const std::string& id,
                       entity::DriverInstance& row) const;
  void Delete(const Context& ctx, const std::string& project, const std::string& id) const;
  // The row with that id; a row without id when there is none.
  entity::DriverInstance Get(const Context& ctx, const std::string& project, const std::string& id) const;

  // The rows the option selects as API forms, in the store's order, with the store's count.
  // The projection always holds id and name (a query without one reads only those); a key
  // "user" or "user.<member>" reads the row's user id and joins the platform's user with id,
  // name and the named members. A failing read: 130030019; a failing user query: 130030020.
  std::pair<std::int64_t, std::vector<entity::DriverInstanceSchema>> Query(const Context& ctx,
                                                                            const std::string& project,
                                                                            gormdb::QueryOption query) const;

  const std::shared_ptr<gormdb::Client> DB;
  const std::shared_ptr<apiclient::Client> GrpcClient;
};

}  // namespace drvsvc::model
