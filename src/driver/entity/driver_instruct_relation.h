// The tie between an instruction record and the serial number that its status reports carry:
// the row of the table "driver_instruct_relations" (it has no API form).
#pragma once

#include <string>
#include <string_view>

#include "kit/entitys/common.h"

namespace drvsvc::entity {

inline constexpr std::string_view DriverInstructRelationTable = "driver_instruct_relations";

struct DriverInstructRelation {
  std::string ID;
  std::string InstructID;  // the instruction record's id
  std::string SerialNo;

  KIT_FIELDS(DriverInstructRelation, KIT_FIELD(ID, "id", kit::json::omitempty),
             KIT_FIELD(InstructID, "instructid", kit::json::omitempty),
             KIT_FIELD(SerialNo, "serialNo", kit::json::omitempty))
  static constexpr std::string_view TableName() { return DriverInstructRelationTable; }
  static const kit::entitys::TableDef& Columns();
  friend bool operator==(const DriverInstructRelation&, const DriverInstructRelation&) = default;
};

KIT_JSON_CODEC_DECLARE(DriverInstructRelation)

}  // namespace drvsvc::entity
