/*
 * Converts a work sheet definition between its table row, where structured settings are JSON text
 * in nullable columns, and its API form, where they are JSON values, nested forms and lists.
 * ToEntity copies the plain fields, takes the creator and catalogue IDs from the nested forms, and
 * encodes each structured setting under the form name "tableSchema". FromEntity decodes them back
 * under the record name "table", builds the nested creator, catalogue and dashboard forms, and
 * formats the creation time. Columns describes the stored layout.
 */
#include "kit/entitys/table.h"
#include "kit/json/codec.h"
#include "kit/entitys/catalogue.h"
#include "kit/entitys/common.h"
#include "kit/entitys/event.h"
#include "kit/entitys/flow.h"
#include "kit/entitys/oplog.h"
#include "kit/entitys/project.h"
#include "kit/entitys/report.h"
#include "kit/entitys/role.h"
#include "kit/entitys/sysvar.h"
#include "kit/entitys/user.h"

namespace kit::entitys {

namespace {

using CT = ColumnType;

// Dashboards, the creator and the catalogue appear as unstored entries, and only CreatorID and
// CatalogID, 24-wide indexed texts, link them; Order is the one float column.
constexpr Column kTableColumns[] = {
    {"ID", "id", CT::kText, 0, kKeyColumn, "工作表唯一标识"},
    {"Title", "title", CT::kText, 0, kNotNull, "工作表标题"},
    {"Schema", "schema", CT::kText, 0, kNullable, "字段配置"},
    {"Permission", "permission", CT::kText, 0, kNullable, "权限配置"},
    Unstored("DashboardIds"),
    Unstored("Dashboard"),
    {"CreateTime", "createTime", CT::kTime, 0, kCreateTimeColumn, "创建时间"},
    {"CreatorID", "creator", CT::kText, 24, kIndex, "创建者ID"},
    Unstored("Creator"),
    {"Function", "function", CT::kText, 0, kNullable, "功能"},
    {"CatalogID", "catalog", CT::kText, 24, kIndex, "目录ID"},
    Unstored("Catalog"),
    {"DefaultProperties", "defaultProperties", CT::kText, 0, kNullable, "内置字段配置"},
    {"Order", "order", CT::kFloat, 0, kNullable, "排序"},
    {"ShowField", "showField", CT::kText, 0, kNullable, "显示字段"},
    {"Icon", "icon", CT::kText, 0, kNullable, "图标"},
    {"Draft", "draft", CT::kText, 0, kNullable, "draft"},
    {"DataSource", "dataSource", CT::kText, 0, kNullable, "数据接口配置"},
};

}  // namespace

const TableDef& Table::Columns() {
  static const TableDef def{TableName(), kTableColumns, {}};
  return def;
}

Table TableSchema::ToEntity() const {
  constexpr std::string_view kForm = "tableSchema";
  Table r;
  r.ID = id;
  r.Title = title;
  SetIfNonEmpty(r.ShowField, showField);
  SetIfNonEmpty(r.Icon, icon);
  RefID(creator, r.CreatorID);
  r.Order = order;
  EncodeColumn(kForm, "schema", schema, r.Schema);
  EncodeColumn(kForm, "permission", permission, r.Permission);
  EncodeColumn(kForm, "dataSource", dataSource, r.DataSource);
  EncodeColumn(kForm, "function", function, r.Function);
  RefID(catalog, r.CatalogID);
  // Built-in fields without a member leave the column NULL.
  if (!defaultProperties.empty())
    EncodeColumn(kForm, "DefaultProperties", defaultProperties, r.DefaultProperties);
  // Unlike DefaultProperties, Draft is encoded with no emptiness test. Both labels are
  // capitalised, so failures name "DefaultProperties" and "Draft" rather than the JSON names.
  EncodeColumn(kForm, "Draft", draft, r.Draft);
  return r;
}

TableSchema& TableSchema::FromEntity(const Table* row) {
  constexpr std::string_view kRecord = "table";
  if (row == nullptr) ThrowNil(kRecord);
  const Table& r = *row;
  id = r.ID;
  title = r.Title;
  CopyIfPresent(showField, r.ShowField);
  CopyIfPresent(icon, r.Icon);
  FormFromSlot(kRecord, "creator", r.Creator, creator);
  order = r.Order;
  DecodeColumn(kRecord, "schema", r.Schema, schema, Shape::kObject);
  DecodeColumn(kRecord, "permission", r.Permission, permission, Shape::kObject);
  // A NULL column leaves dataSource as the form held it; otherwise a fresh DataServiceOp is
  // decoded and replaces it.
  if (r.DataSource) {
    auto op = std::make_shared<DataServiceOp>();
    DecodeColumn(kRecord, "dataSource", r.DataSource, *op);
    dataSource = std::move(op);
  }
  FormsFromRows(kRecord, "dashboard", r.Dashboard, r.DashboardIds, dashboard, dashboardIds);
  WriteTime(createTime, r.CreateTime);
  // An empty function text is skipped.
  if (r.Function && !r.Function->empty()) DecodeColumn(kRecord, "function", r.Function, function);
  FormFromSlot(kRecord, "catalog", r.Catalog, catalog);
  // Decoded as objects, like schema and permission; function takes no shape because it decodes
  // into a list of texts.
  DecodeColumn(kRecord, "DefaultProperties", r.DefaultProperties, defaultProperties, Shape::kObject);
  DecodeColumn(kRecord, "Draft", r.Draft, draft, Shape::kObject);
  return *this;
}

KIT_JSON_CODEC_DEFINE(Table)
KIT_JSON_CODEC_DEFINE(TableSchema)

}  // namespace kit::entitys
