// The platform's monitoring side: reports (periodic statistics over a table with their
// creator, last editor, exporter and printer) and warnings (alarms raised for one record of a
// table, with their level, confirmation and handling state and the data that raised them).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/entitys/common.h"

namespace kit::entitys {

struct User;
struct UserSchema;
struct Table;
struct TableSchema;
struct Catalog;
struct CatalogSchema;
struct Dept;
struct DeptSchema;

// One report: row of the table "report".
struct Report {
  std::string ID;
  std::string Name;
  std::optional<std::string> Interval;  // the report's period
  std::optional<int64_t> IntervalNum;
  std::optional<std::string> Type;  // kind of statistics
  std::optional<std::string> ReportType;
  std::optional<std::string> CanEdit;
  std::string StartTime;  // as entered; empty text when unset
  kit::timex::Time CreateTime;
  std::string CatalogID;                                 // column catalog
  std::shared_ptr<::kit::entitys::Catalog> Catalog;      // not stored
  std::string TableInfoID;                               // column tableInfo
  std::shared_ptr<::kit::entitys::Table> TableInfo;      // not stored
  std::string TableDataID;                               // column tableData
  std::optional<std::string> TableData;                  // not stored: JSON text of the record
  std::optional<std::string> Table;                      // JSON object: custom attributes
  std::string CreatorID;                                 // column creator
  std::shared_ptr<::kit::entitys::User> Creator;         // not stored
  std::string ModifyUserID;                              // column modifyUser
  std::shared_ptr<::kit::entitys::User> ModifyUser;      // not stored
  std::string ExportUserID;                              // column exportUser
  std::shared_ptr<::kit::entitys::User> ExportUser;      // not stored
  std::string PrintUserID;                               // column printUser
  std::shared_ptr<::kit::entitys::User> PrintUser;       // not stored
  std::optional<kit::timex::Time> ModifyTime;  // set by its writer, never by the store
  std::optional<kit::timex::Time> PrintTime;
  std::optional<kit::timex::Time> ExportTime;
  std::optional<std::string> DataList;  // JSON list of objects

  static constexpr std::string_view TableName() { return "report"; }
  static const TableDef& Columns();

  KIT_FIELDS(Report, KIT_FIELD(ID, "id"), KIT_FIELD(Name, "name"),
             KIT_FIELD(Interval, "interval"), KIT_FIELD(IntervalNum, "interval_num"),
             KIT_FIELD(Type, "type"), KIT_FIELD(ReportType, "reportType"),
             KIT_FIELD(CanEdit, "canEdit"), KIT_FIELD(StartTime, "startTime"),
             KIT_FIELD(CreateTime, "createTime"), KIT_FIELD(CatalogID, "catalogID"),
             KIT_FIELD(Catalog, "catalog", kit::json::omitempty),
             KIT_FIELD(TableInfoID, "tableInfoID"),
             KIT_FIELD(TableInfo, "tableInfo", kit::json::omitempty),
             KIT_FIELD(TableDataID, "tableDataID"),
             KIT_FIELD(TableData, "tableData", kit::json::omitempty), KIT_FIELD(Table, "table"),
             KIT_FIELD(CreatorID, "creatorID"),
             KIT_FIELD(Creator, "creator", kit::json::omitempty),
             KIT_FIELD(ModifyUserID, "modifyUserID"),
             KIT_FIELD(ModifyUser, "modifyUser", kit::json::omitempty),
             KIT_FIELD(ExportUserID, "exportUserID"),
             KIT_FIELD(ExportUser, "exportUser", kit::json::omitempty),
             KIT_FIELD(PrintUserID, "printUserID"),
             KIT_FIELD(PrintUser, "printUser", kit::json::omitempty),
             KIT_FIELD(ModifyTime, "modifyTime"), KIT_FIELD(PrintTime, "printTime"),
             KIT_FIELD(ExportTime, "exportTime"), KIT_FIELD(DataList, "dataList"))
};

// One warning: row of the table "warning".
struct Warning {
  std::string ID;
  std::optional<std::string> Level;
  std::optional<std::string> Uid;   // number of the asset
  std::optional<std::string> Type;  // a text, or the JSON text of a list of texts
  std::optional<std::string> Status;     // confirmation state
  std::optional<std::string> Processed;  // handling state
  std::optional<std::string> Desc;
  std::optional<std::string> Audio;
  std::optional<int64_t> Interval;
  std::optional<std::string> Ruleid;
  std::optional<std::string> Remark;
  std::string TableID;                               // column table
  std::shared_ptr<::kit::entitys::Table> Table;      // not stored
  std::string TableDataID;                           // column tableData
  std::optional<std::string> TableData;              // not stored: JSON text of the record
  std::optional<std::string> Fields;                 // JSON list of objects
  std::vector<std::string> DepartmentIds;            // not stored
  std::vector<::kit::entitys::Dept> Department;      // not stored
  std::optional<std::string> RecoveryFields;         // JSON list of objects
  kit::timex::Time Time;                             // when it was raised
  std::optional<kit::timex::Time> RecoveryTime;
  std::optional<kit::timex::Time> ConfirmTime;
  std::optional<kit::timex::Time> HandleTime;
  std::optional<std::string> Other;        // JSON object
  std::optional<std::string> WarnTag;      // JSON object: the data point
  std::optional<std::string> TimesOfPlay;  // JSON object
  std::optional<bool> Handle;
  std::optional<bool> Alert;
  std::string HandleUserID;                          // column handleUser
  std::shared_ptr<::kit::entitys::User> HandleUser;  // not stored
  std::string ConfirmUserID;                         // column confirmUser
  std::shared_ptr<::kit::entitys::User> ConfirmUser;  // not stored

  static constexpr std::string_view TableName() { return "warning"; }
  static const TableDef& Columns();

  KIT_FIELDS(Warning, KIT_FIELD(ID, "id"), KIT_FIELD(Level, "level"), KIT_FIELD(Uid, "uid"),
             KIT_FIELD(Type, "type"), KIT_FIELD(Status, "status"),
             KIT_FIELD(Processed, "processed"), KIT_FIELD(Desc, "desc"),
             KIT_FIELD(Audio, "audio"), KIT_FIELD(Interval, "interval"),
             KIT_FIELD(Ruleid, "ruleid"), KIT_FIELD(Remark, "remark"),
             KIT_FIELD(TableID, "tableID"), KIT_FIELD(Table, "table", kit::json::omitempty),
             KIT_FIELD(TableDataID, "tableDataID"),
             KIT_FIELD(TableData, "tableData", kit::json::omitempty),
             KIT_FIELD(Fields, "fields"),
             KIT_FIELD(DepartmentIds, "departmentIds", kit::json::omitempty),
             KIT_FIELD(Department, "department", kit::json::omitempty),
             KIT_FIELD(RecoveryFields, "recoveryFields"), KIT_FIELD(Time, "time"),
             KIT_FIELD(RecoveryTime, "recoveryTime"), KIT_FIELD(ConfirmTime, "confirmTime"),
             KIT_FIELD(HandleTime, "handleTime"), KIT_FIELD(Other, "other"),
             KIT_FIELD(WarnTag, "warnTag"), KIT_FIELD(TimesOfPlay, "timesOfPlay"),
             KIT_FIELD(Handle, "handle"), KIT_FIELD(Alert, "alert"),
             KIT_FIELD(HandleUserID, "handleUserID"),
             KIT_FIELD(HandleUser, "handleUser", kit::json::omitempty),
             KIT_FIELD(ConfirmUserID, "confirmUserID"),
             KIT_FIELD(ConfirmUser, "confirmUser", kit::json::omitempty))
};

// API form of a report.
struct ReportSchema {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> reportType;
  std::shared_ptr<CatalogSchema> catalog;  // only its id is stored
  nlohmann::json tableData;                // object; only the text of its "id" is stored
  std::shared_ptr<TableSchema> tableInfo;  // only its id is stored
  std::optional<bool> focus;               // carried only
  std::optional<std::string> interval;
  std::optional<int64_t> interval_num;
  std::optional<std::string> canEdit;
  std::optional<std::string> startTime;
  std::string createTime;
  nlohmann::json table;  // object: custom attributes
  std::shared_ptr<UserSchema> creator;     // only its id is stored
  std::shared_ptr<UserSchema> modifyUser;  // only its id is stored
  std::shared_ptr<UserSchema> exportUser;  // only its id is stored
  std::shared_ptr<UserSchema> printUser;   // only its id is stored
  std::string modifyTime;
  std::string printTime;
  std::string exportTime;
  OptList<nlohmann::json> dataList;  // objects

  // Failures read "reportSchema field <name> err, <cause>".
  Report ToEntity() const;
  // Failures read "report field <name> err, <cause>"; no row: "report is nil". name and
  // startTime are always set, empty texts included.
  ReportSchema& FromEntity(const Report* row);

#define KIT_E_OMIT kit::json::omitempty
  KIT_FIELDS(ReportSchema, KIT_FIELD(id, "id", KIT_E_OMIT), KIT_FIELD(name, "name", KIT_E_OMIT),
             KIT_FIELD(type, "type", KIT_E_OMIT), KIT_FIELD(reportType, "reportType", KIT_E_OMIT),
             KIT_FIELD(catalog, "catalog", KIT_E_OMIT),
             KIT_FIELD(tableData, "tableData", KIT_E_OMIT),
             KIT_FIELD(tableInfo, "tableInfo", KIT_E_OMIT), KIT_FIELD(focus, "focus", KIT_E_OMIT),
             KIT_FIELD(interval, "interval", KIT_E_OMIT),
             KIT_FIELD(interval_num, "interval_num", KIT_E_OMIT),
             KIT_FIELD(canEdit, "canEdit", KIT_E_OMIT),
             KIT_FIELD(startTime, "startTime", KIT_E_OMIT),
             KIT_FIELD(createTime, "createTime", KIT_E_OMIT), KIT_FIELD(table, "table", KIT_E_OMIT),
             KIT_FIELD(creator, "creator", KIT_E_OMIT),
             KIT_FIELD(modifyUser, "modifyUser", KIT_E_OMIT),
             KIT_FIELD(exportUser, "exportUser", KIT_E_OMIT),
             KIT_FIELD(printUser, "printUser", KIT_E_OMIT),
             KIT_FIELD(modifyTime, "modifyTime", KIT_E_OMIT),
             KIT_FIELD(printTime, "printTime", KIT_E_OMIT),
             KIT_FIELD(exportTime, "exportTime", KIT_E_OMIT),
             KIT_FIELD(dataList, "dataList", KIT_E_OMIT))
#undef KIT_E_OMIT
};

// API form of a warning.
struct WarningSchema {
  std::string id;
  std::string level;
  std::string uid;
  nlohmann::json type;  // a text or a list of texts
  std::string status;
  std::string processed;
  std::string desc;
  std::string remark;
  std::string audio;
  std::optional<int64_t> interval;
  std::string ruleid;
  std::shared_ptr<TableSchema> table;  // only its id is stored
  nlohmann::json tableData;            // object; only the text of its "id" is stored
  OptList<nlohmann::json> fields;      // objects
  std::vector<std::string> departmentIds;  // not taken by ToEntity
  std::vector<DeptSchema> department;      // not taken by ToEntity
  OptList<nlohmann::json> recoveryFields;  // objects
  std::string time;                        // not taken by ToEntity: the store sets it
  std::string recoveryTime;
  std::string confirmTime;
  std::string handleTime;
  nlohmann::json other;        // object
  nlohmann::json warnTag;      // object
  nlohmann::json timesOfPlay;  // object
  std::optional<bool> handle;
  std::optional<bool> alert;
  std::shared_ptr<UserSchema> handleUser;   // only its id is stored
  std::shared_ptr<UserSchema> confirmUser;  // only its id is stored

  // Failures read "warningSchema field <name> err, <cause>"; a type that cannot be encoded
  // "序列化报警类型失败:<cause>".
  Warning ToEntity() const;
  // Failures read "warning field <name> err, <cause>"; a list type text that does not decode
  // "解序列化报警类型失败:<cause>"; no row: "warning is nil".
  WarningSchema& FromEntity(const Warning* row);

#define KIT_E_OMIT kit::json::omitempty
  KIT_FIELDS(WarningSchema, KIT_FIELD(id, "id", KIT_E_OMIT), KIT_FIELD(level, "level", KIT_E_OMIT),
             KIT_FIELD(uid, "uid", KIT_E_OMIT), KIT_FIELD(type, "type", KIT_E_OMIT),
             KIT_FIELD(status, "status", KIT_E_OMIT),
             KIT_FIELD(processed, "processed", KIT_E_OMIT), KIT_FIELD(desc, "desc", KIT_E_OMIT),
             KIT_FIELD(remark, "remark", KIT_E_OMIT), KIT_FIELD(audio, "audio", KIT_E_OMIT),
             KIT_FIELD(interval, "interval", KIT_E_OMIT), KIT_FIELD(ruleid, "ruleid", KIT_E_OMIT),
             KIT_FIELD(table, "table", KIT_E_OMIT), KIT_FIELD(tableData, "tableData", KIT_E_OMIT),
             KIT_FIELD(fields, "fields", KIT_E_OMIT),
             KIT_FIELD(departmentIds, "departmentIds", KIT_E_OMIT),
             KIT_FIELD(department, "department", KIT_E_OMIT),
             KIT_FIELD(recoveryFields, "recoveryFields", KIT_E_OMIT),
             KIT_FIELD(time, "time", KIT_E_OMIT),
             KIT_FIELD(recoveryTime, "recoveryTime", KIT_E_OMIT),
             KIT_FIELD(confirmTime, "confirmTime", KIT_E_OMIT),
             KIT_FIELD(handleTime, "handleTime", KIT_E_OMIT), KIT_FIELD(other, "other", KIT_E_OMIT),
             KIT_FIELD(warnTag, "warnTag", KIT_E_OMIT),
             KIT_FIELD(timesOfPlay, "timesOfPlay", KIT_E_OMIT),
             KIT_FIELD(handle, "handle", KIT_E_OMIT), KIT_FIELD(alert, "alert", KIT_E_OMIT),
             KIT_FIELD(handleUser, "handleUser", KIT_E_OMIT),
             KIT_FIELD(confirmUser, "confirmUser", KIT_E_OMIT))
#undef KIT_E_OMIT
};

KIT_JSON_CODEC_DECLARE(Report)
KIT_JSON_CODEC_DECLARE(Warning)
KIT_JSON_CODEC_DECLARE(ReportSchema)
KIT_JSON_CODEC_DECLARE(WarningSchema)

}  // namespace kit::entitys

// The records these nest (catalogue entries, tables, users, departments) must be complete
// wherever one of them is encoded.
#include "kit/entitys/catalogue.h"
#include "kit/entitys/role.h"
#include "kit/entitys/table.h"
#include "kit/entitys/user.h"
