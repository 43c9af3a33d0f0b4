/*
 * Joins a page of instruction rows with their users, table schemas, records and status reports
 * using a fixed set of calls: one user query, one schema call and one record query per distinct
 * table, one relation query and one report query. Rows reach their reports in two steps:
 * instruction id to serial numbers through the relations, then serial number to reports. A user
 * failure throws 130040016; a table failure is logged and skips only that table. The relation and
 * report callbacks are called directly, so their failures propagate.
 */
#include "driver/bll/driver_instruct_join.h"

#include "kit/entitys/user.h"
#include "kit/logger/logger.h"

namespace drvsvc::bll::join {

using entity::DriverInstructLogSchema;
using entity::DriverInstructSchema;
using nlohmann::json;

std::vector<DriverInstructSchema> Instructs(const kit::contextx::Context& ctx, const std::string& project,
                                            apiclient::Client& api, const std::vector<entity::DriverInstruct>& rows,
                                            const ReportSource& reports) {
  auto log = kit::logger::WithContext(ctx);

  // The forms and recordIDs use the same index as rows, so position i always refers to the same
  // record.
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
      // A row with a table but no record ids still creates the table's entry, so its schema is
      // fetched.
      auto& list = tables[*row.Table];
      list.insert(list.end(), recordIDs[i].begin(), recordIDs[i].end());
    }
  }

  if (!users.empty()) {
    log.Debugf("用户数组: %+v", users);
    std::vector<kit::entitys::UserSchema> found;
    Coded(130040016, [&] { api.QueryUser(ctx, project, IdNameQuery(users), &found); });
    std::map<std::string, std::shared_ptr<kit::entitys::UserSchema>> byID;
    // Users without an id are skipped; for a repeated id, emplace keeps the first one.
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
        // A schema failure skips the whole table: its rows get neither a schema nor records.
        continue;
      }
      std::map<std::string, json> records;
      if (!list.empty()) {
        std::vector<json> found;
        try {
          api.QueryTableData(ctx, project, tableID, IdNameQuery(list), &found);
        } catch (...) {
          log.Errorf("查询表[%s]数据错误, %s", tableID, What(std::current_exception()));
          // After a record failure, found is cleared, so the table's rows still get the schema and
          // keep their converted tableData.
          found.clear();
        }
        records = join::IndexByID(found);
      }
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].Table || *rows[i].Table != tableID) continue;
        // All rows of the table share the same schema object.
        forms[i].table = schema;
        if (records.empty() || recordIDs[i].empty()) continue;
        std::vector<json> joined;
        // The joined records follow the order of the row's own ids, and ids without a record are
        // dropped. Example: ids ["a", "b"] with only "b" returned give tableData [record b].
        for (const std::string& rid : recordIDs[i])
          if (auto it = records.find(rid); it != records.end()) joined.push_back(it->second);
        forms[i].tableData = std::move(joined);
      }
    }
  }

  // An empty page returns here, so no query is sent with an empty $in list.
  if (rows.empty()) return forms;
  gormdb::QueryOption relQuery;
  relQuery.Filter = {{"instructid", json{{"$in", ids}}}};
  relQuery.Project = {{"id", 1}, {"instructid", 1}, {"serialNo", 1}};
  const std::vector<entity::DriverInstructRelation> relations = reports.relations(relQuery);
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
  // With no usable serial number, the report query is skipped and every form keeps empty logs.
  if (serials.empty()) return forms;

  gormdb::QueryOption logQuery;
  logQuery.Filter = {{"serialNo", json{{"$in", serials}}}};
  // The reports come sorted by time. A form with several serial numbers gets them appended one
  // serial at a time, so the order is by time within each serial, not across all of them.
  logQuery.Sort = {{"time", 1}};
  logQuery.Project = {{"id", 1}, {"type", 1}, {"serialNo", 1}, {"status", 1}, {"desc", 1}, {"time", 1}};
  const std::vector<entity::DriverInstructLog> found = reports.logs(logQuery);
  std::map<std::string, std::vector<DriverInstructLogSchema>> bySerial;
  for (const auto& r : found) bySerial[r.SerialNo].emplace_back().FromEntity(&r);
  for (auto& form : forms) {
    // Forms without an id or without a relation keep empty logs; a warning is logged.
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
  return forms;
}

}  // namespace drvsvc::bll::join
