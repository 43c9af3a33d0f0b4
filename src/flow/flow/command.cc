/*
 * Starts instruction-event flows ("指令事件") for a device command. TriggerExecCmdFlow checks the
 * message fields, then loads the project's flows of that type, the device record and the table's
 * column map. It offers each flow in turn to CheckFlow and GetCommandData. GetCommandData requires
 * the flow's table id, its record selection (Selected), its cmdStatus and a command of the same
 * name, and builds the trigger data that goes to StartMatched. GetTableSchemaColsNameMap turns the
 * cached table schema's properties into column descriptors, which the department lookup and the
 * time rewriting of filter queries both use.
 */
#include "flow/flow/command.h"

#include <map>

#include "flow/cache/flow.h"
#include "flow/cache/table.h"
#include "flow/cache/table_data.h"
#include "flow/flow/read.h"
#include "kit/entitys/table.h"
#include "kit/errors/errors.h"
#include "kit/gofmt/gofmt.h"
#include "kit/logger/logger.h"
#include "store/formatx/format.h"

namespace flowx {
namespace {

using kit::gofmt::Sprintf;
using nlohmann::json;

// A required text member of the trigger message.
std::string MessageText(const json& data, const char* key, const char* wrongText, const char* emptyText) {
  // When TextAt fails (a missing or non-text member), the call refuses with wrongText. An empty
  // text is refused only when emptyText is given, so a null emptyText lets "" through.
  std::string out;
  if (!TextAt(data, key, out)) Refuse(wrongText);
  if (out.empty() && emptyText) Refuse(emptyText);
  return out;
}

// Maps a platform object kind to the target name that column descriptors carry; "department" is
// the only kind whose target differs from it, "dept".
const std::map<std::string, std::string>& ObjectTargets() {
  static const std::map<std::string, std::string> m = {{"node", "node"}, {"model", "model"}, {"user", "user"},
                                                        {"department", "dept"}, {"role", "role"}, {"warning", "warning"}};
  return m;
}

// target is the RelateTo value for a relateTo kind; display is the field recorded as RelateName.
struct Relation {
  const char* target;
  const char* display;
};

const std::map<std::string, Relation>& Relations() {
  static const std::map<std::string, Relation> m = {{"Node", {"node", "name"}},       {"Model", {"model", "name"}},
                                                    {"User", {"user", "name"}},       {"Department", {"dept", "name"}},
                                                    {"Role", {"role", "name"}},       {"Warning", {"warning", "desc"}}};
  return m;
}

// Lowers ASCII letters only; bytes outside A-Z, including those of multibyte text, pass through
// unchanged.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Whether the record is among those the flow selects; throws for a selection that cannot be
// decided. query receives the rewritten copy for the filter kinds.
bool Selected(const Context& ctx, interfaces::DataAquisitionClient& dac, const std::string& projectId,
              const std::string& tableID, const std::string& dataID, const kit::entitys::FlowSchema& flow,
              const ColumnMap& columns, json& settings) {
  // A missing or non-text selectType leaves kind empty, which falls to the final return true, so
  // the flow selects every record.
  std::string kind;
  TextAt(flow.settings, "selectType", kind);
  // For the filter kinds, the flow's query is run against the table with its relative times
  // rewritten. The record is selected when any returned row's "id" equals dataID. A missing query
  // selects nothing, and a query failure is rethrown with the flow id added.
  if (kind == "范围定义" || kind == "触发条件") {
    auto q = flow.settings.find("query");
    if (q == flow.settings.end() || !q->is_object()) return false;
    json query = *q;  // a deep copy: the cached flow stays as it is
    FormatTableDataFilterInMap(query, columns, flow.id);
    json records = json::array();
    try {
      dac.QueryData(ctx, projectId, tableID, query, &records);
    } catch (const std::exception& e) {
      ThrowWrapped(std::current_exception(), Sprintf("流程 %s 查询表纪录错误,%s", flow.id, std::string(e.what())));
    }
    // The rewritten query reaches settings even when the result is not an array, so a started flow
    // sees the same query that was run.
    settings["query"] = query;
    if (!records.is_array()) return false;
    for (const json& r : records) {
      std::string id;
      if (TextAt(r, "id", id) && id == dataID) return true;
    }
    return false;
  }
  if (kind == "记录选择" || kind == "设备选择") {
    auto list = flow.settings.find("selectRecord");
    if (list == flow.settings.end() || !list->is_array()) return false;
    // An explicit empty list is refused rather than read as selecting nothing; a missing or
    // non-array list just fails to select.
    if (list->empty()) Refuse("记录选择长度为0");
    for (const json& r : *list) {
      std::string id;
      if (TextAt(r, "id", id) && id == dataID) return true;
    }
    return false;
  }
  return true;
}

}  // namespace

std::string GetRelateTableName(const std::string& field, const json& data, const ColumnMap& columns) {
  std::string target;
  if (auto it = ObjectTargets().find(field); it != ObjectTargets().end()) target = it->second;
  std::string name;
  // A non-object record yields "", as does a record with no relating column.
  if (!data.is_object()) return name;
  // nlohmann objects iterate in sorted key order, so the field taken is the same every time.
  for (auto it = data.begin(); it != data.end(); ++it) {
    auto c = columns.find(it.key());
    // Later matches overwrite earlier ones. With columns "dept1" and "dept2" both relating to
    // "dept", the result is "dept2".
    if (c != columns.end() && (c->second.RelateTo == target || c->second.RelateField == target)) name = it.key();
  }
  return name;
}

ColumnMap GetTableSchemaColsNameMap(const Context& ctx, kit::redisdb::Client& redisClient,
                                    interfaces::DataAquisitionClient& dataClient, const std::string& projecId,
                                    const std::string& id) {
  kit::entitys::TableSchema schema;
  // Errors from the table cache pass through unwrapped; callers add their own context.
  cache::table::Get(ctx, redisClient, dataClient, projecId, id, schema);
  ColumnMap out;
  // A schema without an object "properties" gives an empty map rather than an error.
  if (!schema.schema.is_object()) return out;
  auto props = schema.schema.find("properties");
  if (props == schema.schema.end() || !props->is_object()) return out;
  for (auto p = props->begin(); p != props->end(); ++p) {
    const json& v = p.value();
    std::string type;
    // Properties without a text "type" are skipped entirely.
    if (!TextAt(v, "type", type)) continue;
    ExcelColNameTypeExt d;
    d.Name = p.key();
    d.DataType = type;
    if (auto need = v.find("need"); need != v.end() && need->is_boolean()) d.Required = need->get<bool>();
    std::string s;
    if (type == "array" || type == "object") {
      auto relate = v.find("relate");
      // A named relateTo kind wins over a relate object. For example, "Department" gives RelateTo
      // "dept", FieldType "department" and RelateName "name". An unlisted kind leaves RelateTo and
      // RelateName empty but still sets FieldType.
      if (TextAt(v, "relateTo", s)) {
        auto r = Relations().find(s);
        d.RelateTo = r != Relations().end() ? r->second.target : "";
        d.FieldType = Lower(s);
        d.RelateName = r != Relations().end() ? r->second.display : "";
      } else if (relate != v.end() && relate->is_object()) {
        const json* fields = nullptr;
        if (auto f = relate->find("fields"); f != relate->end() && f->is_array()) fields = &*f;
        // Example: relate {"id":"t1","fields":[{"key":"a"},{"key":"b"}]} with no relateName gives
        // RelateTo and FieldType "t1", RelateField "b" (the last key) and RelateName "a" (the
        // first key). Field entries without a text key are skipped.
        std::string first, last;
        bool any = false;
        if (fields)
          for (const json& e : *fields) {
            std::string key;
            if (!TextAt(e, "key", key)) continue;
            if (!any) first = key;
            any = true;
            last = key;
          }
        if (TextAt(*relate, "id", s)) {
          d.RelateTo = d.FieldType = s;
          d.RelateField = last;
        }
        if (!TextAt(*relate, "relateName", d.RelateName)) d.RelateName = first;
      } else {
        // An array or object column that has neither relation form records only its fieldType, as
        // SpecialObj.
        TextAt(v, "fieldType", d.SpecialObj);
      }
    } else if (type == "number") {
      TextAt(v, "dbType", d.DbType);
    } else if (type == "string") {
      TextAt(v, "format", d.Format);
      if (d.Format == "custom") TextAt(v, "layout", d.Layout);
      TextAt(v, "fieldType", d.FieldType);
      // Enum lists are read only for select fields, just as layout is read only for a custom
      // format.
      if (d.FieldType == "select") {
        if (auto e = v.find("enum1"); e != v.end() && e->is_array()) d.Enum1 = formatx::InterfaceListToStringList(*e);
        if (auto e = v.find("enum_title1"); e != v.end() && e->is_array())
          d.Enum_title1 = formatx::InterfaceListToStringList(*e);
      }
    }
    if (auto u = v.find("unique"); u != v.end() && u->is_boolean()) d.Unique = u->get<bool>();
    d.IsForeign = true;
    std::string key = p.key();
    // A text "key" member replaces the property name as the map key, so of two properties sharing
    // a key only the later one in iteration order remains.
    TextAt(v, "key", key);
    out[key] = std::move(d);
  }
  return out;
}

CommandMatch GetCommandData(const Context& ctx, interfaces::DataAquisitionClient& dataClient,
                            const std::string& projectId, const std::string& tableID, const std::string& dataID,
                            const std::string& commandName, const std::string& cmdStatus,
                            const kit::entitys::FlowSchema& flow, const ColumnMap& columns,
                            const std::vector<std::string>& departments) {
  const json& settings = flow.settings;
  std::string table;
  // Every non-match throws the shared ErrDriverCommandNotFlow value itself, so callers can
  // recognise it with kit::errors::Is. The table is checked first so that flows on other tables
  // never cost a query in Selected.
  if (!settings.is_object() || !settings.contains("table") || !TextAt(settings["table"], "id", table) ||
      table != tableID)
    std::rethrow_exception(ErrDriverCommandNotFlow);
  CommandMatch out;
  // settings starts as the flow's own configuration; Selected may replace its query with the
  // rewritten copy.
  out.settings = settings;
  if (!Selected(ctx, dataClient, projectId, tableID, dataID, flow, columns, out.settings))
    std::rethrow_exception(ErrDriverCommandNotFlow);
  std::string status;
  // cmdStatus must match exactly, including the empty text the message may carry.
  if (!TextAt(settings, "cmdStatus", status) || status != cmdStatus) std::rethrow_exception(ErrDriverCommandNotFlow);
  auto commands = settings.find("command");
  bool found = false;
  if (commands != settings.end() && commands->is_array())
    for (const json& c : *commands) {
      std::string name;
      if (TextAt(c, "name", name) && name == commandName) {
        found = true;
        break;
      }
    }
  if (!found) std::rethrow_exception(ErrDriverCommandNotFlow);
  json depts = json::object();
  // Each department id becomes a reference {"id":d,"_tableName":"dept"} keyed by that id. So
  // ["d1","d2"] gives two entries, and a repeated id collapses into one.
  for (const std::string& d : departments) depts[d] = {{"id", d}, {"_tableName", "dept"}};
  json& m = out.sendMap = json::object();
  m["time"] = kit::timex::Time::Now().Local().Format("2006-01-02 15:04:05");
  // The table, the departments and the record go in as references that name their table in
  // "_tableName"; the record's table is tableID itself.
  m["#$table"] = {{"id", tableID}, {"_tableName", "table"}};
  m["#$department"] = std::move(depts);
  m["#$tableData"] = {{"id", dataID}, {"_tableName", tableID}};
  m["cmdName"] = commandName;
  return out;
}

void TriggerExecCmdFlow(const Context& ctx, kit::redisdb::Client& redisClient,
                        interfaces::DataAquisitionClient& dataClient, apiclient::Client& client,
                        const std::string& projectId, const TriggerType& triggerType, const std::string& userId,
                        const json& data) {
  // The message checks run before any lookup; each failure refuses with its own text, and nothing
  // is started.
  const std::string dataID =
      MessageText(data, "tableDataId", "数据消息中tableDataId字段不存在或类型错误", "数据消息中tableDataId为空");
  const std::string tableID = MessageText(data, "tableId", "数据消息中tableId字段不存在或类型错误", "数据消息中tableId为空");
  auto command = data.find("command");
  if (command == data.end() || !command->is_object()) Refuse("数据消息中command字段不存在或类型错误");
  const std::string name =
      MessageText(*command, "name", "数据消息中command对象中name字段不存在或类型错误", "数据消息中指令名称为空");
  // cmdStatus must be text but may be empty.
  const std::string status = MessageText(data, "cmdStatus", "数据消息中cmdStatus字段不存在或类型错误", nullptr);

  // A failure in any of the three lookups below is wrapped with context text and ends the call
  // before any flow is tried.
  std::shared_ptr<const cache::flow::Flows> flows;
  try {
    flows = cache::flow::GetByType(ctx, dataClient, projectId, "指令事件");
  } catch (const std::exception& e) {
    ThrowWrapped(std::current_exception(), Sprintf("获取执行指令流程失败, %s", std::string(e.what())));
  }
  json record = json::object();
  try {
    cache::table_data::Get(ctx, redisClient, dataClient, projectId, tableID, dataID, record);
  } catch (const std::exception& e) {
    ThrowWrapped(std::current_exception(),
                 Sprintf("获取当前表 %s 的设备 %s 失败,%s", tableID, dataID, std::string(e.what())));
  }
  ColumnMap columns;
  try {
    columns = GetTableSchemaColsNameMap(ctx, redisClient, dataClient, projectId, tableID);
  } catch (const std::exception& e) {
    ThrowWrapped(std::current_exception(), Sprintf("工作表 %s 中解析工作表字段失败,%s", tableID, std::string(e.what())));
  }
  std::vector<std::string> departments;
  // Departments come from the record's department-relating column when its value is an array;
  // otherwise the list stays empty.
  const std::string deptField = GetRelateTableName("department", record, columns);
  if (!deptField.empty() && record.is_object())
    if (auto it = record.find(deptField); it != record.end() && it->is_array())
      departments = formatx::InterfaceListToStringList(*it);

  const auto log = kit::logger::WithContext(ctx);
  // Per-flow failures are logged and skipped, so one misconfigured flow does not stop the others.
  // A non-match is logged at error level like any other failure.
  for (const auto& flow : *flows) {
    try {
      CheckFlow(ctx, dataClient, projectId, flow);
    } catch (const std::exception& e) {
      log.Errorf("%v", std::string(e.what()));
      continue;
    }
    CommandMatch match;
    try {
      match = GetCommandData(ctx, dataClient, projectId, tableID, dataID, name, status, flow, columns, departments);
    } catch (const std::exception& e) {
      log.Errorf("%v", std::string(e.what()));
      continue;
    }
    // The flow starts with the possibly rewritten settings, not with flow.settings.
    StartMatched(ctx, client, flow, projectId, "command", triggerType, userId, match.sendMap, match.settings);
  }
}

}  // namespace flowx
