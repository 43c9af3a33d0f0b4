/*
 * Describes how reports and warnings are stored and converts each between its API form and its
 * stored row. Columns() wraps the constant column arrays, plus an index list for warnings, into a
 * TableDef that is built once. ToEntity flattens a form for storage: nested catalogue, table and
 * user objects are cut down to their ids, JSON values become text columns and time texts are
 * parsed. FromEntity works the other way from a loaded row. It builds nested forms from the row's
 * attached objects, decodes the text columns, throws on a null row and names the failing field in
 * its errors.
 */
#include "kit/entitys/report.h"
#include "kit/json/codec.h"
#include "kit/entitys/catalogue.h"
#include "kit/entitys/common.h"
#include "kit/entitys/event.h"
#include "kit/entitys/flow.h"
#include "kit/entitys/oplog.h"
#include "kit/entitys/project.h"
#include "kit/entitys/role.h"
#include "kit/entitys/sysvar.h"
#include "kit/entitys/table.h"
#include "kit/entitys/user.h"

#include "kit/gofmt/gofmt.h"

namespace kit::entitys {

namespace {

using CT = ColumnType;

// Each entry gives the field, the column, the type, the size, the flags and the label. Unstored
// entries name fields that travel with the record but have no column. Name is the only field
// flagged kNotNull, and it carries a unique index.
constexpr Column kReportColumns[] = {
    {"ID", "id", CT::kText, 0, kKeyColumn, "报表唯一标识"},
    {"Name", "name", CT::kText, 0, kNotNull | kUniqueIndex, "报表名称"},
    {"Interval", "interval", CT::kText, 100, kNullable, "报表周期"},
    {"IntervalNum", "interval_num", CT::kInt, 0, kNullable, "周期间隔"},
    {"Type", "type", CT::kText, 100, kNullable, "统计类型"},
    {"ReportType", "reportType", CT::kText, 100, kNullable, "报表类型"},
    {"CanEdit", "canEdit", CT::kText, 100, kNullable, "查看可编辑"},
    {"StartTime", "startTime", CT::kText, 100, kNullable, "起始时间"},
    {"CreateTime", "createTime", CT::kTime, 0, kCreateTimeColumn, "创建时间"},
    {"CatalogID", "catalog", CT::kText, 24, kIndex, "目录ID"},
    Unstored("Catalog"),
    {"TableInfoID", "tableInfo", CT::kText, 24, kIndex, "工作表ID"},
    Unstored("TableInfo"),
    {"TableDataID", "tableData", CT::kText, 0, kIndex, "工作表记录ID"},
    Unstored("TableData"),
    {"Table", "table", CT::kText, 0, kNullable, "自定义属性"},
    {"CreatorID", "creator", CT::kText, 24, kIndex, "创建者ID"},
    Unstored("Creator"),
    {"ModifyUserID", "modifyUser", CT::kText, 24, kIndex, "修改者ID"},
    Unstored("ModifyUser"),
    {"ExportUserID", "exportUser", CT::kText, 24, kIndex, "导出者ID"},
    Unstored("ExportUser"),
    {"PrintUserID", "printUser", CT::kText, 24, kIndex, "打印者ID"},
    Unstored("PrintUser"),
    // Set by its writer only: no automatic update time.
    {"ModifyTime", "modifyTime", CT::kTime, 0, kNullable, "修改时间"},
    {"PrintTime", "printTime", CT::kTime, 0, kNullable, "打印时间"},
    {"ExportTime", "exportTime", CT::kTime, 0, kNullable, "导出时间"},
    {"DataList", "dataList", CT::kText, 0, kNullable, "dataList"},
};

// TableID is the only reference flagged kNotNull, so every stored warning names its table; the
// other references are only indexed. Departments appear only as Unstored entries, so no department
// data is written to this table.
constexpr Column kWarningColumns[] = {
    {"ID", "id", CT::kText, 0, kKeyColumn, "报警唯一标识"},
    {"Level", "level", CT::kText, 10, kNullable, "报警等级"},
    {"Uid", "uid", CT::kText, 100, kNullable, "报警资产编号"},
    {"Type", "type", CT::kText, 100, kNullable, "报警类型"},
    {"Status", "status", CT::kText, 10, kNullable, "报警确认状态"},
    {"Processed", "processed", CT::kText, 10, kNullable, "报警处理状态"},
    {"Desc", "desc", CT::kText, 100, kNullable, "报警描述"},
    {"Audio", "audio", CT::kText, 100, kNullable, "报警声音"},
    {"Interval", "interval", CT::kInt, 0, kNullable, "报警间隔"},
    {"Ruleid", "ruleid", CT::kText, 100, kNullable, "报警规则ID"},
    {"Remark", "remark", CT::kText, 100, kNullable, "报警备注"},
    {"TableID", "table", CT::kText, 24, kNotNull | kIndex, "工作表ID"},
    Unstored("Table"),
    {"TableDataID", "tableData", CT::kText, 0, kIndex, "工作表记录ID"},
    Unstored("TableData"),
    {"Fields", "fields", CT::kText, 0, kNullable, "报警数据"},
    Unstored("DepartmentIds"),
    Unstored("Department"),
    {"RecoveryFields", "recoveryFields", CT::kText, 0, kNullable, "报警恢复时的数据"},
    {"Time", "time", CT::kTime, 0, kCreateTimeColumn, "创建时间"},
    {"RecoveryTime", "recoveryTime", CT::kTime, 0, kNullable, "报警恢复时间"},
    {"ConfirmTime", "confirmTime", CT::kTime, 0, kNullable, "报警确认时间"},
    {"HandleTime", "handleTime", CT::kTime, 0, kNullable, "报警处理时间"},
    {"Other", "other", CT::kText, 0, kNullable, "其他数据"},
    {"WarnTag", "warnTag", CT::kText, 0, kNullable, "报警数据点信息"},
    {"TimesOfPlay", "timesOfPlay", CT::kText, 0, kNullable, "播放次数配置"},
    {"Handle", "handle", CT::kBool, 0, kNullable, "是否需要处理"},
    {"Alert", "alert", CT::kBool, 0, kNullable, "是否需要提醒"},
    {"HandleUserID", "handleUser", CT::kText, 24, kIndex, "处理用户ID"},
    Unstored("HandleUser"),
    {"ConfirmUserID", "confirmUser", CT::kText, 24, kIndex, "确认用户ID"},
    Unstored("ConfirmUser"),
};

// Every index leads with status or processed, and in three of them time is the last key. The
// number after each column list matches its column count (1, 2, 3, 1, 2), so keep the two in step
// when editing a list.
constexpr Index kWarningIndexes[] = {
    {"idx_status", {IndexColumn{"status"}}, 1, false},
    {"idx_status_time", {IndexColumn{"status"}, IndexColumn{"time", true}}, 2, false},
    {"idx_status_processed_time",
     {IndexColumn{"status"}, IndexColumn{"processed"}, IndexColumn{"time", true}},
     3,
     false},
    {"idx_processed", {IndexColumn{"processed"}}, 1, false},
    {"idx_processed_time", {IndexColumn{"processed"}, IndexColumn{"time", true}}, 2, false},
};

// An optional value of a form from an optional column: copied when present.
template <class T>
void CopyOptional(std::optional<T>& out, const std::optional<T>& col) {
  // An empty col leaves out untouched, so a form reused across rows keeps the earlier value. For
  // example, out = "daily" with col = nullopt stays "daily".
  if (col) out = col;
}

}  // namespace

const TableDef& Report::Columns() {
  // This is built on the first call from the constant array and then reused. Reports pass an empty
  // index list.
  static const TableDef def{TableName(), kReportColumns, {}};
  return def;
}

const TableDef& Warning::Columns() {
  // Warnings are the only table in this file that passes an index list.
  static const TableDef def{TableName(), kWarningColumns, kWarningIndexes};
  return def;
}

// ---- report ----

Report ReportSchema::ToEntity() const {
  // This names the form in error texts, e.g. "reportSchema field table err, <cause>".
  constexpr std::string_view kForm = "reportSchema";
  Report r;
  if (!id.empty()) r.ID = id;
  // An absent name gives an empty Name instead of an error.
  if (name) r.Name = *name;
  // These optionals pass straight through, so an absent value stays absent.
  r.Type = type;
  r.ReportType = reportType;
  // Per the field comments, only the nested user's id is kept.
  RefID(creator, r.CreatorID);
  RefID(modifyUser, r.ModifyUserID);
  RefID(exportUser, r.ExportUserID);
  RefID(printUser, r.PrintUserID);
  // The tableData object is reduced to the text of its record id.
  r.TableDataID = TableRecordID(tableData);
  // Time texts are parsed here; the name passed in is the one a parse failure reports.
  ReadTime(kForm, "modifyTime", modifyTime, r.ModifyTime);
  ReadTime(kForm, "exportTime", exportTime, r.ExportTime);
  ReadTime(kForm, "printTime", printTime, r.PrintTime);
  RefID(catalog, r.CatalogID);
  RefID(tableInfo, r.TableInfoID);
  r.Interval = interval;
  r.IntervalNum = interval_num;
  r.CanEdit = canEdit;
  EncodeColumn(kForm, "table", table, r.Table);
  ReadTime(kForm, "createTime", createTime, r.CreateTime);
  // An absent startTime leaves the empty text that marks it as unset.
  if (startTime) r.StartTime = *startTime;
  // Failures here name the field "DataList", not "dataList".
  EncodeColumn(kForm, "DataList", dataList, r.DataList);
  return r;
}

ReportSchema& ReportSchema::FromEntity(const Report* row) {
  constexpr std::string_view kRecord = "report";
  // This throws before any member is written, so the form is left unchanged.
  if (row == nullptr) ThrowNil(kRecord);
  const Report& r = *row;
  id = r.ID;
  name = r.Name;  // written even when empty
  // Only the attached objects are read here; CreatorID and the other *ID columns are not.
  FormFromSlot(kRecord, "creator", r.Creator, creator);
  FormFromSlot(kRecord, "modifyUser", r.ModifyUser, modifyUser);
  FormFromSlot(kRecord, "exportUser", r.ExportUser, exportUser);
  FormFromSlot(kRecord, "printUser", r.PrintUser, printUser);
  WriteTime(modifyTime, r.ModifyTime);
  WriteTime(exportTime, r.ExportTime);
  WriteTime(printTime, r.PrintTime);
  FormFromSlot(kRecord, "catalog", r.Catalog, catalog);
  FormFromSlot(kRecord, "tableInfo", r.TableInfo, tableInfo);
  // The attached record text is decoded as an object; TableDataID is not read.
  DecodeColumn(kRecord, "tableData", r.TableData, tableData, Shape::kObject);
  // Unlike name and startTime, these keep the form's earlier value when the column is absent.
  CopyOptional(type, r.Type);
  CopyOptional(reportType, r.ReportType);
  CopyOptional(interval, r.Interval);
  CopyOptional(interval_num, r.IntervalNum);
  CopyOptional(canEdit, r.CanEdit);
  WriteTime(createTime, r.CreateTime);
  startTime = r.StartTime;  // written even when empty
  DecodeColumn(kRecord, "table", r.Table, table, Shape::kObject);
  // dataList is decoded without the object shape that table and tableData require.
  DecodeColumn(kRecord, "DataList", r.DataList, dataList);
  return *this;
}

// ---- warning ----

Warning WarningSchema::ToEntity() const {
  // This names the form in error texts, e.g. "warningSchema field other err, <cause>".
  constexpr std::string_view kForm = "warningSchema";
  Warning r;
  if (!id.empty()) r.ID = id;
  SetIfNonEmpty(r.Level, level);
  SetIfNonEmpty(r.Uid, uid);
  // A text is stored as it stands (an empty one too), anything else as its JSON text.
  if (type.is_string()) {
    r.Type = type.get<std::string>();
  } else if (!type.is_null()) {
    try {
      r.Type = EncodeJSON(type);
    } catch (...) {
      // Any encoding failure is rethrown as an EntityError that keeps the original exception as
      // its cause.
      auto cause = std::current_exception();
      throw EntityError(kit::gofmt::Sprintf("序列化报警类型失败:%s", ErrorText(cause)), cause);
    }
  }
  SetIfNonEmpty(r.Status, status);
  SetIfNonEmpty(r.Processed, processed);
  SetIfNonEmpty(r.Desc, desc);
  SetIfNonEmpty(r.Remark, remark);
  SetIfNonEmpty(r.Audio, audio);
  SetIfNonEmpty(r.Ruleid, ruleid);
  // Time texts are parsed; failures report the name given here.
  ReadTime(kForm, "recoveryTime", recoveryTime, r.RecoveryTime);
  ReadTime(kForm, "confirmTime", confirmTime, r.ConfirmTime);
  ReadTime(kForm, "handleTime", handleTime, r.HandleTime);
  // These optionals pass straight through, so an absent value stays absent.
  r.Interval = interval;
  r.Handle = handle;
  r.Alert = alert;
  // Each JSON member becomes a text column, and a failure names the member as given here.
  EncodeColumn(kForm, "other", other, r.Other);
  EncodeColumn(kForm, "warnTag", warnTag, r.WarnTag);
  EncodeColumn(kForm, "timesOfPlay", timesOfPlay, r.TimesOfPlay);
  EncodeColumn(kForm, "fields", fields, r.Fields);
  EncodeColumn(kForm, "recoveryFields", recoveryFields, r.RecoveryFields);
  // Of the nested table form, only the id is kept.
  RefID(table, r.TableID);
  r.TableDataID = TableRecordID(tableData);
  // departmentIds, department and time are never written to the row.
  RefID(confirmUser, r.ConfirmUserID);
  RefID(handleUser, r.HandleUserID);
  return r;
}

WarningSchema& WarningSchema::FromEntity(const Warning* row) {
  constexpr std::string_view kRecord = "warning";
  // This throws before any member is written, so the form is left unchanged.
  if (row == nullptr) ThrowNil(kRecord);
  const Warning& r = *row;
  id = r.ID;
  // Absent columns leave the matching form fields as they were.
  CopyIfPresent(level, r.Level);
  CopyIfPresent(uid, r.Uid);
  // An absent Type leaves type unchanged.
  if (r.Type) {
    const std::string& text = *r.Type;
    // A text starting with '[' is read as a list of texts, so ["a","b"] becomes a list again. Any
    // other text stays a plain text, including the JSON text of a number or object written by
    // ToEntity, so only texts and lists round-trip. A plain text that starts with '[' must also
    // decode as a list, or the call throws.
    if (text.rfind('[', 0) == 0) {
      try {
        std::vector<std::string> list;
        DecodeJSON(text, list);
        type = list;
      } catch (...) {
        // A decode failure is rethrown as an EntityError that keeps its cause.
        auto cause = std::current_exception();
        throw EntityError(kit::gofmt::Sprintf("解序列化报警类型失败:%s", ErrorText(cause)), cause);
      }
    } else {
      type = text;
    }
  }
  CopyIfPresent(status, r.Status);
  CopyIfPresent(processed, r.Processed);
  CopyIfPresent(desc, r.Desc);
  CopyIfPresent(remark, r.Remark);
  CopyIfPresent(audio, r.Audio);
  CopyIfPresent(ruleid, r.Ruleid);
  // Departments come only from the attached rows, since the row has no department columns.
  FormsFromRows(kRecord, "department", r.Department, r.DepartmentIds, department, departmentIds);
  WriteTime(confirmTime, r.ConfirmTime);
  WriteTime(recoveryTime, r.RecoveryTime);
  WriteTime(handleTime, r.HandleTime);
  // time is written back here even though ToEntity never takes it.
  WriteTime(time, r.Time);
  CopyOptional(interval, r.Interval);
  CopyOptional(alert, r.Alert);
  CopyOptional(handle, r.Handle);
  DecodeColumn(kRecord, "other", r.Other, other, Shape::kObject);
  DecodeColumn(kRecord, "warnTag", r.WarnTag, warnTag, Shape::kObject);
  DecodeColumn(kRecord, "timesOfPlay", r.TimesOfPlay, timesOfPlay, Shape::kObject);
  DecodeColumn(kRecord, "fields", r.Fields, fields);
  DecodeColumn(kRecord, "recoveryFields", r.RecoveryFields, recoveryFields);
  // The nested forms are built from the attached rows; TableID and the user *ID columns are not
  // read.
  FormFromSlot(kRecord, "table", r.Table, table);
  DecodeColumn(kRecord, "tableData", r.TableData, tableData, Shape::kObject);
  FormFromSlot(kRecord, "confirmUser", r.ConfirmUser, confirmUser);
  FormFromSlot(kRecord, "handleUser", r.HandleUser, handleUser);
  return *this;
}

KIT_JSON_CODEC_DEFINE(Report)
KIT_JSON_CODEC_DEFINE(Warning)
KIT_JSON_CODEC_DEFINE(ReportSchema)
KIT_JSON_CODEC_DEFINE(WarningSchema)

}  // namespace kit::entitys
