// Instruction records: one per command, tag write or batch run sent to a driver. The row of the
// table "driver_instruct" and its API form.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/entity/driver_command.h"
#include "driver/entity/driver_instruct_log.h"
#include "kit/entitys/common.h"
#include "kit/entitys/table.h"
#include "kit/util/timex/timex.h"

namespace drvsvc::entity {

inline constexpr std::string_view DriverInstructTable = "driver_instruct";

struct DriverInstruct {
  std::string ID;
  std::string User;                      // the sender's user id
  std::optional<std::string> Table;      // platform table id
  std::optional<std::string> TableData;  // JSON list of the record ids addressed
  std::optional<std::string> Command;    // JSON of a Command
  std::optional<std::string> Tag;        // JSON of a WriteTag
  kit::timex::Time Time;

  KIT_FIELDS(DriverInstruct, KIT_FIELD(ID, "id", kit::json::omitempty),
             KIT_FIELD(User, "user", kit::json::omitempty),
             KIT_FIELD(Table, "table", kit::json::omitempty),
             KIT_FIELD(TableData, "tableData", kit::json::omitempty),
             KIT_FIELD(Command, "command", kit::json::omitempty),
             KIT_FIELD(Tag, "tag", kit::json::omitempty),
             KIT_FIELD(Time, "time", kit::json::omitempty))
  static constexpr std::string_view TableName() { return DriverInstructTable; }
  static const kit::entitys::TableDef& Columns();
};

// API form of an instruction record. table is always written (null when absent); tableData is
// left out when absent or empty, but an empty list is stored as one.
struct DriverInstructSchema {
  std::string id;
  std::shared_ptr<kit::entitys::UserSchema> user;     // from a row: only its id
  std::shared_ptr<kit::entitys::TableSchema> table;   // from a row: only its id
  kit::entitys::OptList<nlohmann::json> tableData;   // [{"id": record id}, ...]
  std::optional<::drvsvc::entity::Command> command;
  std::optional<WriteTag> tag;
  std::vector<DriverInstructLogSchema> logs;  // never stored; the instruction query fills it
  std::string time;

  // Failures: 130040010 on "time", "command" or "tag"; 130040011 on "tableData" for an element
  // whose id is missing or no text.
  DriverInstruct ToEntity() const;
  // Failures: 130040012 without a row; 130040010 on "command", "tag" or "tableData" for stored
  // JSON that does not decode.
  DriverInstructSchema& FromEntity(const DriverInstruct* row);

  KIT_FIELDS(DriverInstructSchema, KIT_FIELD(id, "id", kit::json::omitempty),
             KIT_FIELD(user, "user", kit::json::omitempty), KIT_FIELD(table, "table"),
             KIT_FIELD(tableData, "tableData", kit::json::omitempty),
             KIT_FIELD(command, "command", kit::json::omitempty),
             KIT_FIELD(tag, "tag", kit::json::omitempty),
             KIT_FIELD(logs, "logs", kit::json::omitempty),
             KIT_FIELD(time, "time", kit::json::omitempty))
};

KIT_JSON_CODEC_DECLARE(DriverInstruct)
KIT_JSON_CODEC_DECLARE(DriverInstructSchema)

}  // namespace drvsvc::entity
