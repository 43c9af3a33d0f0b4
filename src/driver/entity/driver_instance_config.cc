/*
 * Reads the table and device views from untyped JSON member by member, and encodes an instance
 * configuration with the JSON writer. Missing or null text and flag members keep their defaults.
 * settings, tags, commands and events are copied as they stand, so an absent list stays null.
 */
#include "driver/entity/driver_instance_config.h"

namespace drvsvc::entity {

namespace {

template <class T>
void Text(const nlohmann::json& j, const char* key, T& dst) {
  // Assigns only when the key exists and is not null; get<T> throws a type error on a mismatch,
  // for example "disable": "yes" read into a bool.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) dst = it->get<T>();
}

nlohmann::json Member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // Returns a copy, or null when the key is absent.
  return it == j.end() ? nlohmann::json() : *it;
}

}  // namespace

std::string Encode(const DriverInstanceConfig& c) { return kit::json::Marshal(c); }

DeviceSchema DeviceSchemaFromJSON(const nlohmann::json& j) {
  DeviceSchema d;
  // Null yields an empty schema, and any other non-object throws type error 302.
  if (j.is_null()) return d;
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "device is not an object", &j);
  Text(j, "driver", d.driver);
  Text(j, "groupId", d.groupId);
  d.settings = Member(j, "settings");
  d.tags = Member(j, "tags");
  d.commands = Member(j, "commands");
  d.events = Member(j, "events");
  return d;
}

TableSchema TableSchemaFromJSON(const nlohmann::json& j) {
  TableSchema t;
  Text(j, "id", t.id);
  t.device = DeviceSchemaFromJSON(Member(j, "device"));
  // devices stays nullopt unless the member is an array; an empty array gives an empty list, which
  // encodes as [] rather than null.
  if (auto it = j.find("devices"); it != j.end() && it->is_array()) {
    t.devices.emplace();
    for (const auto& r : *it) {
      TableDataSchemaConfig c;
      Text(r, "id", c.id);
      Text(r, "name", c.name);
      c.device = DeviceSchemaFromJSON(Member(r, "device"));
      Text(r, "disable", c.disable);
      Text(r, "off", c.off);
      t.devices->push_back(std::move(c));
    }
  }
  return t;
}

}  // namespace drvsvc::entity
