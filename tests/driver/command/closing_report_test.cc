// The closing report of a try whose store goes away after the record was stored, on the server
// databases (the store reaches its server through a proxy): written again once the store is
// back, stored once, and dropped with the error line only when its bound has passed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/model/cycle.h"
#include "kit/sync/executor.h"
#include "store/gormdb/proxy.h"
#include "support.h"

namespace commandtest {
namespace {

using namespace std::chrono_literals;
using drvsvc::bll::TryTrail;
using gormdb::driver::Dialect;
using gormdb::testing::FaultProxy;
using kit::contextx::Context;

const std::string kDropped = "、指令日志错误";

// Runs fn on a thread of its own, joined when this goes.
class Beside {
 public:
  template <class F>
  explicit Beside(F fn) : thread_(std::move(fn)) {}
  ~Beside() { thread_.join(); }

 private:
  std::thread thread_;
};

struct Closed {
  std::string serialNo;
  std::chrono::steady_clock::duration took{};  // from the end of the body to the answer
  std::vector<drvsvc::entity::DriverInstructLog> reports;  // of the try's serial number
};

class ClosingReportTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    bed_ = std::make_unique<Bed>(
        Settings{.store = gormdb::testing::Via(gormdb::testing::StoreSettings(GetParam(), dir_), *proxy_)});
    Try(true, [](const TryTrail&) {});  // the tables exist from here on
  }

  // One try that stores its record, runs during() with the trail and then succeeds (ok) or fails
  // with "设备忙"; the try's own outcome must come back unchanged.
  template <class F>
  Closed Try(bool ok, F during, const Context& caller = Context()) {
    Bed& b = *bed_;
    TryTrail trail = b.drv.openTrail("user", b.project, "u1", kit::entitys::LogSchema{});
    Closed out;
    out.serialNo = trail.serialNo;
    std::chrono::steady_clock::time_point bodyEnd;
    try {
      const json answer = b.drv.runClosed(caller, trail, [&] {
        drvsvc::entity::DriverInstructSchema record = drvsvc::bll::InstructRecord("u1", "t1", {"d1"});
        b.drv.storeInstruct(caller, trail, record);
        during(trail);
        bodyEnd = std::chrono::steady_clock::now();
        if (!ok) throw kit::errors::New400Response(130010030, "设备忙");
        return json("done");
      });
      EXPECT_TRUE(ok);
      EXPECT_EQ(answer, "done");
    } catch (const kit::errors::ResponseError& e) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(e.Code(), 130010030) << "the try's own error, unchanged";
    }
    out.took = std::chrono::steady_clock::now() - bodyEnd;
    proxy_->SetUp(true);
    for (auto& r : b.Reports())
      if (r.SerialNo == out.serialNo) out.reports.push_back(std::move(r));
    return out;
  }

  // Takes the store away: open connections are cut (and their pumps gone), new ones closed at once.
  void Down() {
    proxy_->SetUp(false);
    std::this_thread::sleep_for(150ms);
  }

  gormdb::testing::TempDir dir_;
  std::unique_ptr<FaultProxy> proxy_ = gormdb::testing::ProxyFor(GetParam());
  std::unique_ptr<Bed> bed_;
};

// The store goes away when the driver gets the request (the record is stored) and is back a
// moment later: the report of each kind of try that shares the closing path, a success's and a
// failure's, is written once it is back, once, and nothing is logged as lost.
TEST_P(ClosingReportTest, AReportThatMeetsARefusedConnectionIsWrittenOnceTheStoreIsBack) {
  Bed& b = *bed_;
  b.Definitions(json::array({{{"name", "open"}, {"tableDataId", "d1"}}}));
  b.Answer("/core.TableSchemaService/Get", R"({"id":"t1","schema":{},"device":{"tags":[{"id":"k1","addr":1}]}})");
  b.Answer("/core.TableDataService/QueryByTableId", R"([{"id":"d1"}])");
  b.ConnectDriver();
  drvsvc::entity::Command open;
  open.Table = "t1";
  open.TableData = "d1";
  open.Name = "open";
  struct Case {
    std::string name;
    int code;  // the driver's answer
    std::string status, desc;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"command", 200, "成功", "指令执行成功", [&] { b.drv.Run(Context(), "user", "", b.project, "u1", open); }},
      {"failed command", 500, "失败", "", [&] { b.drv.Run(Context(), "user", "", b.project, "u1", open); }},
      {"tag write", 200, "成功", "数据点写入执行成功",
       [&] { b.drv.WriteTag(Context(), "user", "", b.project, "u1", {"t1", "d1", "k1", 7}); }},
      {"batch attempt", 200, "成功", "指令执行成功",
       [&] { b.drv.batchRun(Context(), "user", "", "u1", b.project, "t1", {"d1"}, open); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> before;
    for (const auto& r : b.Reports()) before.insert(r.ID);
    b.answerCodes = {c.code};
    std::unique_ptr<Beside> back;
    b.beforeAnswer = [&] {
      Down();
      back = std::make_unique<Beside>([this] {
        std::this_thread::sleep_for(300ms);
        proxy_->SetUp(true);
      });
    };
    apitest::LogCapture logs;
    try {
      c.run();
      EXPECT_EQ(c.code, 200);
    } catch (const kit::errors::ResponseError& e) {
      EXPECT_NE(c.code, 200) << e.what();
    }
    b.beforeAnswer = nullptr;
    back.reset();
    std::vector<drvsvc::entity::DriverInstructLog> added;
    for (auto& r : b.Reports())
      if (!before.count(r.ID)) added.push_back(std::move(r));
    EXPECT_EQ(added.size(), 1u) << logs.Text();
    if (added.size() != 1) continue;
    EXPECT_EQ(added[0].Status, c.status);
    if (!c.desc.empty()) {
      EXPECT_EQ(added[0].Desc, c.desc);
    }
    EXPECT_EQ(logs.Text().find(kDropped), std::string::npos) << logs.Text();
  }
}

// The report's write reaches the server, which stores it, but its answer is lost and the store
// stays away for half a second: the write is settled by a look-up once the store is back, and
// the report is stored once, without a second write that the store would refuse.
TEST_P(ClosingReportTest, AReportWhoseOutcomeIsUnknownIsStoredOnce) {
  apitest::LogCapture logs;
  std::atomic<bool> done{false};
  std::unique_ptr<Beside> watch;
  const Closed c = Try(true, [&](const TryTrail& trail) {
    // Only the report's own insert carries its id. The store goes away with the answer, so
    // that no look-up finds it before the half second is over.
    proxy_->Arm(FaultProxy::Fault::kCut, trail.report.id, true);
    watch = std::make_unique<Beside>([&] {
      while (proxy_->Applied() == 0 && !done) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(500ms);
      proxy_->SetUp(true);
    });
  });
  done = true;
  watch.reset();
  EXPECT_EQ(proxy_->Applied(), 1) << "the report's write met the lost answer";
  ASSERT_EQ(c.reports.size(), 1u) << logs.Text();
  EXPECT_EQ(c.reports[0].Status, "成功");
  EXPECT_EQ(logs.Text().find(kDropped), std::string::npos) << logs.Text();
}

// The report's insert is stored but its answer lost, and while the store stays away an archive
// run (on a store of its own, straight to the server) moves the record with that report: the
// retry finds the report among the archived ones and writes no second copy, live or archived.
TEST_P(ClosingReportTest, AReportArchivedBeforeItsRetryIsStoredOnce) {
  drvsvc::config::C.Service.Timeout = 60;  // the retry outlasts the archive run on a busy machine
  auto direct = gormdb::NewDB(gormdb::testing::StoreSettings(GetParam(), dir_));
  auto executor = std::make_shared<kit::sync::Executor>();
  std::int64_t archived = -1;
  {
    drvsvc::model::InstructCycle mover(nullptr, direct.client, executor);
    apitest::LogCapture logs;
    std::atomic<bool> done{false};
    std::unique_ptr<Beside> watch;
    const Closed c = Try(true, [&](const TryTrail& trail) {
      proxy_->Arm(FaultProxy::Fault::kCut, trail.report.id, true);
      watch = std::make_unique<Beside>([&, start = trail.start] {
        while (proxy_->Applied() == 0 && !done) std::this_thread::sleep_for(1ms);
        archived = mover.TransferArcLogs(Context(), bed_->project, "archive", start.Add(-1h), start.Add(1h), {});
        EXPECT_TRUE(mover.WaitMoves(120s));
        proxy_->SetUp(true);
      });
    });
    done = true;
    watch.reset();
    EXPECT_EQ(proxy_->Applied(), 1) << "the report's write met the lost answer";
    EXPECT_GE(archived, 1) << "the record was archived meanwhile";
    // Read straight from the server, live and archived, once the archive run is over.
    std::vector<drvsvc::entity::DriverInstructLog> live, moved;
    gormdb::QueryOption q;
    q.Filter["serialNo"] = c.serialNo;
    direct.client->FindFilter(Context(), bed_->project, "driver_instruct_log", q, &live);
    EXPECT_TRUE(live.empty()) << "a copy among the live reports";
    direct.client->FindFilter(Context(), bed_->project, "driver_instruct_log_archive", q, &moved);
    ASSERT_EQ(moved.size(), 1u) << logs.Text();
    EXPECT_EQ(moved[0].Status, "成功");
    EXPECT_EQ(logs.Text().find(kDropped), std::string::npos) << logs.Text();
  }
  executor->Stop();
  direct.cleanup();
}

// A project's first report: its table is not there yet when the store goes away for a moment.
// The retry's look-up finds no table, which holds no report, and the report is written (its
// table made) once the store is back.
TEST_P(ClosingReportTest, AProjectsFirstReportIsWrittenOnceTheStoreIsBack) {
  bed_->store.client->DropTable(bed_->project, "driver_instruct_log");
  apitest::LogCapture logs;
  std::unique_ptr<Beside> back;
  const Closed c = Try(true, [&](const TryTrail&) {
    Down();
    back = std::make_unique<Beside>([this] {
      std::this_thread::sleep_for(300ms);
      proxy_->SetUp(true);
    });
  });
  back.reset();
  ASSERT_EQ(c.reports.size(), 1u) << logs.Text();
  EXPECT_EQ(c.reports[0].Status, "成功");
  EXPECT_EQ(logs.Text().find(kDropped), std::string::npos) << logs.Text();
}

// A store that stays away is tried until the closing bound passes (the service's bound for a
// caller without a deadline) or the service stops, and the report is then dropped with the
// error line; the answer stays the try's own.
TEST_P(ClosingReportTest, AReportPastItsBoundIsDroppedWithTheErrorLine) {
  struct Case {
    std::string name;
    std::int64_t serviceTimeout;        // seconds
    std::chrono::milliseconds stopAfter;  // zero: the service runs on
    std::chrono::milliseconds least;    // how long the report is tried at least
  };
  const std::vector<Case> cases = {
      {"the bound passes", 1, 0ms, 900ms},
      {"the service stops", 30, 300ms, 250ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drvsvc::config::C.Service.Timeout = c.serviceTimeout;
    auto lifetime = kit::contextx::WithCancel(Context());
    bed_->drv.Lifetime = lifetime.ctx;
    apitest::LogCapture logs;
    std::unique_ptr<Beside> stop;
    const Closed closed = Try(true, [&](const TryTrail&) {
      Down();
      if (c.stopAfter > 0ms)
        stop = std::make_unique<Beside>([&] {
          std::this_thread::sleep_for(c.stopAfter);
          lifetime.cancel();
        });
    });
    stop.reset();
    bed_->drv.Lifetime = Context();
    EXPECT_GE(closed.took, c.least) << "tried until its bound";
    EXPECT_LT(closed.took, c.least + 3s) << "the answer waited past the bound";
    EXPECT_TRUE(closed.reports.empty());
    const std::string text = logs.Text();
    EXPECT_NE(text.find("保存项目[" + bed_->project + "]" + kDropped), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ClosingReportTest, ::testing::Values(Dialect::kPostgres, Dialect::kMySQL),
                         gormdb::testing::DialectName());

}  // namespace
}  // namespace commandtest
