// A business flow of the platform: its diagram, its settings (what starts it and what it works
// on), its kind, whether it is disabled, deleted or no longer valid, its validity period and its
// published versions. The flow lookups ask for exactly the columns of the row
// (Flow::Columns().ColumnNames()).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/entitys/common.h"

namespace kit::entitys {

// One row of the table "flow".
struct Flow {
  std::string ID;
  std::string Name;
  std::optional<std::string> Flow;      // JSON object: the diagram
  std::optional<std::string> Settings;  // JSON object
  std::optional<std::string> Type;      // "指令事件", "驱动事件" ...
  std::optional<bool> Disable;
  std::optional<bool> IsDelete;
  std::optional<bool> Invalid;
  kit::timex::Time CreateTime;
  std::optional<kit::timex::Time> ModifyTime;
  std::optional<kit::timex::Time> StartTime;
  std::optional<kit::timex::Time> EndTime;
  std::optional<std::string> Extra;        // JSON object
  std::optional<std::string> PublishFlow;  // JSON list of objects
  std::optional<std::string> Status;       // "published" when published
  std::optional<bool> HasNoPublish;

  static constexpr std::string_view TableName() { return "flow"; }
  static const TableDef& Columns();
};

// The field `Flow` hides the record's own name inside it, so its table is declared outside.
KIT_FIELDS_OF(Flow, KIT_FIELD(ID, "id"), KIT_FIELD(Name, "name"), KIT_FIELD(Flow, "flow"),
              KIT_FIELD(Settings, "settings"), KIT_FIELD(Type, "type"),
              KIT_FIELD(Disable, "disable"), KIT_FIELD(IsDelete, "isDelete"),
              KIT_FIELD(Invalid, "invalid"), KIT_FIELD(CreateTime, "createTime"),
              KIT_FIELD(ModifyTime, "modifyTime"), KIT_FIELD(StartTime, "startTime"),
              KIT_FIELD(EndTime, "endTime"), KIT_FIELD(Extra, "extra"),
              KIT_FIELD(PublishFlow, "publishFlow"), KIT_FIELD(Status, "status"),
              KIT_FIELD(HasNoPublish, "hasNoPublish"))

struct FlowSchema {
  std::string id;
  std::string name;
  nlohmann::json flow;
  nlohmann::json settings;
  std::string type;
  std::optional<bool> disable;
  std::optional<bool> isDelete;
  std::optional<bool> invalid;
  std::string createTime;
  std::string modifyTime;
  std::string startTime;
  std::string endTime;
  nlohmann::json extra;
  OptList<nlohmann::json> publishFlow;
  std::string status;
  std::optional<bool> hasNoPublish;

  // Failures read "flowSchema field <name> err, <cause>".
  Flow ToEntity() const;
  // Failures read "flow field <name> err, <cause>"; no row: "flow is nil". An end time before
  // the current second marks the form invalid.
  FlowSchema& FromEntity(const Flow* row);

  KIT_FIELDS(FlowSchema, KIT_FIELD(id, "id", kit::json::omitempty),
             KIT_FIELD(name, "name", kit::json::omitempty),
             KIT_FIELD(flow, "flow", kit::json::omitempty),
             KIT_FIELD(settings, "settings", kit::json::omitempty),
             KIT_FIELD(type, "type", kit::json::omitempty),
             KIT_FIELD(disable, "disable", kit::json::omitempty),
             KIT_FIELD(isDelete, "isDelete", kit::json::omitempty),
             KIT_FIELD(invalid, "invalid", kit::json::omitempty),
             KIT_FIELD(createTime, "createTime", kit::json::omitempty),
             KIT_FIELD(modifyTime, "modifyTime", kit::json::omitempty),
             KIT_FIELD(startTime, "startTime", kit::json::omitempty),
             KIT_FIELD(endTime, "endTime", kit::json::omitempty),
             KIT_FIELD(extra, "extra", kit::json::omitempty),
             KIT_FIELD(publishFlow, "publishFlow", kit::json::omitempty),
             KIT_FIELD(status, "status", kit::json::omitempty),
             KIT_FIELD(hasNoPublish, "hasNoPublish", kit::json::omitempty))
};

KIT_JSON_CODEC_DECLARE(FlowSchema)

}  // namespace kit::entitys
