/*
 * Describes the instruction-to-serial-number tie table to the kit's entity layer: its columns, its
 * single serial-number index and the row's JSON codec.
 */
#include "driver/entity/driver_instruct_relation.h"
#include "kit/json/codec.h"

namespace drvsvc::entity {

namespace {

using kit::entitys::Column;
using kit::entitys::ColumnType;
using kit::entitys::IndexColumn;
namespace ke = kit::entitys;

// Only the id is the key column; the instruction id and the serial number are both not-null.
constexpr Column kDriverInstructRelationColumns[] = {
    {"ID", "id", ColumnType::kText, 30, ke::kKeyColumn, "唯一标识"},
    {"InstructID", "instructid", ColumnType::kText, 0, ke::kNotNull, "驱动指令id"},
    {"SerialNo", "serialNo", ColumnType::kText, 0, ke::kNotNull, "流水号"},
};

// The status reports' table has an index of the same name; see driver_instruct_log.cc.
constexpr ke::Index kDriverInstructRelationIndexes[] = {
    {"driver_instruct_relations_idx_serialno", {IndexColumn{"serialNo"}}, 1, false},
};

}  // namespace

const kit::entitys::TableDef& DriverInstructRelation::Columns() {
  // A function-local static, built once on the first call and returned by reference, so every
  // caller shares one definition.
  static const kit::entitys::TableDef def{DriverInstructRelationTable, kDriverInstructRelationColumns,
                                          kDriverInstructRelationIndexes};
  return def;
}

KIT_JSON_CODEC_DEFINE(DriverInstructRelation)

}  // namespace drvsvc::entity
