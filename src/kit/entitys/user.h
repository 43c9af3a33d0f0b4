// The user of one project of the platform: login, roles and departments, what the user manages,
// bindings to outside messaging accounts, time-outs and locks, interface settings.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/entitys/common.h"

namespace kit::entitys {

// Declared ahead so the vectors of roles and departments below can name them before their
// definitions.
struct Dept;
struct DeptSchema;
struct Role;
struct RoleSchema;

// One row of the table "user".
struct User {
  // The key column, copied both ways between row and form unchanged.
  std::string ID;
  // The only column with a unique index; it is also not null.
  std::string Name;
  // Not null in the layout. ToEntity takes it from the form's SecretText, and FromEntity never
  // reads it.
  std::string Password;  // as the platform keeps it
  // The optional flags map to nullable bool columns and are copied as optionals both ways, so an
  // unset flag stays unset.
  std::optional<bool> IsSuper;
  std::optional<bool> IsShare;
  // These come from joined rows, not from a column; FromEntity turns Roles and RolesIds into the
  // form's roles and rolesIds.
  std::vector<std::string> RolesIds;       // not stored
  std::vector<Role> Roles;                 // not stored
  std::vector<std::string> DepartmentIds;  // not stored
  std::vector<Dept> Department;            // not stored
  // FromEntity decodes this only when it is present and non-empty.
  std::optional<std::string> TableSetting;      // JSON list of GeneralTable
  std::optional<std::string> TableDataSetting;  // JSON list of DataSetting
  std::optional<std::string> Email;
  std::optional<std::string> Type;
  std::optional<std::string> OpenID;
  std::optional<std::string> OpenName;
  std::optional<std::string> NickName;
  std::optional<std::string> DDUserID;
  std::optional<std::string> Phone;
  std::optional<std::string> Industry;
  // ToEntity leaves this unset when the form's list has no elements.
  std::optional<std::string> Permission;  // JSON list of texts
  // The only non-optional time; it is the layout's creation-time column.
  kit::timex::Time CreateTime;
  std::optional<std::string> Extra;  // JSON object
  std::optional<std::string> Remark;
  std::optional<bool> OnlyNode;
  // Integer columns, copied as optional values both ways.
  std::optional<int64_t> ExpireUse;
  std::optional<int64_t> Expires;
  std::optional<std::string> Dashboard;  // JSON object
  std::optional<std::string> StartTime;  // JSON object
  std::optional<bool> NoChildDept;
  std::optional<bool> Disabled;
  std::optional<bool> Binddingtalk;
  std::optional<bool> AdminAccess;
  std::optional<std::string> PageSetting;  // JSON object
  // Decoded without a shape into the form's list of JSON values.
  std::optional<std::string> Mainmenu;     // JSON list of objects
  std::optional<std::string> ShareUserType;
  // Optional times: ToEntity parses them from the form's texts with ReadTime, and FromEntity
  // formats them back with WriteTime.
  std::optional<kit::timex::Time> TimeoutTimeUse;
  std::optional<std::string> WarningFilter;  // JSON list of objects
  std::optional<kit::timex::Time> NoOpTimeouttime;
  std::optional<kit::timex::Time> NoOpTimeouttimeAdmin;
  std::optional<kit::timex::Time> PwdTimeouttime;
  // Decoded into the fresh PwdExpireConfig object that FromEntity always creates, so the form's
  // pointer is set even when this is NULL.
  std::optional<std::string> PwdExpireConfig;         // JSON of a PwdExpireConfig
  std::optional<std::string> PwdExpireConfigSetting;  // JSON object
  std::optional<kit::timex::Time> ErrorLoginTimeouttime;
  std::optional<kit::timex::Time> ErrorLoginTimeouttimeAdmin;
  // The only column stored as JSONB in the layout; it is decoded as an object.
  std::optional<std::string> Custom;    // JSON object
  // Written with EncodeJSON directly, so an encoding failure carries no field prefix; a NULL
  // column reads back as an empty object.
  std::optional<std::string> Settings;  // JSON object
  std::optional<bool> Bindwechatee;
  std::optional<std::string> Wechateeuserid;
  // Handled the same way as Settings.
  std::optional<std::string> TableFieldsSetting;  // JSON object
  std::optional<std::string> TableSizeSetting;    // JSON object
  std::optional<std::string> Status;
  std::optional<bool> IsFirstLogin;
  // Like Permission, this is left NULL when the form's list has no elements.
  std::optional<std::string> AllPermission;  // JSON list of texts
  std::optional<kit::timex::Time> SleepTimeouttime;
  std::optional<std::string> ExamineType;
  std::optional<std::string> ExamineStatus;
  // Encoded and decoded as an object, with the failure label ExamineObj.
  std::optional<std::string> ExamineObj;  // JSON object
  std::optional<std::string> ExamineFinal;
  std::optional<std::string> HighSetting;  // JSON object

  // Also the table name given to the layout that Columns builds.
  static constexpr std::string_view TableName() { return "user"; }
  // Returns the layout built once from kUserColumns.
  static const TableDef& Columns();

  // The row's JSON names. Only the joined roles and departments and their ID lists are marked
  // omitempty.
  KIT_FIELDS(User, KIT_FIELD(ID, "id"), KIT_FIELD(Name, "name"), KIT_FIELD(Password, "password"),
             KIT_FIELD(IsSuper, "isSuper"), KIT_FIELD(IsShare, "isShare"),
             KIT_FIELD(RolesIds, "rolesIds", kit::json::omitempty),
             KIT_FIELD(Roles, "roles", kit::json::omitempty),
             KIT_FIELD(DepartmentIds, "departmentIds", kit::json::omitempty),
             KIT_FIELD(Department, "department", kit::json::omitempty),
             KIT_FIELD(TableSetting, "tableSetting"), KIT_FIELD(TableDataSetting, "tableDataSetting"),
             KIT_FIELD(Email, "email"), KIT_FIELD(Type, "type"), KIT_FIELD(OpenID, "openid"),
             KIT_FIELD(OpenName, "openName"), KIT_FIELD(NickName, "nickName"),
             KIT_FIELD(DDUserID, "dduserid"), KIT_FIELD(Phone, "phone"),
             KIT_FIELD(Industry, "industry"), KIT_FIELD(Permission, "permission"),
             KIT_FIELD(CreateTime, "createTime"), KIT_FIELD(Extra, "extra"),
             KIT_FIELD(Remark, "remark"), KIT_FIELD(OnlyNode, "onlyNode"),
             KIT_FIELD(ExpireUse, "expireUse"), KIT_FIELD(Expires, "expires"),
             KIT_FIELD(Dashboard, "dashboard"), KIT_FIELD(StartTime, "startTime"),
             KIT_FIELD(NoChildDept, "noChildDept"), KIT_FIELD(Disabled, "disabled"),
             KIT_FIELD(Binddingtalk, "binddingtalk"), KIT_FIELD(AdminAccess, "adminAccess"),
             KIT_FIELD(PageSetting, "pageSetting"), KIT_FIELD(Mainmenu, "mainmenu"),
             KIT_FIELD(ShareUserType, "shareUserType"), KIT_FIELD(TimeoutTimeUse, "timeoutTimeUse"),
             KIT_FIELD(WarningFilter, "warningFilter"), KIT_FIELD(NoOpTimeouttime, "noOpTimeouttime"),
             KIT_FIELD(NoOpTimeouttimeAdmin, "noOpTimeouttimeAdmin"),
             KIT_FIELD(PwdTimeouttime, "pwdTimeouttime"),
             KIT_FIELD(PwdExpireConfig, "pwdExpireConfig"),
             KIT_FIELD(PwdExpireConfigSetting, "pwdExpireConfigSetting"),
             KIT_FIELD(ErrorLoginTimeouttime, "errorLoginTimeouttime"),
             KIT_FIELD(ErrorLoginTimeouttimeAdmin, "errorLoginTimeouttimeAdmin"),
             KIT_FIELD(Custom, "custom"), KIT_FIELD(Settings, "settings"),
             KIT_FIELD(Bindwechatee, "bindwechatee"), KIT_FIELD(Wechateeuserid, "wechateeuserid"),
             KIT_FIELD(TableFieldsSetting, "tableFieldsSetting"),
             KIT_FIELD(TableSizeSetting, "tableSizeSetting"), KIT_FIELD(Status, "status"),
             KIT_FIELD(IsFirstLogin, "isFirstLogin"), KIT_FIELD(AllPermission, "allPermission"),
             KIT_FIELD(SleepTimeouttime, "sleepTimeouttime"), KIT_FIELD(ExamineType, "examineType"),
             KIT_FIELD(ExamineStatus, "examineStatus"), KIT_FIELD(ExamineObj, "examineObj"),
             KIT_FIELD(ExamineFinal, "examineFinal"), KIT_FIELD(HighSetting, "highSetting"))
};

// The user's API form. Passwords are read but never written (see SecretText): the form travels
// into caches, replies and logs.
struct UserSchema {
  std::string id;
  std::string name;
  // ToEntity reads its value(), and FromEntity leaves it untouched.
  SecretText password;      // to the row only
  SecretText old_password;  // a password change: the current password
  SecretText new_password;  // the new password
  SecretText password2;     // the new password repeated
  std::optional<bool> isSuper;
  std::optional<bool> isShare;
  // Filled by FromEntity from the row's joined roles; ToEntity does not write these to the row.
  std::vector<std::string> rolesIds;
  std::vector<RoleSchema> roles;
  std::vector<std::string> departmentIds;
  std::vector<DeptSchema> department;
  // In FromEntity, a NULL or empty TableSetting text leaves this list as it was.
  OptList<GeneralTable> tableSetting;
  OptList<DataSetting> tableDataSetting;
  std::string email;
  std::string type;
  std::string openid;
  std::string openName;
  std::string nickName;
  std::string dduserid;
  std::string phone;
  // An empty list is kept out of the row by ToEntity.
  OptList<std::string> permission;
  // Time texts parsed by ReadTime on the way to the row; a failure names the field.
  std::string timeoutTimeUse;
  // Written by FromEntity only; ToEntity does not copy it to the row.
  std::string createTime;
  std::optional<bool> adminAccess;
  // Free JSON objects that FromEntity decodes with the object shape.
  nlohmann::json pageSetting;
  nlohmann::json extra;
  std::string industry;
  std::string remark;
  std::optional<bool> onlyNode;
  // Copied to and from the integer columns unchanged.
  std::optional<int64_t> expireUse;
  std::optional<int64_t> expires;
  nlohmann::json dashboard;
  nlohmann::json startTime;
  std::optional<bool> noChildDept;
  std::optional<bool> disabled;
  std::optional<bool> binddingtalk;
  // Lists of arbitrary JSON values, decoded without a shape.
  OptList<nlohmann::json> mainmenu;
  std::string shareUserType;
  OptList<nlohmann::json> warningFilter;
  std::string noOpTimeouttime;
  std::string noOpTimeouttimeAdmin;
  std::string pwdTimeouttime;
  // Never null after FromEntity, which replaces it with a fresh object before decoding.
  std::shared_ptr<PwdExpireConfig> pwdExpireConfig;
  // Free JSON, unlike the typed pwdExpireConfig above.
  nlohmann::json pwdExpireConfigSetting;
  std::string errorLoginTimeouttime;
  std::string errorLoginTimeouttimeAdmin;
  // Kept in the JSONB column.
  nlohmann::json custom;
  // Written to the row only when not null, and read back as {} when the column is NULL.
  nlohmann::json settings;
  std::optional<bool> bindwechatee;
  std::string wechateeuserid;
  // Handled like settings.
  nlohmann::json tableFieldsSetting;
  nlohmann::json tableSizeSetting;
  std::string status;
  std::optional<bool> isFirstLogin;
  // Stored in AllPermission only when it has elements.
  OptList<std::string> allPermission;
  // Has no omitempty in the field list, like the examine fields and the password-change fields.
  std::string sleepTimeouttime;
  std::string examineType;
  std::string examineStatus;
  // Encoded to and decoded from the ExamineObj column as an object.
  nlohmann::json examineObj;
  std::string examineFinal;
  // Object kept in the HighSetting column.
  nlohmann::json highSetting;

  // The row of this form; failures read "userSchema field <name> err, <cause>".
  User ToEntity() const;
  // Fills this form from row; failures read "user field <name> err, <cause>", no row
  // "user is nil". The password is never copied into the form.
  UserSchema& FromEntity(const User* row);

// Defined only to shorten the field list and undefined right after it, so it does not reach files
// that include this header.
#define KIT_E_OMIT kit::json::omitempty
  KIT_FIELDS(UserSchema, KIT_FIELD(id, "id", KIT_E_OMIT), KIT_FIELD(name, "name", KIT_E_OMIT),
             KIT_FIELD(password, "password", KIT_E_OMIT), KIT_FIELD(old_password, "old_password"),
             KIT_FIELD(new_password, "new_password"), KIT_FIELD(password2, "password2"),
             KIT_FIELD(isSuper, "isSuper", KIT_E_OMIT), KIT_FIELD(isShare, "isShare", KIT_E_OMIT),
             KIT_FIELD(rolesIds, "rolesIds", KIT_E_OMIT), KIT_FIELD(roles, "roles", KIT_E_OMIT),
             KIT_FIELD(departmentIds, "departmentIds", KIT_E_OMIT),
             KIT_FIELD(department, "department", KIT_E_OMIT),
             KIT_FIELD(tableSetting, "tableSetting", KIT_E_OMIT),
             KIT_FIELD(tableDataSetting, "tableDataSetting", KIT_E_OMIT),
             KIT_FIELD(email, "email", KIT_E_OMIT), KIT_FIELD(type, "type", KIT_E_OMIT),
             KIT_FIELD(openid, "openid", KIT_E_OMIT), KIT_FIELD(openName, "openName", KIT_E_OMIT),
             KIT_FIELD(nickName, "nickName", KIT_E_OMIT), KIT_FIELD(dduserid, "dduserid", KIT_E_OMIT),
             KIT_FIELD(phone, "phone", KIT_E_OMIT), KIT_FIELD(permission, "permission", KIT_E_OMIT),
             KIT_FIELD(timeoutTimeUse, "timeoutTimeUse", KIT_E_OMIT),
             KIT_FIELD(createTime, "createTime", KIT_E_OMIT),
             KIT_FIELD(adminAccess, "adminAccess", KIT_E_OMIT),
             KIT_FIELD(pageSetting, "pageSetting", KIT_E_OMIT), KIT_FIELD(extra, "extra", KIT_E_OMIT),
             KIT_FIELD(industry, "industry", KIT_E_OMIT), KIT_FIELD(remark, "remark", KIT_E_OMIT),
             KIT_FIELD(onlyNode, "onlyNode", KIT_E_OMIT), KIT_FIELD(expireUse, "expireUse", KIT_E_OMIT),
             KIT_FIELD(expires, "expires", KIT_E_OMIT), KIT_FIELD(dashboard, "dashboard", KIT_E_OMIT),
             KIT_FIELD(startTime, "startTime", KIT_E_OMIT),
             KIT_FIELD(noChildDept, "noChildDept", KIT_E_OMIT),
             KIT_FIELD(disabled, "disabled", KIT_E_OMIT),
             KIT_FIELD(binddingtalk, "binddingtalk", KIT_E_OMIT),
             KIT_FIELD(mainmenu, "mainmenu", KIT_E_OMIT),
             KIT_FIELD(shareUserType, "shareUserType", KIT_E_OMIT),
             KIT_FIELD(warningFilter, "warningFilter", KIT_E_OMIT),
             KIT_FIELD(noOpTimeouttime, "noOpTimeouttime", KIT_E_OMIT),
             KIT_FIELD(noOpTimeouttimeAdmin, "noOpTimeouttimeAdmin", KIT_E_OMIT),
             KIT_FIELD(pwdTimeouttime, "pwdTimeouttime", KIT_E_OMIT),
             KIT_FIELD(pwdExpireConfig, "pwdExpireConfig", KIT_E_OMIT),
             KIT_FIELD(pwdExpireConfigSetting, "pwdExpireConfigSetting", KIT_E_OMIT),
             KIT_FIELD(errorLoginTimeouttime, "errorLoginTimeouttime", KIT_E_OMIT),
             KIT_FIELD(errorLoginTimeouttimeAdmin, "errorLoginTimeouttimeAdmin", KIT_E_OMIT),
             KIT_FIELD(custom, "custom", KIT_E_OMIT), KIT_FIELD(settings, "settings", KIT_E_OMIT),
             KIT_FIELD(bindwechatee, "bindwechatee", KIT_E_OMIT),
             KIT_FIELD(wechateeuserid, "wechateeuserid", KIT_E_OMIT),
             KIT_FIELD(tableFieldsSetting, "tableFieldsSetting", KIT_E_OMIT),
             KIT_FIELD(tableSizeSetting, "tableSizeSetting", KIT_E_OMIT),
             KIT_FIELD(status, "status", KIT_E_OMIT),
             KIT_FIELD(isFirstLogin, "isFirstLogin", KIT_E_OMIT),
             KIT_FIELD(allPermission, "allPermission", KIT_E_OMIT),
             KIT_FIELD(sleepTimeouttime, "sleepTimeouttime"), KIT_FIELD(examineType, "examineType"),
             KIT_FIELD(examineStatus, "examineStatus"), KIT_FIELD(examineObj, "examineObj"),
             KIT_FIELD(examineFinal, "examineFinal"),
             KIT_FIELD(highSetting, "highSetting", KIT_E_OMIT))
#undef KIT_E_OMIT
};

// Declares the JSON codecs that user.cc defines for the row and the form.
KIT_JSON_CODEC_DECLARE(User)
KIT_JSON_CODEC_DECLARE(UserSchema)

}  // namespace kit::entitys

// The records a user nests (roles, departments) must be complete wherever a user is encoded.
#include "kit/entitys/role.h"
