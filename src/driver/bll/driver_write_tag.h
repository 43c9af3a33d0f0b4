// What a tag write reads of the platform: the table's and the record's device settings, whose
// "tags" lists hold the tag definitions.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "kit/json/json.h"

namespace drvsvc::bll {

// A table schema as a tag write reads it.
struct TableStruct {
  std::string id;
  nlohmann::json device;  // the table's device settings: {"tags": [{"id": ...}, ...], ...}

  KIT_FIELDS(TableStruct, KIT_FIELD(id, "id"), KIT_FIELD(device, "device"))
};

// The record's own settings.
struct TableDataSettings {
  nlohmann::json device;  // the record's device settings, laid out as the table's

  KIT_FIELDS(TableDataSettings, KIT_FIELD(device, "device"))
};

// A record as a tag write reads it.
struct TableDataSchema {
  std::string id;
  std::string name;
  TableDataSettings settings;
  bool disable = false;
  bool off = false;

  KIT_FIELDS(TableDataSchema, KIT_FIELD(id, "id"), KIT_FIELD(name, "name"), KIT_FIELD(settings, "_settings"),
             KIT_FIELD(disable, "disable"), KIT_FIELD(off, "off"))
};

}  // namespace drvsvc::bll
