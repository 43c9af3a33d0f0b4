/*
 * Describes the stored columns of the event and event handler tables and converts each row to and
 * from its API form. ToEntity builds a row from a form and keeps only the id of a handler's event.
 * FromEntity fills a form from a row: it reports a null row through ThrowNil, then turns the
 * unstored handler lists and the event slot into nested forms. Each failure is tagged with the
 * form or record name given to the helpers.
 */
#include "kit/entitys/event.h"
#include "kit/json/codec.h"
#include "kit/entitys/catalogue.h"
#include "kit/entitys/common.h"
#include "kit/entitys/flow.h"
#include "kit/entitys/oplog.h"
#include "kit/entitys/project.h"
#include "kit/entitys/report.h"
#include "kit/entitys/role.h"
#include "kit/entitys/sysvar.h"
#include "kit/entitys/table.h"
#include "kit/entitys/user.h"

namespace kit::entitys {

namespace {

// Handlers and HandlersIds are marked Unstored, so the table has no column for them.
constexpr Column kEventColumns[] = {
    {"ID", "id", ColumnType::kText, 24, kPrimaryKey | kNotNull | kUniqueIndex, "事件唯一标识"},
    {"Name", "name", ColumnType::kText, 100, kNotNull | kUniqueIndex, "事件名称"},
    {"Settings", "settings", ColumnType::kText, 0, kNullable, "事件配置"},
    {"Type", "type", ColumnType::kText, 0, kNullable, "事件类型"},
    Unstored("Handlers"),
    Unstored("HandlersIds"),
};

// The handler's Name field is stored in the column handlername, and EventID in the indexed column
// event.
constexpr Column kEventHandlerColumns[] = {
    {"ID", "id", ColumnType::kText, 24, kPrimaryKey | kNotNull | kUniqueIndex, "事件handle唯一标识"},
    {"Name", "handlername", ColumnType::kText, 100, kNotNull | kUniqueIndex, "事件handle名称"},
    {"Settings", "settings", ColumnType::kText, 0, kNullable, "事件handle配置"},
    {"Type", "type", ColumnType::kText, 0, kNullable, "事件handle类型"},
    {"EventID", "event", ColumnType::kText, 24, kIndex, "事件ID"},
    Unstored("Event"),
};

}  // namespace

// The definition is a function-local static, built on the first call and shared after that.
const TableDef& Event::Columns() {
  static const TableDef def{"event", kEventColumns, {}};
  return def;
}

const TableDef& EventHandler::Columns() {
  static const TableDef def{"event_handler", kEventHandlerColumns, {}};
  return def;
}

Event EventSchema::ToEntity() const {
  Event r;
  if (!id.empty()) r.ID = id;
  if (!name.empty()) r.Name = name;
  EncodeColumn("eventSchema", "settings", settings, r.Settings);
  SetIfNonEmpty(r.Type, type);
  return r;
}

EventSchema& EventSchema::FromEntity(const Event* row) {
  constexpr std::string_view kRecord = "event";
  // A null row goes to ThrowNil before the row is dereferenced.
  if (row == nullptr) ThrowNil(kRecord);
  const Event& r = *row;
  id = r.ID;
  name = r.Name;
  DecodeColumn(kRecord, "settings", r.Settings, settings, Shape::kObject);
  CopyIfPresent(type, r.Type);
  FormsFromRows(kRecord, "handlers", r.Handlers, r.HandlersIds, handlers, handlersIds);
  return *this;
}

EventHandler EventHandlerSchema::ToEntity() const {
  EventHandler r;
  if (!id.empty()) r.ID = id;
  if (!handlername.empty()) r.Name = handlername;
  // An empty settings object counts as absent here, unlike an event's.
  if (!settings.is_null() && !settings.empty())
    EncodeColumn("eventHandlerSchema", "Settings", settings, r.Settings);
  SetIfNonEmpty(r.Type, type);
  // Only the id of the nested event reaches the row; the rest of that form is dropped.
  RefID(event, r.EventID);
  return r;
}

EventHandlerSchema& EventHandlerSchema::FromEntity(const EventHandler* row) {
  constexpr std::string_view kRecord = "eventHandler";
  if (row == nullptr) ThrowNil(kRecord);
  const EventHandler& r = *row;
  id = r.ID;
  handlername = r.Name;
  CopyIfPresent(type, r.Type);
  DecodeColumn(kRecord, "settings", r.Settings, settings, Shape::kObject);
  // The nested event comes only from the Event slot; EventID is not read back here.
  FormFromSlot(kRecord, "event", r.Event, event);
  return *this;
}

KIT_JSON_CODEC_DEFINE(EventHandler)
KIT_JSON_CODEC_DEFINE(Event)
KIT_JSON_CODEC_DEFINE(EventHandlerSchema)
KIT_JSON_CODEC_DEFINE(EventSchema)

}  // namespace kit::entitys
