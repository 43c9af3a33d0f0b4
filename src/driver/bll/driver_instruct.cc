/*
 * Implements instruction records and status reports on top of their two store models and the
 * platform client. The record's Get joins its table schema, its first record and its user one call
 * at a time, and Coded turns each failure into its code. Query reads the time filter, fetches the
 * page, then hands the rows and two report-store callbacks to join::Instructs, which batches the
 * joins. Report writes go straight to the report model; Handler turns a pushed Log into a report
 * form with a resolved time and stores it through Create.
 */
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
using join::RecordIDs;
using join::What;

// These are the table names that DeleteByID takes as strings, built once.
const std::string kInstructTable(entity::DriverInstructTable);
const std::string kLogTable(entity::DriverInstructLogTable);

}  // namespace

void DriverInstruct::Create(const Context& ctx, const std::string& project, DriverInstructSchema& form) const {
  entity::DriverInstruct row = form.ToEntity();
  DriverInstructModel->Create(ctx, project, &row);
  // The model gets the row by pointer, and the id is copied back from it after the store call.
  form.id = row.ID;
}

void DriverInstruct::CreateWithRelation(const Context& ctx, const std::string& project, DriverInstructSchema& form,
                                        const std::string& serialNo, bool* relationFailed) const {
  entity::DriverInstruct row = form.ToEntity();
  // Only the serial number is given; the other two relation fields are left empty when passed to
  // the model.
  entity::DriverInstructRelation relation{"", "", serialNo};
  DriverInstructModel->CreateWithRelation(ctx, project, &row, &relation, relationFailed);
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
  // No lookup comes before this delete.
  DriverInstructModel->DB->DeleteByID(ctx, project, kInstructTable, id);
}

DriverInstructSchema DriverInstruct::Get(const Context& ctx, const std::string& project, const std::string& id) const {
  entity::DriverInstruct row = DriverInstructModel->Get(ctx, project, id);
  DriverInstructSchema form;
  form.FromEntity(&row);
  auto& api = *DriverInstructModel->GrpcClient;
  // An empty table string counts as no table.
  const bool hasTable = row.Table && !row.Table->empty();
  if (hasTable) {
    auto schema = std::make_shared<kit::entitys::TableSchema>();
    Coded(130040013, [&] { api.GetTableSchema(ctx, project, *row.Table, schema.get()); });
    form.table = std::move(schema);
  }
  // Only the first id is fetched, and only element 0 is replaced. Example: with three ids, one
  // record call is made for the first, and elements 1 and 2 keep their converted values.
  std::vector<std::string> ids = RecordIDs(form);
  if (form.tableData.has_elements()) {
    // Record ids without a table throw before any record call.
    if (!hasTable) throw errors::New400Response(130040015, "查询驱动日志所属表记录的表为空");
    json record;
    // With no ids, an empty id is sent.
    Coded(130040014, [&] { api.GetTableData(ctx, project, *row.Table, ids.empty() ? "" : ids.front(), &record); });
    (*form.tableData)[0] = std::move(record);
  }
  if (!row.User.empty()) {
    auto user = std::make_shared<kit::entitys::UserSchema>();
    // A user lookup failure fails the whole Get with 130040016, even after the table data was
    // fetched.
    Coded(130040016, [&] { api.GetUser(ctx, project, row.User, user.get()); });
    form.user = std::move(user);
  }
  return form;
}

std::pair<std::int64_t, std::vector<DriverInstructSchema>> DriverInstruct::Query(const Context& ctx,
                                                                                 const std::string& project,
                                                                                 gormdb::QueryOption query) const {
  // The filter's time values are read in place before the store sees the query; any failure is
  // raised as 130040017.
  Coded(130040017, [&] { model::ReadTimeFilter(query.Filter); });
  auto [count, rows] = DriverInstructModel->Query(ctx, project, std::move(query));
  auto& reports = *DriverInstructLogModel;
  // Both callbacks capture ctx, project and reports by reference. They are only called inside
  // join::Instructs during this call, and they keep just the list part of each result.
  join::ReportSource source{
      [&](const gormdb::QueryOption& q) { return reports.QueryRelations(ctx, project, q).second; },
      [&](const gormdb::QueryOption& q) { return reports.Query(ctx, project, q).second; }};
  return {count, join::Instructs(ctx, project, *DriverInstructModel->GrpcClient, rows, source)};
}

void DriverInstructLog::Handler(const Context& ctx, const std::string& project, const Log& log) const {
  // With the switch set, the report is dropped silently: nothing is stored and no error is raised.
  if (config::C.Service.CloseDriverInstruct) return;
  // A missing time or a time of 0 or less uses now. Example: 1700000000000 becomes that instant in
  // local time before WriteFormTime formats it.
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
    // The failure is logged with the project and then rethrown, so the caller still sees it.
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
  // A row with an empty id gives a default form instead of an error.
  if (!row.ID.empty()) form.FromEntity(&row);
  return form;
}

std::pair<std::int64_t, std::vector<DriverInstructLogSchema>> DriverInstructLog::Query(
    const Context& ctx, const std::string& project, gormdb::QueryOption query) const {
  auto [count, rows] = DriverInstructLogModel->Query(ctx, project, std::move(query));
  // The forms are converted by index, so they keep the store's order. The count is the store's
  // count, not the length of the page.
  std::vector<DriverInstructLogSchema> forms(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) forms[i].FromEntity(&rows[i]);
  return {count, std::move(forms)};
}

}  // namespace drvsvc::bll
