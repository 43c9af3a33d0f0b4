// The configuration pushed down an instance's start stream, and the platform's view of the tables
// a driver-instance group serves. Encoded with the members in declared order; absent settings and
// lists are null, so that a driver reads exactly what the platform's own encoder would write.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace drvsvc::entity {

struct DeviceSchema {
  std::string driver;
  std::string groupId;
  nlohmann::json settings;  // object or null
  nlohmann::json tags;      // list of objects (each with "id") or null
  nlohmann::json commands;  // list of objects (each with "name") or null
  nlohmann::json events;    // list or null
};

struct TableDataSchemaConfig {
  std::string id;
  std::string name;
  DeviceSchema device;
  bool disable = false;
  bool off = false;
};

struct TableSchema {
  std::string id;
  DeviceSchema device;
  std::optional<std::vector<TableDataSchemaConfig>> devices;  // null when absent
};

struct DriverInstanceConfig {
  std::string id;
  std::string name;
  std::string driverType;
  nlohmann::json device;                            // the group's device settings or null
  std::optional<std::vector<TableSchema>> tables;   // null when absent
};

// Encoding in member order. Decoding reads members by name and ignores others; a member of the
// wrong type throws nlohmann's type error.
nlohmann::ordered_json ToJSON(const DeviceSchema& d);
nlohmann::ordered_json ToJSON(const TableSchema& t);
nlohmann::ordered_json ToJSON(const DriverInstanceConfig& c);
std::string Encode(const DriverInstanceConfig& c);

DeviceSchema DeviceSchemaFromJSON(const nlohmann::json& j);
TableSchema TableSchemaFromJSON(const nlohmann::json& j);

}  // namespace drvsvc::entity
