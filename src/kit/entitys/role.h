// Two records of a project's organisation that users hold and that nest users in turn: the
// department (a node of the organisation tree with the record ranges it may reach) and the role
// (a named set of permissions with its menu, dashboard and security-zone settings).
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

// One row of the table "dept".
struct Dept {
  std::string ID;
  std::string Name;
  std::optional<std::string> FullName;
  std::optional<std::string> DataSetting;  // JSON list of DataSetting
  std::vector<std::string> UserIds;        // not stored
  std::vector<::kit::entitys::User> User;  // not stored: the members
  std::string Parent;                      // the parent's id, empty at the top
  nlohmann::json ParentObj;                // not stored: the parent as an object
  kit::timex::Time CreateTime;
  std::optional<kit::timex::Time> ModifyTime;

  static constexpr std::string_view TableName() { return "dept"; }
  static const TableDef& Columns();

  KIT_FIELDS(Dept, KIT_FIELD(ID, "id"), KIT_FIELD(Name, "name"), KIT_FIELD(FullName, "fullName"),
             KIT_FIELD(DataSetting, "dataSetting"),
             KIT_FIELD(UserIds, "userIds", kit::json::omitempty),
             KIT_FIELD(User, "users", kit::json::omitempty), KIT_FIELD(Parent, "parent"),
             KIT_FIELD(ParentObj, "parentObj", kit::json::omitempty),
             KIT_FIELD(CreateTime, "createTime"), KIT_FIELD(ModifyTime, "modifyTime"))
};

struct DeptSchema {
  std::string id;
  std::string name;
  std::string fullName;
  OptList<DataSetting> dataSetting;
  std::vector<std::string> userIds;
  std::vector<UserSchema> users;
  std::string parentId;
  nlohmann::json parent;  // any value; an object with a text "id" names the parent
  std::string createTime;
  std::string modifyTime;

  // Failures read "deptSchema field <name> err, <cause>".
  Dept ToEntity() const;
  // Failures read "dept field <name> err, <cause>"; no row: "dept is nil".
  DeptSchema& FromEntity(const Dept* row);

  KIT_FIELDS(DeptSchema, KIT_FIELD(id, "id", kit::json::omitempty),
             KIT_FIELD(name, "name", kit::json::omitempty),
             KIT_FIELD(fullName, "fullName", kit::json::omitempty),
             KIT_FIELD(dataSetting, "dataSetting", kit::json::omitempty),
             KIT_FIELD(userIds, "userIds", kit::json::omitempty),
             KIT_FIELD(users, "users", kit::json::omitempty),
             KIT_FIELD(parentId, "parentId", kit::json::omitempty),
             KIT_FIELD(parent, "parent", kit::json::omitempty),
             KIT_FIELD(createTime, "createTime", kit::json::omitempty),
             KIT_FIELD(modifyTime, "modifyTime", kit::json::omitempty))
};

// One row of the table "role".
struct Role {
  std::string ID;
  std::string Name;
  std::optional<std::string> Description;
  std::vector<std::string> UserIds;       // not stored
  std::vector<::kit::entitys::User> User;  // not stored: the role's users
  std::optional<std::string> Permission;  // JSON list of texts
  kit::timex::Time CreateTime;
  std::optional<std::string> Dashboard;  // JSON object
  std::optional<bool> Disabled;
  std::optional<std::string> Mainmenu;  // JSON list of objects
  std::optional<bool> IsBlackList;
  std::optional<std::string> HighSetting;  // JSON object

  static constexpr std::string_view TableName() { return "role"; }
  static const TableDef& Columns();

  KIT_FIELDS(Role, KIT_FIELD(ID, "id"), KIT_FIELD(Name, "name"),
             KIT_FIELD(Description, "description"),
             KIT_FIELD(UserIds, "userIds", kit::json::omitempty),
             KIT_FIELD(User, "users", kit::json::omitempty), KIT_FIELD(Permission, "permission"),
             KIT_FIELD(CreateTime, "createTime"), KIT_FIELD(Dashboard, "dashboard"),
             KIT_FIELD(Disabled, "disabled"), KIT_FIELD(Mainmenu, "mainmenu"),
             KIT_FIELD(IsBlackList, "isBlackList"), KIT_FIELD(HighSetting, "highSetting"))
};

struct RoleSchema {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> userIds;
  std::vector<UserSchema> users;
  OptList<std::string> permission;
  std::string createTime;
  nlohmann::json dashboard;
  std::optional<bool> disabled;
  OptList<nlohmann::json> mainmenu;
  std::optional<bool> isBlackList;
  nlohmann::json highSetting;

  // Failures read "roleSchema field <name> err, <cause>".
  Role ToEntity() const;
  // Failures read "role field <name> err, <cause>"; no row: "role is nil".
  RoleSchema& FromEntity(const Role* row);

  KIT_FIELDS(RoleSchema, KIT_FIELD(id, "id", kit::json::omitempty),
             KIT_FIELD(name, "name", kit::json::omitempty),
             KIT_FIELD(description, "description", kit::json::omitempty),
             KIT_FIELD(userIds, "userIds", kit::json::omitempty),
             KIT_FIELD(users, "users", kit::json::omitempty),
             KIT_FIELD(permission, "permission", kit::json::omitempty),
             KIT_FIELD(createTime, "createTime", kit::json::omitempty),
             KIT_FIELD(dashboard, "dashboard", kit::json::omitempty),
             KIT_FIELD(disabled, "disabled", kit::json::omitempty),
             KIT_FIELD(mainmenu, "mainmenu", kit::json::omitempty),
             KIT_FIELD(isBlackList, "isBlackList", kit::json::omitempty),
             KIT_FIELD(highSetting, "highSetting", kit::json::omitempty))
};

KIT_JSON_CODEC_DECLARE(Dept)
KIT_JSON_CODEC_DECLARE(DeptSchema)
KIT_JSON_CODEC_DECLARE(Role)
KIT_JSON_CODEC_DECLARE(RoleSchema)

}  // namespace kit::entitys

#include "kit/entitys/user.h"
