// Helpers of the record joins of instruction records and driver events.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

}  // namespace drvsvc::bll::join
