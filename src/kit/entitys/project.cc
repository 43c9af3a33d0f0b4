/*
 * Converts projects and platform accounts between their stored rows and API forms, and lays out
 * the tables "project" and "user". Each ToEntity copies texts and flags directly and runs its
 * parsing or encoding steps through CodedStep. Any failure there surfaces as a status-400
 * ResponseError carrying the entity's field code and the field's name. Each FromEntity rejects a
 * null row with the entity's missing-row code before it writes anything. A project keeps only the
 * id of its owning account, in both directions.
 */
#include "kit/entitys/project.h"
#include "kit/json/codec.h"
#include "kit/entitys/catalogue.h"
#include "kit/entitys/common.h"
#include "kit/entitys/event.h"
#include "kit/entitys/flow.h"
#include "kit/entitys/oplog.h"
#include "kit/entitys/report.h"
#include "kit/entitys/role.h"
#include "kit/entitys/sysvar.h"
#include "kit/entitys/table.h"
#include "kit/entitys/user.h"

#include "kit/errors/errors.h"

namespace kit::entitys {

namespace {

// Runs step; a failure becomes a status-400 ResponseError with code and field, the failure as
// its cause and no message of its own.
template <class F>
void CodedStep(int64_t code, std::string_view field, F&& step) {
  try {
    step();
  } catch (...) {
    // catch (...) takes every exception, not only std::exception ones, and std::current_exception
    // keeps the original as the cause. Example: an unreadable createTime on a project fails with
    // status 400, code 110050025 and field "createTime".
    throw kit::errors::WrapResponseWithField(std::current_exception(), 400, std::string(field), code,
                                             std::nullopt, "");
  }
}

// Project ids are 24 characters and names at most 100; ID is primary key, not null and uniquely
// indexed at once.
constexpr Column kProjectColumns[] = {
    {"ID", "id", ColumnType::kText, 24, kPrimaryKey | kNotNull | kUniqueIndex, "项目唯一标识"},
    {"Name", "name", ColumnType::kText, 100, kNotNull, "项目名称"},
    {"UserID", "user", ColumnType::kText, 24, kNotNull, "用户标识"},
    {"Industry", "industry", ColumnType::kText, 0, kNullable, "行业"},
    {"Remarks", "remarks", ColumnType::kText, 0, kNullable, "备注"},
    {"CreateTime", "createTime", ColumnType::kTime, 0, kNotNull | kAutoCreateTime, "模型创建时间"},
    {"Default", "default", ColumnType::kBool, 0, kNullable, "状态"},
    {"Status", "status", ColumnType::kBool, 0, kNullable, "状态"},
    {"BgColor", "bgColor", ColumnType::kText, 0, kNullable, {}},
    {"ProjectType", "projectType", ColumnType::kText, 0, kNullable, {}},
    {"PlanId", "planId", ColumnType::kText, 0, kNullable, "方案id"},
    {"HasSSO", "hasSSO", ColumnType::kBool, 0, kNullable, "是否可免密登录"},
};

// The one index pairs a project's name with its owning account.
constexpr Index kProjectIndexes[] = {
    {"idx_name_user", {IndexColumn{"name"}, IndexColumn{"user"}}, 2, false},
};

// Account names are unique across the table, passwords hold at most 50 characters, and both parts
// of the access-key pair are not null.
constexpr Column kSpmUserColumns[] = {
    {"ID", "id", ColumnType::kText, 24, kPrimaryKey | kNotNull | kUniqueIndex, "用户唯一标识"},
    {"Name", "name", ColumnType::kText, 100, kNotNull | kUniqueIndex, "用户名称"},
    {"Password", "password", ColumnType::kText, 50, kNotNull, "用户密码"},
    {"AK", "ak", ColumnType::kText, 0, kNotNull, "ak"},
    {"SK", "sk", ColumnType::kText, 0, kNotNull, "sk"},
    {"Type", "type", ColumnType::kInt, 0, kNullable, "用户类型"},
    {"Industry", "industry", ColumnType::kText, 0, kNullable, "行业"},
    {"Telephone", "telephone", ColumnType::kText, 0, kNullable, "电话"},
    {"Company", "company", ColumnType::kText, 0, kNullable, "公司"},
    {"Remarks", "remarks", ColumnType::kText, 0, kNullable, "备注"},
    {"Privileges", "privileges", ColumnType::kText, 0, kNullable, "权限"},
    {"CreateTime", "createTime", ColumnType::kTime, 0, kNotNull | kAutoCreateTime, "模型创建时间"},
    {"Status", "status", ColumnType::kBool, 0, kNullable, "状态"},
};

}  // namespace

const TableDef& Project::Columns() {
  static const TableDef def{"project", kProjectColumns, kProjectIndexes};
  return def;
}

const TableDef& SpmUser::Columns() {
  // Only the column flags index this table; no separate index is declared.
  static const TableDef def{"user", kSpmUserColumns, {}};
  return def;
}

Project ProjectSchema::ToEntity() const {
  Project r;
  if (!id.empty()) r.ID = id;
  if (!name.empty()) r.Name = name;
  r.Industry = industry;
  r.Remarks = remarks;
  r.Status = status;
  r.Default = default_;
  r.HasSSO = hasSSO;
  r.BgColor = bgColor;
  r.ProjectType = projectType;
  r.PlanId = planId;
  // No location is passed here, unlike the UTC reading of log times; an empty text leaves
  // CreateTime at its default.
  if (!createTime.empty())
    CodedStep(kProjectFieldErrCode, "createTime", [&] { r.CreateTime = ParseTimeText(createTime); });
  // Only the owning account's id is kept: a null user, or one with an empty id, leaves UserID
  // empty.
  if (user && !user->id.empty()) r.UserID = user->id;
  return r;
}

ProjectSchema& ProjectSchema::FromEntity(const Project* row) {
  // Thrown before any member is written, so a failed call leaves the form as it was.
  if (row == nullptr) throw kit::errors::New400Response(kProjectNilErrCode, "项目对象为空");
  const Project& r = *row;
  id = r.ID;
  name = r.Name;
  industry = r.Industry;
  remarks = r.Remarks;
  default_ = r.Default;
  hasSSO = r.HasSSO;
  bgColor = r.BgColor;
  projectType = r.ProjectType;
  planId = r.PlanId;
  WriteTime(createTime, r.CreateTime);
  status = r.Status;
  // Always set, so an owner without an id is written as {}.
  user = std::make_shared<SpmUserSchema>();
  user->id = r.UserID;
  return *this;
}

SpmUser SpmUserSchema::ToEntity() const {
  SpmUser r;
  if (!id.empty()) r.ID = id;
  if (!name.empty()) r.Name = name;
  if (!password.empty()) r.Password = password.value();
  if (!ak.empty()) r.AK = ak;
  if (!sk.empty()) r.SK = sk.value();
  r.Type = type;
  r.Industry = industry;
  r.Telephone = telephone;
  r.Company = company;
  r.Remarks = remarks;
  r.Status = status;
  if (!createTime.empty())
    CodedStep(kSpmUserFieldErrCode, "createTime", [&] { r.CreateTime = ParseTimeText(createTime); });
  // An absent list leaves Privileges unset, while a present one is encoded even when empty.
  if (privileges)
    CodedStep(kSpmUserFieldErrCode, "privileges", [&] { r.Privileges = EncodeJSON(*privileges); });
  return r;
}

SpmUserSchema& SpmUserSchema::FromEntity(const SpmUser* row) {
  if (row == nullptr) throw kit::errors::New400Response(kSpmUserNilErrCode, "用户对象为空");
  const SpmUser& r = *row;
  id = r.ID;
  name = r.Name;
  password = r.Password;
  ak = r.AK;
  sk = r.SK;
  type = r.Type;
  industry = r.Industry;
  telephone = r.Telephone;
  company = r.Company;
  remarks = r.Remarks;
  WriteTime(createTime, r.CreateTime);
  status = r.Status;
  // Without the column, privileges keeps whatever the form held before.
  if (r.Privileges)
    CodedStep(kSpmUserFieldErrCode, "privileges", [&] { DecodeJSON(*r.Privileges, privileges); });
  return *this;
}

KIT_JSON_CODEC_DEFINE(Project)
KIT_JSON_CODEC_DEFINE(SpmUser)
KIT_JSON_CODEC_DEFINE(ProjectSchema)
KIT_JSON_CODEC_DEFINE(SpmUserSchema)

}  // namespace kit::entitys
