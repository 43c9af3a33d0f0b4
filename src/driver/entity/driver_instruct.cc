/*
 * Converts instruction records between the stored row and the API form, and declares the row's
 * columns and its time index. ToEntity writes command and tag as JSON text and reduces the
 * addressed records to a JSON list of their ids. FromEntity decodes these back and rebuilds each
 * record as {"id": ...}. Conversion failures run through FieldStep with code 130040010 and the
 * field's name, while a missing id and a missing row have codes of their own.
 */
#include "driver/entity/driver_instruct.h"
#include "kit/json/codec.h"

#include "driver/entity/driver_record.h"
#include "kit/errors/errors.h"
#include "kit/json/json.h"

namespace drvsvc::entity {

namespace {

using kit::entitys::Column;
using kit::entitys::ColumnType;
using kit::entitys::IndexColumn;
namespace ke = kit::entitys;

constexpr std::int64_t kInstructConvertCode = 130040010;

// ID is the key and is capped at 30 characters; User and Time must not be null.
constexpr Column kDriverInstructColumns[] = {
    {"ID", "id", ColumnType::kText, 30, ke::kKeyColumn, "唯一标识"},
    {"User", "user", ColumnType::kText, 0, ke::kNotNull, "用户ID"},
    {"Table", "table", ColumnType::kText, 0, ke::kNullable, "表名"},
    {"TableData", "tableData", ColumnType::kText, 0, ke::kNullable, "工作表数据ID数组"},
    {"Command", "command", ColumnType::kText, 0, ke::kNullable, "指令数据"},
    {"Tag", "tag", ColumnType::kText, 0, ke::kNullable, "数据点"},
    {"Time", "time", ColumnType::kTime, 0, ke::kNotNull, "创建时间"},
};

// The status reports' table has an index of the same name; see driver_instruct_log.cc.
constexpr ke::Index kDriverInstructIndexes[] = {
    {"driver_instruct_idx_time", {IndexColumn{"time"}}, 1, false},
};

}  // namespace

// Unlike the event and instance tables, this definition carries an index on time.
const kit::entitys::TableDef& DriverInstruct::Columns() {
  static const kit::entitys::TableDef def{DriverInstructTable, kDriverInstructColumns, kDriverInstructIndexes};
  return def;
}

DriverInstruct DriverInstructSchema::ToEntity() const {
  DriverInstruct r;
  if (!id.empty()) r.ID = id;
  if (!time.empty()) FieldStep(kInstructConvertCode, "time", [&] { r.Time = ReadFormTime(time); });
  if (user) r.User = user->id;
  // Table is set even when the form's table has an empty id; FromEntity ignores an empty stored
  // Table.
  if (table) r.Table = table->id;
  if (command) FieldStep(kInstructConvertCode, "command", [&] { r.Command = kit::json::Marshal(*command); });
  if (tag) FieldStep(kInstructConvertCode, "tag", [&] { r.Tag = kit::json::Marshal(*tag); });
  // Each element must be an object with a string id, and its other members are dropped. For
  // example [{"id":"a"},{"id":"b"}] is stored as ["a","b"], and an empty list is stored as [].
  if (tableData) {
    std::vector<std::string> ids;
    ids.reserve(tableData->size());
    for (const nlohmann::json& e : *tableData) {
      auto it = e.is_object() ? e.find("id") : e.end();
      if (it == e.end() || !it->is_string())
        throw kit::errors::NewResponseWithField(400, "tableData", 130040011, nlohmann::json::object(),
                                                "字段不存在或非字符串格式");
      ids.push_back(it->get<std::string>());
    }
    r.TableData = kit::json::Marshal(ids);
  }
  return r;
}

DriverInstructSchema& DriverInstructSchema::FromEntity(const DriverInstruct* row) {
  if (row == nullptr) throw kit::errors::New400Response(130040012, "数据为空");
  const DriverInstruct& r = *row;
  id = r.ID;
  time = WriteFormTime(r.Time);
  // user and table are created only for non-empty ids; otherwise they keep their earlier values.
  if (!r.User.empty()) {
    user = std::make_shared<kit::entitys::UserSchema>();
    user->id = r.User;
  }
  if (r.Table && !r.Table->empty()) {
    table = std::make_shared<kit::entitys::TableSchema>();
    table->id = *r.Table;
  }
  // Decoded into an optional, so a stored "null" clears command instead of failing.
  if (r.Command)
    FieldStep(kInstructConvertCode, "command", [&] {
      std::optional<::drvsvc::entity::Command> c;  // a stored null is no command
      kit::json::Unmarshal(*r.Command, c);
      command = std::move(c);
    });
  if (r.Tag)
    FieldStep(kInstructConvertCode, "tag", [&] {
      std::optional<WriteTag> t;
      kit::json::Unmarshal(*r.Tag, t);
      tag = std::move(t);
    });
  if (r.TableData)
    FieldStep(kInstructConvertCode, "tableData", [&] {
      std::optional<std::vector<std::string>> ids;
      kit::json::Unmarshal(*r.TableData, ids);
      // A stored "null" clears tableData; "[]" gives an empty list.
      if (!ids) {
        tableData.reset();
        return;
      }
      std::vector<nlohmann::json> records;
      records.reserve(ids->size());
      for (const std::string& i : *ids) records.push_back(nlohmann::json{{"id", i}});
      tableData = std::move(records);
    });
  return *this;
}

KIT_JSON_CODEC_DEFINE(DriverInstruct)
KIT_JSON_CODEC_DEFINE(DriverInstructSchema)

}  // namespace drvsvc::entity
