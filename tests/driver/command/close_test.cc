// The closing steps of a try: status report, final flow trigger and operation-log entry on every
// way out, under each switch and for a caller that gave up.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/sync/executor.h"
#include "support.h"

namespace commandtest {
namespace {

using drvsvc::bll::TryTrail;
using kit::contextx::Context;

// Operation-log template for openTrail; its type is what the closing log entry shows.
kit::entitys::LogSchema Entry() {
  kit::entitys::LogSchema e;
  e.type = "发送指令";
  e.message = "发送指令";
  return e;
}

// What the recording final trigger saw, one element per call.
struct Outcome {
  std::vector<std::string> finals;       // statuses the final trigger saw
  std::vector<bool> finalCtxAlive;       // whether its context was still running
};

// One try through the closing steps; body fails with "设备忙" unless ok.
Outcome OneTry(Bed& b, const Context& ctx, const std::string& triggerType, bool ok, bool store = true) {
  Outcome out;
  // The trigger type decides, together with the bed's switches, which closing writes take place.
  TryTrail trail = b.drv.openTrail(triggerType, b.project, "u1", Entry());
  // Replaces the real final trigger with a recorder; out is captured by reference and used only
  // inside this call.
  trail.finalTrigger = [&](const Context& c, const std::string& status) {
    out.finals.push_back(status);
    out.finalCtxAlive.push_back(!c.Done());
  };
  try {
    b.drv.runClosed(ctx, trail, [&] {
      // With store false no record is stored, and so no report is armed.
      if (store) {
        drvsvc::entity::DriverInstructSchema record;
        record.table = std::make_shared<kit::entitys::TableSchema>();
        record.table->id = "t1";
        // Storing the record is what arms the report; a failed store leaves reportArmed false, as
        // tested below.
        b.drv.storeInstruct(ctx, trail, record);
      }
      if (!ok) throw kit::errors::New400Response(130010030, "设备忙");
      return json{{"ok", true}};
    });
    EXPECT_TRUE(ok);
  } catch (const kit::errors::ResponseError& e) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(e.Code(), 130010030) << "the try's own error, unchanged";
  }
  return out;
}

TEST(CloseTrail, SwitchesByTriggerType) {
  struct Case {
    bool closeInstruct, closeLog;
    std::string triggerType;
    bool ok;
    size_t records, logs;
  };
  // closeInstruct drops the record, relation and report for both "user" and "service". closeLog
  // drops the log entry only for "service"; the upper-case "Service" is still logged, so the match
  // is exact.
  const std::vector<Case> cases = {
      {false, false, "user", true, 1, 1},     {false, false, "service", false, 1, 1},
      {true, false, "user", false, 0, 1},     {true, false, "service", true, 0, 1},
      {false, true, "user", true, 1, 1},      {false, true, "service", false, 1, 0},
      {true, true, "service", true, 0, 0},    {false, true, "Service", true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "closeInstruct=" << c.closeInstruct << " closeLog=" << c.closeLog
                                      << " type=" << c.triggerType << " ok=" << c.ok);
    // The settings are closeInstruct and closeLog, in that order.
    Bed b({c.closeInstruct, c.closeLog});
    auto out = OneTry(b, Context(), c.triggerType, c.ok);
    // The final trigger runs exactly once under every switch, with "success" or "fail".
    EXPECT_EQ(out.finals, std::vector<std::string>{c.ok ? "success" : "fail"});
    EXPECT_EQ(b.Records().size(), c.records);
    EXPECT_EQ(b.Relations().size(), c.records);
    auto reports = b.Reports();
    ASSERT_EQ(reports.size(), c.records);
    if (!reports.empty()) {
      EXPECT_EQ(reports[0].Type, "驱动管理");
      EXPECT_EQ(reports[0].Status, c.ok ? "成功" : "失败");
      EXPECT_EQ(reports[0].Desc, c.ok ? "指令执行成功" : "设备忙");
      // The report, relation and record are joined by serial number and record id.
      EXPECT_EQ(reports[0].SerialNo, b.Relations()[0].SerialNo);
      EXPECT_EQ(b.Relations()[0].InstructID, b.Records()[0].ID);
    }
    auto logs = b.Logs();
    ASSERT_EQ(logs.size(), c.logs);
    if (!logs.empty()) {
      EXPECT_EQ(logs[0]["message"], c.ok ? "<span style=\"color: green\">指令执行成功，下发指令前值为:<nil></span>"
                                         : "<span style=\"color: red\">设备忙</span>");
      EXPECT_EQ(logs[0]["type"], "发送指令");
    }
  }
}

TEST(CloseTrail, FailuresOfTheClosingStepsChangeNothing) {
  Bed b;
  // Makes the log write fail.
  b.Unanswer("/core.LogService/Create");
  TryTrail trail = b.drv.openTrail("user", b.project, "u1", Entry());
  int finals = 0;
  trail.finalTrigger = [&](const Context&, const std::string&) { ++finals; };
  drvsvc::entity::DriverInstructSchema record;
  // The report cannot be stored once its store is closed; the answer stands.
  auto out = b.drv.runClosed(Context(), trail, [&] {
    b.drv.storeInstruct(Context(), trail, record);
    // The store is closed after the record is stored, so the report's write fails; the answer, the
    // single final trigger and the tried log write must all be unaffected.
    b.store.cleanup();
    b.store.cleanup = nullptr;
    return json("done");
  });
  EXPECT_EQ(out, "done");
  EXPECT_EQ(finals, 1);
  // The failing log call is still recorded as made.
  EXPECT_EQ(b.Logs().size(), 1u) << "the log write was tried";
}

TEST(CloseTrail, StoreFailuresEndTheTryBeforeTheReportIsArmed) {
  Bed b;
  // The store is closed before the try, so storeInstruct itself fails with 130010032 and that
  // error becomes the try's answer.
  b.store.cleanup();
  b.store.cleanup = nullptr;
  TryTrail trail = b.drv.openTrail("user", b.project, "u1", Entry());
  auto e = registry_test::Failure([&] {
    b.drv.runClosed(Context(), trail, [&] {
      drvsvc::entity::DriverInstructSchema record;
      b.drv.storeInstruct(Context(), trail, record);
      return json();
    });
  });
  EXPECT_EQ(e.Code(), 130010032);
  EXPECT_FALSE(trail.reportArmed);
  ASSERT_EQ(b.Logs().size(), 1u);
  // The log entry carries the store error in a red span.
  EXPECT_EQ(b.Logs()[0]["message"], "<span style=\"color: red\">" + std::string(e.what()) + "</span>");
}

TEST(CloseTrail, ACallerThatGaveUpStillLeavesItsAudit) {
  Bed b;
  auto [ctx, cancel] = kit::contextx::WithCancel(Context());
  TryTrail trail = b.drv.openTrail("user", b.project, "u1", Entry());
  std::vector<bool> alive;
  trail.finalTrigger = [&](const Context& c, const std::string&) { alive.push_back(!c.Done()); };
  // Init-captures name the structured bindings, which plain lambda captures cannot refer to before
  // C++20.
  EXPECT_THROW(b.drv.runClosed(ctx, trail,
                               [&, &ctx = ctx, &cancel = cancel] {
                                 drvsvc::entity::DriverInstructSchema record;
                                 b.drv.storeInstruct(ctx, trail, record);
                                 // The caller gives up after the record is stored, so the report
                                 // is already armed when the body throws.
                                 cancel();
                                 ctx.ThrowIfDone();
                                 return json();
                               }),
               std::exception);
  // The fail trigger must see a live context even though the caller's context was cancelled.
  EXPECT_EQ(alive, std::vector<bool>{true}) << "the fail trigger runs under a fresh context";
  ASSERT_EQ(b.Reports().size(), 1u);
  EXPECT_EQ(b.Reports()[0].Status, "失败");
  EXPECT_EQ(b.Logs().size(), 1u);
}

TEST(CloseTrail, TheFinalTriggerNeverHoldsTheAnswerPastTheCallersDeadline) {
  struct Case {
    std::string name;
    std::optional<std::chrono::seconds> deadline;  // none: no deadline
    bool cancelled;
    bool beforeTheAnswer;
  };
  const std::vector<Case> cases = {
      {"no deadline", std::nullopt, false, true},
      {"time enough", std::chrono::seconds(60), false, true},
      {"less time than a trigger's bound", std::chrono::seconds(2), false, false},
      {"caller gone", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    // The trigger bound is 5s, which the cases' 2s deadline falls below.
    drvsvc::config::C.Service.TriggerTimeout = 5;
    // The bed gets a fresh executor of its own for this case.
    b.drv.Executor = std::make_shared<kit::sync::Executor>();
    auto caller = c.deadline ? kit::contextx::WithTimeout(Context(), *c.deadline) : kit::contextx::WithCancel(Context());
    // The caller is gone before the try starts.
    if (c.cancelled) caller.cancel();
    struct Seen {
      std::thread::id thread;
      bool alive = false;
      std::optional<kit::contextx::Clock::duration> left;
    };
    // The promise is shared with the trigger, which sets it exactly once, on whatever thread it
    // runs.
    auto seen = std::make_shared<std::promise<Seen>>();
    TryTrail trail = b.drv.openTrail("user", b.project, "u1", Entry());
    trail.finalTrigger = [seen](const Context& ctx, const std::string&) {
      seen->set_value({std::this_thread::get_id(), !ctx.Done(), ctx.Remaining()});
    };
    // The answer comes back before the trigger's result is checked.
    EXPECT_EQ(b.drv.runClosed(caller.ctx, trail, [] { return json("done"); }), "done");
    auto future = seen->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Seen s = future.get();
    // With no deadline or 60s left, the trigger runs on the caller's thread before the answer.
    // With 2s left (less than the 5s bound) or the caller gone, it runs on another thread.
    EXPECT_EQ(s.thread == std::this_thread::get_id(), c.beforeTheAnswer);
    EXPECT_TRUE(s.alive) << "under a context of its own";
    ASSERT_TRUE(s.left);
    // The trigger's context has at most the 5s trigger bound, whoever called.
    EXPECT_LE(*s.left, std::chrono::seconds(5)) << "bounded by the trigger's own bound";
    // Releases the caller context's resources.
    caller.cancel();
  }
}

// The closing writes of a caller that has little or no time left take a short bound of their
// own, not the service's: a slow log service never holds the answer long past the caller's end.
TEST(CloseTrail, ClosingWritesPastTheCallersEndTakeAShortBound) {
  using std::chrono::system_clock;
  struct Case {
    std::string name;
    std::optional<std::chrono::seconds> deadline;  // none: no deadline
    bool cancelled;
    std::chrono::seconds most;  // the longest the log write may be given
  };
  const auto late = drvsvc::bll::kLateCloseTimeout;
  // With the caller gone, the log write gets at most kLateCloseTimeout. With 1s left it gets 1s
  // plus that. With no deadline it gets the service's 30s, which the last check proves is more
  // than the short bound.
  const std::vector<Case> cases = {
      {"caller gone", std::nullopt, true, late},
      {"a second left", std::chrono::seconds(1), false, std::chrono::seconds(1) + late},
      {"no deadline", std::nullopt, false, std::chrono::seconds(30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b({.apiTimeout = 60});
    // The 30s service bound far exceeds the short bound, so the two are told apart.
    drvsvc::config::C.Service.Timeout = 30;  // far longer than the short bound
    auto caller = c.deadline ? kit::contextx::WithTimeout(Context(), *c.deadline) : kit::contextx::WithCancel(Context());
    if (c.cancelled) caller.cancel();
    TryTrail trail = b.drv.openTrail("user", b.project, "u1", Entry());
    EXPECT_EQ(b.drv.runClosed(caller.ctx, trail, [] { return json("done"); }), "done");
    const auto answered = system_clock::now();
    std::optional<system_clock::time_point> deadline;
    // Takes the deadline of the last log-create call the platform recorded.
    for (const auto& call : b.p.rec.Calls())
      if (call.method == "/core.LogService/Create") deadline = call.deadline;
    ASSERT_TRUE(deadline) << "the log was written";
    // answered is taken after runClosed returns, so these upper bounds hold with slack.
    EXPECT_LE(*deadline, answered + c.most);
    if (!c.deadline && !c.cancelled) {
      EXPECT_GT(*deadline, answered + late) << "a caller without a deadline gets the service's bound";
    }
    caller.cancel();
  }
}

TEST(CloseTrail, ServingServiceAndFlowTrigger) {
  Bed b;
  // t1 is served by svc1; t2 has no entry and fails with 130010037.
  EXPECT_EQ(b.drv.servingService(b.project, "t1"), "svc1");
  auto e = registry_test::Failure([&] { b.drv.servingService(b.project, "t2"); });
  EXPECT_EQ(e.Code(), 130010037);
  EXPECT_EQ(e.Message(), "未找到运行设备采集的驱动服务");

  drvsvc::entity::Command cmd;
  cmd.Table = "t1";
  cmd.TableData = "d1";
  cmd.Name = "open";
  // Both command triggers reach the flows and are recorded in order.
  b.drv.trigger(Context(), "user", b.project, "u1", "t1", "d1", "send", cmd);
  b.drv.trigger(Context(), "user", b.project, "u1", "t1", "d1", "fail", cmd);
  // A record without a name is refused by the flows; the refusal is only logged.
  drvsvc::entity::WriteTag tag{"t1", "d1", "tag1", 5};
  // The tag trigger is refused, so Triggers lists only the two command events.
  b.drv.trigger(Context(), "user", b.project, "u1", "t1", "d1", "send", tag);
  EXPECT_EQ(b.Triggers(), (std::vector<std::string>{"send", "fail"}));
}

}  // namespace
}  // namespace commandtest
