// Projects and platform accounts: the unit in which the platform keeps one application's data,
// and the tenant account that owns projects and holds the access-key pair services obtain
// tokens with.
//
// Unlike the other records, these conversions fail with kit::errors::ResponseError (status 400):
//   project          field failure 110050025, missing row 110050026 "项目对象为空"
//   platform account field failure 110080020, missing row 110080021 "用户对象为空"
// A field failure carries the failing field's name as its Field and the parse or decoding error
// as its cause, with an empty message, so that its text is the cause's.
//
// The account's password, its repetition and the access-key secret are read from JSON but never
// written when a form is encoded (SecretText).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/entitys/common.h"

namespace kit::entitys {

inline constexpr int64_t kProjectFieldErrCode = 110050025;
inline constexpr int64_t kProjectNilErrCode = 110050026;
inline constexpr int64_t kSpmUserFieldErrCode = 110080020;
inline constexpr int64_t kSpmUserNilErrCode = 110080021;

// One project: row of the table "project". JSON keys and map keys are the column names.
struct Project {
  std::string ID;
  std::string Name;
  std::string UserID;  // the owning platform account
  std::optional<std::string> Industry;
  std::optional<std::string> Remarks;
  kit::timex::Time CreateTime;
  std::optional<bool> Default;  // the platform's default project
  std::optional<bool> Status;   // enabled
  std::optional<std::string> BgColor;
  std::optional<std::string> ProjectType;
  std::optional<std::string> PlanId;
  std::optional<bool> HasSSO;  // users may log in without a password

  KIT_FIELDS(Project, KIT_FIELD(ID, "id", kit::json::MapKey("id")),
             KIT_FIELD(Name, "name", kit::json::MapKey("name")),
             KIT_FIELD(UserID, "user", kit::json::MapKey("user")),
             KIT_FIELD(Industry, "industry", kit::json::MapKey("industry")),
             KIT_FIELD(Remarks, "remarks", kit::json::MapKey("remarks")),
             KIT_FIELD(CreateTime, "createTime", kit::json::MapKey("createTime")),
             KIT_FIELD(Default, "default", kit::json::MapKey("default")),
             KIT_FIELD(Status, "status", kit::json::MapKey("status")),
             KIT_FIELD(BgColor, "bgColor", kit::json::MapKey("bgColor")),
             KIT_FIELD(ProjectType, "projectType", kit::json::MapKey("projectType")),
             KIT_FIELD(PlanId, "planId", kit::json::MapKey("planId")),
             KIT_FIELD(HasSSO, "hasSSO", kit::json::MapKey("hasSSO")))
  static constexpr std::string_view TableName() { return "project"; }
  static const TableDef& Columns();
};

// One platform account: row of the table "user" of the platform's management database (not the
// project user of user.h).
struct SpmUser {
  std::string ID;
  std::string Name;
  std::string Password;  // as the platform keeps it
  std::string AK;        // access key id
  std::string SK;        // access key secret
  std::optional<UserType> Type;
  std::optional<std::string> Industry;
  std::optional<std::string> Telephone;
  std::optional<std::string> Company;
  std::optional<std::string> Remarks;
  std::optional<std::string> Privileges;  // JSON list of integers
  kit::timex::Time CreateTime;
  std::optional<bool> Status;  // enabled

  KIT_FIELDS(SpmUser, KIT_FIELD(ID, "id"), KIT_FIELD(Name, "name"),
             KIT_FIELD(Password, "password"), KIT_FIELD(AK, "ak"), KIT_FIELD(SK, "sk"),
             KIT_FIELD(Type, "type"), KIT_FIELD(Industry, "industry"),
             KIT_FIELD(Telephone, "telephone"), KIT_FIELD(Company, "company"),
             KIT_FIELD(Remarks, "remarks"), KIT_FIELD(Privileges, "privileges"),
             KIT_FIELD(CreateTime, "createTime"), KIT_FIELD(Status, "status"))
  static constexpr std::string_view TableName() { return "user"; }
  static const TableDef& Columns();
};

struct SpmUserSchema;

// API form of a project. Map keys equal the JSON keys.
struct ProjectSchema {
  std::string id;
  std::string name;
  std::shared_ptr<SpmUserSchema> user;  // the owning account; only its id is stored
  std::optional<std::string> industry;
  std::optional<bool> status;
  std::optional<std::string> remarks;
  std::optional<std::string> bgColor;
  std::optional<std::string> projectType;
  std::optional<std::string> planId;
  std::string createTime;  // time text
  std::optional<bool> default_;
  std::string url;                       // carried only
  std::vector<std::string> collections;  // carried only
  std::optional<bool> hasSSO;

  // Throws kit::errors::ResponseError (code 110050025, field "createTime").
  Project ToEntity() const;
  // Throws kit::errors::ResponseError (code 110050026 without a row).
  ProjectSchema& FromEntity(const Project* row);

#define KIT_E_OMIT kit::json::omitempty
  KIT_FIELDS(ProjectSchema, KIT_FIELD(id, "id", KIT_E_OMIT), KIT_FIELD(name, "name", KIT_E_OMIT),
             KIT_FIELD(user, "user", KIT_E_OMIT), KIT_FIELD(industry, "industry", KIT_E_OMIT),
             KIT_FIELD(status, "status", KIT_E_OMIT), KIT_FIELD(remarks, "remarks", KIT_E_OMIT),
             KIT_FIELD(bgColor, "bgColor", KIT_E_OMIT),
             KIT_FIELD(projectType, "projectType", KIT_E_OMIT),
             KIT_FIELD(planId, "planId", KIT_E_OMIT),
             KIT_FIELD(createTime, "createTime", KIT_E_OMIT),
             KIT_FIELD(default_, "default", KIT_E_OMIT, kit::json::MapKey("default")),
             KIT_FIELD(url, "url", KIT_E_OMIT), KIT_FIELD(collections, "collections", KIT_E_OMIT),
             KIT_FIELD(hasSSO, "hasSSO", KIT_E_OMIT))
#undef KIT_E_OMIT
};

// API form of a platform account.
struct SpmUserSchema {
  std::string id;
  std::string name;
  SecretText password;
  SecretText password1;  // the password repeated on entry; carried only
  std::string ak;
  SecretText sk;
  std::optional<UserType> type;
  std::optional<std::string> industry;
  std::optional<std::string> telephone;
  std::optional<std::string> company;
  std::optional<std::string> remarks;
  std::string createTime;  // time text
  std::optional<bool> status;
  OptList<int64_t> privileges;
  std::vector<ProjectSchema> projects;  // carried only

  // Throws kit::errors::ResponseError (code 110080020, field "createTime" or "privileges").
  SpmUser ToEntity() const;
  // Throws kit::errors::ResponseError (code 110080021 without a row, 110080020 for a
  // "privileges" column that is not a JSON list of integers).
  SpmUserSchema& FromEntity(const SpmUser* row);

#define KIT_E_OMIT kit::json::omitempty
  KIT_FIELDS(SpmUserSchema, KIT_FIELD(id, "id", KIT_E_OMIT), KIT_FIELD(name, "name", KIT_E_OMIT),
             KIT_FIELD(password, "password", KIT_E_OMIT),
             KIT_FIELD(password1, "password1", KIT_E_OMIT), KIT_FIELD(ak, "ak", KIT_E_OMIT),
             KIT_FIELD(sk, "sk", KIT_E_OMIT), KIT_FIELD(type, "type", KIT_E_OMIT),
             KIT_FIELD(industry, "industry", KIT_E_OMIT),
             KIT_FIELD(telephone, "telephone", KIT_E_OMIT),
             KIT_FIELD(company, "company", KIT_E_OMIT), KIT_FIELD(remarks, "remarks", KIT_E_OMIT),
             KIT_FIELD(createTime, "createTime", KIT_E_OMIT),
             KIT_FIELD(status, "status", KIT_E_OMIT),
             KIT_FIELD(privileges, "privileges", KIT_E_OMIT),
             KIT_FIELD(projects, "projects", KIT_E_OMIT))
#undef KIT_E_OMIT
};

KIT_JSON_CODEC_DECLARE(Project)
KIT_JSON_CODEC_DECLARE(SpmUser)
KIT_JSON_CODEC_DECLARE(ProjectSchema)
KIT_JSON_CODEC_DECLARE(SpmUserSchema)

}  // namespace kit::entitys
