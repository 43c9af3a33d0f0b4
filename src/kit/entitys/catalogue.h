// The platform's presentation side, four records that refer to one another: catalogue entries
// (the folder tree that tables, dashboards, reports and system variables are filed under),
// dashboards (screens of the visual editor), sites (a front end for one kind of terminal with
// its routes, home dashboard and theme) and themes (named sets of style settings).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/entitys/common.h"

namespace kit::entitys {

struct User;
struct UserSchema;
struct Table;
struct TableSchema;
struct Site;
struct SiteSchema;
struct Dashboard;
struct DashboardSchema;
struct Theme;
struct ThemeSchema;

// The id of a table record that an API form gives as an object: the text (toString) of its
// "id" entry, empty when it has none or is no object.
std::string TableRecordID(const nlohmann::json& record);

// One catalogue entry: row of the table "catalog".
struct Catalog {
  std::string ID;
  std::string Name;
  std::optional<std::string> Type;
  std::string UserID;                          // column user: the creating user
  std::shared_ptr<::kit::entitys::User> User;  // not stored
  std::string Parent;                          // the parent entry's id, empty at the top
  nlohmann::json ParentObj;                    // not stored: the parent as its loader left it
  std::optional<double> Order;                 // position among siblings
  kit::timex::Time CreateTime;
  std::string SiteID;                          // column site
  std::shared_ptr<::kit::entitys::Site> Site;  // not stored

  static constexpr std::string_view TableName() { return "catalog"; }
  static const TableDef& Columns();

  KIT_FIELDS(Catalog, KIT_FIELD(ID, "id"), KIT_FIELD(Name, "name"), KIT_FIELD(Type, "type"),
             KIT_FIELD(UserID, "userID"), KIT_FIELD(User, "user", kit::json::omitempty),
             KIT_FIELD(Parent, "parent"), KIT_FIELD(ParentObj, "parentObj", kit::json::omitempty),
             KIT_FIELD(Order, "order"), KIT_FIELD(CreateTime, "createTime"),
             KIT_FIELD(SiteID, "siteID"), KIT_FIELD(Site, "site", kit::json::omitempty))
};

// One dashboard: row of the table "dashboard".
struct Dashboard {
  std::string ID;
  std::string Name;
  std::optional<std::string> Cover;
  std::optional<std::string> NeedPermission;
  std::optional<std::string> Remark;
  std::optional<std::string> DraftStatus;
  std::optional<std::string> Draft;
  std::optional<std::string> Data;
  std::optional<std::string> DashboardModel;
  std::optional<bool> Focus;
  std::optional<bool> IsDelete;
  std::optional<bool> NotShowCode;
  kit::timex::Time CreateTime;
  std::optional<kit::timex::Time> ModifyTime;
  std::string SiteID;                                // column site
  std::shared_ptr<::kit::entitys::Site> Site;        // not stored
  std::string UserID;                                // column user
  std::shared_ptr<::kit::entitys::User> User;        // not stored
  std::string TableID;                               // column table
  std::shared_ptr<::kit::entitys::Table> Table;      // not stored
  std::string TableDataID;                           // column tableData
  nlohmann::json TableData;                          // not stored: the bound table record
  std::string CatalogID;                             // column catalog
  std::shared_ptr<::kit::entitys::Catalog> Catalog;  // not stored
  std::optional<std::string> Settings;               // JSON object
  std::optional<bool> AutoSave;
  std::optional<std::string> ApplyStyle;
  std::optional<std::string> Resource;

  static constexpr std::string_view TableName() { return "dashboard"; }
  static const TableDef& Columns();

  KIT_FIELDS(Dashboard, KIT_FIELD(ID, "id"), KIT_FIELD(Name, "name"), KIT_FIELD(Cover, "cover"),
             KIT_FIELD(NeedPermission, "needPermission"), KIT_FIELD(Remark, "remark"),
             KIT_FIELD(DraftStatus, "draftStatus"), KIT_FIELD(Draft, "draft"),
             KIT_FIELD(Data, "data"), KIT_FIELD(DashboardModel, "dashboardModel"),
             KIT_FIELD(Focus, "focus"), KIT_FIELD(IsDelete, "isDelete"),
             KIT_FIELD(NotShowCode, "notShowCode"), KIT_FIELD(CreateTime, "createTime"),
             KIT_FIELD(ModifyTime, "modifyTime"), KIT_FIELD(SiteID, "siteID"),
             KIT_FIELD(Site, "site", kit::json::omitempty), KIT_FIELD(UserID, "userID"),
             KIT_FIELD(User, "user", kit::json::omitempty), KIT_FIELD(TableID, "tableID"),
             KIT_FIELD(Table, "table", kit::json::omitempty),
             KIT_FIELD(TableDataID, "tableDataID"),
             KIT_FIELD(TableData, "tableData", kit::json::omitempty),
             KIT_FIELD(CatalogID, "catalogID"),
             KIT_FIELD(Catalog, "catalog", kit::json::omitempty), KIT_FIELD(Settings, "settings"),
             KIT_FIELD(AutoSave, "autosave"), KIT_FIELD(ApplyStyle, "applyStyle"),
             KIT_FIELD(Resource, "resource"))
};

// One site: row of the table "site".
struct Site {
  std::string ID;
  std::string Name;
  std::optional<std::string> Terminal;
  std::optional<std::string> TerminalType;
  std::optional<std::string> TerminalSize;               // JSON object
  std::string DashboardID;                               // column dashboard: the home dashboard
  std::shared_ptr<::kit::entitys::Dashboard> Dashboard;  // not stored
  std::string ThemeID;                                   // column theme
  std::shared_ptr<::kit::entitys::Theme> Theme;          // not stored
  kit::timex::Time CreateTime;
  std::optional<std::string> Routes;     // JSON list of objects
  std::optional<std::string> HomeRoute;  // JSON object
  std::optional<bool> IsDefault;
  std::optional<std::string> Settings;  // JSON object

  static constexpr std::string_view TableName() { return "site"; }
  static const TableDef& Columns();

  KIT_FIELDS(Site, KIT_FIELD(ID, "id"), KIT_FIELD(Name, "name"), KIT_FIELD(Terminal, "terminal"),
             KIT_FIELD(TerminalType, "terminalType"), KIT_FIELD(TerminalSize, "terminalSize"),
             KIT_FIELD(DashboardID, "dashboardId"),
             KIT_FIELD(Dashboard, "dashboard", kit::json::omitempty),
             KIT_FIELD(ThemeID, "themeID"), KIT_FIELD(Theme, "theme", kit::json::omitempty),
             KIT_FIELD(CreateTime, "createTime"), KIT_FIELD(Routes, "routes"),
             KIT_FIELD(HomeRoute, "homeRoute"), KIT_FIELD(IsDefault, "isDefault"),
             KIT_FIELD(Settings, "settings"))
};

// One theme: row of the table "theme".
struct Theme {
  std::string ID;
  std::string Name;
  std::string Config;  // JSON object; empty text when unset
  std::optional<std::string> ThemeType;

  static constexpr std::string_view TableName() { return "theme"; }
  static const TableDef& Columns();

  KIT_FIELDS(Theme, KIT_FIELD(ID, "id"), KIT_FIELD(Name, "name"), KIT_FIELD(Config, "config"),
             KIT_FIELD(ThemeType, "themeType"))
};

// API form of a catalogue entry.
struct CatalogSchema {
  std::string id;
  std::string name;
  std::string type;
  std::shared_ptr<UserSchema> user;  // only its id is stored
  std::string parentId;              // written from the row; never read (parent is)
  nlohmann::json parent;             // any value; an object with a text "id" names the parent
  std::optional<double> order;
  std::string createTime;
  std::shared_ptr<SiteSchema> site;  // only its id is stored

  // Cannot fail.
  Catalog ToEntity() const;
  // Failures read "catalog field user err, <cause>", "Catalog field Site err, <cause>"; no row:
  // "catalog is nil".
  CatalogSchema& FromEntity(const Catalog* row);

#define KIT_E_OMIT kit::json::omitempty
  KIT_FIELDS(CatalogSchema, KIT_FIELD(id, "id", KIT_E_OMIT), KIT_FIELD(name, "name", KIT_E_OMIT),
             KIT_FIELD(type, "type", KIT_E_OMIT), KIT_FIELD(user, "user", KIT_E_OMIT),
             KIT_FIELD(parentId, "parentId", KIT_E_OMIT), KIT_FIELD(parent, "parent", KIT_E_OMIT),
             KIT_FIELD(order, "order", KIT_E_OMIT), KIT_FIELD(createTime, "createTime", KIT_E_OMIT),
             KIT_FIELD(site, "site", KIT_E_OMIT))
#undef KIT_E_OMIT
};

// API form of a dashboard.
struct DashboardSchema {
  std::string id;
  std::string name;
  std::string cover;
  std::string needPermission;
  std::string remark;
  std::string draftStatus;
  std::string draft;
  nlohmann::json data;  // any value; only a text is stored
  std::string dashboardModel;
  std::optional<bool> focus;
  std::optional<bool> isDelete;
  std::optional<bool> notShowCode;
  std::string createTime;
  std::string modifyTime;
  std::shared_ptr<SiteSchema> site;          // only its id is stored
  std::shared_ptr<UserSchema> user;          // only its id is stored
  nlohmann::json tableData;                  // object; only the text of its "id" is stored
  std::shared_ptr<TableSchema> table;        // only its id is stored
  std::shared_ptr<CatalogSchema> catalog;    // only its id is stored
  nlohmann::json settings;                   // object
  std::optional<bool> autosave;
  std::optional<std::string> applyStyle;
  std::string resource;

  // Fails only when settings cannot be encoded ("dashboardSchema field settings err, <cause>").
  Dashboard ToEntity() const;
  // Failures read "dashboard field <name> err, <cause>"; no row: "dashboard is nil".
  DashboardSchema& FromEntity(const Dashboard* row);

#define KIT_E_OMIT kit::json::omitempty
  KIT_FIELDS(DashboardSchema, KIT_FIELD(id, "id", KIT_E_OMIT), KIT_FIELD(name, "name", KIT_E_OMIT),
             KIT_FIELD(cover, "cover", KIT_E_OMIT),
             KIT_FIELD(needPermission, "needPermission", KIT_E_OMIT),
             KIT_FIELD(remark, "remark", KIT_E_OMIT),
             KIT_FIELD(draftStatus, "draftStatus", KIT_E_OMIT),
             KIT_FIELD(draft, "draft", KIT_E_OMIT), KIT_FIELD(data, "data", KIT_E_OMIT),
             KIT_FIELD(dashboardModel, "dashboardModel", KIT_E_OMIT),
             KIT_FIELD(focus, "focus", KIT_E_OMIT), KIT_FIELD(isDelete, "isDelete", KIT_E_OMIT),
             KIT_FIELD(notShowCode, "notShowCode", KIT_E_OMIT),
             KIT_FIELD(createTime, "createTime", KIT_E_OMIT),
             KIT_FIELD(modifyTime, "modifyTime", KIT_E_OMIT), KIT_FIELD(site, "site", KIT_E_OMIT),
             KIT_FIELD(user, "user", KIT_E_OMIT), KIT_FIELD(tableData, "tableData", KIT_E_OMIT),
             KIT_FIELD(table, "table", KIT_E_OMIT), KIT_FIELD(catalog, "catalog", KIT_E_OMIT),
             KIT_FIELD(settings, "settings", KIT_E_OMIT),
             KIT_FIELD(autosave, "autosave", KIT_E_OMIT),
             KIT_FIELD(applyStyle, "applyStyle", KIT_E_OMIT),
             KIT_FIELD(resource, "resource", KIT_E_OMIT))
#undef KIT_E_OMIT
};

// API form of a site.
struct SiteSchema {
  std::string id;
  std::string name;
  std::string terminal;
  std::string terminalType;
  nlohmann::json terminalSize;                  // object
  std::shared_ptr<DashboardSchema> dashboard;  // only its id is stored
  std::shared_ptr<ThemeSchema> theme;          // only its id is stored
  std::string createTime;
  OptList<nlohmann::json> routes;  // objects
  nlohmann::json homeRoute;        // object
  std::optional<bool> isDefault;
  nlohmann::json settings;  // object

  // Failures read "site field <name> err, <cause>"; a settings failure is the encoder's alone.
  Site ToEntity() const;
  // Failures read "site field <name> err, <cause>"; no row: "site is nil".
  SiteSchema& FromEntity(const Site* row);

#define KIT_E_OMIT kit::json::omitempty
  KIT_FIELDS(SiteSchema, KIT_FIELD(id, "id", KIT_E_OMIT), KIT_FIELD(name, "name", KIT_E_OMIT),
             KIT_FIELD(terminal, "terminal", KIT_E_OMIT),
             KIT_FIELD(terminalType, "terminalType", KIT_E_OMIT),
             KIT_FIELD(terminalSize, "terminalSize", KIT_E_OMIT),
             KIT_FIELD(dashboard, "dashboard", KIT_E_OMIT), KIT_FIELD(theme, "theme", KIT_E_OMIT),
             KIT_FIELD(createTime, "createTime", KIT_E_OMIT),
             KIT_FIELD(routes, "routes", KIT_E_OMIT), KIT_FIELD(homeRoute, "homeRoute", KIT_E_OMIT),
             KIT_FIELD(isDefault, "isDefault", KIT_E_OMIT),
             KIT_FIELD(settings, "settings", KIT_E_OMIT))
#undef KIT_E_OMIT
};

// API form of a theme.
struct ThemeSchema {
  std::string id;
  std::string name;
  nlohmann::json config;  // object
  std::string themeType;

  // Failures read "themeSchema field config err, <cause>".
  Theme ToEntity() const;
  // Failures read "theme field config err, <cause>" (an empty config text is skipped); no row:
  // "theme is nil".
  ThemeSchema& FromEntity(const Theme* row);

  KIT_FIELDS(ThemeSchema, KIT_FIELD(id, "id", kit::json::omitempty),
             KIT_FIELD(name, "name", kit::json::omitempty),
             KIT_FIELD(config, "config", kit::json::omitempty),
             KIT_FIELD(themeType, "themeType", kit::json::omitempty))
};

KIT_JSON_CODEC_DECLARE(Catalog)
KIT_JSON_CODEC_DECLARE(Dashboard)
KIT_JSON_CODEC_DECLARE(Site)
KIT_JSON_CODEC_DECLARE(Theme)
KIT_JSON_CODEC_DECLARE(CatalogSchema)
KIT_JSON_CODEC_DECLARE(DashboardSchema)
KIT_JSON_CODEC_DECLARE(SiteSchema)
KIT_JSON_CODEC_DECLARE(ThemeSchema)

}  // namespace kit::entitys

// The records these nest (users, tables) must be complete wherever one of them is encoded.
#include "kit/entitys/table.h"
#include "kit/entitys/user.h"
