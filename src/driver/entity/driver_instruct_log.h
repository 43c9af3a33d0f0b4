// Status reports of instructions: the row of the table "driver_instruct_log" and its API form.
#pragma once

#include <string>
#include <string_view>

#include "kit/entitys/common.h"
#include "kit/util/timex/timex.h"

namespace drvsvc::entity {

inline constexpr std::string_view DriverInstructLogTable = "driver_instruct_log";

// One status report; it names its instruction by the serial number.
struct DriverInstructLog {
  std::string ID;
  std::string Type;  // "驱动" when a driver pushed it, "驱动管理" when the service wrote it
  std::string SerialNo;
  std::string Status;
  std::string Desc;
  kit::timex::Time Time;

  KIT_FIELDS(DriverInstructLog, KIT_FIELD(ID, "id", kit::json::omitempty),
             KIT_FIELD(Type, "type", kit::json::omitempty),
             KIT_FIELD(SerialNo, "serialNo", kit::json::omitempty),
             KIT_FIELD(Status, "status", kit::json::omitempty),
             KIT_FIELD(Desc, "desc", kit::json::omitempty),
             KIT_FIELD(Time, "time", kit::json::omitempty))
  static constexpr std::string_view TableName() { return DriverInstructLogTable; }
  static const kit::entitys::TableDef& Columns();
};

struct DriverInstructLogSchema {
  std::string id;
  std::string type;
  std::string serialNo;
  std::string status;
  std::string desc;
  std::string time;

  // Never fails: a time text that does not read leaves the row without time.
  DriverInstructLog ToEntity() const;
  // Never fails; without a row the form is left as it was.
  DriverInstructLogSchema& FromEntity(const DriverInstructLog* row);

  KIT_FIELDS(DriverInstructLogSchema, KIT_FIELD(id, "id", kit::json::omitempty),
             KIT_FIELD(type, "type", kit::json::omitempty),
             KIT_FIELD(serialNo, "serialNo", kit::json::omitempty),
             KIT_FIELD(status, "status", kit::json::omitempty),
             KIT_FIELD(desc, "desc", kit::json::omitempty),
             KIT_FIELD(time, "time", kit::json::omitempty))
  friend bool operator==(const DriverInstructLogSchema&, const DriverInstructLogSchema&) = default;
};

KIT_JSON_CODEC_DECLARE(DriverInstructLog)
KIT_JSON_CODEC_DECLARE(DriverInstructLogSchema)

}  // namespace drvsvc::entity
