// Driver instances: the row of the table "driver_instance" and its API form.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/entitys/common.h"
#include "kit/entitys/user.h"
#include "kit/util/timex/timex.h"

namespace drvsvc::entity {

inline constexpr std::string_view DriverInstanceTable = "driver_instance";

// One configured run of a protocol driver.
struct DriverInstance {
  std::string ID;
  std::string Name;
  std::string GroupID;
  std::string DriverType;
  std::optional<bool> IsDriverTemplate;
  std::string RunMode;  // "one", "cluster" or "node"
  std::optional<std::string> UserID;
  std::optional<bool> Disable;
  std::optional<std::string> Device;    // JSON object
  std::optional<std::string> Template;  // JSON object
  std::optional<std::string> Distributed;  // "all", "average" or "customized"
  std::string AutoReload;                  // JSON object; empty when there is none
  kit::timex::Time CreateTime;

  KIT_FIELDS(DriverInstance, KIT_FIELD(ID, "id", kit::json::omitempty),
             KIT_FIELD(Name, "name", kit::json::omitempty),
             KIT_FIELD(GroupID, "groupId", kit::json::omitempty),
             KIT_FIELD(DriverType, "driverType", kit::json::omitempty),
             KIT_FIELD(IsDriverTemplate, "IsDriverTemplate", kit::json::omitempty),
             KIT_FIELD(RunMode, "runMode", kit::json::omitempty),
             KIT_FIELD(UserID, "userId", kit::json::omitempty),
             KIT_FIELD(Disable, "disable", kit::json::omitempty),
             KIT_FIELD(Device, "device", kit::json::omitempty),
             KIT_FIELD(Template, "template", kit::json::omitempty),
             KIT_FIELD(Distributed, "distributed", kit::json::omitempty),
             KIT_FIELD(AutoReload, "autoReload", kit::json::omitempty),
             KIT_FIELD(CreateTime, "createTime", kit::json::omitempty))
  static constexpr std::string_view TableName() { return DriverInstanceTable; }
  static const kit::entitys::TableDef& Columns();
};

// The automatic-reload settings of an instance, decoded from its autoReload object with the
// JSON decoder's rules: members by name regardless of case, null leaves the default, a member
// of another type fails.
struct DriverInstanceAutoReload {
  bool enable = false;
  std::string cronExpression;

  KIT_FIELDS(DriverInstanceAutoReload, KIT_FIELD(enable, "enable"), KIT_FIELD(cronExpression, "cronExpression"))
};

// API form of a driver instance. state and version are never stored: the instance list fills
// them from the operation service when asked; url has no column.
struct DriverInstanceSchema {
  std::string id;
  std::string name;
  std::string groupId;
  std::string driverType;
  std::string runMode;
  std::string distributed;
  std::string state;
  std::string version;
  std::string url;
  std::shared_ptr<kit::entitys::UserSchema> user;  // from a row: only its id
  // Absent when the form leaves them out, so that an update can leave the stored value alone.
  std::optional<bool> disable;
  std::optional<bool> isDriverTemplate;
  nlohmann::json device;      // object
  nlohmann::json template_;   // object, key "template"
  nlohmann::json autoReload;  // object: enable, cronExpression
  std::string createTime;

  // disable and IsDriverTemplate are false when the form leaves them out. Failures: 130030018 on
  // "device", "template", "createTime" or "autoReload" (a setting that is neither an object nor
  // null is refused rather than stored, since no row with it could be read back).
  DriverInstance ToEntity() const;
  // Failures: 130030018 on "device", "template" or "autoReload" (stored JSON that does not
  // decode into an object). Without a row the form is left as it was.
  DriverInstanceSchema& FromEntity(const DriverInstance* row);

  KIT_FIELDS(DriverInstanceSchema, KIT_FIELD(id, "id", kit::json::omitempty),
             KIT_FIELD(name, "name", kit::json::omitempty),
             KIT_FIELD(groupId, "groupId", kit::json::omitempty),
             KIT_FIELD(driverType, "driverType", kit::json::omitempty),
             KIT_FIELD(runMode, "runMode", kit::json::omitempty),
             KIT_FIELD(distributed, "distributed", kit::json::omitempty),
             KIT_FIELD(state, "state", kit::json::omitempty),
             KIT_FIELD(version, "version", kit::json::omitempty),
             KIT_FIELD(url, "url", kit::json::omitempty),
             KIT_FIELD(user, "user", kit::json::omitempty),
             KIT_FIELD(disable, "disable", kit::json::omitempty),
             KIT_FIELD(isDriverTemplate, "isDriverTemplate", kit::json::omitempty),
             KIT_FIELD(device, "device", kit::json::omitempty),
             KIT_FIELD(template_, "template", kit::json::omitempty),
             KIT_FIELD(autoReload, "autoReload", kit::json::omitempty),
             KIT_FIELD(createTime, "createTime", kit::json::omitempty))
};

KIT_JSON_CODEC_DECLARE(DriverInstance)
KIT_JSON_CODEC_DECLARE(DriverInstanceSchema)

}  // namespace drvsvc::entity
