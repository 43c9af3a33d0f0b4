/*
 * Describes the columns of the flow table and converts between a Flow row and its FlowSchema form.
 * ToEntity encodes the JSON members into text columns and parses the time strings, tagging
 * failures with flowSchema. FromEntity decodes those columns and formats the times, tagging
 * failures with flow. It also derives invalid from the end time, so a form can be invalid while
 * the stored flag is unset.
 */
#include "kit/entitys/flow.h"
#include "kit/json/codec.h"
#include "kit/entitys/catalogue.h"
#include "kit/entitys/common.h"
#include "kit/entitys/event.h"
#include "kit/entitys/oplog.h"
#include "kit/entitys/project.h"
#include "kit/entitys/report.h"
#include "kit/entitys/role.h"
#include "kit/entitys/sysvar.h"
#include "kit/entitys/table.h"
#include "kit/entitys/user.h"

namespace kit::entitys {

namespace {

using CT = ColumnType;

// Creation and modification times carry their own column flags instead of kNullable.
constexpr Column kFlowColumns[] = {
    {"ID", "id", CT::kText, 30, kKeyColumn, "流程唯一标识"},
    {"Name", "name", CT::kText, 100, kNotNull | kUniqueIndex, "流程名称"},
    {"Flow", "flow", CT::kText, 0, kNullable, "流程图形配置"},
    {"Settings", "settings", CT::kText, 0, kNullable, "流程配置"},
    {"Type", "type", CT::kText, 0, kNullable, "流程类型"},
    {"Disable", "disable", CT::kBool, 0, kNullable, "是否禁用"},
    {"IsDelete", "isDelete", CT::kBool, 0, kNullable, "是否删除"},
    {"Invalid", "invalid", CT::kBool, 0, kNullable, "是否失效"},
    {"CreateTime", "createTime", CT::kTime, 0, kCreateTimeColumn, "创建时间"},
    {"ModifyTime", "modifyTime", CT::kTime, 0, kModifyTimeColumn, "修改时间"},
    {"StartTime", "startTime", CT::kTime, 0, kNullable, "开始时间"},
    {"EndTime", "endTime", CT::kTime, 0, kNullable, "结束时间"},
    {"Extra", "extra", CT::kText, 0, kNullable, "额外属性"},
    {"PublishFlow", "publishFlow", CT::kText, 0, kNullable, "发布流程"},
    {"Status", "status", CT::kText, 0, kNullable, "发布状态"},
    {"HasNoPublish", "hasNoPublish", CT::kBool, 0, kNullable, "是否发版过"},
};

}  // namespace

// The table name comes from TableName(), so this definition and Flow::TableName agree.
const TableDef& Flow::Columns() {
  static const TableDef def{TableName(), kFlowColumns, {}};
  return def;
}

Flow FlowSchema::ToEntity() const {
  constexpr std::string_view kForm = "flowSchema";
  Flow r;
  // Id and name are copied even when empty, unlike in the event forms.
  r.ID = id;
  r.Name = name;
  EncodeColumn(kForm, "flow", flow, r.Flow);
  // Settings without a member leave the column NULL.
  if (!settings.empty()) EncodeColumn(kForm, "settings", settings, r.Settings);
  SetIfNonEmpty(r.Type, type);
  // The flags are optional on both sides, so an absent flag stays absent in the row.
  r.Disable = disable;
  r.IsDelete = isDelete;
  r.Invalid = invalid;
  r.HasNoPublish = hasNoPublish;
  // Each time string is parsed into the row; CreateTime is not optional there, while the other
  // three are.
  ReadTime(kForm, "createTime", createTime, r.CreateTime);
  ReadTime(kForm, "modifyTime", modifyTime, r.ModifyTime);
  ReadTime(kForm, "startTime", startTime, r.StartTime);
  ReadTime(kForm, "endTime", endTime, r.EndTime);
  EncodeColumn(kForm, "extra", extra, r.Extra);
  EncodeColumn(kForm, "publishFlow", publishFlow, r.PublishFlow);
  SetIfNonEmpty(r.Status, status);
  return r;
}

FlowSchema& FlowSchema::FromEntity(const Flow* row) {
  constexpr std::string_view kRecord = "flow";
  if (row == nullptr) ThrowNil(kRecord);
  const Flow& r = *row;
  id = r.ID;
  name = r.Name;
  DecodeColumn(kRecord, "flow", r.Flow, flow, Shape::kObject);
  DecodeColumn(kRecord, "settings", r.Settings, settings, Shape::kObject);
  CopyIfPresent(type, r.Type);
  disable = r.Disable;
  isDelete = r.IsDelete;
  // The stored flag is copied first, so the end-time check below can only turn invalid on. For
  // example, with EndTime at second 1000 and now at 1001, invalid becomes true; if both are 1000,
  // the stored value stays.
  invalid = r.Invalid;
  hasNoPublish = r.HasNoPublish;
  WriteTime(createTime, r.CreateTime);
  WriteTime(modifyTime, r.ModifyTime);
  WriteTime(startTime, r.StartTime);
  WriteTime(endTime, r.EndTime);
  // A flow whose period ended before the current second is no longer valid.
  if (r.EndTime && r.EndTime->Unix() < kit::timex::Time::Now().Unix()) invalid = true;
  DecodeColumn(kRecord, "extra", r.Extra, extra, Shape::kObject);
  // publishFlow is decoded without an object shape, since the column holds a list.
  DecodeColumn(kRecord, "publishFlow", r.PublishFlow, publishFlow);
  CopyIfPresent(status, r.Status);
  return *this;
}

KIT_JSON_CODEC_DEFINE(FlowSchema)

}  // namespace kit::entitys
