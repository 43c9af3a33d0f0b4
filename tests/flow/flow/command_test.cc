/*
 * Checks command-event flows. TriggerExecCmdFlow validates an incoming command message, loads the
 * command flows, fetches the record and its table schema, and starts on the engine each flow that
 * GetCommandData accepts. GetCommandData decides whether a flow's settings (table, status, command
 * names, record selection and query) match the message, and builds the variables it sends.
 * ColumnMap checks how GetTableSchemaColsNameMap reads a table schema. Platform answers are set
 * per test with Answer, and calls are recorded in p.rec.
 */
#include "flow/flow/command.h"

#include <gtest/gtest.h>

#include "core/core.grpc.pb.h"
#include "engine/engine.grpc.pb.h"
#include "flow/flow/errors.h"
#include "kit/errors/errors.h"
#include "support.h"

namespace {

using namespace cachetest;
using kit::entitys::FlowSchema;
using nlohmann::json;

// A valid message for record d1 of table t1 with command open and status send; the checks change
// one field at a time.
json Message() {
  return {{"tableDataId", "d1"}, {"tableId", "t1"}, {"command", {{"name", "open"}}}, {"cmdStatus", "send"}};
}

// A published command flow on table t1 for status send that lists commands x and open, so Message
// matches it; extra settings are merged over these.
FlowSchema CommandFlow(const std::string& id, json extra = json::object()) {
  FlowSchema f;
  f.id = id;
  f.type = "指令事件";
  f.settings = {{"table", {{"id", "t1"}}}, {"cmdStatus", "send"}, {"command", {{{"name", "x"}}, {{"name", "open"}}}}};
  // update replaces whole top-level keys, so an extra "table" or "command" swaps the entire value,
  // and an extra that is no object is ignored.
  if (extra.is_object()) f.settings.update(extra);
  f.status = "published";
  f.publishFlow = std::vector<json>{{{"id", "n1"}}};
  return f;
}

class Command : public Bed {
 protected:
  void Run(const json& message) {
    // Fires with trigger type "user" and user u1, both of which reach the started flow's
    // variables.
    flowx::TriggerExecCmdFlow(Bg(), redis(), *dac, p.client(), project, "user", "u1", message);
  }
  // "match", "no" (not matching) or the error's text.
  std::string Match(const FlowSchema& f, const std::string& status = "send") {
    try {
      // Matches record d1 of t1 and command open, with empty columns and no departments.
      // ErrDriverCommandNotFlow means the flow does not apply and is reported as "no"; every other
      // error is reported by its text.
      flowx::GetCommandData(Bg(), *dac, project, "t1", "d1", "open", status, f, columns, {});
      return "match";
    } catch (const std::exception& e) {
      return kit::errors::Is(e, flowx::ErrDriverCommandNotFlow) ? "no" : e.what();
    }
  }
  flowx::ColumnMap columns;
};

TEST_P(Command, MessageChecks) {
  auto with = [](const char* key, json v) {
    json m = Message();
    // A discarded json value marks the key to remove, since null would leave the key present.
    if (v.is_discarded()) m.erase(key); else m[key] = std::move(v);
    return m;
  };
  const json gone = json(json::value_t::discarded);
  struct Case {
    json message;
    const char* want;
  } cases[] = {
      {with("tableDataId", gone), "数据消息中tableDataId字段不存在或类型错误"},
      {with("tableDataId", 5), "数据消息中tableDataId字段不存在或类型错误"},
      {with("tableDataId", ""), "数据消息中tableDataId为空"},
      {with("tableId", gone), "数据消息中tableId字段不存在或类型错误"},
      {with("tableId", ""), "数据消息中tableId为空"},
      {with("command", "open"), "数据消息中command字段不存在或类型错误"},
      {with("command", {{"table", "t1"}, {"params", {}}}), "数据消息中command对象中name字段不存在或类型错误"},
      {with("command", {{"name", ""}}), "数据消息中指令名称为空"},
      {with("cmdStatus", gone), "数据消息中cmdStatus字段不存在或类型错误"},
  };
  // Each message fails on its bad field. Missing and wrongly typed fields share one message, and
  // empty text gets its own.
  for (const auto& c : cases) EXPECT_EQ(FailureText([&] { Run(c.message); }), c.want) << c.message.dump();
  // All the checks fail before any platform call.
  EXPECT_TRUE(p.rec.Calls().empty());
}

// A missing, unknown or non-text selectType matches every record. Record and device selection
// match only a listed id: an empty list is an error, and a value that is no list does not match.
// Table, status and command name must match; an empty status matches an empty one, and a null
// status does not match send. A range filter whose query is no object does not match.
TEST_P(Command, Selection) {
  struct Case {
    const char* name;
    json settings;
    std::string status;
    std::string want;
  } cases[] = {
      {"every record", {}, "send", "match"},
      {"other kind", {{"selectType", "其他"}}, "send", "match"},
      {"kind no text", {{"selectType", 3}}, "send", "match"},
      {"record listed", {{"selectType", "记录选择"}, {"selectRecord", {{{"id", "d0"}}, {{"id", "d1"}}}}}, "send", "match"},
      {"device not listed", {{"selectType", "设备选择"}, {"selectRecord", {{{"id", "d0"}}}}}, "send", "no"},
      {"empty list", {{"selectType", "记录选择"}, {"selectRecord", json::array()}}, "send", "记录选择长度为0"},
      {"list no list", {{"selectType", "记录选择"}, {"selectRecord", "d1"}}, "send", "no"},
      {"other table", {{"table", {{"id", "t2"}}}}, "send", "no"},
      {"other status", {}, "success", "no"},
      {"empty status", {{"cmdStatus", ""}}, "", "match"},
      {"no status", {{"cmdStatus", nullptr}}, "send", "no"},
      {"other command", {{"command", {{{"name", "close"}}}}}, "send", "no"},
      {"filter not object", {{"selectType", "范围定义"}, {"query", "x"}}, "send", "no"},
  };
  for (const auto& c : cases) {
    FlowSchema f = CommandFlow("f1", c.settings);
    EXPECT_EQ(Match(f, c.status), c.want) << c.name;
  }
  FlowSchema noTable = CommandFlow("f1");
  noTable.settings.erase("table");
  EXPECT_EQ(Match(noTable), "no");
}

TEST_P(Command, FilterKindsQueryWithTheRewrittenCopy) {
  const json query = {{"createTime", "now s"}, {"name", "a"}};
  const FlowSchema f = CommandFlow("f1", {{"selectType", "触发条件"}, {"query", query}});
  // The filter kind queries the table's records, so with no answer the query error comes back
  // prefixed with the flow id.
  EXPECT_EQ(Match(f).rfind("流程 f1 查询表纪录错误,", 0), 0u);
  Answer("/core.TableDataService/Query", R"([{"id":"d0"}])");
  // d1 is absent from the query's result, so the flow does not apply.
  EXPECT_EQ(Match(f), "no");
  Answer("/core.TableDataService/Query", R"([{"id":"d0"},{"id":"d1"}])");
  const auto m = flowx::GetCommandData(Bg(), *dac, project, "t1", "d1", "open", "send", f, columns, {"g1"});
  EXPECT_EQ(f.settings["query"], query);  // the flow as held stays unchanged
  // "now s" in createTime was rewritten to a range object in the returned copy, while name is
  // kept.
  EXPECT_TRUE(m.settings["query"]["createTime"].is_object()) << m.settings.dump();
  EXPECT_EQ(m.settings["query"]["name"], "a");
  const SeenCall last = p.rec.Last();
  const auto sent = json::parse(last.Request<::core::QueryDataRequest>().query());
  // The query sent to the platform is the rewritten copy.
  EXPECT_EQ(sent, m.settings["query"]);
  // Each department id maps to a record reference in table dept.
  EXPECT_EQ(m.sendMap["#$department"], (json{{"g1", {{"id", "g1"}, {"_tableName", "dept"}}}}));
  EXPECT_EQ(m.sendMap["#$tableData"], (json{{"id", "d1"}, {"_tableName", "t1"}}));
  EXPECT_EQ(m.sendMap["cmdName"], "open");
}

TEST_P(Command, TriggerGoesOnAfterAFailingFlow) {
  json flows = json::array();
  // f0 fails on its empty record list, f1 waits for another status, and f2 matches.
  for (const FlowSchema& f : {CommandFlow("f0", {{"selectType", "记录选择"}, {"selectRecord", json::array()}}),
                              CommandFlow("f1", {{"cmdStatus", "fail"}}), CommandFlow("f2")})
    flows.push_back(json::parse(kit::json::Marshal(f)));
  Answer("/flow.FlowService/Query", flows.dump());
  // With no record answered, the record fetch fails.
  EXPECT_EQ(FailureText([&] { Run(Message()); }).rfind("获取当前表 t1 的设备 d1 失败,", 0), 0u);
  Answer("/core.TableDataService/Get", R"({"id":"d1","dep":["g1",2]})");
  // The record now answers, so the run reaches the table schema, which is still unanswered.
  EXPECT_EQ(FailureText([&] { Run(Message()); }).rfind("工作表 t1 中解析工作表字段失败,", 0), 0u);
  // The schema relates dep to dept, so dep's values become the flow's departments.
  Answer("/core.TableSchemaService/Get",
         R"({"id":"t1","schema":{"properties":{"dep":{"type":"array","relate":{"id":"dept","fields":[{"key":"a"},{"key":"b"}]}},
             "when":{"type":"string","format":"date","key":"whenKey"}}}})");
  p.engine.SetAnswer(grpc::Status::OK, "job");
  // This run must not throw, even though f0 raises an error.
  Run(Message());
  std::vector<std::string> started;
  for (const auto& c : p.rec.Calls()) {
    if (c.method != "/engine.EngineService/Run") continue;
    const auto& run = c.Request<::engine::RunRequest>();
    const auto element = json::parse(run.element());
    const auto vars = json::parse(run.variables());
    const std::string id = element["id"];
    EXPECT_EQ(element["type"], "command");
    EXPECT_EQ(vars[id]["__triggerType__"], "user");
    EXPECT_EQ(vars[id]["__user__"], "u1");
    // The record's dep holds "g1" and the number 2; both become department ids, 2 as the text "2".
    EXPECT_EQ(vars[id]["#$department"], (json{{"2", {{"id", "2"}, {"_tableName", "dept"}}}, {"g1", {{"id", "g1"}, {"_tableName", "dept"}}}}));
    started.push_back(id);
  }
  // Only f2 starts: f0's error is passed over and f1 does not match.
  EXPECT_EQ(started, std::vector<std::string>{"f2"});
}

TEST_P(Command, ColumnMap) {
  Answer("/core.TableSchemaService/Get", R"({"id":"t1","schema":{"properties":{
      "a":{"type":"array","relateTo":"Department","need":true},
      "b":{"type":"object","relate":{"relateName":"title","fields":[{"key":"k1"}]}},
      "c":{"type":"string","format":"custom","layout":"YYYY","fieldType":"select","enum1":["x",1],"key":"cKey"},
      "d":{"type":"number","dbType":"int","unique":true},
      "e":{"type":"object","fieldType":"point"},
      "f":{"type":5}}}})");
  const auto m = flowx::GetTableSchemaColsNameMap(Bg(), redis(), *dac, project, "t1");
  // f, whose type is no text, gets no entry, which leaves a, b, cKey, d and e.
  ASSERT_EQ(m.size(), 5u);
  // relateTo "Department" gives related table dept, field type department and related name "name";
  // need sets Required.
  EXPECT_EQ(m.at("a").RelateTo, "dept");
  EXPECT_EQ(m.at("a").FieldType, "department");
  EXPECT_EQ(m.at("a").RelateName, "name");
  EXPECT_TRUE(m.at("a").Required);
  EXPECT_EQ(m.at("b").RelateTo, "");
  // A relate object without an id leaves RelateTo empty but still supplies relateName.
  EXPECT_EQ(m.at("b").RelateName, "title");
  // A property with "key" is listed under that key, and Name keeps the property's own name.
  EXPECT_EQ(m.at("cKey").Name, "c");
  EXPECT_EQ(m.at("cKey").Layout, "YYYY");
  // Enum values are read as text, so 1 becomes "1".
  EXPECT_EQ(m.at("cKey").Enum1, (std::vector<std::string>{"x", "1"}));
  EXPECT_FALSE(m.at("cKey").Enum_title1);
  EXPECT_EQ(m.at("d").DbType, "int");
  // unique sets both Unique and IsForeign.
  EXPECT_TRUE(m.at("d").Unique && m.at("d").IsForeign);
  EXPECT_EQ(m.at("e").SpecialObj, "point");
}

INSTANTIATE_TEST_SUITE_P(Redis, Command, ::testing::Values(RedisKind::kSingle), KindName);

}  // namespace
