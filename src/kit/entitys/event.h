// Events of the platform's event system and their handlers: an event is a named trigger with
// its settings and lists its handlers; a handler is a named action bound to one event.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/entitys/common.h"

namespace kit::entitys {

struct Event;
struct EventSchema;

// One event handler: row of the table "event_handler".
struct EventHandler {
  std::string ID;
  std::string Name;                     // column handlername
  std::optional<std::string> Settings;  // JSON object
  std::optional<std::string> Type;
  std::string EventID;           // column event
  std::shared_ptr<::kit::entitys::Event> Event;  // slot of event, never stored

  KIT_FIELDS(EventHandler, KIT_FIELD(ID, "id"), KIT_FIELD(Name, "handlername"),
             KIT_FIELD(Settings, "settings"), KIT_FIELD(Type, "type"),
             KIT_FIELD(EventID, "eventID"), KIT_FIELD(Event, "event", kit::json::omitempty))
  static constexpr std::string_view TableName() { return "event_handler"; }
  static const TableDef& Columns();
};

// One event: row of the table "event".
struct Event {
  std::string ID;
  std::string Name;
  std::optional<std::string> Settings;  // JSON object
  std::optional<std::string> Type;
  std::vector<EventHandler> Handlers;    // never stored
  std::vector<std::string> HandlersIds;  // never stored

  KIT_FIELDS(Event, KIT_FIELD(ID, "id"), KIT_FIELD(Name, "name"), KIT_FIELD(Settings, "settings"),
             KIT_FIELD(Type, "type"), KIT_FIELD(Handlers, "handlers", kit::json::omitempty),
             KIT_FIELD(HandlersIds, "handlersIds", kit::json::omitempty))
  static constexpr std::string_view TableName() { return "event"; }
  static const TableDef& Columns();
};

// API form of an event handler.
struct EventHandlerSchema {
  std::string id;
  std::string handlername;  // the row's Name
  nlohmann::json settings;  // object
  std::string type;
  std::shared_ptr<EventSchema> event;  // only its id is stored

  // Failures read "eventHandlerSchema field <name> err, <cause>". settings is stored only when
  // it holds at least one entry.
  EventHandler ToEntity() const;
  // Failures read "eventHandler field <name> err, <cause>"; no row: "eventHandler is nil".
  EventHandlerSchema& FromEntity(const EventHandler* row);

  KIT_FIELDS(EventHandlerSchema, KIT_FIELD(id, "id", kit::json::omitempty),
             KIT_FIELD(handlername, "handlername", kit::json::omitempty),
             KIT_FIELD(settings, "settings", kit::json::omitempty),
             KIT_FIELD(type, "type", kit::json::omitempty),
             KIT_FIELD(event, "event", kit::json::omitempty))
};

// API form of an event.
struct EventSchema {
  std::string id;
  std::string name;
  nlohmann::json settings;  // object
  std::string type;
  std::vector<EventHandlerSchema> handlers;  // not taken by ToEntity
  std::vector<std::string> handlersIds;      // not taken by ToEntity

  // Failures read "eventSchema field <name> err, <cause>". settings is stored whenever present,
  // an empty object too.
  Event ToEntity() const;
  // Failures read "event field <name> err, <cause>"; no row: "event is nil".
  EventSchema& FromEntity(const Event* row);

  KIT_FIELDS(EventSchema, KIT_FIELD(id, "id", kit::json::omitempty),
             KIT_FIELD(name, "name", kit::json::omitempty),
             KIT_FIELD(settings, "settings", kit::json::omitempty),
             KIT_FIELD(type, "type", kit::json::omitempty),
             KIT_FIELD(handlers, "handlers", kit::json::omitempty),
             KIT_FIELD(handlersIds, "handlersIds", kit::json::omitempty))
};

KIT_JSON_CODEC_DECLARE(EventHandler)
KIT_JSON_CODEC_DECLARE(Event)
KIT_JSON_CODEC_DECLARE(EventHandlerSchema)
KIT_JSON_CODEC_DECLARE(EventSchema)

}  // namespace kit::entitys
