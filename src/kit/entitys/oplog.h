// One entry of the platform's operation log: who did what, from where and when, on which
// object, with the data before and after. An entry can point at nearly every other kind of
// object: the pointer is a reference column, and the object travels in the API form as its own
// API form.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/entitys/catalogue.h"
#include "kit/entitys/common.h"
#include "kit/entitys/event.h"
#include "kit/entitys/flow.h"
#include "kit/entitys/report.h"
#include "kit/entitys/role.h"
#include "kit/entitys/sysvar.h"
#include "kit/entitys/table.h"
#include "kit/entitys/user.h"

namespace kit::entitys {

// One row of the table "log". Reference columns are plain texts, empty without the reference.
struct Log {
  std::string ID;
  std::string RemoteAddr;
  kit::timex::Time Time;
  std::optional<std::string> Message;
  std::optional<std::string> Data;     // jsonb: the data of the operation
  std::optional<std::string> OldData;  // jsonb: the data before it
  std::string UserID;                  // column user
  std::shared_ptr<::kit::entitys::User> User;
  std::string UserOpsID;  // column userops: the user who acted
  std::shared_ptr<::kit::entitys::User> UserOps;
  std::string TableID;  // column table
  std::shared_ptr<::kit::entitys::Table> Table;
  std::string TableDataID;                // column tableData
  nlohmann::json TableData;               // not stored: the table record itself
  std::optional<std::string> TableDatas;  // JSON list: the records of a batch operation
  std::optional<std::string> DataSetting;  // not stored: JSON of a DataSetting
  std::string FlowID;                      // column flow
  std::shared_ptr<::kit::entitys::Flow> Flow;
  std::string RoleID;  // column role
  std::shared_ptr<::kit::entitys::Role> Role;
  std::string ConfirmUserID;  // column confirmUser
  std::shared_ptr<::kit::entitys::User> ConfirmUser;
  std::string WarningID;  // column warning
  std::shared_ptr<::kit::entitys::Warning> Warning;
  std::string DashboardID;  // column dashboard
  std::shared_ptr<::kit::entitys::Dashboard> Dashboard;
  std::string EventID;  // column event
  std::shared_ptr<::kit::entitys::Event> Event;
  std::string EventHandlerID;  // column eventHandler
  std::shared_ptr<::kit::entitys::EventHandler> EventHandler;
  std::string ReportID;  // column report
  std::shared_ptr<::kit::entitys::Report> Report;
  std::string SystemVariableID;  // column systemVariable
  std::shared_ptr<::kit::entitys::SystemVariable> SystemVariable;
  std::vector<std::string> DepartmentIds;         // not stored
  std::vector<::kit::entitys::Dept> Department;  // not stored
  std::optional<std::string> Ext;  // JSON object: the table record as an object
  std::optional<std::string> ExtName;
  std::optional<std::string> UserName;
  std::string Type;
  std::optional<std::string> Diff;
  std::optional<std::string> NeedPermission;
  std::optional<std::string> Extra;        // JSON object
  std::optional<std::string> Signature;    // column signatures: JSON of any value
  std::optional<std::string> Authorizers;  // JSON list of texts
  std::optional<std::string> DataTmpName;
  std::optional<std::string> ObjTmpName;
  std::optional<std::string> Level;

  static constexpr std::string_view TableName() { return "log"; }
  static const TableDef& Columns();

#define KIT_E_OMIT kit::json::omitempty
  KIT_FIELDS(Log, KIT_FIELD(ID, "id"), KIT_FIELD(RemoteAddr, "remoteAddr"), KIT_FIELD(Time, "time"),
             KIT_FIELD(Message, "message"), KIT_FIELD(Data, "data"), KIT_FIELD(OldData, "oldData"),
             KIT_FIELD(UserID, "userID"), KIT_FIELD(User, "user", KIT_E_OMIT),
             KIT_FIELD(UserOpsID, "useropsID"), KIT_FIELD(UserOps, "userops", KIT_E_OMIT),
             KIT_FIELD(TableID, "tableID"), KIT_FIELD(Table, "table", KIT_E_OMIT),
             KIT_FIELD(TableDataID, "tableDataID"), KIT_FIELD(TableData, "tableData", KIT_E_OMIT),
             KIT_FIELD(TableDatas, "tableDatas"),
             KIT_FIELD(DataSetting, "dataSetting", KIT_E_OMIT), KIT_FIELD(FlowID, "flowID"),
             KIT_FIELD(Flow, "flow", KIT_E_OMIT), KIT_FIELD(RoleID, "roleID"),
             KIT_FIELD(Role, "role", KIT_E_OMIT), KIT_FIELD(ConfirmUserID, "confirmUserID"),
             KIT_FIELD(ConfirmUser, "confirmUser", KIT_E_OMIT), KIT_FIELD(WarningID, "warningID"),
             KIT_FIELD(Warning, "warning", KIT_E_OMIT), KIT_FIELD(DashboardID, "dashboardID"),
             KIT_FIELD(Dashboard, "dashboard", KIT_E_OMIT), KIT_FIELD(EventID, "eventID"),
             KIT_FIELD(Event, "event", KIT_E_OMIT), KIT_FIELD(EventHandlerID, "eventHandlerID"),
             KIT_FIELD(EventHandler, "eventHandler", KIT_E_OMIT), KIT_FIELD(ReportID, "reportID"),
             KIT_FIELD(Report, "report", KIT_E_OMIT),
             KIT_FIELD(SystemVariableID, "systemVariableID"),
             KIT_FIELD(SystemVariable, "systemVariable", KIT_E_OMIT),
             KIT_FIELD(DepartmentIds, "departmentIds", KIT_E_OMIT),
             KIT_FIELD(Department, "department", KIT_E_OMIT), KIT_FIELD(Ext, "ext"),
             KIT_FIELD(ExtName, "extName"), KIT_FIELD(UserName, "userName"), KIT_FIELD(Type, "type"),
             KIT_FIELD(Diff, "diff"), KIT_FIELD(NeedPermission, "needPermission"),
             KIT_FIELD(Extra, "extra"), KIT_FIELD(Signature, "signatures"),
             KIT_FIELD(Authorizers, "authorizers"), KIT_FIELD(DataTmpName, "dataTmpName"),
             KIT_FIELD(ObjTmpName, "objTmpName"), KIT_FIELD(Level, "level"))
#undef KIT_E_OMIT
};

// The operation-log entry that services send to the platform's log service.
struct LogSchema {
  std::string id;
  std::string remoteAddr;
  std::string time;
  std::string message;
  nlohmann::json data;
  nlohmann::json oldData;
  std::shared_ptr<TableSchema> table;
  std::shared_ptr<UserSchema> user;
  std::shared_ptr<UserSchema> userops;
  nlohmann::json tableData;  // the table record; its "id" names it
  OptList<nlohmann::json> tableDatas;
  std::shared_ptr<::kit::entitys::DataSetting> dataSetting;
  std::shared_ptr<FlowSchema> flow;
  std::shared_ptr<RoleSchema> role;
  std::shared_ptr<UserSchema> confirmUser;
  std::shared_ptr<WarningSchema> warning;
  std::shared_ptr<DashboardSchema> dashboard;
  std::shared_ptr<EventSchema> event;
  std::shared_ptr<EventHandlerSchema> eventHandler;
  std::shared_ptr<ReportSchema> report;
  std::shared_ptr<SystemVariableSchema> systemVariable;
  std::string type;
  std::string diff;
  std::string needPermission;
  std::string extName;
  std::string userName;
  std::vector<std::string> departmentIds;
  std::vector<DeptSchema> department;
  nlohmann::json ext;
  nlohmann::json extra;
  nlohmann::json signatures;  // any value
  OptList<std::string> authorizers;
  std::string dataTmpName;
  std::string objTmpName;
  std::string level;

  // Failures read "logSchema field <name> err, <cause>"; an unreadable time fails with the
  // reading error alone. The time is read in UTC.
  Log ToEntity() const;
  // Failures read "log field <name> err, <cause>"; no row: "log is nil". The form always
  // carries dataSetting. tableDatas reads both a list of objects and the list of id texts that
  // ToEntity writes (each id becomes {"id": <id>}).
  LogSchema& FromEntity(const Log* row);

#define KIT_E_OMIT kit::json::omitempty
  KIT_FIELDS(LogSchema, KIT_FIELD(id, "id", KIT_E_OMIT), KIT_FIELD(remoteAddr, "remoteAddr", KIT_E_OMIT),
             KIT_FIELD(time, "time", KIT_E_OMIT), KIT_FIELD(message, "message", KIT_E_OMIT),
             KIT_FIELD(data, "data", KIT_E_OMIT), KIT_FIELD(oldData, "oldData", KIT_E_OMIT),
             KIT_FIELD(table, "table", KIT_E_OMIT), KIT_FIELD(user, "user", KIT_E_OMIT),
             KIT_FIELD(userops, "userops", KIT_E_OMIT), KIT_FIELD(tableData, "tableData", KIT_E_OMIT),
             KIT_FIELD(tableDatas, "tableDatas", KIT_E_OMIT),
             KIT_FIELD(dataSetting, "dataSetting", KIT_E_OMIT), KIT_FIELD(flow, "flow", KIT_E_OMIT),
             KIT_FIELD(role, "role", KIT_E_OMIT), KIT_FIELD(confirmUser, "confirmUser", KIT_E_OMIT),
             KIT_FIELD(warning, "warning", KIT_E_OMIT), KIT_FIELD(dashboard, "dashboard", KIT_E_OMIT),
             KIT_FIELD(event, "event", KIT_E_OMIT), KIT_FIELD(eventHandler, "eventHandler", KIT_E_OMIT),
             KIT_FIELD(report, "report", KIT_E_OMIT),
             KIT_FIELD(systemVariable, "systemVariable", KIT_E_OMIT),
             KIT_FIELD(type, "type", KIT_E_OMIT), KIT_FIELD(diff, "diff", KIT_E_OMIT),
             KIT_FIELD(needPermission, "needPermission", KIT_E_OMIT),
             KIT_FIELD(extName, "extName", KIT_E_OMIT), KIT_FIELD(userName, "userName", KIT_E_OMIT),
             KIT_FIELD(departmentIds, "departmentIds", KIT_E_OMIT),
             KIT_FIELD(department, "department", KIT_E_OMIT), KIT_FIELD(ext, "ext", KIT_E_OMIT),
             KIT_FIELD(extra, "extra", KIT_E_OMIT), KIT_FIELD(signatures, "signatures", KIT_E_OMIT),
             KIT_FIELD(authorizers, "authorizers", KIT_E_OMIT),
             KIT_FIELD(dataTmpName, "dataTmpName", KIT_E_OMIT),
             KIT_FIELD(objTmpName, "objTmpName", KIT_E_OMIT), KIT_FIELD(level, "level", KIT_E_OMIT))
#undef KIT_E_OMIT
};

KIT_JSON_CODEC_DECLARE(Log)
KIT_JSON_CODEC_DECLARE(LogSchema)

}  // namespace kit::entitys
