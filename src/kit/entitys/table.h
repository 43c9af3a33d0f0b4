// The definition of a work sheet ("table") of the platform: a kind of device or record with its
// title, column schema, permissions, built-in fields, the dashboards and catalogue it belongs
// to, its creator and the data interfaces that serve its record operations.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/entitys/common.h"

namespace kit::entitys {

struct User;
struct UserSchema;
struct Catalog;
struct CatalogSchema;
struct Dashboard;
struct DashboardSchema;

// One row of the table "table".
struct Table {
  std::string ID;
  std::string Title;
  std::optional<std::string> Schema;      // JSON object; its member properties holds the columns
  std::optional<std::string> Permission;  // JSON object
  std::vector<std::string> DashboardIds;  // not stored
  std::vector<::kit::entitys::Dashboard> Dashboard;  // not stored
  kit::timex::Time CreateTime;
  std::string CreatorID;                            // column creator
  std::shared_ptr<::kit::entitys::User> Creator;    // not stored
  std::optional<std::string> Function;              // JSON list of texts
  std::string CatalogID;                            // column catalog
  std::shared_ptr<::kit::entitys::Catalog> Catalog;  // not stored
  std::optional<std::string> DefaultProperties;     // JSON object: the built-in fields
  std::optional<double> Order;
  std::optional<std::string> ShowField;
  std::optional<std::string> Icon;
  std::optional<std::string> Draft;       // JSON object
  std::optional<std::string> DataSource;  // JSON of a DataServiceOp

  static constexpr std::string_view TableName() { return "table"; }
  static const TableDef& Columns();

  KIT_FIELDS(Table, KIT_FIELD(ID, "id"), KIT_FIELD(Title, "title"), KIT_FIELD(Schema, "schema"),
             KIT_FIELD(Permission, "permission"),
             KIT_FIELD(DashboardIds, "dashboardIds", kit::json::omitempty),
             KIT_FIELD(Dashboard, "dashboard", kit::json::omitempty),
             KIT_FIELD(CreateTime, "createTime"), KIT_FIELD(CreatorID, "creatorID"),
             KIT_FIELD(Creator, "creator", kit::json::omitempty), KIT_FIELD(Function, "function"),
             KIT_FIELD(CatalogID, "catalogID"), KIT_FIELD(Catalog, "catalog", kit::json::omitempty),
             KIT_FIELD(DefaultProperties, "defaultProperties"), KIT_FIELD(Order, "order"),
             KIT_FIELD(ShowField, "showField"), KIT_FIELD(Icon, "icon"), KIT_FIELD(Draft, "draft"),
             KIT_FIELD(DataSource, "dataSource"))
};

struct TableSchema {
  std::string id;
  std::string title;
  nlohmann::json schema;
  nlohmann::json permission;
  std::vector<std::string> dashboardIds;
  std::vector<DashboardSchema> dashboard;
  std::string createTime;
  std::shared_ptr<UserSchema> creator;
  OptList<std::string> function;
  std::shared_ptr<CatalogSchema> catalog;
  nlohmann::json defaultProperties;
  std::optional<double> order;
  std::string showField;
  std::string icon;
  nlohmann::json draft;
  std::shared_ptr<DataServiceOp> dataSource;

  // Failures read "tableSchema field <name> err, <cause>".
  ::kit::entitys::Table ToEntity() const;
  // Failures read "table field <name> err, <cause>"; no row: "table is nil".
  TableSchema& FromEntity(const ::kit::entitys::Table* row);

  KIT_FIELDS(TableSchema, KIT_FIELD(id, "id", kit::json::omitempty),
             KIT_FIELD(title, "title", kit::json::omitempty),
             KIT_FIELD(schema, "schema", kit::json::omitempty),
             KIT_FIELD(permission, "permission", kit::json::omitempty),
             KIT_FIELD(dashboardIds, "dashboardIds", kit::json::omitempty),
             KIT_FIELD(dashboard, "dashboard", kit::json::omitempty),
             KIT_FIELD(createTime, "createTime", kit::json::omitempty),
             KIT_FIELD(creator, "creator", kit::json::omitempty),
             KIT_FIELD(function, "function", kit::json::omitempty),
             KIT_FIELD(catalog, "catalog", kit::json::omitempty),
             KIT_FIELD(defaultProperties, "defaultProperties", kit::json::omitempty),
             KIT_FIELD(order, "order", kit::json::omitempty),
             KIT_FIELD(showField, "showField", kit::json::omitempty),
             KIT_FIELD(icon, "icon", kit::json::omitempty),
             KIT_FIELD(draft, "draft", kit::json::omitempty),
             KIT_FIELD(dataSource, "dataSource", kit::json::omitempty))
};

KIT_JSON_CODEC_DECLARE(Table)
KIT_JSON_CODEC_DECLARE(TableSchema)

}  // namespace kit::entitys

// The records a table definition nests must be complete wherever one is encoded.
#include "kit/entitys/catalogue.h"
#include "kit/entitys/user.h"
