// Command runs end to end: the ways out of one try with their records, report, log and flows,
// the retry loop, parameter preparation and scripts, and tag writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "flow/cache/flow.h"
#include "flow/jsengine/jsengine.h"
#include "kit/sync/executor.h"
#include "support.h"

namespace commandtest {
namespace {

using namespace std::chrono_literals;
using drvsvc::entity::Command;
using kit::contextx::Context;
using Strings = std::vector<std::string>;

// The process's script engine ends with the tests, before the interpreter's statics go.
class ScriptEngineEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { jsengine::Shutdown(); }
};
// AddGlobalTestEnvironment takes ownership of the environment, and this constant exists only so
// that the registration runs during static initialisation, before any test starts.
[[maybe_unused]] ::testing::Environment* const kScriptEngine =
    ::testing::AddGlobalTestEnvironment(new ScriptEngineEnvironment);

// The definition most cases load. Its tableDataId matches Cmd's record. Its "params" are what the
// driver gets when a request brings neither params nor a form, as ParametersByDefinition shows.
const json kOpen = {{"name", "open"}, {"tableDataId", "d1"}, {"params", {{"own", 1}}}, {"protocol", "x"}};

// Addresses table t1, record d1. Params default to null, and every log below records them as
// "params": null.
Command Cmd(std::string name = "open", json params = nullptr) {
  Command c;
  c.Table = "t1";
  c.TableData = "d1";
  c.Name = std::move(name);
  c.Params = std::move(params);
  return c;
}

// A failure's log message is the error's full what() wrapped this way, so the tests compare whole
// messages rather than substrings.
std::string Red(const std::string& text) { return "<span style=\"color: red\">" + text + "</span>"; }
const std::string kGreen = "<span style=\"color: green\">指令执行成功，下发指令前值为:<nil></span>";

// Each case gets a fresh Bed with kOpen loaded and a connected driver, so its setup changes
// exactly one thing. Cases that fail before a driver is chosen fire only "fail". Those that fail
// at or after the send fire "send" then "fail".
TEST(CommandRun, WaysOutOfOneTry) {
  struct Case {
    std::string name;
    std::function<void(Bed&)> setup;
    Command cmd;
    std::int64_t code;  // 0: success
    size_t records, reports;
    std::string message;  // of the one log entry; "" for none
    Strings triggers;
  };
  const std::vector<Case> cases = {
      {"empty table", {}, [] { auto c = Cmd(); c.Table = ""; return c; }(), 130010052, 0, 0, "", {}},
      {"empty record", {}, [] { auto c = Cmd(); c.TableData = ""; return c; }(), 130010053, 0, 0, "", {}},
      {"record store fails", [](Bed& b) { b.store.cleanup(); b.store.cleanup = nullptr; }, Cmd(), 130010032, 0, 0,
       "red", {"fail"}},
      {"definitions unreadable", [](Bed& b) { b.Unanswer("/core.TableDataService/FindCommandByID"); }, Cmd(),
       130010055, 1, 1, "red", {"fail"}},
      {"no such definition", {}, Cmd("close"), 130010041, 1, 1, Red("未找到指令"), {"fail"}},
      {"script fails",
       [](Bed& b) {
         json d = kOpen;
         d["paramsScript"] = "function handler(v) { throw new Error('坏脚本') }";
         b.Definitions(json::array({d}));
       },
       Cmd(), 130010035, 1, 1, "red", {"fail"}},
      {"no serving instance",
       [](Bed& b) {
         b.Answer("/core.TableSchemaService/FindCommandByID",
                  json::array({{{"name", "open"}, {"tableId", "t9"}, {"tableDataId", "d1"}}}).dump());
       },
       [] { auto c = Cmd(); c.TableId = "t9"; c.TableDataId = "d1"; return c; }(), 130010037, 1, 1,
       Red("未找到运行设备采集的驱动服务"), {"send", "fail"}},
      {"driver not connected", [](Bed& b) { b.drv.Service.DeleteService(b.project, "svc1"); }, Cmd(), 130010012, 1, 1, "red",
       {"send", "fail"}},
      {"driver fails", [](Bed& b) { b.ConnectDriver({500}); }, Cmd(), 130010030, 1, 1, Red("设备忙"),
       {"send", "fail"}},
      {"success", {}, Cmd(), 0, 1, 1, kGreen, {"send", "success"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    b.Definitions(json::array({kOpen}));
    b.ConnectDriver();
    if (c.setup) c.setup(b);
    json result;
    std::string errText;
    // The fake driver answers with the index of the write it receives, so ok 0 here means the
    // first and only send was answered.
    if (c.code == 0) {
      result = b.drv.Run(Context(), "user", "10.0.0.1", b.project, "u1", c.cmd);
      EXPECT_EQ(result, (json{{"ok", 0}}));
    } else {
      // Failure returns the ResponseError the call threw. Every failing way out of a try is
      // expected to carry HTTP status 400.
      auto e = registry_test::Failure([&] { b.drv.Run(Context(), "user", "10.0.0.1", b.project, "u1", c.cmd); });
      EXPECT_EQ(e.Code(), c.code) << e.what();
      EXPECT_EQ(e.StatusCode(), 400);
      errText = e.what();
    }
    // Reading back is skipped where nothing is expected. Below, it is also skipped for the
    // store-failure case, whose store was cleaned up in its setup.
    if (c.records > 0) { EXPECT_EQ(b.Records().size(), c.records); }
    if (c.code != 130010032) {
      // Each record gets exactly one relation, so their counts match case by case.
      EXPECT_EQ(b.Relations().size(), c.records);
      auto reports = b.Reports();
      ASSERT_EQ(reports.size(), c.reports);
      if (!reports.empty()) {
        EXPECT_EQ(reports[0].Status, c.code == 0 ? "成功" : "失败");
        // A failed report's description is the thrown error's whole text, not a fixed phrase.
        EXPECT_EQ(reports[0].Desc, c.code == 0 ? "指令执行成功" : errText);
      }
    }
    auto logs = b.Logs();
    ASSERT_EQ(logs.size(), c.message.empty() ? 0u : 1u);
    if (!logs.empty()) {
      // "red" stands for the failure's own text in red, since that text is only known after the
      // call.
      EXPECT_EQ(logs[0]["message"], c.message == "red" ? Red(errText) : c.message);
      EXPECT_EQ(logs[0]["remoteAddr"], "10.0.0.1");
      EXPECT_EQ(logs[0]["data"], (json{{"name", c.cmd.Name}, {"params", nullptr}}));
      EXPECT_EQ(logs[0]["tableData"], (json{{"id", "d1"}}));
    }
    EXPECT_EQ(b.Triggers(), c.triggers);
  }
}

// The driver receives the definition matched by name, skipping "other", with its params replaced
// by the request's. The record keeps the request, and the relation's serial is the one on the
// wire.
TEST(CommandRun, WhatTheDriverAndTheRecordsGet) {
  Bed b;
  b.Definitions(json::array({{{"name", "other"}}, kOpen}));
  b.ConnectDriver();
  Command cmd = Cmd("open", {{"speed", 3}});
  // The log serialises each signature under the keys username, authorizer and causeDescription, as
  // checked below.
  cmd.Signatures = std::vector<drvsvc::entity::ElectronicSignature>{{"张三", std::vector<std::string>{"李四"}, "检修"}};
  cmd.Authorizers = std::vector<std::string>{"王五"};
  b.drv.Run(Context(), "user", "", b.project, "u1", cmd);

  auto written = b.run->Written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].tableid(), "t1");
  EXPECT_EQ(written[0].id(), "d1");
  const auto sent = json::parse(written[0].command());
  EXPECT_EQ(sent, (json{{"name", "open"}, {"tableDataId", "d1"}, {"params", {{"speed", 3}}}, {"protocol", "x"}}));

  auto records = b.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].User, "u1");
  EXPECT_EQ(json::parse(*records[0].Command)["params"], (json{{"speed", 3}}));
  ASSERT_EQ(b.Relations().size(), 1u);
  EXPECT_EQ(b.Relations()[0].SerialNo, written[0].serialno());
  // The serial is generated per try and is 36 characters long. The same value appears on the wire
  // and in the relation.
  EXPECT_EQ(b.Relations()[0].SerialNo.size(), 36u);

  auto log = b.Logs().at(0);
  EXPECT_EQ(log["signatures"], json::parse(R"([{"username":"张三","authorizer":["李四"],"causeDescription":"检修"}])"));
  EXPECT_EQ(log["authorizers"], json::array({"王五"}));
  EXPECT_EQ(log["user"]["id"], "u1");
}

// Retry 2 means three tries in all. Every try gets its own serial, record, relation, report, log
// entry and send/fail pair, and the error from the last try is what is thrown.
TEST(CommandRun, RetriesAgainstAFailingDriver) {
  Bed b;
  b.Definitions(json::array({kOpen}));
  b.ConnectDriver({500});
  Command cmd = Cmd();
  cmd.Retry = 2;
  auto e = registry_test::Failure([&] { b.drv.Run(Context(), "user", "", b.project, "u1", cmd); });
  EXPECT_EQ(e.Code(), 130010030);
  std::set<std::string> serials;
  for (const auto& r : b.run->Written()) serials.insert(r.serialno());
  EXPECT_EQ(serials.size(), 3u);
  EXPECT_EQ(b.Records().size(), 3u);
  EXPECT_EQ(b.Relations().size(), 3u);
  auto reports = b.Reports();
  ASSERT_EQ(reports.size(), 3u);
  for (const auto& r : reports) {
    EXPECT_EQ(r.Status, "失败");
    EXPECT_TRUE(serials.count(r.SerialNo));
  }
  auto logs = b.Logs();
  ASSERT_EQ(logs.size(), 3u);
  for (const auto& l : logs) EXPECT_EQ(l["message"], Red("设备忙"));
  EXPECT_EQ(b.Triggers(), (Strings{"send", "fail", "send", "fail", "send", "fail"}));
}

TEST(CommandRun, SuccessOnTheSecondTryStops) {
  Bed b;
  b.Definitions(json::array({kOpen}));
  // The driver answers the first write with 500 and the second with 200. Of the up to four tries
  // that Retry 3 allows, only two happen.
  b.ConnectDriver({500, 200});
  Command cmd = Cmd();
  cmd.Retry = 3;
  EXPECT_EQ(b.drv.Run(Context(), "user", "", b.project, "u1", cmd), (json{{"ok", 1}}));
  EXPECT_EQ(b.run->Written().size(), 2u);
  Strings statuses;
  for (const auto& r : b.Reports()) statuses.push_back(r.Status);
  // Statuses are sorted so the check does not depend on the order in which reports are read back.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (Strings{"失败", "成功"}));
  EXPECT_EQ(b.Triggers(), (Strings{"send", "fail", "send", "success"}));
}

TEST(CommandRun, ACallerThatGivesUpGetsNoFurtherTryAndItsAuditStays) {
  Bed b;
  b.Definitions(json::array({kOpen}));
  // A driver that never answers.
  auto silent = std::make_shared<registry_test::FakeStream<::driver::RunRequest>>();
  // The run stream is registered by hand instead of through ConnectDriver, so writes land in
  // `silent` and are never answered.
  b.drv.Service.AddStream<StreamKind::kRun>(registry_test::Meta(b.project, "svc1"), silent);
  Command cmd = Cmd();
  cmd.Retry = 3;
  // Within the service's own bound (5 s), and long enough that the first try is sent on a loaded
  // machine, where the records before it can take most of a second.
  auto ctx = kit::contextx::WithTimeout(Context(), 2s).ctx;
  auto e = registry_test::Failure([&] { b.drv.Run(ctx, "user", "", b.project, "u1", cmd); });
  // When the caller's context expires mid-try, the try fails with the timeout code and the loop
  // stops. The failed try's report, log entry and send/fail pair still remain.
  EXPECT_EQ(e.Code(), 130010028);
  EXPECT_EQ(silent->Written().size(), 1u) << "no command re-sent after the caller gave up";
  ASSERT_EQ(b.Reports().size(), 1u);
  EXPECT_EQ(b.Reports()[0].Desc, "发送grpc请求响应超时");
  ASSERT_EQ(b.Logs().size(), 1u);
  EXPECT_EQ(b.Logs()[0]["message"], Red("发送grpc请求响应超时"));
  EXPECT_EQ(b.Triggers(), (Strings{"send", "fail"}));
}

// A flow service that accepts and never answers: each command still reaches the driver and is
// answered within its caller's time, its flow look-up bounded by the trigger's own bound (for a
// caller without a deadline too, far inside the service's bound) and asked once per command.
TEST(CommandRun, AHungFlowServiceCostsNeitherTheSendNorTheDeadline) {
  Bed b;
  // The service's own bound is set to 30, well above both cases' deadlines, so only the trigger
  // bound and the caller's deadline can cut the look-up short.
  drvsvc::config::C.Service.Timeout = 30;
  b.drv.Executor = std::make_shared<kit::sync::Executor>();
  b.Definitions(json::array({kOpen}));
  b.ConnectDriver();
  b.Hang("/flow.FlowService/Query");
  cachetest::ClockOf failures(cache::flow::FailureCache(), b.clock);
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> deadline;  // none: no deadline
    std::int64_t triggerTimeout;
    std::chrono::milliseconds lookUpBound;
  };
  const std::vector<Case> cases = {
      {"no deadline", std::nullopt, 1, 1s},
      // Less time than one trigger's bound: its send flows get half of it, its final flows start
      // after the answer.
      {"less time than a trigger's bound", 3s, 2, 1500ms},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    drvsvc::config::C.Service.TriggerTimeout = c.triggerTimeout;
    if (i > 0) b.clock.Advance(cache::flow::kFailureLifetime);  // the earlier failure is forgotten
    // A bounded context is always built so that cancel can be called unconditionally. For the
    // no-deadline case it is simply not passed.
    auto bounded = kit::contextx::WithTimeout(Context(), c.deadline.value_or(10min));
    const Context ctx = c.deadline ? bounded.ctx : Context();
    const json result = b.drv.Run(ctx, "user", "", b.project, "u1", Cmd());
    EXPECT_FALSE(ctx.Done()) << "answered within the caller's time";
    // Each command is answered by its own write, so ok is 0 for the first case and 1 for the
    // second.
    EXPECT_EQ(result, (json{{"ok", b.run->Written().size() - 1}}));
    bounded.cancel();
    std::vector<apitest::SeenCall> lookUps;
    for (const auto& call : b.p.rec.Calls())
      if (call.method == "/flow.FlowService/Query") lookUps.push_back(call);
    // The recorder keeps calls across cases, so after case i there are i + 1 look-ups. A second
    // look-up for the same command's final flows would break this count.
    ASSERT_EQ(lookUps.size(), i + 1) << "one look-up per command: its failure is remembered for the final flows";
    // The wire rounds a deadline up, to tens of milliseconds above a second.
    EXPECT_LE(lookUps.back().Left(), c.lookUpBound + 20ms) << "the look-up was given the trigger's bound";
  }
  EXPECT_EQ(b.run->Written().size(), 2u) << "both commands reached the driver";
  // The look-up never answers, so no flow is recorded as started, for either command.
  EXPECT_TRUE(b.Triggers().empty());
  const auto reports = b.Reports();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) EXPECT_EQ(r.Status, "成功");
  EXPECT_EQ(b.Logs().size(), 2u);
}

// A negative retry is refused before any send or log, and the error names the "retry" field.
TEST(CommandRun, NegativeRetryIsRefused) {
  Bed b;
  b.Definitions(json::array({kOpen}));
  b.ConnectDriver();
  Command cmd = Cmd();
  cmd.Retry = -1;
  auto e = registry_test::Failure([&] { b.drv.Run(Context(), "user", "", b.project, "u1", cmd); });
  EXPECT_EQ(e.StatusCode(), 400);
  EXPECT_EQ(e.Field(), "retry");
  EXPECT_TRUE(b.run->Written().empty());
  EXPECT_TRUE(b.Logs().empty());
}

TEST(CommandRun, ParametersByDefinition) {
  // A form with a number type and one fixed place. Request values then go through the value
  // conversion, whose null-value code 130010020 appears in the first case.
  const json numberForm = {{"type", "number"}, {"fixed", 1}};
  const json withForm = {{"name", "open"}, {"form", {numberForm}}, {"params", {{"own", 1}}}};
  struct Case {
    std::string name;
    json definition;
    json params;
    std::int64_t code;
    json sent;  // the params the driver receives
  };
  const std::vector<Case> cases = {
      {"null under a number form", withForm, {{"speed", nullptr}}, 130010020, nullptr},
      {"text under a number form stays", withForm, {{"speed", "fast"}}, 0, {{"speed", "fast"}}},
      {"no params under a number form", withForm, nullptr, 0, json::object()},
      {"no form, no params: the definition's own", kOpen, nullptr, 0, {{"own", 1}}},
      {"no form: the request's params", kOpen, {{"a", "b"}}, 0, {{"a", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    b.Definitions(json::array({c.definition}));
    b.ConnectDriver();
    if (c.code) {
      auto e = registry_test::Failure([&] { b.drv.Run(Context(), "user", "", b.project, "u1", Cmd("open", c.params)); });
      EXPECT_EQ(e.Code(), c.code);
      // A conversion failure happens before the send, so only "fail" fires.
      EXPECT_EQ(b.Triggers(), Strings{"fail"});
      continue;
    }
    b.drv.Run(Context(), "user", "", b.project, "u1", Cmd("open", c.params));
    ASSERT_EQ(b.Sent(*b.run).size(), 1u);
    EXPECT_EQ(b.Sent(*b.run)[0]["params"], c.sent);
  }
}

TEST(CommandRun, ADoublingScriptChangesOnlyWhatTheDriverGets) {
  Bed b;
  json d = kOpen;
  // The handler is applied to each parameter value: a 2→4, b 5→10.
  d["paramsScript"] = "function handler(v) { return v * 2 }";
  b.Definitions(json::array({d}));
  // The driver always answers 500, so Retry 1 yields two failed tries, both carrying the doubled
  // params.
  b.ConnectDriver({500});
  Command cmd = Cmd("open", {{"a", 2}, {"b", 5}});
  cmd.Retry = 1;
  EXPECT_THROW(b.drv.Run(Context(), "user", "", b.project, "u1", cmd), kit::errors::ResponseError);
  auto sent = b.Sent(*b.run);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) EXPECT_EQ(s["params"], (json{{"a", 4}, {"b", 10}}));
  // The script's output goes only to the wire. The request, the logs and the records keep the
  // caller's values.
  EXPECT_EQ(cmd.Params, (json{{"a", 2}, {"b", 5}}));
  for (const auto& l : b.Logs()) EXPECT_EQ(l["data"]["params"], (json{{"a", 2}, {"b", 5}}));
  for (const auto& r : b.Records()) EXPECT_EQ(json::parse(*r.Command)["params"], (json{{"a", 2}, {"b", 5}}));
}

TEST(CommandRun, LookupByTableCommands) {
  Bed b;
  // Two entries share the name and table. The one whose tableDataId matches (d7) is chosen, and
  // its whole body, including k, is sent.
  b.Answer("/core.TableSchemaService/FindCommandByID",
           json::array({{{"name", "open"}, {"tableId", "t1"}, {"tableDataId", "d0"}},
                        {{"name", "open"}, {"tableId", "t1"}, {"tableDataId", "d7"}, {"k", 1}}})
               .dump());
  b.ConnectDriver();
  Command cmd = Cmd();
  cmd.TableId = "t1";
  cmd.TableDataId = "d7";
  b.drv.Run(Context(), "user", "", b.project, "u1", cmd);
  auto written = b.run->Written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].id(), "d7");
  EXPECT_EQ(json::parse(written[0].command())["k"], 1);
  b.Unanswer("/core.TableSchemaService/FindCommandByID");
  // An unanswered schema lookup has its own code, 130010054, distinct from 130010055 for the
  // by-name definition lookup.
  EXPECT_EQ(registry_test::Failure([&] { b.drv.Run(Context(), "user", "", b.project, "u1", cmd); }).Code(), 130010054);
}

TEST(CommandRun, ServiceCallsWithoutLogWhenSwitchedOff) {
  // With the first flag off, calls whose caller kind is "service" write no log, while "user" calls
  // still do.
  Bed b({false, true});
  b.Definitions(json::array({kOpen}));
  b.ConnectDriver();
  b.drv.Run(Context(), "service", "", b.project, "u1", Cmd());
  EXPECT_TRUE(b.Logs().empty());
  b.drv.Run(Context(), "user", "", b.project, "u1", Cmd());
  EXPECT_EQ(b.Logs().size(), 1u);
}

TEST(CommandRun, NoInstructionRecordsWhenSwitchedOff) {
  // With the second flag off, no record or report is written, yet a 36-character serial is still
  // sent, and the log and flows happen as usual.
  Bed b({true, false});
  b.Definitions(json::array({kOpen}));
  b.ConnectDriver();
  b.drv.Run(Context(), "user", "", b.project, "u1", Cmd());
  EXPECT_TRUE(b.Records().empty());
  EXPECT_TRUE(b.Reports().empty());
  EXPECT_EQ(b.run->Written().at(0).serialno().size(), 36u);
  EXPECT_EQ(b.Logs().size(), 1u);
  EXPECT_EQ(b.Triggers(), (Strings{"send", "success"}));
}

// ---- tag writes ----

class TagWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tag "both" is defined on the table and on the record with different addr values. k1
    // exists only on the table, and r1 only on the record.
    b.Answer("/core.TableSchemaService/Get",
             R"({"id":"t1","schema":{},"device":{"tags":[{"id":"k1","addr":1},{"id":"both","addr":"table"}]}})");
    b.Answer("/core.TableDataService/QueryByTableId",
             R"([{"id":"d1","_settings":{"device":{"tags":[{"id":"both","addr":"record"},{"id":"r1","addr":2}]}}}])");
    b.ConnectDriver();
  }
  json Write(const std::string& id, json params = 7) {
    // Writes tag `id` on table t1, record d1. The params default to 7.
    return b.drv.WriteTag(Context(), "user", "", b.project, "u1", {"t1", "d1", id, std::move(params)});
  }
  Bed b;
};

TEST_F(TagWrite, LookupAndValues) {
  struct Case {
    std::string id;
    json params, sent;
  };
  const std::vector<Case> cases = {
      {"both", 7, {{"id", "both"}, {"addr", "table"}, {"params", 7}}},
      {"r1", "on", {{"id", "r1"}, {"addr", 2}, {"params", "on"}}},
      {"k1", {{"x", json::array({1, 2})}}, {{"id", "k1"}, {"addr", 1}, {"params", {{"x", json::array({1, 2})}}}}},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(Write(cases[i].id, cases[i].params), (json{{"ok", i}})) << cases[i].id;
  auto sent = b.Sent(*b.writeTag);
  ASSERT_EQ(sent.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(sent[i], cases[i].sent);
  auto records = b.Records();
  ASSERT_EQ(records.size(), 3u);
  // A tag write's record has no Command, because it names no command definition.
  EXPECT_FALSE(records[0].Command);
  auto reports = b.Reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].Desc, "数据点写入执行成功");
  auto logs = b.Logs();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0]["message"], kGreen);
  EXPECT_EQ(logs[0]["data"], (json{{"id", "both"}, {"params", 7}}));
  EXPECT_TRUE(b.Triggers().empty()) << "a tag write names no command, so no flow starts";
}

TEST_F(TagWrite, Failures) {
  // An unknown tag still leaves one record and one failed report behind.
  EXPECT_EQ(registry_test::Failure([&] { Write("none"); }).Code(), 130010043);
  ASSERT_EQ(b.Reports().size(), 1u);
  EXPECT_EQ(b.Reports()[0].Desc, "未找到数据点");
  EXPECT_EQ(b.Records().size(), 1u);

  b.Answer("/core.TableDataService/QueryByTableId", "[]");
  auto e = registry_test::Failure([&] { Write("k1"); });
  EXPECT_EQ(e.Code(), 130010040);
  EXPECT_EQ(e.Message(), "未查询到 t1 设备 d1 记录");

  b.Unanswer("/core.TableDataService/QueryByTableId");
  try {
    Write("k1");
    ADD_FAILURE() << "no failure";
  } catch (const kit::errors::ResponseError& re) {
    ADD_FAILURE() << "a ResponseError: " << re.what();
  } catch (const std::exception& pe) {
    // An unanswered record query surfaces as a plain exception rather than a ResponseError. Only
    // the prefix of its text is fixed.
    EXPECT_EQ(std::string(pe.what()).rfind("查询表[t1]数据[d1]错误, ", 0), 0u) << pe.what();
  }

  const size_t logsBefore = b.Logs().size(), recordsBefore = b.Records().size();
  auto empty = registry_test::Failure(
      [&] { b.drv.WriteTag(Context(), "user", "", b.project, "u1", {"", "d1", "k1", 1}); });
  // An empty table id is refused before any record or write, yet it is still logged, with its own
  // error text in red.
  EXPECT_EQ(empty.Code(), 130010034);
  EXPECT_EQ(b.Records().size(), recordsBefore);
  ASSERT_EQ(b.Logs().size(), logsBefore + 1);
  EXPECT_EQ(b.Logs().back()["message"], Red(empty.what()));
  EXPECT_TRUE(b.writeTag->Written().empty());
}

}  // namespace
}  // namespace commandtest
