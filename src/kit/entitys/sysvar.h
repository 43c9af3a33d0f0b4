// A system variable of a project: a named, typed value (a date, a list, a number, an object, a
// text or a boolean) with a unique number, kept in a catalogue, that flows and templates refer
// to. The row keeps the value as text; the API form carries it as a value of its type.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/entitys/common.h"

namespace kit::entitys {

struct Catalog;
struct CatalogSchema;

// One row of the table "system_variable".
struct SystemVariable {
  std::string ID;
  std::string Name;
  std::string Type;   // "date", "array", "number", "object", "string" or "boolean"
  std::string Uid;    // unique in the project
  std::string Value;  // the value as text
  kit::timex::Time CreateTime;
  std::string CatalogID;                             // column catalog
  std::shared_ptr<::kit::entitys::Catalog> Catalog;  // not stored

  static constexpr std::string_view TableName() { return "system_variable"; }
  static const TableDef& Columns();

  KIT_FIELDS(SystemVariable, KIT_FIELD(ID, "id"), KIT_FIELD(Name, "name"), KIT_FIELD(Type, "type"),
             KIT_FIELD(Uid, "uid"), KIT_FIELD(Value, "value"), KIT_FIELD(CreateTime, "createTime"),
             KIT_FIELD(CatalogID, "catalogID"), KIT_FIELD(Catalog, "catalog", kit::json::omitempty))
};

struct SystemVariableSchema {
  std::string id;
  std::string name;
  std::string type;
  std::string uid;
  nlohmann::json value;  // a value of the type
  std::string createTime;
  std::shared_ptr<CatalogSchema> catalog;

  // Tests value against type and turns it into the row's text. A value of the wrong kind fails
  // with its message alone ("传入值不是数字" ...); a list or object that cannot be encoded fails
  // with "systemVariableSchema field value err, <cause>". For "boolean" an integer 1 or 0 counts
  // as true or false and replaces this form's value by that boolean, so this conversion is not
  // const.
  SystemVariable ToEntity();
  // Reads the row's text back by its type; a text that does not read leaves value out. Failures
  // read "systemVariable field catalog err, <cause>"; no row: "systemVariable is nil".
  SystemVariableSchema& FromEntity(const SystemVariable* row);

  KIT_FIELDS(SystemVariableSchema, KIT_FIELD(id, "id", kit::json::omitempty),
             KIT_FIELD(name, "name", kit::json::omitempty),
             KIT_FIELD(type, "type", kit::json::omitempty),
             KIT_FIELD(uid, "uid", kit::json::omitempty),
             KIT_FIELD(value, "value", kit::json::omitempty),
             KIT_FIELD(createTime, "createTime", kit::json::omitempty),
             KIT_FIELD(catalog, "catalog", kit::json::omitempty))
};

KIT_JSON_CODEC_DECLARE(SystemVariable)
KIT_JSON_CODEC_DECLARE(SystemVariableSchema)

}  // namespace kit::entitys

#include "kit/entitys/catalogue.h"
