/*
 * Defines the three archive tables for instruction records, relations and status reports. Each one
 * reuses the columns of its live row type and adds indexes of its own. Each definition is a
 * function-local static, built on its first call and shared by reference after that.
 */
#include "driver/model/archive_rows.h"

namespace drvsvc::model {

namespace ke = kit::entitys;
using ke::Index;
using ke::IndexColumn;


namespace {

constexpr Index kInstructArchiveIndexes[] = {{"driver_instruct_archive_idx_time", {IndexColumn{"time"}}, 1, false}};
// The archive mover looks up archived relations by instructid when it deletes or restores records,
// and by serialNo when it follows stray status reports.
constexpr Index kRelationArchiveIndexes[] = {
    {"driver_instruct_relations_archive_idx_serialno", {IndexColumn{"serialNo"}}, 1, false},
    {"driver_instruct_relations_archive_idx_instructid", {IndexColumn{"instructid"}}, 1, false},
};
constexpr Index kLogArchiveIndexes[] = {
    {"driver_instruct_log_archive_idx_serialno", {IndexColumn{"serialNo"}}, 1, false},
    {"driver_instruct_log_archive_idx_time", {IndexColumn{"time"}}, 1, false},
};

}  // namespace

const ke::TableDef& InstructArchiveColumns() {
  static const ke::TableDef t{"driver_instruct_archive", ArcInstruct::Columns().columns, kInstructArchiveIndexes};
  return t;
}
const ke::TableDef& RelationArchiveColumns() {
  static const ke::TableDef t{"driver_instruct_relations_archive", ArcRelation::Columns().columns,
                              kRelationArchiveIndexes};
  return t;
}
const ke::TableDef& InstructLogArchiveColumns() {
  static const ke::TableDef t{"driver_instruct_log_archive", ArcLog::Columns().columns, kLogArchiveIndexes};
  return t;
}

}  // namespace drvsvc::model
