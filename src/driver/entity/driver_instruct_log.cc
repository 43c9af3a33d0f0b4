#include "driver/entity/driver_instruct_log.h"
#include "kit/json/codec.h"

#include "driver/entity/driver_record.h"

namespace drvsvc::entity {

namespace {

using kit::entitys::Column;
using kit::entitys::ColumnType;
using kit::entitys::IndexColumn;
namespace ke = kit::entitys;

constexpr Column kDriverInstructLogColumns[] = {
    {"ID", "id", ColumnType::kText, 30, ke::kKeyColumn, "唯一标识"},
    {"Type", "type", ColumnType::kText, 0, ke::kNotNull, "类型"},
    {"SerialNo", "serialNo", ColumnType::kText, 0, ke::kNotNull, "流水号"},
    {"Status", "status", ColumnType::kText, 0, ke::kNotNull, "状态"},
    {"Desc", "desc", ColumnType::kText, 0, ke::kNullable, "描述"},
    {"Time", "time", ColumnType::kTime, 0, ke::kNotNull, "创建时间"},
};

// The instruction records' table has indexes of the same names; PostgreSQL and SQLite keep index
// names per schema or file, so each carries its table's name.
constexpr ke::Index kDriverInstructLogIndexes[] = {
    {"driver_instruct_log_idx_serialno", {IndexColumn{"serialNo"}}, 1, false},
    {"driver_instruct_log_idx_time", {IndexColumn{"time"}}, 1, false},
};

}  // namespace

const kit::entitys::TableDef& DriverInstructLog::Columns() {
  static const kit::entitys::TableDef def{DriverInstructLogTable, kDriverInstructLogColumns,
                                          kDriverInstructLogIndexes};
  return def;
}

DriverInstructLog DriverInstructLogSchema::ToEntity() const {
  DriverInstructLog r;
  r.ID = id;
  r.Type = type;
  r.SerialNo = serialNo;
  r.Status = status;
  r.Desc = desc;
  if (!time.empty()) {
    try {
      r.Time = ReadFormTime(time);
    } catch (const kit::timex::ParseError&) {
      // A report is kept even when its time does not read; the row then has none.
    }
  }
  return r;
}

DriverInstructLogSchema& DriverInstructLogSchema::FromEntity(const DriverInstructLog* row) {
  if (row == nullptr) return *this;
  id = row->ID;
  type = row->Type;
  serialNo = row->SerialNo;
  status = row->Status;
  desc = row->Desc;
  time = WriteFormTime(row->Time);
  return *this;
}

KIT_JSON_CODEC_DEFINE(DriverInstructLog)
KIT_JSON_CODEC_DEFINE(DriverInstructLogSchema)

}  // namespace drvsvc::entity
