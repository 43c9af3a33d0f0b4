// Helpers of the record joins of instruction records and driver events.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "driver/entity/driver_instruct.h"
#include "driver/entity/driver_instruct_log.h"
#include "driver/entity/driver_instruct_relation.h"
#include "kit/contextx/context.h"
#include "kit/errors/errors.h"
#include "store/gormdb/query/query.h"

namespace drvsvc::bll::join {

// Runs step; any failure becomes a 400 with code, wrapping it.
template <class F>
void Coded(std::int64_t code, F&& step) {
  try {
    step();
  } catch (...) {
    throw kit::errors::Wrap400Err(std::current_exception(), code);
  }
}

// The text of a caught failure, for log entries.
inline std::string What(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The platform query of the ids' id and name.
inline gormdb::QueryOption IdNameQuery(const std::vector<std::string>& ids) {
  gormdb::QueryOption q;
  q.Filter = {{"id", ids}};
  q.Project = {{"id", 1}, {"name", 1}};
  return q;
}

// The records by their text "id"; records without one are skipped.
inline std::map<std::string, nlohmann::json> IndexByID(std::vector<nlohmann::json>& found) {
  std::map<std::string, nlohmann::json> records;
  for (nlohmann::json& r : found)
    if (r.is_object() && r.contains("id") && r["id"].is_string()) {
      std::string id = r["id"].get<std::string>();
      records.emplace(std::move(id), std::move(r));
    }
  return records;
}

// The record ids of a form's tableData, in its order.
inline std::vector<std::string> RecordIDs(const entity::DriverInstructSchema& form) {
  std::vector<std::string> ids;
  if (!form.tableData) return ids;
  for (const nlohmann::json& r : *form.tableData)
    if (r.is_object() && r.contains("id") && r["id"].is_string()) ids.push_back(r["id"].get<std::string>());
  return ids;
}

// Where the joined reports of a page of instruction records come from: the live tables or the
// archive tables.
struct ReportSource {
  std::function<std::vector<entity::DriverInstructRelation>(const gormdb::QueryOption&)> relations;
  std::function<std::vector<entity::DriverInstructLog>(const gormdb::QueryOption&)> logs;
};

// The API forms of a page of instruction rows joined with a fixed number of calls: their users
// (130040016 fails the page), one schema and one record query per table (failures only logged),
// and the relations and status reports of reports (failures returned).
std::vector<entity::DriverInstructSchema> Instructs(const kit::contextx::Context& ctx, const std::string& project,
                                                    apiclient::Client& api,
                                                    const std::vector<entity::DriverInstruct>& rows,
                                                    const ReportSource& reports);

}  // namespace drvsvc::bll::join
