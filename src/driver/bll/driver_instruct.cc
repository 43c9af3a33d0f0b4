#include "driver/bll/driver_instruct.h"

#include <map>

#include "driver/bll/driver_instruct_join.h"
#include "driver/config/config.h"
#include "driver/entity/driver_record.h"
#include "kit/entitys/user.h"
#include "kit/errors/errors.h"
#include "kit/logger/logger.h"
#include "kit/util/timex/time.h"

namespace drvsvc::bll {

namespace {

namespace errors = kit::errors;
using entity::DriverInstructLogSchema;
using entity::DriverInstructSchema;
using nlohmann::json;
using join::Coded;
using join::IdNameQuery;
using join::What;

const std::string kInstructTable(entity::DriverInstructTable);
const std::string kLogTable(entity::DriverInstructLogTable);

// The record ids of a form's tableData, in its order.
std::vector<std::string> RecordIDs(const DriverInstructSchema& form) {
  std::vector<std::string> ids;
  if (!form.tableData) return ids;
  for (const json& r : *form.tableData)
    if (r.is_object() && r.contains("id") && r["id"].is_string()) ids.push_back(r["id"].get<std::string>());
  return ids;
}

}  // namespace

void DriverInstruct::Create(const Context& ctx, const std::string& project, DriverInstructSchema& form) const {
  entity::DriverInstruct row = form.ToEntity();
  DriverInstructModel->Create(ctx, project, &row);
  form.id = row.ID;
}

void DriverInstruct::Update(const Context& ctx, const std::string& project, const std::string& id,
                            const DriverInstructSchema& form) const {
  entity::DriverInstruct row = form.ToEntity();
  DriverInstructModel->Update(ctx, project, id, row);
}

void DriverInstruct::Replace(const Context& ctx, const std::string& project, const std::string& id,
                             const DriverInstructSchema& form) const {
  entity::DriverInstruct row = form.ToEntity();
  DriverInstructModel->Replace(ctx, project, id, row);
}

void DriverInstruct::Delete(const Context& ctx, const std::string& project, const std::string& id) const {
  DriverInstructModel->DB->DeleteByID(ctx, project, kInstructTable, id);
}

DriverInstructSchema DriverInstruct::Get(const Context& ctx, const std::string& project, const std::string& id) const {
  entity::DriverInstruct row = DriverInstructModel->Get(ctx, project, id);
  DriverInstructSchema form;
  form.FromEntity(&row);
  auto& api = *DriverInstructModel->GrpcClient;
  const bool hasTable = row.Table && !row.Table->empty();
  if (hasTable) {
    auto schema = std::make_shared<kit::entitys::TableSchema>();
    Coded(130040013, [&] { api.GetTableSchema(ctx, project, *row.Table, schema.get()); });
    form.table = std::move(schema);
  }
  std::vector<std::string> ids = RecordIDs(form);
  if (form.tableData.has_elements()) {
    if (!hasTable) throw errors::New400Response(130040015, "查询驱动日志所属表记录的表为空");
    json record;
    Coded(130040014, [&] { api.GetTableData(ctx, project, *row.Table, ids.empty() ? "" : ids.front(), &record); });
    (*form.tableData)[0] = std::move(record);
  }
  if (!row.User.empty()) {
    auto user = std::make_shared<kit::entitys::UserSchema>();
    Coded(130040016, [&] { api.GetUser(ctx, project, row.User, user.get()); });
    form.user = std::move(user);
  }
  return form;
}

std::pair<std::int64_t, std::vector<DriverInstructSchema>> DriverInstruct::Query(const Context& ctx,
                                                                                 const std::string& project,
                                                                                 gormdb::QueryOption query) const {
  Coded(130040017, [&] { model::ReadTimeFilter(query.Filter); });
  auto [count, rows] = DriverInstructModel->Query(ctx, project, std::move(query));
  auto log = kit::logger::WithContext(ctx);
  auto& api = *DriverInstructModel->GrpcClient;

  std::vector<DriverInstructSchema> forms(rows.size());
  std::vector<std::string> ids, users;
  std::vector<std::vector<std::string>> recordIDs(rows.size());
  std::map<std::string, std::vector<std::string>> tables;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const entity::DriverInstruct& row = rows[i];
    forms[i].FromEntity(&row);
    ids.push_back(row.ID);
    if (!row.User.empty()) users.push_back(row.User);
    if (row.Table && !row.Table->empty()) {
      recordIDs[i] = RecordIDs(forms[i]);
      auto& list = tables[*row.Table];
      list.insert(list.end(), recordIDs[i].begin(), recordIDs[i].end());
    }
  }

  if (!users.empty()) {
    log.Debugf("用户数组: %+v", users);
    std::vector<kit::entitys::UserSchema> found;
    Coded(130040016, [&] { api.QueryUser(ctx, project, IdNameQuery(users), &found); });
    std::map<std::string, std::shared_ptr<kit::entitys::UserSchema>> byID;
    for (auto& u : found) {
      if (u.id.empty()) {
        log.Warnf("用户id为空");
        continue;
      }
      std::string id = u.id;
      byID.emplace(std::move(id), std::make_shared<kit::entitys::UserSchema>(std::move(u)));
    }
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (auto it = byID.find(rows[i].User); !rows[i].User.empty() && it != byID.end()) forms[i].user = it->second;
  }

  if (!tables.empty()) {
    log.Debugf("记录数组: %+v", tables);
    for (const auto& [tableID, list] : tables) {
      auto schema = std::make_shared<kit::entitys::TableSchema>();
      try {
        api.GetTableSchema(ctx, project, tableID, schema.get());
      } catch (...) {
        log.Errorf("查询表错误, %s", What(std::current_exception()));
        continue;
      }
      std::map<std::string, json> records;
      if (!list.empty()) {
        std::vector<json> found;
        try {
          api.QueryTableData(ctx, project, tableID, IdNameQuery(list), &found);
        } catch (...) {
          log.Errorf("查询表[%s]数据错误, %s", tableID, What(std::current_exception()));
          found.clear();
        }
        records = join::IndexByID(found);
      }
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].Table || *rows[i].Table != tableID) continue;
        forms[i].table = schema;
        if (records.empty() || recordIDs[i].empty()) continue;
        std::vector<json> joined;
        for (const std::string& rid : recordIDs[i])
          if (auto it = records.find(rid); it != records.end()) joined.push_back(it->second);
        forms[i].tableData = std::move(joined);
      }
    }
  }

  if (rows.empty()) return {count, std::move(forms)};
  gormdb::QueryOption relQuery;
  relQuery.Filter = {{"instructid", json{{"$in", ids}}}};
  relQuery.Project = {{"id", 1}, {"instructid", 1}, {"serialNo", 1}};
  auto [relCount, relations] = DriverInstructLogModel->QueryRelations(ctx, project, relQuery);
  (void)relCount;
  std::vector<std::string> serials;
  std::map<std::string, std::vector<std::string>> serialsOf;
  for (const auto& rel : relations) {
    if (rel.InstructID.empty()) {
      log.Warnf("instructId不存在");
      continue;
    }
    if (rel.SerialNo.empty()) {
      log.Warnf("serialNo不存在");
      continue;
    }
    serials.push_back(rel.SerialNo);
    serialsOf[rel.InstructID].push_back(rel.SerialNo);
  }
  if (serials.empty()) return {count, std::move(forms)};

  gormdb::QueryOption logQuery;
  logQuery.Filter = {{"serialNo", json{{"$in", serials}}}};
  logQuery.Sort = {{"time", 1}};
  logQuery.Project = {{"id", 1}, {"type", 1}, {"serialNo", 1}, {"status", 1}, {"desc", 1}, {"time", 1}};
  auto [logCount, reports] = DriverInstructLogModel->Query(ctx, project, std::move(logQuery));
  (void)logCount;
  std::map<std::string, std::vector<DriverInstructLogSchema>> bySerial;
  for (const auto& r : reports) bySerial[r.SerialNo].emplace_back().FromEntity(&r);
  for (auto& form : forms) {
    if (form.id.empty()) {
      log.Warnf("id不存在");
      continue;
    }
    auto own = serialsOf.find(form.id);
    if (own == serialsOf.end()) {
      log.Warnf("无流水号");
      continue;
    }
    for (const std::string& s : own->second)
      if (auto it = bySerial.find(s); it != bySerial.end())
        form.logs.insert(form.logs.end(), it->second.begin(), it->second.end());
  }
  return {count, std::move(forms)};
}

void DriverInstructLog::Handler(const Context& ctx, const std::string& project, const Log& log) const {
  if (config::C.Service.CloseDriverInstruct) return;
  kit::timex::Time t =
      log.time && *log.time > 0 ? kit::timex::Time::UnixMilli(*log.time).Local() : kit::timex::Time::Now();
  DriverInstructLogSchema form;
  form.type = "驱动";
  form.serialNo = log.serialNo;
  form.status = log.status;
  form.desc = log.desc;
  form.time = entity::WriteFormTime(t);
  try {
    Create(ctx, project, form);
  } catch (...) {
    kit::logger::WithContext(ctx).Errorf("保存项目[%s]、指令日志错误, %s", project, What(std::current_exception()));
    throw;
  }
}

void DriverInstructLog::Create(const Context& ctx, const std::string& project, DriverInstructLogSchema& form) const {
  entity::DriverInstructLog row = form.ToEntity();
  DriverInstructLogModel->Create(ctx, project, &row);
  form.id = row.ID;
}

void DriverInstructLog::Update(const Context& ctx, const std::string& project, const std::string& id,
                               const DriverInstructLogSchema& form) const {
  entity::DriverInstructLog row = form.ToEntity();
  DriverInstructLogModel->Update(ctx, project, id, row);
}

void DriverInstructLog::Replace(const Context& ctx, const std::string& project, const std::string& id,
                                const DriverInstructLogSchema& form) const {
  entity::DriverInstructLog row = form.ToEntity();
  DriverInstructLogModel->Replace(ctx, project, id, row);
}

void DriverInstructLog::Delete(const Context& ctx, const std::string& project, const std::string& id) const {
  DriverInstructLogModel->DB->DeleteByID(ctx, project, kLogTable, id);
}

DriverInstructLogSchema DriverInstructLog::Get(const Context& ctx, const std::string& project,
                                               const std::string& id) const {
  entity::DriverInstructLog row = DriverInstructLogModel->Get(ctx, project, id);
  DriverInstructLogSchema form;
  if (!row.ID.empty()) form.FromEntity(&row);
  return form;
}

std::pair<std::int64_t, std::vector<DriverInstructLogSchema>> DriverInstructLog::Query(
    const Context& ctx, const std::string& project, gormdb::QueryOption query) const {
  auto [count, rows] = DriverInstructLogModel->Query(ctx, project, std::move(query));
  std::vector<DriverInstructLogSchema> forms(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) forms[i].FromEntity(&rows[i]);
  return {count, std::move(forms)};
}

}  // namespace drvsvc::bll
