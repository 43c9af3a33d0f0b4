// The rows the archive mover reads, copies and deletes: instruction records, their relations and
// their status reports, and the column tables of their archive tables.
#pragma once

#include "driver/entity/driver_instruct.h"
#include "driver/entity/driver_instruct_log.h"
#include "driver/entity/driver_instruct_relation.h"
#include "kit/entitys/table.h"

namespace drvsvc::model {

using ArcInstruct = entity::DriverInstruct;
using ArcRelation = entity::DriverInstructRelation;
using ArcLog = entity::DriverInstructLog;

// The archive tables: the live tables' columns with index names of their own (index names are
// per schema in PostgreSQL and per file in SQLite, so a shared name would leave the archive
// table without its index).
const kit::entitys::TableDef& InstructArchiveColumns();
const kit::entitys::TableDef& RelationArchiveColumns();
const kit::entitys::TableDef& InstructLogArchiveColumns();

}  // namespace drvsvc::model
