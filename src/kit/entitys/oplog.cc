/*
 * Converts one operation-log entry between its stored row, Log, and the API form, LogSchema, and
 * lays out the columns and indexes of the table "log". ToEntity flattens each referenced form to
 * its id column and encodes JSON members into column texts. FromEntity rebuilds the form from a
 * row, taking referenced objects from the row's loaded slots. Batch records make a round trip of
 * their own: ToEntity keeps only their ids, and ReadTableDatas turns those ids back into {"id":
 * ...} objects.
 */
#include "kit/entitys/oplog.h"
#include "kit/json/codec.h"
#include "kit/entitys/catalogue.h"
#include "kit/entitys/common.h"
#include "kit/entitys/event.h"
#include "kit/entitys/flow.h"
#include "kit/entitys/project.h"
#include "kit/entitys/report.h"
#include "kit/entitys/role.h"
#include "kit/entitys/sysvar.h"
#include "kit/entitys/table.h"
#include "kit/entitys/user.h"

namespace kit::entitys {

namespace {

using CT = ColumnType;

// Entries follow the order of Log's members: field name, column name, type, size, flags and
// description. Unstored marks members that have no column. Reference ids are limited to 24
// characters, and only ID carries kKeyColumn.
constexpr Column kLogColumns[] = {
    {"ID", "id", CT::kText, 0, kKeyColumn, "日志唯一标识"},
    {"RemoteAddr", "remoteAddr", CT::kText, 0, kNotNull, "访问地址"},
    {"Time", "time", CT::kTime, 0, kNotNull | kAutoCreateTime, "日志创建时间"},
    {"Message", "message", CT::kText, 0, kNullable, "操作信息"},
    {"Data", "data", CT::kJsonb, 0, kNullable, "操作数据"},
    {"OldData", "oldData", CT::kJsonb, 0, kNullable, "原有操作数据"},
    {"UserID", "user", CT::kText, 24, kNullable, "用户ID"},  // in idx_user and idx_user_time
    Unstored("User"),
    {"UserOpsID", "userops", CT::kText, 24, kIndex, "操作用户ID"},
    Unstored("UserOps"),
    {"TableID", "table", CT::kText, 24, kIndex, "工作表ID"},
    Unstored("Table"),
    {"TableDataID", "tableData", CT::kText, 0, kIndex, "工作表记录ID"},
    Unstored("TableData"),
    {"TableDatas", "tableDatas", CT::kText, 0, kNullable, "批量工作表记录ID"},
    Unstored("DataSetting"),
    {"FlowID", "flow", CT::kText, 24, kIndex, "流程ID"},
    Unstored("Flow"),
    {"RoleID", "role", CT::kText, 24, kIndex, "角色ID"},
    Unstored("Role"),
    {"ConfirmUserID", "confirmUser", CT::kText, 24, kIndex, "确认者ID"},
    Unstored("ConfirmUser"),
    {"WarningID", "warning", CT::kText, 24, kIndex, "报警ID"},
    Unstored("Warning"),
    {"DashboardID", "dashboard", CT::kText, 24, kIndex, "画面ID"},
    Unstored("Dashboard"),
    {"EventID", "event", CT::kText, 24, kIndex, "事件ID"},
    Unstored("Event"),
    {"EventHandlerID", "eventHandler", CT::kText, 24, kIndex, "事件handle的ID"},
    Unstored("EventHandler"),
    {"ReportID", "report", CT::kText, 24, kIndex, "报表ID"},
    Unstored("Report"),
    {"SystemVariableID", "systemVariable", CT::kText, 24, kIndex, "系统变量ID"},
    Unstored("SystemVariable"),
    Unstored("DepartmentIds"),
    Unstored("Department"),
    {"Ext", "ext", CT::kText, 0, kNullable, "工作表记录对象"},
    {"ExtName", "extName", CT::kText, 0, kNullable, "工作表表名"},
    {"UserName", "userName", CT::kText, 0, kNullable, "操作用户名"},
    {"Type", "type", CT::kText, 0, kNotNull, "日志类型"},  // in idx_type and idx_type_time
    {"Diff", "diff", CT::kText, 0, kNullable, "日志语义化"},
    {"NeedPermission", "needPermission", CT::kText, 0, kNullable, "查看需要的权限"},
    {"Extra", "extra", CT::kText, 0, kNullable, "额外属性"},
    {"Signature", "signatures", CT::kText, 0, kNullable, "电子签名配置"},
    {"Authorizers", "authorizers", CT::kText, 0, kNullable, "授权"},
    {"DataTmpName", "dataTmpName", CT::kText, 0, kNullable, "临时内容名称"},
    {"ObjTmpName", "objTmpName", CT::kText, 0, kNullable, "临时对象名称"},
    {"Level", "level", CT::kText, 0, kNullable, "级别"},
};

// In each index the trailing number equals the count of its columns; the two composite indexes
// list time before user or type.
constexpr Index kLogIndexes[] = {
    {"idx_time", {{{"time", true}}}, 1},
    {"idx_user", {{{"user", false}}}, 1},
    {"idx_user_time", {{{"time", true}, {"user", false}}}, 2},
    {"idx_type", {{{"type", false}}}, 1},
    {"idx_type_time", {{{"time", true}, {"type", false}}}, 2},
};

constexpr std::string_view kLogForm = "logSchema";
constexpr std::string_view kOplogRecord = "log";

// A form from the user slot, else a form that holds only the column's id.
void UserFromSlotOrID(std::string_view field, const std::shared_ptr<User>& slot,
                      const std::string& id, std::shared_ptr<UserSchema>& form) {
  // The loaded slot wins over the id. With neither, form is left as it was, so a null slot and an
  // empty id do not clear an earlier value.
  if (slot) {
    FormFromSlot(kOplogRecord, field, slot, form);
  } else if (!id.empty()) {
    // A new form, so no member of an earlier one survives next to the bare id.
    form = std::make_shared<UserSchema>();
    form->id = id;
  }
}

// The "id" member of a table record, as text; nullopt without one (or with null).
std::optional<std::string> RecordID(const nlohmann::json& record) {
  // A table record given as bare text or number is not an object and yields no id, so ToEntity
  // then leaves TableDataID empty.
  if (!record.is_object()) return std::nullopt;
  auto it = record.find("id");
  if (it == record.end() || it->is_null()) return std::nullopt;
  return toString(*it);
}

// The batch records of the column: objects as they are, and the id texts ToEntity writes as
// {"id": <id>}.
OptList<nlohmann::json> ReadTableDatas(const std::string& text) {
  // Decoding to null leaves the result disengaged; any list, even an empty one, engages it, so
  // "[]" and no list stay apart.
  nlohmann::json v = DecodeUntyped(text, Shape::kList);
  OptList<nlohmann::json> out;
  if (v.is_null()) return out;
  out.emplace();
  // Example: ["a1", {"id": "b2"}, null, 7] becomes [{"id": "a1"}, {"id": "b2"}, null, {"id": 7}];
  // a boolean or a nested list throws instead, naming its kind.
  for (auto& e : v) {
    if (e.is_object() || e.is_null())
      out->push_back(std::move(e));
    else if (e.is_string() || e.is_number())
      out->push_back(nlohmann::json{{"id", std::move(e)}});
    else
      throw kit::json::DecodeError("cannot unmarshal " + std::string(kit::json::detail::KindName(e)) +
                                   " into a batch record");
  }
  return out;
}

}  // namespace

const TableDef& Log::Columns() {
  // A function-local static is initialised once, even under concurrent first calls, and every
  // later call returns the same definition.
  static const TableDef def{TableName(), kLogColumns, kLogIndexes};
  return def;
}

Log LogSchema::ToEntity() const {
  Log r;
  // 1., 2. the time is read in UTC, and its failure is reported as it is
  r.ID = id;
  r.RemoteAddr = remoteAddr;
  // An empty time text leaves Time at its default instead of failing the parse.
  if (!time.empty()) r.Time = ParseTimeText(time, kit::timex::Location::UTC());
  // 3.
  SetIfNonEmpty(r.Message, message);
  r.Type = type;
  SetIfNonEmpty(r.Diff, diff);
  SetIfNonEmpty(r.NeedPermission, needPermission);
  SetIfNonEmpty(r.ExtName, extName);
  SetIfNonEmpty(r.DataTmpName, dataTmpName);
  SetIfNonEmpty(r.ObjTmpName, objTmpName);
  SetIfNonEmpty(r.Level, level);
  SetIfNonEmpty(r.UserName, userName);
  // 4.
  EncodeColumn(kLogForm, "data", data, r.Data);
  EncodeColumn(kLogForm, "oldData", oldData, r.OldData);
  // extra is encoded only when non-empty, while data, oldData, signatures and ext go to
  // EncodeColumn whatever they hold.
  if (!extra.empty()) EncodeColumn(kLogForm, "extra", extra, r.Extra);
  EncodeColumn(kLogForm, "signature", signatures, r.Signature);
  EncodeColumn(kLogForm, "ext", ext, r.Ext);
  // 5.
  RefID(user, r.UserID);
  RefID(userops, r.UserOpsID);
  RefID(flow, r.FlowID);
  RefID(role, r.RoleID);
  RefID(confirmUser, r.ConfirmUserID);
  RefID(warning, r.WarningID);
  RefID(dashboard, r.DashboardID);
  RefID(table, r.TableID);
  RefID(event, r.EventID);
  RefID(eventHandler, r.EventHandlerID);
  RefID(report, r.ReportID);
  RefID(systemVariable, r.SystemVariableID);
  // 6. each department converted on its own keeps its own values
  StepEach(kLogForm, "department", department, [&](const DeptSchema& d, size_t) {
    r.Department.push_back(d.ToEntity());
  });
  // 7.
  r.DepartmentIds = departmentIds;
  // 8.
  if (auto rid = RecordID(tableData)) r.TableDataID = *rid;
  // 9. the ids of the batch records that have one
  if (tableDatas.has_elements()) {
    // An absent or empty list never gets here and leaves TableDatas unset. Records without an id
    // are dropped: three records, one of them lacking "id", give a two-element list.
    std::vector<std::string> ids;
    for (const auto& e : *tableDatas)
      if (auto rid = RecordID(e)) ids.push_back(*rid);
    // The column holds a JSON list of id texts, which ReadTableDatas in FromEntity reads back as
    // {"id": ...} objects.
    Step(kLogForm, "TableDatas", [&] { r.TableDatas = EncodeJSON(ids); });
  }
  // 10., 11.
  EncodeColumn(kLogForm, "dataSetting", dataSetting, r.DataSetting);
  EncodeColumn(kLogForm, "Authorizers", authorizers, r.Authorizers);
  return r;
}

LogSchema& LogSchema::FromEntity(const Log* row) {
  // The null check comes before any member is written, so a failed call leaves the form untouched.
  if (row == nullptr) ThrowNil(kOplogRecord);
  const Log& r = *row;
  // 2., 3.
  id = r.ID;
  remoteAddr = r.RemoteAddr;
  type = r.Type;
  // It must exist before the DecodeColumn call at the end, which is handed *dataSetting; creating
  // it unconditionally also means every converted form carries one.
  dataSetting = std::make_shared<::kit::entitys::DataSetting>();
  // 4.
  CopyIfPresent(message, r.Message);
  CopyIfPresent(diff, r.Diff);
  CopyIfPresent(needPermission, r.NeedPermission);
  CopyIfPresent(extName, r.ExtName);
  CopyIfPresent(dataTmpName, r.DataTmpName);
  CopyIfPresent(objTmpName, r.ObjTmpName);
  CopyIfPresent(level, r.Level);
  CopyIfPresent(userName, r.UserName);
  // 5.
  DecodeColumn(kOplogRecord, "data", r.Data, data, Shape::kObject);
  DecodeColumn(kOplogRecord, "oldData", r.OldData, oldData, Shape::kObject);
  DecodeColumn(kOplogRecord, "extra", r.Extra, extra, Shape::kObject);
  DecodeColumn(kOplogRecord, "signature", r.Signature, signatures);
  // 6., 7. users fall back to the bare id
  UserFromSlotOrID("user", r.User, r.UserID, user);
  UserFromSlotOrID("UserOps", r.UserOps, r.UserOpsID, userops);
  // 8., 9.
  FormFromSlot(kOplogRecord, "flow", r.Flow, flow);
  FormFromSlot(kOplogRecord, "Role", r.Role, role);
  DecodeColumn(kOplogRecord, "ext", r.Ext, ext, Shape::kObject);
  // 10. no fallback to the bare id
  FormFromSlot(kOplogRecord, "confirmUser", r.ConfirmUser, confirmUser);
  FormFromSlot(kOplogRecord, "warning", r.Warning, warning);
  FormFromSlot(kOplogRecord, "dashboard", r.Dashboard, dashboard);
  FormFromSlot(kOplogRecord, "table", r.Table, table);
  FormFromSlot(kOplogRecord, "event", r.Event, event);
  FormFromSlot(kOplogRecord, "eventHandler", r.EventHandler, eventHandler);
  FormFromSlot(kOplogRecord, "report", r.Report, report);
  FormFromSlot(kOplogRecord, "SystemVariable", r.SystemVariable, systemVariable);
  // 11.
  WriteTime(time, r.Time);
  // 12. ids whether or not the rows are there
  FormsFromRows(kOplogRecord, "department", r.Department, r.DepartmentIds, department, departmentIds);
  // A non-empty id list from the row replaces what FormsFromRows left in departmentIds; an empty
  // one keeps that result.
  if (!r.DepartmentIds.empty()) departmentIds = r.DepartmentIds;
  // 13.
  if (!r.TableData.is_null()) tableData = r.TableData;
  // 14.
  if (r.TableDatas) Step(kOplogRecord, "TableDatas", [&] { tableDatas = ReadTableDatas(*r.TableDatas); });
  // tableData and tableDatas above change only when the row holds a value, so absent ones keep
  // whatever the form had.
  DecodeColumn(kOplogRecord, "dataSetting", r.DataSetting, *dataSetting);
  DecodeColumn(kOplogRecord, "Authorizers", r.Authorizers, authorizers);
  return *this;
}

KIT_JSON_CODEC_DEFINE(Log)
KIT_JSON_CODEC_DEFINE(LogSchema)

}  // namespace kit::entitys
