/*
 * Converts a user between its table row, where settings are JSON text in nullable columns and
 * times are time values, and its API form, where they are JSON, lists, nested forms and time
 * texts. ToEntity works through the form in numbered groups, parsing time texts with ReadTime and
 * encoding structured settings under the form name "userSchema". FromEntity reverses this under
 * the record name "user", formats times with WriteTime, and builds the nested role and department
 * forms. The password goes only from form to row, never back. Columns describes the stored layout.
 */
#include "kit/entitys/user.h"
#include "kit/json/codec.h"
#include "kit/entitys/catalogue.h"
#include "kit/entitys/common.h"
#include "kit/entitys/event.h"
#include "kit/entitys/flow.h"
#include "kit/entitys/oplog.h"
#include "kit/entitys/project.h"
#include "kit/entitys/report.h"
#include "kit/entitys/role.h"
#include "kit/entitys/sysvar.h"
#include "kit/entitys/table.h"

namespace kit::entitys {

namespace {

using CT = ColumnType;

// The unstored entries keep roles and departments in the layout without columns. Custom is the
// only JSONB column, while the other JSON settings are plain text, and ExpireUse and Expires are
// the integer columns.
constexpr Column kUserColumns[] = {
    {"ID", "id", CT::kText, 0, kKeyColumn, "用户唯一标识"},
    {"Name", "name", CT::kText, 0, kNotNull | kUniqueIndex, "用户名称"},
    {"Password", "password", CT::kText, 0, kNotNull, "用户密码"},
    {"IsSuper", "isSuper", CT::kBool, 0, kNullable, "判断用户是否是超级管理员的标志位"},
    {"IsShare", "isShare", CT::kBool, 0, kNullable, "判断用户是否是分享用户"},
    Unstored("RolesIds"),
    Unstored("Roles"),
    Unstored("DepartmentIds"),
    Unstored("Department"),
    {"TableSetting", "tableSetting", CT::kText, 0, kNullable, "管理表"},
    {"TableDataSetting", "tableDataSetting", CT::kText, 0, kNullable, "管理表记录"},
    {"Email", "email", CT::kText, 0, kNullable, "用户邮箱"},
    {"Type", "type", CT::kText, 0, kNullable, "类型"},
    {"OpenID", "openid", CT::kText, 0, kNullable, "用户openid"},
    {"OpenName", "openName", CT::kText, 0, kNullable, "用户微信名称"},
    {"NickName", "nickName", CT::kText, 0, kNullable, "用户微信昵称"},
    {"DDUserID", "dduserid", CT::kText, 0, kNullable, "钉钉用户ID"},
    {"Phone", "phone", CT::kText, 0, kNullable, "电话信息"},
    {"Industry", "industry", CT::kText, 0, kNullable, "行业配置"},
    {"Permission", "permission", CT::kText, 0, kNullable, "用户权限"},
    {"CreateTime", "createTime", CT::kTime, 0, kCreateTimeColumn, "用户创建时间"},
    {"Extra", "extra", CT::kText, 0, kNullable, "额外属性"},
    {"Remark", "remark", CT::kText, 0, kNullable, "备注"},
    {"OnlyNode", "onlyNode", CT::kBool, 0, kNullable, "仅管理个人资产"},
    {"ExpireUse", "expireUse", CT::kInt, 0, kNullable, "有效时长(秒)"},
    {"Expires", "expires", CT::kInt, 0, kNullable, "旧有效时长(秒)"},
    {"Dashboard", "dashboard", CT::kText, 0, kNullable, "画面id"},
    {"StartTime", "startTime", CT::kText, 0, kNullable, "有效期起始时间配置"},
    {"NoChildDept", "noChildDept", CT::kBool, 0, kNullable, "不查看子部门报警数据"},
    {"Disabled", "disabled", CT::kBool, 0, kNullable, "禁用"},
    {"Binddingtalk", "binddingtalk", CT::kBool, 0, kNullable, "绑定钉钉"},
    {"AdminAccess", "adminAccess", CT::kBool, 0, kNullable, "adminAccess"},
    {"PageSetting", "pageSetting", CT::kText, 0, kNullable, "页配置"},
    {"Mainmenu", "mainmenu", CT::kText, 0, kNullable, "主页菜单配置"},
    {"ShareUserType", "shareUserType", CT::kText, 0, kNullable, "分享画面类型"},
    {"TimeoutTimeUse", "timeoutTimeUse", CT::kTime, 0, kNullable, "分享画面超时时间"},
    {"WarningFilter", "warningFilter", CT::kText, 0, kNullable, "报警分组配置"},
    {"NoOpTimeouttime", "noOpTimeouttime", CT::kTime, 0, kNullable, "不操作预期超时时间"},
    {"NoOpTimeouttimeAdmin", "noOpTimeouttimeAdmin", CT::kTime, 0, kNullable, "不操作预期超时时间(中台)"},
    {"PwdTimeouttime", "pwdTimeouttime", CT::kTime, 0, kNullable, "强制修改密码预期超时时间"},
    {"PwdExpireConfig", "pwdExpireConfig", CT::kText, 0, kNullable, "强制修改密码时长配置"},
    {"PwdExpireConfigSetting", "pwdExpireConfigSetting", CT::kText, 0, kNullable, "强制修改密码时长前端配置"},
    {"ErrorLoginTimeouttime", "errorLoginTimeouttime", CT::kTime, 0, kNullable, "冻结预期超时时间"},
    {"ErrorLoginTimeouttimeAdmin", "errorLoginTimeouttimeAdmin", CT::kTime, 0, kNullable, "冻结预期超时时间(中台)"},
    {"Custom", "custom", CT::kJsonb, 0, kNullable, "custom"},
    {"Settings", "settings", CT::kText, 0, kNullable, "配置"},
    {"Bindwechatee", "bindwechatee", CT::kBool, 0, kNullable, "绑定企业微信"},
    {"Wechateeuserid", "wechateeuserid", CT::kText, 0, kNullable, "企业微信用户ID"},
    {"TableFieldsSetting", "tableFieldsSetting", CT::kText, 0, kNullable, "tableFieldsSetting"},
    {"TableSizeSetting", "tableSizeSetting", CT::kText, 0, kNullable, "tableSizeSetting"},
    {"Status", "status", CT::kText, 0, kNullable, "状态"},
    {"IsFirstLogin", "isFirstLogin", CT::kBool, 0, kNullable, "是否初次登录"},
    {"AllPermission", "allPermission", CT::kText, 0, kNullable, "全部权限"},
    {"SleepTimeouttime", "sleepTimeouttime", CT::kTime, 0, kNullable, "sleepTimeouttime"},
    {"ExamineType", "examineType", CT::kText, 0, kNullable, "examineType"},
    {"ExamineStatus", "examineStatus", CT::kText, 0, kNullable, "examineStatus"},
    {"ExamineObj", "examineObj", CT::kText, 0, kNullable, "examineObj"},
    {"ExamineFinal", "examineFinal", CT::kText, 0, kNullable, "examineFinal"},
    {"HighSetting", "highSetting", CT::kText, 0, kNullable, "安全区配置"},
};

// These names prefix failure messages: form-to-row failures read "userSchema field <name> err,
// ..." and row-to-form failures read "user field <name> err, ...".
constexpr std::string_view kUserForm = "userSchema";
constexpr std::string_view kUserRecord = "user";

}  // namespace

// Built once on the first call and shared by reference afterwards.
const TableDef& User::Columns() {
  static const TableDef def{TableName(), kUserColumns, {}};
  return def;
}

User UserSchema::ToEntity() const {
  User r;
  // 1. identity and password
  r.ID = id;
  r.Name = name;
  // FromEntity never fills password, so a form read from a row and written back carries only
  // whatever password was set on the form afterwards.
  r.Password = password.value();
  // 2. optional texts
  SetIfNonEmpty(r.Email, email);
  SetIfNonEmpty(r.OpenID, openid);
  SetIfNonEmpty(r.OpenName, openName);
  SetIfNonEmpty(r.NickName, nickName);
  SetIfNonEmpty(r.DDUserID, dduserid);
  SetIfNonEmpty(r.Wechateeuserid, wechateeuserid);
  SetIfNonEmpty(r.Phone, phone);
  SetIfNonEmpty(r.Type, type);
  // Email, OpenID, OpenName, NickName, DDUserID, Wechateeuserid, Phone, Type and Remark are all
  // nullable text columns in kUserColumns.
  SetIfNonEmpty(r.Remark, remark);
  // 3. times, in local time
  ReadTime(kUserForm, "timeoutTimeUse", timeoutTimeUse, r.TimeoutTimeUse);
  ReadTime(kUserForm, "noOpTimeouttime", noOpTimeouttime, r.NoOpTimeouttime);
  ReadTime(kUserForm, "noOpTimeouttimeAdmin", noOpTimeouttimeAdmin, r.NoOpTimeouttimeAdmin);
  ReadTime(kUserForm, "pwdTimeouttime", pwdTimeouttime, r.PwdTimeouttime);
  // From here on the labels are capitalised, so a bad time text fails as "userSchema field
  // ErrorLoginTimeouttime err, ..." even though the JSON field is errorLoginTimeouttime.
  ReadTime(kUserForm, "ErrorLoginTimeouttime", errorLoginTimeouttime, r.ErrorLoginTimeouttime);
  ReadTime(kUserForm, "ErrorLoginTimeouttimeAdmin", errorLoginTimeouttimeAdmin, r.ErrorLoginTimeouttimeAdmin);
  ReadTime(kUserForm, "SleepTimeouttime", sleepTimeouttime, r.SleepTimeouttime);
  // 4.
  SetIfNonEmpty(r.ExamineType, examineType);
  SetIfNonEmpty(r.ExamineStatus, examineStatus);
  SetIfNonEmpty(r.ExamineFinal, examineFinal);
  // 5.
  EncodeColumn(kUserForm, "ExamineObj", examineObj, r.ExamineObj);
  // Both are JSON objects kept as text; a failure names ExamineObj or HighSetting.
  EncodeColumn(kUserForm, "HighSetting", highSetting, r.HighSetting);
  // 6.
  SetIfNonEmpty(r.Industry, industry);
  SetIfNonEmpty(r.ShareUserType, shareUserType);
  // 7.
  EncodeColumn(kUserForm, "pageSetting", pageSetting, r.PageSetting);
  EncodeColumn(kUserForm, "extra", extra, r.Extra);
  EncodeColumn(kUserForm, "dashboard", dashboard, r.Dashboard);
  EncodeColumn(kUserForm, "startTime", startTime, r.StartTime);
  // startTime and dashboard are JSON objects, not texts, even though their columns are text; a
  // failure names the label passed here.
  EncodeColumn(kUserForm, "mainmenu", mainmenu, r.Mainmenu);
  // 8. an empty permission list leaves the column NULL
  if (permission.has_elements()) EncodeColumn(kUserForm, "permission", permission, r.Permission);
  if (allPermission.has_elements()) EncodeColumn(kUserForm, "AllPermission", allPermission, r.AllPermission);
  // 9., 10.
  EncodeColumn(kUserForm, "warningFilter", warningFilter, r.WarningFilter);
  SetIfNonEmpty(r.Status, status);
  // 11.
  r.IsFirstLogin = isFirstLogin;
  // The optional booleans are copied as they are, so a flag left unset in the form stays NULL in
  // the row.
  r.IsSuper = isSuper;
  r.IsShare = isShare;
  r.OnlyNode = onlyNode;
  r.NoChildDept = noChildDept;
  r.Disabled = disabled;
  r.Binddingtalk = binddingtalk;
  r.Bindwechatee = bindwechatee;
  r.AdminAccess = adminAccess;
  // 12.
  EncodeColumn(kUserForm, "pwdExpireConfig", pwdExpireConfig, r.PwdExpireConfig);
  // PwdExpireConfigSetting keeps the form's free JSON, while pwdExpireConfig encodes the typed
  // PwdExpireConfig object.
  EncodeColumn(kUserForm, "PwdExpireConfigSetting", pwdExpireConfigSetting, r.PwdExpireConfigSetting);
  EncodeColumn(kUserForm, "TableSetting", tableSetting, r.TableSetting);
  EncodeColumn(kUserForm, "TableDataSetting", tableDataSetting, r.TableDataSetting);
  // 13.
  r.Expires = expires;
  // Both integer durations are copied as optional values, so an unset one stays NULL.
  r.ExpireUse = expireUse;
  // 14.
  EncodeColumn(kUserForm, "Custom", custom, r.Custom);
  // 15. these report the encoder's failure as it is
  if (!settings.is_null()) r.Settings = EncodeJSON(settings);
  // A null setting leaves its column unset, and FromEntity turns that NULL back into an empty
  // object.
  if (!tableFieldsSetting.is_null()) r.TableFieldsSetting = EncodeJSON(tableFieldsSetting);
  if (!tableSizeSetting.is_null()) r.TableSizeSetting = EncodeJSON(tableSizeSetting);
  return r;
}

UserSchema& UserSchema::FromEntity(const User* row) {
  if (row == nullptr) ThrowNil(kUserRecord);
  const User& r = *row;
  // 2. the password never goes back into a form
  id = r.ID;
  name = r.Name;
  // 3. always written; filled below when the column has a value
  pwdExpireConfig = std::make_shared<PwdExpireConfig>();
  // 4.
  CopyIfPresent(email, r.Email);
  CopyIfPresent(openid, r.OpenID);
  CopyIfPresent(openName, r.OpenName);
  CopyIfPresent(nickName, r.NickName);
  CopyIfPresent(dduserid, r.DDUserID);
  CopyIfPresent(wechateeuserid, r.Wechateeuserid);
  CopyIfPresent(phone, r.Phone);
  CopyIfPresent(type, r.Type);
  CopyIfPresent(industry, r.Industry);
  CopyIfPresent(shareUserType, r.ShareUserType);
  CopyIfPresent(remark, r.Remark);
  // 5.
  WriteTime(timeoutTimeUse, r.TimeoutTimeUse);
  // createTime is the only time copied from a non-optional column; all the others are optional
  // times.
  WriteTime(createTime, r.CreateTime);
  WriteTime(noOpTimeouttime, r.NoOpTimeouttime);
  WriteTime(noOpTimeouttimeAdmin, r.NoOpTimeouttimeAdmin);
  WriteTime(pwdTimeouttime, r.PwdTimeouttime);
  WriteTime(errorLoginTimeouttime, r.ErrorLoginTimeouttime);
  WriteTime(errorLoginTimeouttimeAdmin, r.ErrorLoginTimeouttimeAdmin);
  WriteTime(sleepTimeouttime, r.SleepTimeouttime);
  // 6.
  CopyIfPresent(examineType, r.ExamineType);
  CopyIfPresent(examineStatus, r.ExamineStatus);
  CopyIfPresent(examineFinal, r.ExamineFinal);
  // 7.
  DecodeColumn(kUserRecord, "ExamineObj", r.ExamineObj, examineObj, Shape::kObject);
  // Object-shaped settings are decoded with Shape::kObject, while mainmenu, the permission lists
  // and warningFilter decode into typed lists and take no shape.
  DecodeColumn(kUserRecord, "HighSetting", r.HighSetting, highSetting, Shape::kObject);
  DecodeColumn(kUserRecord, "pageSetting", r.PageSetting, pageSetting, Shape::kObject);
  DecodeColumn(kUserRecord, "extra", r.Extra, extra, Shape::kObject);
  DecodeColumn(kUserRecord, "dashboard", r.Dashboard, dashboard, Shape::kObject);
  DecodeColumn(kUserRecord, "startTime", r.StartTime, startTime, Shape::kObject);
  DecodeColumn(kUserRecord, "mainmenu", r.Mainmenu, mainmenu);
  DecodeColumn(kUserRecord, "permission", r.Permission, permission);
  DecodeColumn(kUserRecord, "AllPermission", r.AllPermission, allPermission);
  DecodeColumn(kUserRecord, "warningFilter", r.WarningFilter, warningFilter);
  // 8.
  CopyIfPresent(status, r.Status);
  // The flags are copied as optionals, so a NULL column leaves the form's flag unset.
  isFirstLogin = r.IsFirstLogin;
  isSuper = r.IsSuper;
  isShare = r.IsShare;
  onlyNode = r.OnlyNode;
  noChildDept = r.NoChildDept;
  disabled = r.Disabled;
  binddingtalk = r.Binddingtalk;
  bindwechatee = r.Bindwechatee;
  adminAccess = r.AdminAccess;
  // 9. an empty text is skipped
  if (r.TableSetting && !r.TableSetting->empty())
    DecodeColumn(kUserRecord, "TableSetting", r.TableSetting, tableSetting);
  // When the text is NULL or empty, the form's list is not assigned and keeps whatever it held
  // before the call.
  if (r.TableDataSetting && !r.TableDataSetting->empty())
    DecodeColumn(kUserRecord, "TableDataSetting", r.TableDataSetting, tableDataSetting);
  // 10., 11.
  FormsFromRows(kUserRecord, "department", r.Department, r.DepartmentIds, department, departmentIds);
  FormsFromRows(kUserRecord, "roles", r.Roles, r.RolesIds, roles, rolesIds);
  // 12.
  DecodeColumn(kUserRecord, "pwdExpireConfig", r.PwdExpireConfig, *pwdExpireConfig);
  // pwdExpireConfig was replaced by a fresh object above and is filled in place here, so the
  // pointer itself is never null once this call returns.
  DecodeColumn(kUserRecord, "PwdExpireConfigSetting", r.PwdExpireConfigSetting, pwdExpireConfigSetting,
               Shape::kObject);
  // 13.
  expireUse = r.ExpireUse;
  expires = r.Expires;
  // 14.
  DecodeColumn(kUserRecord, "Custom", r.Custom, custom, Shape::kObject);
  // 15. a NULL column gives an empty object (left out when written)
  auto objectOrEmpty = [&](std::string_view field, const std::optional<std::string>& col,
                           nlohmann::json& out) {
    // Example: a NULL Settings column gives settings = {}, while a stored text is decoded and must
    // be an object.
    if (col)
      DecodeColumn(kUserRecord, field, col, out, Shape::kObject);
    else
      out = nlohmann::json::object();
  };
  objectOrEmpty("settings", r.Settings, settings);
  objectOrEmpty("TableSizeSetting", r.TableSizeSetting, tableSizeSetting);
  // The failure labels differ in case from the JSON names: "settings" is lower-case, while the two
  // table settings are capitalised.
  objectOrEmpty("TableFieldsSetting", r.TableFieldsSetting, tableFieldsSetting);
  // Returns the form, so a caller can chain an encode after filling it.
  return *this;
}

// Defines the JSON codecs that user.h declares for the row and the form.
KIT_JSON_CODEC_DEFINE(User)
KIT_JSON_CODEC_DEFINE(UserSchema)

}  // namespace kit::entitys
