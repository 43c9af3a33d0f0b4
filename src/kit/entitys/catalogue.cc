/*
 * Defines the stored columns of the catalogue, dashboard, site and theme tables, and converts each
 * row type to and from its schema form. Each Columns() builds its TableDef once from a constant
 * column array. ToEntity builds a row from a form: texts are set only when non-empty, and
 * references are reduced to their ids. FromEntity fills a form from a row, and some nested objects
 * are copied only when the row has them, so a form reused across calls keeps those earlier values.
 * Each reference id column is followed by an Unstored entry named for its related object.
 */
#include "kit/entitys/catalogue.h"
#include "kit/json/codec.h"
#include "kit/entitys/common.h"
#include "kit/entitys/event.h"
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

using CT = ColumnType;

// Each entry gives the field name, the JSON key, the column type, a length (24 for reference ids,
// 0 otherwise), flags and a description.
constexpr Column kCatalogColumns[] = {
    {"ID", "id", CT::kText, 0, kKeyColumn, "目录唯一标识"},
    {"Name", "name", CT::kText, 0, kNotNull, "目录名称"},
    {"Type", "type", CT::kText, 0, kNullable, "类型"},
    {"UserID", "user", CT::kText, 24, kIndex, "用户ID"},
    Unstored("User"),
    {"Parent", "parent", CT::kText, 0, kNullable, "父级部门"},
    Unstored("ParentObj"),
    {"Order", "order", CT::kFloat, 0, kNullable, "排序"},
    {"CreateTime", "createTime", CT::kTime, 0, kCreateTimeColumn, "创建时间"},
    {"SiteID", "site", CT::kText, 24, kIndex, "站点ID"},
    Unstored("Site"),
};

constexpr Column kDashboardColumns[] = {
    {"ID", "id", CT::kText, 0, kKeyColumn, "画面标识"},
    {"Name", "name", CT::kText, 0, kNotNull, "画面名称"},
    {"Cover", "cover", CT::kText, 0, kNullable, "画面图标"},
    {"NeedPermission", "needPermission", CT::kText, 0, kNullable, "需要的权限"},
    {"Remark", "remark", CT::kText, 0, kNullable, "备注"},
    {"DraftStatus", "draftStatus", CT::kText, 0, kNullable, "画面草稿状态"},
    {"Draft", "draft", CT::kText, 0, kNullable, "画面草稿内容"},
    {"Data", "data", CT::kText, 0, kNullable, "画面数据"},
    {"DashboardModel", "dashboardModel", CT::kText, 0, kNullable, "dashboardModel"},
    {"Focus", "focus", CT::kBool, 0, kNullable, "关注"},
    {"IsDelete", "isDelete", CT::kBool, 0, kNullable, "回收"},
    {"NotShowCode", "notShowCode", CT::kBool, 0, kNullable, "不显示验证码"},
    {"CreateTime", "createTime", CT::kTime, 0, kCreateTimeColumn, "创建时间"},
    {"ModifyTime", "modifyTime", CT::kTime, 0, kModifyTimeColumn, "修改时间"},
    {"SiteID", "site", CT::kText, 24, kIndex, "站点ID"},
    Unstored("Site"),
    {"UserID", "user", CT::kText, 24, kIndex, "用户ID"},
    Unstored("User"),
    {"TableID", "table", CT::kText, 24, kIndex, "工作表ID"},
    Unstored("Table"),
    {"TableDataID", "tableData", CT::kText, 0, kIndex, "工作表记录ID"},
    Unstored("TableData"),
    {"CatalogID", "catalog", CT::kText, 24, kIndex, "目录ID"},
    Unstored("Catalog"),
    {"Settings", "settings", CT::kText, 0, kNullable, "自定义内容"},
    {"AutoSave", "autosave", CT::kBool, 0, kNullable, "字段保存"},
    {"ApplyStyle", "applyStyle", CT::kText, 0, kNullable, "应用样式"},
    {"Resource", "resource", CT::kText, 0, kNullable, "资源"},
};

constexpr Column kSiteColumns[] = {
    {"ID", "id", CT::kText, 0, kKeyColumn, "站点唯一标识"},
    {"Name", "name", CT::kText, 0, kNotNull | kUniqueIndex, "站点名称"},
    {"Terminal", "terminal", CT::kText, 0, kNullable, "适配终端"},
    {"TerminalType", "terminalType", CT::kText, 0, kNullable, "终端型号"},
    {"TerminalSize", "terminalSize", CT::kText, 0, kNullable, "终端尺寸"},
    {"DashboardID", "dashboard", CT::kText, 24, kIndex, "画面ID"},
    Unstored("Dashboard"),
    {"ThemeID", "theme", CT::kText, 24, kIndex, "主题ID"},
    Unstored("Theme"),
    {"CreateTime", "createTime", CT::kTime, 0, kCreateTimeColumn, "创建时间"},
    {"Routes", "routes", CT::kText, 0, kNullable, "路由配置"},
    {"HomeRoute", "homeRoute", CT::kText, 0, kNullable, "主路径"},
    {"IsDefault", "isDefault", CT::kBool, 0, kNullable, "是否默认"},
    {"Settings", "settings", CT::kText, 0, kNullable, "参数配置"},
};

constexpr Column kThemeColumns[] = {
    {"ID", "id", CT::kText, 0, kKeyColumn, "主题唯一标识"},
    {"Name", "name", CT::kText, 0, kNotNull | kUniqueIndex, "主题名称"},
    {"Config", "config", CT::kText, 0, kNullable, "配置"},
    {"ThemeType", "themeType", CT::kText, 0, kNullable, "主题类型"},
};

}  // namespace

// Gives an empty id for a non-object and for an object without "id"; otherwise it passes the "id"
// value to toString.
std::string TableRecordID(const nlohmann::json& record) {
  if (!record.is_object()) return {};
  auto it = record.find("id");
  return it == record.end() ? std::string() : toString(*it);
}

const TableDef& Catalog::Columns() {
  // A function-local static is built once, on first call, even when called from several threads,
  // and every later call returns the same TableDef.
  static const TableDef def{TableName(), kCatalogColumns, {}};
  return def;
}

const TableDef& Dashboard::Columns() {
  static const TableDef def{TableName(), kDashboardColumns, {}};
  return def;
}

const TableDef& Site::Columns() {
  static const TableDef def{TableName(), kSiteColumns, {}};
  return def;
}

const TableDef& Theme::Columns() {
  static const TableDef def{TableName(), kThemeColumns, {}};
  return def;
}

// ---- catalogue entry ----

Catalog CatalogSchema::ToEntity() const {
  Catalog r;
  // An empty id or name leaves the row's own default in place.
  if (!id.empty()) r.ID = id;
  if (!name.empty()) r.Name = name;
  SetIfNonEmpty(r.Type, type);
  // The parent comes from the object alone, and only when its id is a text; parentId is
  // what FromEntity writes, never what is read.
  if (parent.is_object()) {
    auto it = parent.find("id");
    if (it != parent.end() && it->is_string()) r.Parent = it->get<std::string>();
  }
  RefID(user, r.UserID);
  RefID(site, r.SiteID);
  // Order is copied as is, with no check for emptiness.
  r.Order = order;
  return r;
}

// A null row is passed to ThrowNil before any field is read; the returned *this lets calls be
// chained.
CatalogSchema& CatalogSchema::FromEntity(const Catalog* row) {
  constexpr std::string_view kRecord = "catalog";
  if (row == nullptr) ThrowNil(kRecord);
  const Catalog& r = *row;
  id = r.ID;
  name = r.Name;
  CopyIfPresent(type, r.Type);
  // parentId is always overwritten, while parent is replaced only when ParentObj is not null.
  parentId = r.Parent;
  if (!r.ParentObj.is_null()) parent = r.ParentObj;
  FormFromSlot(kRecord, "user", r.User, user);
  order = r.Order;
  WriteTime(createTime, r.CreateTime);
  FormFromSlot("Catalog", "Site", r.Site, site);
  return *this;
}

// ---- dashboard ----

Dashboard DashboardSchema::ToEntity() const {
  Dashboard r;
  if (!id.empty()) r.ID = id;
  if (!name.empty()) r.Name = name;
  SetIfNonEmpty(r.Cover, cover);
  SetIfNonEmpty(r.NeedPermission, needPermission);
  SetIfNonEmpty(r.Remark, remark);
  SetIfNonEmpty(r.Resource, resource);
  SetIfNonEmpty(r.DraftStatus, draftStatus);
  SetIfNonEmpty(r.Draft, draft);
  // Only a non-empty text is stored as the dashboard's data.
  if (data.is_string() && !data.get_ref<const std::string&>().empty())
    r.Data = data.get<std::string>();
  SetIfNonEmpty(r.DashboardModel, dashboardModel);
  r.Focus = focus;
  r.IsDelete = isDelete;
  r.NotShowCode = notShowCode;
  RefID(site, r.SiteID);
  RefID(user, r.UserID);
  // Unlike the other references, the row's id is assigned even when empty, for example when
  // tableData is not an object.
  r.TableDataID = TableRecordID(tableData);
  RefID(table, r.TableID);
  RefID(catalog, r.CatalogID);
  // The label "dashboardSchema" and the field name go into any encoding error.
  EncodeColumn("dashboardSchema", "settings", settings, r.Settings);
  r.AutoSave = autosave;
  r.ApplyStyle = applyStyle;
  return r;
}

DashboardSchema& DashboardSchema::FromEntity(const Dashboard* row) {
  constexpr std::string_view kRecord = "dashboard";
  if (row == nullptr) ThrowNil(kRecord);
  const Dashboard& r = *row;
  id = r.ID;
  name = r.Name;
  CopyIfPresent(needPermission, r.NeedPermission);
  CopyIfPresent(remark, r.Remark);
  CopyIfPresent(resource, r.Resource);
  CopyIfPresent(cover, r.Cover);
  CopyIfPresent(draftStatus, r.DraftStatus);
  CopyIfPresent(draft, r.Draft);
  // Whatever the form held, data becomes a text after this.
  if (r.Data) data = *r.Data;  // the text itself, not decoded
  CopyIfPresent(dashboardModel, r.DashboardModel);
  focus = r.Focus;
  isDelete = r.IsDelete;
  notShowCode = r.NotShowCode;
  FormFromSlot(kRecord, "Site", r.Site, site);
  FormFromSlot(kRecord, "user", r.User, user);
  // Copied whole, and only when the row has one, so otherwise the form keeps its earlier
  // tableData.
  if (!r.TableData.is_null()) tableData = r.TableData;
  FormFromSlot(kRecord, "table", r.Table, table);
  FormFromSlot(kRecord, "catalog", r.Catalog, catalog);
  // Shape::kObject is passed for Settings, while Routes in the site form is decoded without a
  // shape.
  DecodeColumn(kRecord, "Settings", r.Settings, settings, Shape::kObject);
  autosave = r.AutoSave;
  applyStyle = r.ApplyStyle;
  WriteTime(createTime, r.CreateTime);
  WriteTime(modifyTime, r.ModifyTime);
  return *this;
}

// ---- site ----

Site SiteSchema::ToEntity() const {
  constexpr std::string_view kForm = "site";
  Site r;
  if (!id.empty()) r.ID = id;
  if (!name.empty()) r.Name = name;
  SetIfNonEmpty(r.Terminal, terminal);
  SetIfNonEmpty(r.TerminalType, terminalType);
  RefID(dashboard, r.DashboardID);
  RefID(theme, r.ThemeID);
  // Each encoded column passes its field name along for errors, which the settings below do not.
  EncodeColumn(kForm, "TerminalSize", terminalSize, r.TerminalSize);
  EncodeColumn(kForm, "Routes", routes, r.Routes);
  r.IsDefault = isDefault;
  EncodeColumn(kForm, "HomeRoute", homeRoute, r.HomeRoute);
  // The encoder's failure alone, without the field's name.
  if (!settings.is_null()) r.Settings = EncodeJSON(settings);
  return r;
}

SiteSchema& SiteSchema::FromEntity(const Site* row) {
  constexpr std::string_view kRecord = "site";
  if (row == nullptr) ThrowNil(kRecord);
  const Site& r = *row;
  id = r.ID;
  name = r.Name;
  CopyIfPresent(terminal, r.Terminal);
  CopyIfPresent(terminalType, r.TerminalType);
  FormFromSlot(kRecord, "dashboard", r.Dashboard, dashboard);
  FormFromSlot(kRecord, "Theme", r.Theme, theme);
  DecodeColumn(kRecord, "TerminalSize", r.TerminalSize, terminalSize, Shape::kObject);
  DecodeColumn(kRecord, "Routes", r.Routes, routes);
  WriteTime(createTime, r.CreateTime);
  isDefault = r.IsDefault;
  DecodeColumn(kRecord, "HomeRoute", r.HomeRoute, homeRoute, Shape::kObject);
  // A row without settings gives {} rather than null, so readers always find an object.
  if (r.Settings)
    DecodeColumn(kRecord, "settings", r.Settings, settings, Shape::kObject);
  else
    settings = nlohmann::json::object();  // left out by the writer
  return *this;
}

// ---- theme ----

Theme ThemeSchema::ToEntity() const {
  Theme r;
  if (!id.empty()) r.ID = id;
  if (!name.empty()) r.Name = name;
  // Encodes into a temporary because Config is a plain string; when no text comes back, Config
  // stays empty.
  std::optional<std::string> text;
  EncodeColumn("themeSchema", "config", config, text);
  if (text) r.Config = std::move(*text);
  SetIfNonEmpty(r.ThemeType, themeType);
  return r;
}

ThemeSchema& ThemeSchema::FromEntity(const Theme* row) {
  constexpr std::string_view kRecord = "theme";
  if (row == nullptr) ThrowNil(kRecord);
  const Theme& r = *row;
  id = r.ID;
  name = r.Name;
  // An empty config text is an unset one.
  if (!r.Config.empty()) DecodeColumn(kRecord, "config", r.Config, config, Shape::kObject);
  CopyIfPresent(themeType, r.ThemeType);
  return *this;
}

// KIT_JSON_CODEC_DEFINE is applied to each of the four row types and the four schema forms.
KIT_JSON_CODEC_DEFINE(Catalog)
KIT_JSON_CODEC_DEFINE(Dashboard)
KIT_JSON_CODEC_DEFINE(Site)
KIT_JSON_CODEC_DEFINE(Theme)
KIT_JSON_CODEC_DEFINE(CatalogSchema)
KIT_JSON_CODEC_DEFINE(DashboardSchema)
KIT_JSON_CODEC_DEFINE(SiteSchema)
KIT_JSON_CODEC_DEFINE(ThemeSchema)

}  // namespace kit::entitys
