// Events that drivers report for one platform record: the row of the table "driver_event" and
// its API form.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/entitys/common.h"
#include "kit/entitys/table.h"
#include "kit/util/timex/timex.h"

namespace drvsvc::entity {

inline constexpr std::string_view DriverEventTable = "driver_event";

// One event of a device. The data keeps its kind in dataType, so that a number, a flag or a
// structure reads back as what the driver sent.
struct DriverEvent {
  std::string ID;
  std::string Event;      // the event's id within the device model
  std::string Table;      // platform table id
  std::string TableData;  // platform record id
  std::optional<std::string> Data;
  // "string", "array", "object", "int", "float32", "float64" or "bool".
  std::optional<std::string> DataType;
  kit::timex::Time Time;

  KIT_FIELDS(DriverEvent, KIT_FIELD(ID, "id", kit::json::omitempty),
             KIT_FIELD(Event, "event", kit::json::omitempty),
             KIT_FIELD(Table, "table", kit::json::omitempty),
             KIT_FIELD(TableData, "tableData", kit::json::omitempty),
             KIT_FIELD(Data, "data", kit::json::omitempty),
             KIT_FIELD(DataType, "dataType", kit::json::omitempty),
             KIT_FIELD(Time, "time", kit::json::omitempty))
  static constexpr std::string_view TableName() { return DriverEventTable; }
  static const kit::entitys::TableDef& Columns();
};

// API form of an event. Converted from a row, table holds only the table's id and tableData
// only {"id": record id}; the event operations put the whole schema and record in their place.
struct DriverEventSchema {
  std::string id;
  std::string event;
  std::shared_ptr<kit::entitys::TableSchema> table;
  nlohmann::json tableData;           // object
  std::optional<nlohmann::json> data;  // any value; absent is left out, a present null is not
  std::string time;

  // Failures: 130020010 on "time" (unreadable time), 130020011 on "tableData" (its id missing or
  // no text).
  DriverEvent ToEntity() const;
  // Failures: 130020008 without a row; 130020010 on "tableData" when data does not read as its
  // type, 130020012 on "tableData" for an unknown type.
  DriverEventSchema& FromEntity(const DriverEvent* row);

  KIT_FIELDS(DriverEventSchema, KIT_FIELD(id, "id", kit::json::omitempty),
             KIT_FIELD(event, "event", kit::json::omitempty),
             KIT_FIELD(table, "table", kit::json::omitempty),
             KIT_FIELD(tableData, "tableData", kit::json::omitempty),
             KIT_FIELD(data, "data", kit::json::omitempty),
             KIT_FIELD(time, "time", kit::json::omitempty))
};

KIT_JSON_CODEC_DECLARE(DriverEvent)
KIT_JSON_CODEC_DECLARE(DriverEventSchema)

}  // namespace drvsvc::entity
