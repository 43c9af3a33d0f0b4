#include "driver/entity/driver_instance_config.h"

#include <cmath>
#include <cstdint>

namespace drvsvc::entity {

namespace {

// Decoded platform numbers arrive as doubles; whole ones are written without a fraction, as the
// platform's encoder writes them.
nlohmann::ordered_json Ordered(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      for (const auto& [k, v] : j.items()) o[k] = Ordered(v);
      return o;
    }
    case nlohmann::json::value_t::array: {
      auto a = nlohmann::ordered_json::array();
      for (const auto& v : j) a.push_back(Ordered(v));
      return a;
    }
    case nlohmann::json::value_t::number_float: {
      double d = j.get<double>();
      if (std::trunc(d) == d && std::fabs(d) < 9e15) return static_cast<std::int64_t>(d);
      return d;
    }
    default:
      return nlohmann::ordered_json::parse(j.dump());
  }
}

template <class T>
void Text(const nlohmann::json& j, const char* key, T& dst) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) dst = it->get<T>();
}

nlohmann::json Member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nlohmann::json() : *it;
}

}  // namespace

nlohmann::ordered_json ToJSON(const DeviceSchema& d) {
  nlohmann::ordered_json o;
  o["driver"] = d.driver;
  o["groupId"] = d.groupId;
  o["settings"] = Ordered(d.settings);
  o["tags"] = Ordered(d.tags);
  o["commands"] = Ordered(d.commands);
  o["events"] = Ordered(d.events);
  return o;
}

nlohmann::ordered_json ToJSON(const TableSchema& t) {
  nlohmann::ordered_json o;
  o["id"] = t.id;
  o["device"] = ToJSON(t.device);
  if (!t.devices) {
    o["devices"] = nullptr;
  } else {
    auto list = nlohmann::ordered_json::array();
    for (const auto& r : *t.devices) {
      nlohmann::ordered_json e;
      e["id"] = r.id;
      e["name"] = r.name;
      e["device"] = ToJSON(r.device);
      e["disable"] = r.disable;
      e["off"] = r.off;
      list.push_back(std::move(e));
    }
    o["devices"] = std::move(list);
  }
  return o;
}

nlohmann::ordered_json ToJSON(const DriverInstanceConfig& c) {
  nlohmann::ordered_json o;
  o["id"] = c.id;
  o["name"] = c.name;
  o["driverType"] = c.driverType;
  o["device"] = Ordered(c.device);
  if (!c.tables) {
    o["tables"] = nullptr;
  } else {
    auto list = nlohmann::ordered_json::array();
    for (const auto& t : *c.tables) list.push_back(ToJSON(t));
    o["tables"] = std::move(list);
  }
  return o;
}

std::string Encode(const DriverInstanceConfig& c) { return ToJSON(c).dump(); }

DeviceSchema DeviceSchemaFromJSON(const nlohmann::json& j) {
  DeviceSchema d;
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
