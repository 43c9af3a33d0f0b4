// The rows the archive mover reads, copies and deletes: instruction records, their relations and
// their status reports, and the column tables of their archive tables.
//
// The rows here are stand-ins of the driver record rows DriverInstruct, DriverInstructRelation
// and DriverInstructLog (same fields, columns, keys and comments) until those are in
// driver/entity; the mover names them only through the three aliases below, so that folding
// them together means pointing the aliases at the entity rows and deleting the stand-ins.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/entitys/common.h"
#include "kit/util/timex/timex.h"

namespace drvsvc::model {

namespace instructrows {

struct DriverInstruct {
  std::string ID;
  std::string User;
  std::optional<std::string> Table;
  std::optional<std::string> TableData;  // JSON list of the record ids addressed
  std::optional<std::string> Command;    // JSON of the command
  std::optional<std::string> Tag;        // JSON of the tag write
  kit::timex::Time Time;

  KIT_FIELDS(DriverInstruct, KIT_FIELD(ID, "id"), KIT_FIELD(User, "user"), KIT_FIELD(Table, "table"),
             KIT_FIELD(TableData, "tableData"), KIT_FIELD(Command, "command"), KIT_FIELD(Tag, "tag"),
             KIT_FIELD(Time, "time"))
  static constexpr std::string_view TableName() { return "driver_instruct"; }
  static const kit::entitys::TableDef& Columns();
};

struct DriverInstructRelation {
  std::string ID;
  std::string InstructID;
  std::string SerialNo;

  KIT_FIELDS(DriverInstructRelation, KIT_FIELD(ID, "id"), KIT_FIELD(InstructID, "instructid"),
             KIT_FIELD(SerialNo, "serialNo"))
  static constexpr std::string_view TableName() { return "driver_instruct_relations"; }
  static const kit::entitys::TableDef& Columns();
};

struct DriverInstructLog {
  std::string ID;
  std::string Type;
  std::string SerialNo;
  std::string Status;
  std::string Desc;
  kit::timex::Time Time;

  KIT_FIELDS(DriverInstructLog, KIT_FIELD(ID, "id"), KIT_FIELD(Type, "type"), KIT_FIELD(SerialNo, "serialNo"),
             KIT_FIELD(Status, "status"), KIT_FIELD(Desc, "desc"), KIT_FIELD(Time, "time"))
  static constexpr std::string_view TableName() { return "driver_instruct_log"; }
  static const kit::entitys::TableDef& Columns();
};

}  // namespace instructrows

using ArcInstruct = instructrows::DriverInstruct;
using ArcRelation = instructrows::DriverInstructRelation;
using ArcLog = instructrows::DriverInstructLog;

// The archive tables: the live tables' columns with index names of their own (index names are
// per schema in PostgreSQL and per file in SQLite, so a shared name would leave the archive
// table without its index).
const kit::entitys::TableDef& InstructArchiveColumns();
const kit::entitys::TableDef& RelationArchiveColumns();
const kit::entitys::TableDef& InstructLogArchiveColumns();

}  // namespace drvsvc::model
