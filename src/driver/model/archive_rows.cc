#include "driver/model/archive_rows.h"

namespace drvsvc::model {

namespace ke = kit::entitys;
using ke::Column;
using ke::ColumnType;
using ke::Index;
using ke::IndexColumn;

namespace instructrows {

namespace {

constexpr Column kInstructColumns[] = {
    {"ID", "id", ColumnType::kText, 30, ke::kKeyColumn, "唯一标识"},
    {"User", "user", ColumnType::kText, 0, ke::kNotNull, "用户ID"},
    {"Table", "table", ColumnType::kText, 0, ke::kNullable, "表名"},
    {"TableData", "tableData", ColumnType::kText, 0, ke::kNullable, "工作表数据ID数组"},
    {"Command", "command", ColumnType::kText, 0, ke::kNullable, "指令数据"},
    {"Tag", "tag", ColumnType::kText, 0, ke::kNullable, "数据点"},
    {"Time", "time", ColumnType::kTime, 0, ke::kNotNull, "创建时间"},
};
constexpr Index kInstructIndexes[] = {{"driver_instruct_idx_time", {IndexColumn{"time"}}, 1, false}};

constexpr Column kRelationColumns[] = {
    {"ID", "id", ColumnType::kText, 30, ke::kKeyColumn, "唯一标识"},
    {"InstructID", "instructid", ColumnType::kText, 0, ke::kNotNull, "驱动指令id"},
    {"SerialNo", "serialNo", ColumnType::kText, 0, ke::kNotNull, "流水号"},
};
constexpr Index kRelationIndexes[] = {{"driver_instruct_relations_idx_serialno", {IndexColumn{"serialNo"}}, 1, false}};

constexpr Column kLogColumns[] = {
    {"ID", "id", ColumnType::kText, 30, ke::kKeyColumn, "唯一标识"},
    {"Type", "type", ColumnType::kText, 0, ke::kNotNull, "类型"},
    {"SerialNo", "serialNo", ColumnType::kText, 0, ke::kNotNull, "流水号"},
    {"Status", "status", ColumnType::kText, 0, ke::kNotNull, "状态"},
    {"Desc", "desc", ColumnType::kText, 0, ke::kNullable, "描述"},
    {"Time", "time", ColumnType::kTime, 0, ke::kNotNull, "创建时间"},
};
constexpr Index kLogIndexes[] = {
    {"driver_instruct_log_idx_serialno", {IndexColumn{"serialNo"}}, 1, false},
    {"driver_instruct_log_idx_time", {IndexColumn{"time"}}, 1, false},
};

}  // namespace

const ke::TableDef& DriverInstruct::Columns() {
  static const ke::TableDef t{TableName(), kInstructColumns, kInstructIndexes};
  return t;
}
const ke::TableDef& DriverInstructRelation::Columns() {
  static const ke::TableDef t{TableName(), kRelationColumns, kRelationIndexes};
  return t;
}
const ke::TableDef& DriverInstructLog::Columns() {
  static const ke::TableDef t{TableName(), kLogColumns, kLogIndexes};
  return t;
}

}  // namespace instructrows

namespace {

constexpr Index kInstructArchiveIndexes[] = {{"driver_instruct_archive_idx_time", {IndexColumn{"time"}}, 1, false}};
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
