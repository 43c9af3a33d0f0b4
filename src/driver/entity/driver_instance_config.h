// The configuration pushed down an instance's start stream, and the platform's view of the tables
// a driver-instance group serves. Encoded with the members in declared order; absent settings and
// lists are null, so that a driver reads exactly what the platform's own encoder would write.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/json/json.h"

namespace drvsvc::entity {

struct DeviceSchema {
  std::string driver;
  std::string groupId;
  nlohmann::json settings;  // object or null
  nlohmann::json tags;      // list of objects (each with "id") or null
  nlohmann::json commands;  // list of objects (each with "name") or null
  nlohmann::json events;    // list or null

  KIT_FIELDS(DeviceSchema, KIT_FIELD(driver, "driver"), KIT_FIELD(groupId, "groupId"),
             KIT_FIELD(settings, "settings"), KIT_FIELD(tags, "tags"), KIT_FIELD(commands, "commands"),
             KIT_FIELD(events, "events"))
};

struct TableDataSchemaConfig {
  std::string id;
  std::string name;
  DeviceSchema device;
  bool disable = false;
  bool off = false;

  KIT_FIELDS(TableDataSchemaConfig, KIT_FIELD(id, "id"), KIT_FIELD(name, "name"), KIT_FIELD(device, "device"),
             KIT_FIELD(disable, "disable"), KIT_FIELD(off, "off"))
};

struct TableSchema {
  std::string id;
  DeviceSchema device;
  std::optional<std::vector<TableDataSchemaConfig>> devices;  // null when absent

  KIT_FIELDS(TableSchema, KIT_FIELD(id, "id"), KIT_FIELD(device, "device"), KIT_FIELD(devices, "devices"))
};

struct DriverInstanceConfig {
  std::string id;
  std::string name;
  std::string driverType;
  nlohmann::json device;                            // the group's device settings or null
  std::optional<std::vector<TableSchema>> tables;   // null when absent

  KIT_FIELDS(DriverInstanceConfig, KIT_FIELD(id, "id"), KIT_FIELD(name, "name"),
             KIT_FIELD(driverType, "driverType"), KIT_FIELD(device, "device"), KIT_FIELD(tables, "tables"))
};

// Encoding by the Go-compatible writer: members in declared order, settings with sorted keys,
// numbers in Go's forms, "<", ">", "&", U+2028 and U+2029 escaped. Decoding reads members by name
// and ignores others; a member of the wrong type throws nlohmann's type error.
std::string Encode(const DriverInstanceConfig& c);

DeviceSchema DeviceSchemaFromJSON(const nlohmann::json& j);
TableSchema TableSchemaFromJSON(const nlohmann::json& j);

}  // namespace drvsvc::entity
