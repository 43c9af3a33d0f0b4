/*
 * Describes how departments and roles are stored and converts each between its API form and its
 * stored row. Columns() wraps the constant column arrays into a TableDef that is built once and
 * has no index list. ToEntity encodes JSON settings as text columns. FromEntity throws on a null
 * row, decodes those columns, builds member user forms from the attached rows and writes the time
 * texts. A department carries its parent both as an id column and as an attached object.
 */
#include "kit/entitys/role.h"
#include "kit/json/codec.h"
#include "kit/entitys/catalogue.h"
#include "kit/entitys/common.h"
#include "kit/entitys/event.h"
#include "kit/entitys/flow.h"
#include "kit/entitys/oplog.h"
#include "kit/entitys/project.h"
#include "kit/entitys/report.h"
#include "kit/entitys/sysvar.h"
#include "kit/entitys/table.h"
#include "kit/entitys/user.h"

namespace kit::entitys {

namespace {

using CT = ColumnType;

// Of the two tables here, only departments get a kModifyTimeColumn. In both, Name is non-null and
// unique.
constexpr Column kDeptColumns[] = {
    {"ID", "id", CT::kText, 0, kKeyColumn, "部门唯一标识"},
    {"Name", "name", CT::kText, 0, kNotNull | kUniqueIndex, "部门名称"},
    {"FullName", "fullName", CT::kText, 0, kNullable, "部门全名"},
    {"DataSetting", "dataSetting", CT::kText, 0, kNullable, "工作表记录配置"},
    Unstored("UserIds"),
    Unstored("User"),
    {"Parent", "parent", CT::kText, 0, kNullable, "父级部门"},
    Unstored("ParentObj"),
    {"CreateTime", "createTime", CT::kTime, 0, kCreateTimeColumn, "创建时间"},
    {"ModifyTime", "modifyTime", CT::kTime, 0, kModifyTimeColumn, "修改时间"},
};

constexpr Column kRoleColumns[] = {
    {"ID", "id", CT::kText, 0, kKeyColumn, "角色唯一标识"},
    {"Name", "name", CT::kText, 0, kNotNull | kUniqueIndex, "角色名称"},
    {"Description", "description", CT::kText, 0, kNullable, "角色描述"},
    Unstored("UserIds"),
    Unstored("User"),
    {"Permission", "permission", CT::kText, 0, kNullable, "角色管理的权限"},
    {"CreateTime", "createTime", CT::kTime, 0, kCreateTimeColumn, "创建时间"},
    {"Dashboard", "dashboard", CT::kText, 0, kNullable, "画面id"},
    {"Disabled", "disabled", CT::kBool, 0, kNullable, "是否禁用"},
    {"Mainmenu", "mainmenu", CT::kText, 0, kNullable, "主页菜单配置"},
    {"IsBlackList", "isBlackList", CT::kBool, 0, kNullable, "黑名单权限"},
    {"HighSetting", "highSetting", CT::kText, 0, kNullable, "安全区配置"},
};

}  // namespace

const TableDef& Dept::Columns() {
  // This is built on the first call and then reused, with no index list.
  static const TableDef def{TableName(), kDeptColumns, {}};
  return def;
}

const TableDef& Role::Columns() {
  static const TableDef def{TableName(), kRoleColumns, {}};
  return def;
}

Dept DeptSchema::ToEntity() const {
  constexpr std::string_view kForm = "deptSchema";
  Dept r;
  // id and name are copied even when empty, unlike the report and warning forms.
  r.ID = id;
  r.Name = name;
  SetIfNonEmpty(r.FullName, fullName);
  // The parent comes from the object alone, and only when its id is a text.
  if (parent.is_object()) {
    auto it = parent.find("id");
    if (it != parent.end() && it->is_string()) {
      r.Parent = it->get<std::string>();
      // The whole object travels with the row, so FromEntity can hand it back.
      r.ParentObj = parent;
    }
  }
  EncodeColumn(kForm, "dataSetting", dataSetting, r.DataSetting);
  return r;
}

DeptSchema& DeptSchema::FromEntity(const Dept* row) {
  constexpr std::string_view kRecord = "dept";
  // This throws before any member is written.
  if (row == nullptr) ThrowNil(kRecord);
  const Dept& r = *row;
  id = r.ID;
  name = r.Name;
  CopyIfPresent(fullName, r.FullName);
  // Without the parent object neither key is written, even when the column is set.
  if (!r.ParentObj.is_null()) {
    parent = r.ParentObj;
    parentId = r.Parent;
  }
  DecodeColumn(kRecord, "dataSetting", r.DataSetting, dataSetting);
  // Member forms and ids are built from the attached users.
  FormsFromRows(kRecord, "user", r.User, r.UserIds, users, userIds);
  WriteTime(createTime, r.CreateTime);
  WriteTime(modifyTime, r.ModifyTime);
  return *this;
}

Role RoleSchema::ToEntity() const {
  constexpr std::string_view kForm = "roleSchema";
  Role r;
  r.ID = id;
  r.Name = name;
  SetIfNonEmpty(r.Description, description);
  EncodeColumn(kForm, "permission", permission, r.Permission);
  EncodeColumn(kForm, "dashboard", dashboard, r.Dashboard);
  // Failures here name the field "HighSetting".
  EncodeColumn(kForm, "HighSetting", highSetting, r.HighSetting);
  // These are copied as they are, so an absent value stays absent.
  r.Disabled = disabled;
  r.IsBlackList = isBlackList;
  EncodeColumn(kForm, "mainmenu", mainmenu, r.Mainmenu);
  return r;
}

RoleSchema& RoleSchema::FromEntity(const Role* row) {
  constexpr std::string_view kRecord = "role";
  if (row == nullptr) ThrowNil(kRecord);
  const Role& r = *row;
  id = r.ID;
  name = r.Name;
  DecodeColumn(kRecord, "permission", r.Permission, permission);
  CopyIfPresent(description, r.Description);
  // dashboard must decode as an object, while permission has no shape requirement.
  DecodeColumn(kRecord, "dashboard", r.Dashboard, dashboard, Shape::kObject);
  DecodeColumn(kRecord, "HighSetting", r.HighSetting, highSetting, Shape::kObject);
  // These are overwritten even when absent, unlike the CopyIfPresent fields, so a reused form
  // loses its earlier values.
  disabled = r.Disabled;
  isBlackList = r.IsBlackList;
  WriteTime(createTime, r.CreateTime);
  FormsFromRows(kRecord, "user", r.User, r.UserIds, users, userIds);
  DecodeColumn(kRecord, "mainmenu", r.Mainmenu, mainmenu);
  return *this;
}

KIT_JSON_CODEC_DEFINE(Dept)
KIT_JSON_CODEC_DEFINE(DeptSchema)
KIT_JSON_CODEC_DEFINE(Role)
KIT_JSON_CODEC_DEFINE(RoleSchema)

}  // namespace kit::entitys
