/*
 * Checks driver-event flows. GetDriverEventData either builds the variables a matching flow gets
 * from a DriverEvent (time text, table and record references, and the event's data under its event
 * id) or throws ErrDriverEventNotFlow. TriggerExecDriverEvent validates the event, looks up flows
 * through a failure cache, fetches the record and starts each matching flow on the engine, passing
 * over flows that fail.
 */
#include "flow/flow/driver_event.h"

#include <gtest/gtest.h>

#include "engine/engine.grpc.pb.h"
#include "flow/cache/flow.h"
#include "flow/flow/errors.h"
#include "kit/errors/errors.h"
#include "support.h"

namespace {

using namespace cachetest;
using kit::entitys::DriverEvent;
using kit::entitys::FlowSchema;
using kit::timex::Time;

// The event descriptor may be any JSON, so cases can pass a malformed one.
FlowSchema EventFlow(const std::string& id, const std::string& table, nlohmann::json event) {
  FlowSchema f;
  f.id = id;
  f.type = "驱动事件";
  f.settings = {{"table", {{"id", table}}}, {"event", std::move(event)}};
  f.status = "published";
  f.publishFlow = std::vector<nlohmann::json>{{{"id", "n1"}}};
  return f;
}

// Without a time, the event is stamped with the current time.
DriverEvent Event(std::optional<int64_t> time = std::nullopt) {
  DriverEvent e;
  e.Table = "t1";
  e.ID = "d1";
  e.EventID = "alarm";
  e.UnixTime = time;
  e.Data = {{"v", 3}};
  return e;
}

std::string LocalText(const Time& t) { return t.Local().Format("2006-01-02 15:04:05"); }

TEST(DriverEventData, Time) {
  const FlowSchema f = EventFlow("f1", "t1", {{"id", "alarm"}});
  struct Case {
    std::optional<int64_t> time;
    std::string want;
  } cases[] = {
      {1000000000000, LocalText(Time::Unix(1000000000000))},
      {1000000000001, LocalText(Time::UnixMilli(1000000000001))},
      {1700000000, LocalText(Time::Unix(1700000000))},
      {1700000000123, LocalText(Time::Unix(1700000000))},
      {0, LocalText(Time::Unix(0))},
      {-5, LocalText(Time::Unix(-5))},
  };
  // 1000000000000 is read as seconds and 1000000000001 as milliseconds, which lands in 2001.
  // 1700000000123 ms shows as second 1700000000. Zero and negative values are read as seconds.
  for (const auto& c : cases) EXPECT_EQ(flowx::GetDriverEventData(f, Event(c.time))["time"], c.want) << *c.time;
  EXPECT_EQ(LocalText(Time::UnixMilli(1000000000001)).substr(0, 4), "2001");

  const Time before = Time::Now();
  const std::string now = flowx::GetDriverEventData(f, Event())["time"];
  // The text has second precision, so a reading from either side of the call is accepted in case
  // the second changes between them.
  EXPECT_TRUE(now == LocalText(before) || now == LocalText(Time::Now())) << now;
}

TEST(DriverEventData, Match) {
  auto text = [](const FlowSchema& f, const DriverEvent& e) -> std::string {
    try {
      flowx::GetDriverEventData(f, e);
      return "match";
    } catch (const std::exception& err) {
      return kit::errors::Is(err, flowx::ErrDriverEventNotFlow) ? "no" : err.what();
    }
  };
  struct Case {
    FlowSchema flow;
    std::string want;
  } cases[] = {
      {EventFlow("f", "t1", {{"id", "alarm"}}), "match"},
      {EventFlow("f", "t2", {{"id", "alarm"}}), "no"},
      {EventFlow("f", "t1", {{"id", "Alarm"}}), "no"},
      {EventFlow("f", "t1", "alarm"), "no"},
      {EventFlow("f", "t1", {{"id", 5}}), "节点配置中事件id格式错误"},
      {EventFlow("f", "t2", {{"id", 5}}), "no"},
  };
  // The table is checked before the event: a numeric event id is an error on t1 but simply no
  // match on t2. Event ids compare case-sensitively, and an event that is no object never matches.
  for (const auto& c : cases) EXPECT_EQ(text(c.flow, Event()), c.want) << c.flow.settings.dump();
  FlowSchema noTable = EventFlow("f", "t1", {{"id", "alarm"}});
  noTable.settings.erase("table");
  EXPECT_EQ(text(noTable, Event()), "no");

  const auto data = flowx::GetDriverEventData(EventFlow("f", "t1", {{"id", "alarm"}}), Event(1700000000));
  // The table reference uses the table name "table", while the record reference names its table
  // t1.
  EXPECT_EQ(data["#$table"], (nlohmann::json{{"id", "t1"}, {"_tableName", "table"}}));
  EXPECT_EQ(data["#$tableData"], (nlohmann::json{{"id", "d1"}, {"_tableName", "t1"}}));
  EXPECT_EQ(data["alarm"], Event().Data);
  DriverEvent timeEvent = Event(1700000000);
  timeEvent.EventID = "time";
  // When the event id is "time", its data overwrites the time text.
  EXPECT_EQ(flowx::GetDriverEventData(EventFlow("f", "t1", {{"id", "time"}}), timeEvent)["time"], timeEvent.Data);
}

class Trigger : public Bed {
 protected:
  void Run(const DriverEvent& e) { flowx::TriggerExecDriverEvent(Bg(), redis(), *dac, p.client(), project, e); }
};

TEST_P(Trigger, StartsMatchingFlowsAndGoesOnAfterFailures) {
  nlohmann::json flows = nlohmann::json::array();
  FlowSchema disabled = EventFlow("f0", "t1", {{"id", "alarm"}});
  disabled.disable = true;
  // f0 is disabled, f1 has a bad event id, f2 is on another table, and f3 and f4 match.
  for (const FlowSchema& f : {disabled, EventFlow("f1", "t1", {{"id", 5}}), EventFlow("f2", "t2", {{"id", "alarm"}}),
                              EventFlow("f3", "t1", {{"id", "alarm"}}), EventFlow("f4", "t1", {{"id", "alarm"}})})
    flows.push_back(nlohmann::json::parse(kit::json::Marshal(f)));
  Answer("/flow.FlowService/Query", flows.dump());
  Answer("/core.TableDataService/Get", R"({"id":"d1"})");
  p.engine.SetAnswer(grpc::Status::OK, "job");
  Run(Event(1700000000));
  std::vector<std::string> started;
  for (const auto& c : p.rec.Calls()) {
    if (c.method != "/engine.EngineService/Run") continue;
    const auto& run = c.Request<::engine::RunRequest>();
    auto element = nlohmann::json::parse(run.element());
    EXPECT_EQ(element["type"], "driverEvent");
    auto vars = nlohmann::json::parse(run.variables());
    const std::string id = element["id"];
    // Driver events carry no trigger type or user, so both are empty.
    EXPECT_EQ(vars[id]["__triggerType__"], "");
    EXPECT_EQ(vars[id]["__user__"], "");
    EXPECT_EQ(vars[id]["alarm"], Event().Data);
    started.push_back(id);
  }
  // f3 and f4 start in order despite the failing f1 and the disabled f0.
  EXPECT_EQ(started, (std::vector<std::string>{"f3", "f4"}));
}

TEST_P(Trigger, FailuresBeforeTheLoop) {
  // The table is checked first, so clearing both table and ID reports the table; the ID comes
  // next, then the event id.
  EXPECT_EQ(FailureText([&] {
              DriverEvent e = Event();
              e.Table.clear();
              e.ID.clear();
              Run(e);
            }),
            "表id为空");
  EXPECT_EQ(FailureText([&] {
              DriverEvent e = Event();
              e.ID.clear();
              Run(e);
            }),
            "设备id为空");
  EXPECT_EQ(FailureText([&] {
              DriverEvent e = Event();
              e.EventID.clear();
              Run(e);
            }),
            "事件id为空");
  // Binds the flow failure cache to the fixture's test clock, so its lifetime can be advanced.
  ClockOf failures(cache::flow::FailureCache(), clock);
  EXPECT_EQ(FailureText([&] { Run(Event()); }).rfind("获取驱动事件流程失败, ", 0), 0u);
  Answer("/flow.FlowService/Query", "[]");
  // The failed look-up is remembered for a moment, then asked again.
  EXPECT_EQ(FailureText([&] { Run(Event()); }).rfind("获取驱动事件流程失败, ", 0), 0u);
  // Once kFailureLifetime has passed, the flows are queried again and the empty list is taken, so
  // the run moves on to the record fetch, which fails.
  clock.Advance(cache::flow::kFailureLifetime);
  EXPECT_EQ(FailureText([&] { Run(Event()); }).rfind("获取当前表[t1]资产[d1]失败,", 0), 0u);
  Answer("/core.TableDataService/Get", R"({"id":"d1"})");
  EXPECT_NO_THROW(Run(Event()));
  // With no matching flow, the run ends without error and starts nothing.
  EXPECT_EQ(CallsTo("/engine.EngineService/Run"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Redis, Trigger, ::testing::Values(RedisKind::kSingle), KindName);

}  // namespace
