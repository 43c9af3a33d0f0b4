/*
 * Stores driver events reported against a table record, and reads them back joined with their
 * table and record. Handler fetches the event's table schema, builds the form with its time and
 * stores it through Create, then hands the flow trigger to the background executor under a context
 * of its own. A refused or missing executor is only logged, and the event stays stored. Get and
 * Query fill in table and tableData from the platform client. Update, Replace and Delete pass
 * straight through to the model.
 */
#include "driver/bll/driver_event.h"

#include <map>

#include "driver/bll/driver_instruct_join.h"
#include "driver/entity/driver_record.h"
#include "kit/logger/logger.h"
#include "kit/util/timex/time.h"

namespace drvsvc::bll {

namespace {

namespace errors = kit::errors;
using entity::DriverEventSchema;
using join::Coded;
using join::What;
using nlohmann::json;

const std::string kTable(entity::DriverEventTable);

}  // namespace

void DriverEvent::Handler(const Context& ctx, const std::string& project,
                          const kit::entitys::DriverEvent& message) const {
  // Always milliseconds here, whatever the flow trigger makes of the same value.
  kit::timex::Time t = message.UnixTime && *message.UnixTime > 0
                           ? kit::timex::Time::UnixMilli(*message.UnixTime).Local()
                           : kit::timex::Time::Now();
  auto log = kit::logger::WithContext(ctx);
  auto schema = std::make_shared<kit::entitys::TableSchema>();
  try {
    // A failed schema fetch throws 130020009 before anything is stored.
    DriverEventModel->GrpcClient->GetTableSchema(ctx, project, message.Table, schema.get());
  } catch (...) {
    log.Errorf("查询项目[%s] 表[%s]事件信息错误, %s", project, message.Table, What(std::current_exception()));
    throw errors::Wrap400Err(std::current_exception(), 130020009);
  }
  DriverEventSchema form;
  form.event = message.EventID;
  form.table = std::move(schema);
  form.tableData = json{{"id", message.ID}};
  if (!message.Data.is_null()) form.data = message.Data;
  form.time = entity::WriteFormTime(t);
  try {
    // A failed store is rethrown unchanged, and no flows start.
    Create(ctx, project, form);
  } catch (...) {
    log.Errorf("保存项目[%s]、事件信息错误, %s", project, What(std::current_exception()));
    throw;
  }
  if (!trigger_) return;

  // The flows outlive the call: a context of their own, bounded by the timeout and the service's
  // lifetime.
  auto task = [trigger = trigger_, timeout = timeout_, lifetime = lifetime_, project, message] {
    // Bounded by timeout_ and ended with lifetime_, never by the caller's context.
    auto [flowCtx, cancel] = kit::contextx::WithTimeout(lifetime, timeout);
    try {
      trigger(flowCtx, project, message);
    } catch (...) {
      kit::logger::WithContext(flowCtx).Errorf("触发驱动事件流程错误,%s", What(std::current_exception()));
    }
    cancel();
  };
  // The event is already stored; a refusal is logged and the caller still sees success.
  if (!executor_ || !executor_->Submit(std::move(task)))
    log.Errorf("触发驱动事件流程错误,%s", "the background executor refused the flow task; the event is stored");
}

// Copies the id the model gives the row back into form.id.
void DriverEvent::Create(const Context& ctx, const std::string& project, DriverEventSchema& form) const {
  entity::DriverEvent row = form.ToEntity();
  DriverEventModel->Create(ctx, project, &row);
  form.id = row.ID;
}

void DriverEvent::Update(const Context& ctx, const std::string& project, const std::string& id,
                         const DriverEventSchema& form) const {
  entity::DriverEvent row = form.ToEntity();
  DriverEventModel->Update(ctx, project, id, row);
}

void DriverEvent::Replace(const Context& ctx, const std::string& project, const std::string& id,
                          const DriverEventSchema& form) const {
  entity::DriverEvent row = form.ToEntity();
  DriverEventModel->Replace(ctx, project, id, row);
}

void DriverEvent::Delete(const Context& ctx, const std::string& project, const std::string& id) const {
  DriverEventModel->DB->DeleteByID(ctx, project, kTable, id);
}

DriverEventSchema DriverEvent::Get(const Context& ctx, const std::string& project, const std::string& id) const {
  entity::DriverEvent row = DriverEventModel->Get(ctx, project, id);
  DriverEventSchema form;
  form.FromEntity(&row);
  // A row without a table or record id is returned with only its own fields.
  if (row.Table.empty() || row.TableData.empty()) return form;
  auto& api = *DriverEventModel->GrpcClient;
  auto schema = std::make_shared<kit::entitys::TableSchema>();
  Coded(130020013, [&] { api.GetTableSchema(ctx, project, row.Table, schema.get()); });
  json record;
  // The record is fetched by the schema's id as the platform returned it, not by row.Table.
  Coded(130020014, [&] { api.GetTableData(ctx, project, schema->id, row.TableData, &record); });
  form.table = std::move(schema);
  form.tableData = std::move(record);
  return form;
}

// Groups rows by table: rows on table A with records r1 and r2, and on table B with r3, give
// {A:[r1,r2], B:[r3]}. That means two schema fetches and two record queries, not three of each.
// The model's count passes through unchanged.
std::pair<std::int64_t, std::vector<DriverEventSchema>> DriverEvent::Query(const Context& ctx,
                                                                           const std::string& project,
                                                                           gormdb::QueryOption query) const {
  auto [count, rows] = DriverEventModel->Query(ctx, project, std::move(query));
  std::vector<DriverEventSchema> forms(rows.size());
  std::map<std::string, std::vector<std::string>> tables;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    forms[i].FromEntity(&rows[i]);
    if (!rows[i].Table.empty() && !rows[i].TableData.empty()) tables[rows[i].Table].push_back(rows[i].TableData);
  }
  if (tables.empty()) return {count, std::move(forms)};
  kit::logger::WithContext(ctx).Debugf("数据数组: %+v", tables);
  auto& api = *DriverEventModel->GrpcClient;
  for (const auto& [tableID, ids] : tables) {
    auto schema = std::make_shared<kit::entitys::TableSchema>();
    Coded(130020013, [&] { api.GetTableSchema(ctx, project, tableID, schema.get()); });
    std::vector<json> found;
    Coded(130020014, [&] { api.QueryTableDataByTableId(ctx, project, tableID, join::IdNameQuery(ids), &found); });
    std::map<std::string, json> records = join::IndexByID(found);
    // Every table pass scans all rows; a row whose record is not returned keeps both table and
    // tableData unset.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].Table != tableID) continue;
      if (auto it = records.find(rows[i].TableData); it != records.end()) {
        forms[i].table = schema;
        forms[i].tableData = it->second;
      }
    }
  }
  return {count, std::move(forms)};
}

}  // namespace drvsvc::bll
