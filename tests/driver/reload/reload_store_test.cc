// Reload and one automatic-reload run over a group stored in SQLite, with the platform's table
// service played in process behind a real API client and drivers played by stream handles.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../registry/support.h"
#include "driver/bll/driver.h"
#include "driver/bll/driver_instance.h"
#include "driver/config/config.h"
#include "driver/model/driver_instance.h"
#include "facade.h"
#include "kit/cron/cron.h"
#include "store/gormdb/gormdb.h"
#include "store/gormdb/support.h"

namespace {

using namespace std::chrono_literals;
using drvsvc::bll::Driver;
using drvsvc::model::StreamKind;
using kit::contextx::Context;
using nlohmann::json;
using registry_test::Answer;
using registry_test::Doc;
using registry_test::Failure;
using registry_test::FakeStream;
using registry_test::Meta;
using StartFake = FakeStream<::driver::StartRequest>;

// The platform's default answer: one table, T1, with two records, where r1 is marked disabled and
// r2 is not, so a push is expected to carry only r2.
const char* kTables = R"([{"id":"T1","device":{},"devices":[{"id":"r1","name":"R1","disable":true},{"id":"r2","name":"R2"}]}])";

// Each test gets its own SQLite store in a temporary directory and a played platform. drv_ holds
// raw pointers into base_ and platform_; because members are destroyed in reverse order of
// declaration, drv_ must stay declared after both.
class StoredGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    // dir_ is declared before opened_, so the directory exists when the store opens it. TearDown
    // runs the store's cleanup before any member, including dir_, is destroyed.
    opened_ = gormdb::NewDB(gormdb::testing::StoreSettings(gormdb::driver::Dialect::kSQLite, dir_));
    instances_ = std::make_shared<drvsvc::model::DriverInstance>(opened_.client, platform_.facade.client);
    base_ = std::make_shared<drvsvc::bll::DriverInstanceBase>(instances_, drvsvc::bll::OperationService({}));
    drv_.DriverInstanceBaseBll = base_.get();
    drv_.ApiClient = &platform_.client();
    // Every table query gets kTables until a test sets another answer.
    platform_.rec.SetAnswer(apitest::Succeed(kTables));
  }
  void TearDown() override {
    if (opened_.cleanup) opened_.cleanup();
  }

  // Writes one enabled modbus row into group "g" of project "p" with distribution "all". An empty
  // device leaves the row's Device field untouched, and autoReload is stored as the JSON text
  // given.
  void Store(std::string id, std::string runMode, std::string device = "", std::string autoReload = "") {
    drvsvc::entity::DriverInstance row;
    row.ID = std::move(id);
    row.Name = "name-" + row.ID;
    row.GroupID = "g";
    row.DriverType = "modbus";
    row.RunMode = std::move(runMode);
    row.Distributed = "all";
    row.Disable = false;
    if (!device.empty()) row.Device = device;
    row.AutoReload = std::move(autoReload);
    instances_->Create(ctx_, "p", &row);
  }
  // A connected driver that answers each push with the current code of *code.
  std::shared_ptr<StartFake> Connect(const std::string& project, const std::string& id,
                                     std::string driver = "modbus") {
    // The played driver answers inside the write, on the pushing thread, by the request's id
    // through the service's start table. code_ is read at each write, so a test can switch the
    // outcome between pushes; 200 gives an empty error, any other code gives "bad".
    auto fake = std::make_shared<StartFake>([this, project, id](const auto& req) {
      int c = code_.load();
      drv_.Service.GetServiceById(project, id)
          ->template Table<StreamKind::kStart>()
          .Result(Answer<::driver::StartResult>(req.request(), Doc(c, c == 200 ? "" : "bad", nullptr)));
    });
    // The fake completes its own writes by default, so each push ends as soon as it is answered.
    drv_.Service.AddStream<StreamKind::kStart>(Meta(project, id, driver), fake);
    return fake;
  }
  static json Config(const std::shared_ptr<StartFake>& s, size_t i = 0) {
    return json::parse(s->Written().at(i).config());
  }
  // One entry per table lookup the played platform received, as "driver/group", in call order.
  std::vector<std::string> TableCalls() {
    std::vector<std::string> out;
    for (const auto& c : platform_.rec.Calls())
      if (c.method.find("QueryDeviceByDriverAndGroup") != std::string::npos) {
        const auto& r = c.Request<::core::GetDeviceRequest>();
        out.push_back(r.driver() + "/" + r.group());
      }
    return out;
  }

  Context ctx_ = kit::contextx::WithTimeout(Context(), 20s).ctx;
  gormdb::testing::TempDir dir_;
  gormdb::NewDBResult opened_;
  apitest::FacadePlatform platform_;
  std::shared_ptr<drvsvc::model::DriverInstance> instances_;
  std::shared_ptr<drvsvc::bll::DriverInstanceBase> base_;
  Driver drv_;
  // Atomic because the fake reads it on whichever thread writes the push.
  std::atomic<int> code_{200};
};

TEST_F(StoredGroup, ReloadPushesTheStoredGroup) {
  Store("A", "one", R"({"settings":{"a":1}})");
  Store("B", "node");
  auto a = Connect("p", "A"), b = Connect("p", "B");
  drv_.Reload(ctx_, "http", "p", "g");
  // Both instances get their tables from a single lookup of the group.
  EXPECT_EQ(TableCalls(), std::vector<std::string>{"modbus/g"});
  for (const auto& s : {a, b}) {
    ASSERT_EQ(s->Written().size(), 1u);
    auto c = Config(s);
    // B was stored without a device of its own, yet this check runs for both fakes and expects A's
    // settings.
    EXPECT_EQ(c["device"], json::parse(R"({"settings":{"a":1}})"));
    ASSERT_EQ(c["tables"].size(), 1u);
    // Disabled records are not pushed.
    ASSERT_EQ(c["tables"][0]["devices"].size(), 1u);
    EXPECT_EQ(c["tables"][0]["devices"][0]["id"], "r2");
  }
  EXPECT_EQ(drv_.ServingInstance("p", "T1").value_or(""), "B");
}

// The drivers read the configuration with Go's decoder and compare it with what the platform's
// Go services write: the bytes are those of Go's encoder (declared member order, sorted setting
// keys, Go's number forms, HTML characters and line separators escaped). A record marked off is
// left out like a disabled one.
TEST_F(StoredGroup, PushedConfigurationIsWrittenAsGoWritesIt) {
  // The settings mix HTML characters, line separators and numbers in exponent and integer form.
  // The expected text below shows how each must come out.
  Store("A", "one", R"({"settings":{"z":"<a&b>","a":1e-7,"big":1e16,"n":25,"s":"\u2028\u2029"}})");
  platform_.rec.SetAnswer(apitest::Succeed(
      R"([{"id":"T1","device":{"settings":{"k":0.5,"e":1e21}},"devices":[{"id":"r1","name":"R1","off":true},)"
      R"({"id":"r2","name":"R2","device":{"tags":[{"id":"t","v":-0.000001}]}}]}])"));
  auto a = Connect("p", "A");
  drv_.Reload(ctx_, "http", "p", "g");
  ASSERT_EQ(a->Written().size(), 1u);
  EXPECT_EQ(a->Written()[0].config(),
            R"({"id":"A","name":"name-A","driverType":"modbus",)"
            R"("device":{"settings":{"a":1e-7,"big":10000000000000000,"n":25,"s":"\u2028\u2029","z":"\u003ca\u0026b\u003e"}},)"
            R"("tables":[{"id":"T1","device":{"driver":"","groupId":"","settings":{"e":1e+21,"k":0.5},)"
            R"("tags":null,"commands":null,"events":null},"devices":[{"id":"r2","name":"R2",)"
            R"("device":{"driver":"","groupId":"","settings":null,"tags":[{"id":"t","v":-0.000001}],)"
            R"("commands":null,"events":null},"disable":false,"off":false}]}]})");
}

TEST_F(StoredGroup, PlatformFailureRecordsStartErrorsOfTheProjectOnly) {
  Store("A", "one");
  auto a = Connect("p", "A");
  Connect("p", "X");            // same project and driver type, not in the group
  Connect("q", "A");            // another project
  Connect("p", "O", "opcua");   // another driver type
  // Every call to the played platform fails, so the group's tables cannot be read.
  platform_.rec.SetAnswer([](const std::string&, grpc::ServerContext*, ::api::Response*) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "down");
  });

  auto e = Failure([&] { drv_.Reload(ctx_, "http", "p", "g"); });
  EXPECT_EQ(e.StatusCode(), 400);
  EXPECT_EQ(e.Code(), 130010019);
  // With origin "http" the failure is only thrown. With "grpc" it is also recorded on the
  // connected start streams.
  EXPECT_TRUE(drv_.Error.Get("p", "A").empty()) << "only a start stream's reload records errors";

  e = Failure([&] { drv_.Reload(ctx_, "grpc", "p", "g"); });
  EXPECT_EQ(e.Code(), 130010019);
  // X is not stored in the group but shares the project and driver type with A, so it also gets
  // the error. The other project and the other driver type do not.
  for (const char* id : {"A", "X"}) {
    auto errors = drv_.Error.Get("p", id);
    ASSERT_EQ(errors.size(), 1u) << id;
    EXPECT_EQ(errors[0].code(), ::driver::Error_ErrorCode_Start);
    EXPECT_EQ(errors[0].message(), e.Error()) << id;
  }
  EXPECT_TRUE(drv_.Error.Get("q", "A").empty());
  EXPECT_TRUE(drv_.Error.Get("p", "O").empty());
  EXPECT_TRUE(a->Written().empty());
}

// The two cases fail with different codes: a group with nothing stored fails before any table
// lookup, and a stored instance with no connection fails after it.
TEST_F(StoredGroup, GroupWithoutInstances) {
  Connect("p", "A");
  EXPECT_EQ(Failure([&] { drv_.Reload(ctx_, "grpc", "p", "g"); }).Code(), 130030027);
  EXPECT_TRUE(TableCalls().empty());
  // Stored but none connected.
  Store("A2", "one");
  EXPECT_EQ(Failure([&] { drv_.Reload(ctx_, "grpc", "p", "g"); }).Code(), 130010014);
}

TEST_F(StoredGroup, AutoReloadRunPushesOnlyChangesAndRetriesAFailedPush) {
  auto init = kit::cron::InitCron();
  kit::cron::CustomCron cron(init.cron);
  drv_.Cron = &cron;
  drvsvc::config::C.Service.Timeout = 20;
  // Auto-reload is enabled with an expression that fires rarely, so the test runs the registered
  // job by hand through run().
  Store("M", "one", R"({"settings":{"a":1}})", R"({"enable":true,"cronExpression":"0 0 0 1 1 *"})");
  auto m = Connect("p", "M");
  drv_.Reload(ctx_, "http", "p", "g");
  ASSERT_EQ(m->Written().size(), 1u);
  ASSERT_EQ(cron.Entries().size(), 1u);
  auto run = [&] { cron.Entries().at(0).job->Run(); };

  run();  // nothing changed
  EXPECT_EQ(m->Written().size(), 1u);
  // The reload and the first run each made one lookup; the run found no difference, so it wrote
  // nothing.
  EXPECT_EQ(TableCalls().size(), 2u);

  const char* changed = R"([{"id":"T1","device":{},"devices":[{"id":"r2","name":"R2 new"}]}])";
  platform_.rec.SetAnswer(apitest::Succeed(changed));
  code_ = 500;
  // The driver answers 500: the push is written but fails, so the next run still sees the change.
  run();  // the push fails: the old snapshots stay
  EXPECT_EQ(m->Written().size(), 2u);
  code_ = 200;
  run();  // so the next run pushes again
  ASSERT_EQ(m->Written().size(), 3u);
  EXPECT_EQ(Config(m, 2)["tables"][0]["devices"][0]["name"], "R2 new");
  run();  // and then nothing is left to push
  EXPECT_EQ(m->Written().size(), 3u);

  // A changed device setting alone is a change too.
  drvsvc::entity::DriverInstance row;
  // Only Device is filled in the row passed to Update; the records returned by the platform are
  // unchanged, so any push comes from the setting alone.
  row.Device = R"({"settings":{"a":2}})";
  instances_->Update(ctx_, "p", "M", row);
  run();
  ASSERT_EQ(m->Written().size(), 4u);
  EXPECT_EQ(Config(m, 3)["device"], json::parse(R"({"settings":{"a":2}})"));
  init.cleanup();
}

}  // namespace
