/*
 * Checks flow helpers. CheckFlow validates a flow in a fixed order (id, settings, release,
 * validity, disable, publish, delete, then start and end times) and marks a flow invalid through
 * the flow service once its end time has come. StampText and uu_time produce timestamps. GetParams
 * builds the engine request, and StartFlow sends it.
 */
#include "flow/flow/flow.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/engine.grpc.pb.h"
#include "flow/flow/uu_time.h"
#include "support.h"

namespace {

using namespace cachetest;
using kit::entitys::FlowSchema;
using kit::timex::Time;

std::string Local(const Time& t) { return t.Local().Format("2006-01-02 15:04:05"); }

// A flow that passes every check.
FlowSchema Runnable() {
  FlowSchema f;
  f.id = "f1";
  f.settings = {{"table", {{"id", "t1"}}}};
  f.status = "published";
  f.publishFlow = std::vector<nlohmann::json>{{{"id", "n1"}}};
  return f;
}

class Flow : public ::testing::Test, public Played {};

// Each case also sets a flag that a later check would refuse, so the message shows which check
// comes first: an invalid and disabled flow reports invalid, a disabled flow with an empty publish
// list reports disabled, and a deleted one without a publish list reports unpublished.
TEST_F(Flow, ChecksInOrder) {
  const Time now = Time::Now();
  struct Case {
    const char* name;
    std::function<void(FlowSchema&)> change;
    std::string want;  // "" when the flow may run
  } cases[] = {
      {"runs", [](FlowSchema&) {}, ""},
      {"no id", [](FlowSchema& f) { f.id.clear(); f.settings = nullptr; }, "流程id为空"},
      {"no settings", [](FlowSchema& f) { f.settings = nlohmann::json::object(); f.invalid = true; }, "流程 f1 配置不存在"},
      {"released only", [](FlowSchema& f) { f.status = "draft"; f.hasNoPublish = true; f.invalid = true; }, "流程 f1 未发版"},
      {"published with release flag", [](FlowSchema& f) { f.hasNoPublish = true; }, ""},
      {"draft without release flag", [](FlowSchema& f) { f.status = "draft"; }, ""},
      {"invalid", [](FlowSchema& f) { f.invalid = true; f.disable = true; }, "流程 f1 已经失效"},
      {"disabled, unpublished", [](FlowSchema& f) { f.disable = true; f.publishFlow->clear(); }, "流程 f1 已经被禁用"},
      {"deleted, unpublished", [](FlowSchema& f) { f.isDelete = true; f.publishFlow.reset(); }, "流程 f1 未发布"},
      {"deleted", [](FlowSchema& f) { f.isDelete = true; }, "流程 f1 已经被回收"},
      {"start this second", [&](FlowSchema& f) { f.startTime = Local(now); }, ""},
      {"start later", [&](FlowSchema& f) { f.startTime = Local(now.Add(std::chrono::hours(1))); },
       "流程 f1 的定时任务开始时间未到,不执行"},
      {"start unreadable", [](FlowSchema& f) { f.startTime = "soon"; }, "流程 f1 开始时间范围字段值格式错误,"},
      {"end unreadable", [](FlowSchema& f) { f.endTime = "2023-13-01 00:00:00"; }, "流程 f1 时间范围字段值格式错误,"},
      {"end later", [&](FlowSchema& f) { f.endTime = Local(now.Add(std::chrono::hours(1))); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowSchema f = Runnable();
    c.change(f);
    std::string got;
    try {
      flowx::CheckFlow(Bg(), *dac, project, f);
    } catch (const std::exception& e) {
      got = e.what();
    }
    // Messages ending in a comma are followed by parse detail, so they are compared as prefixes.
    if (c.want.empty() || c.want.back() != ',') {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
    }
  }
  // None of these cases updates the flow.
  EXPECT_EQ(CallsTo("/flow.FlowService/Update"), 0u);
}

TEST_F(Flow, EndThisSecondMarksTheFlowInvalid) {
  FlowSchema f = Runnable();
  f.endTime = Local(Time::Now());
  // An end time equal to this second counts as reached. CheckFlow first marks the flow invalid
  // through Update, which fails while unanswered; once answered, it reports that the end has come.
  EXPECT_EQ(FailureText([&] { flowx::CheckFlow(Bg(), *dac, project, f); }).rfind("失效流程 f1 更新失败,调用流程修改grpc错误,", 0),
            0u);
  Answer("/flow.FlowService/Update", "{}");
  EXPECT_EQ(FailureText([&] { flowx::CheckFlow(Bg(), *dac, project, f); }), "流程 f1 的结束时间已到,不执行");
  // One Update per attempt.
  EXPECT_EQ(CallsTo("/flow.FlowService/Update"), 2u);
}

TEST(Stamp, Text) {
  const Time at = Time::Date(2024, 3, 5, 10, 20, 30, 0, kit::timex::Location::UTC());
  const int64_t base = at.UnixNano();
  struct Case {
    int64_t below;
    const char* fraction;
  } cases[] = {{0, ""}, {123000000, ".123"}, {123980000, ".12398"}, {1, ".000000001"}, {5 * 10000 + 7, ".000050007"}};
  // Fractions drop trailing zeros and vanish at zero: 123980000 ns gives ".12398" and 1 ns gives
  // ".000000001".
  for (const auto& c : cases) {
    const std::string want = at.Local().Format("2006-01-02T15:04:05") + c.fraction;
    // Only the prefix is compared, so whatever follows the fraction is not checked.
    EXPECT_EQ(flowx::StampText(base + c.below).rfind(want, 0), 0u) << flowx::StampText(base + c.below);
  }
}

TEST(Stamp, DistinctWithinOneMillisecond) {
  const Time at = Time::Now();
  std::set<int64_t> seen;
  for (int i = 0; i < 9999; ++i) {
    const int64_t s = flowx::uu_time::GetFromTimestamp(at);
    // Every stamp, in nanoseconds, stays within the instant's millisecond, yet all 9999 differ.
    EXPECT_EQ(s / 1000000, at.UnixMilli());
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 9999u);
}

TEST_F(Flow, ParamsAndStart) {
  nlohmann::json data = {{"x", 1}, {"__user__", "old"}};
  const nlohmann::json config = nlohmann::json::array({{{"id", "n1"}}});
  // data's "__user__" of "old" gives way to u1, and the settings travel as _config in the element.
  auto params = flowx::GetParams("p1", config, "command", "f1", "user", "u1", data, nlohmann::json{{"a", 1}});
  EXPECT_EQ(params.config, R"([{"id":"n1"}])");
  EXPECT_EQ(params.element, R"({"id":"f1","type":"command","_config":{"a":1}})");
  EXPECT_EQ(params.variables["#project"], "p1");
  EXPECT_EQ(params.variables["f1"], (nlohmann::json{{"x", 1}, {"__triggerType__", "user"}, {"__user__", "u1"}}));
  const std::string stamp = params.variables["#startTimestamp"];
  EXPECT_NO_THROW(kit::timex::ParseRFC3339(stamp)) << stamp;
  EXPECT_EQ(FailureText([&] { flowx::GetParams("p1", nullptr, "command", "f1", "", "", data, nullptr); }),
            "流程配置为空");
  // Settings that are no object travel through a JSON copy.
  EXPECT_EQ(flowx::GetParams("p1", config, "command", "f1", "", "", data, nullptr).element,
            R"({"id":"f1","type":"command","_config":{}})");

  p.engine.SetAnswer(grpc::Status::OK, "job");
  // StartFlow sends one engine Run with the project, the serialised config and trigger type
  // "service" in the flow's variables.
  flowx::StartFlow(Bg(), p.client(), config, project, "command", "f1", "service", "u", data, nlohmann::json{{"a", 1}});
  const SeenCall last = p.rec.Last();
  const auto& run = last.Request<::engine::RunRequest>();
  EXPECT_EQ(run.projectid(), project);
  EXPECT_EQ(run.config(), R"([{"id":"n1"}])");
  EXPECT_EQ(nlohmann::json::parse(run.variables())["f1"]["__triggerType__"], "service");
  p.engine.SetAnswer(grpc::Status(grpc::StatusCode::INTERNAL, "down"), "");
  EXPECT_EQ(FailureText([&] {
              // An engine error is wrapped as a flow trigger failure.
              flowx::StartFlow(Bg(), p.client(), config, project, "command", "f1", "", "", data, nullptr);
            }).rfind("流程触发失败:流程执行错误,", 0),
            0u);
}

}  // namespace
