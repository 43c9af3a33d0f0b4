// The service as drivers and users meet it: the driver binary on the test servers with the
// platform played in this process (found through the registry in etcd), a driver played by a
// gRPC client written from the schema, and HTTP calls with a real project token.
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "driver/driverrpc/played_driver.h"
#include "e2e/service.h"
#include "facade.h"
#include "kit/app/helpers.h"
#include "kit/httpserver/support.h"

namespace {

using namespace std::chrono_literals;
using apptest::Eventually;
using driverrpc_test::Identity;
namespace http = kit::httpserver::testing;

constexpr const char* kProject = "p1";

// The platform's answers (see e2e::TableAnswer): the command "set" of d1 scales one number.
grpc::Status PlatformAnswer(const std::string& method, grpc::ServerContext* ctx, ::api::Response* resp) {
  static const apitest::Answer answer =
      e2e::TableAnswer(R"([{"name":"set","params":{},"form":[{"type":"number","fixed":1,)"
                       R"("tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":4095}}]}])");
  return answer(method, ctx, resp);
}

class RoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.rec.SetAnswer(PlatformAnswer);
    settings_ = e2e::TestSettings(dir_.Path());
    found_ = e2e::UsePlayedPlatform(platform_, settings_);
    process_ = std::make_unique<e2e::Process>(std::vector<std::string>{"-conf", e2e::WriteSettings(dir_.Path(), settings_)});
    auto etcd = apptest::SharedEtcd();
    ASSERT_TRUE(Eventually([&] { return !e2e::Registered(*etcd, settings_.serverName).empty(); }, 30s))
        << process_->Output();

    token_ = e2e::ProjectToken(settings_, kProject, "u1");
    stub_ = e2e::DriverStub(settings_);
  }
  void TearDown() override {
    process_->Signal(SIGTERM);
    EXPECT_EQ(process_->WaitExit(30s), 0) << process_->Output();
  }
  // Stops the service and starts it again on the same settings and store.
  void Restart() {
    process_->Signal(SIGTERM);
    ASSERT_EQ(process_->WaitExit(30s), 0) << process_->Output();
    process_ = std::make_unique<e2e::Process>(std::vector<std::string>{"-conf", e2e::WriteSettings(dir_.Path(), settings_)});
    auto etcd = apptest::SharedEtcd();
    ASSERT_TRUE(Eventually([&] { return !e2e::Registered(*etcd, settings_.serverName).empty(); }, 30s))
        << process_->Output();
  }

  // The instance inst1 of group g1 (which serves t1), stored over HTTP.
  static inline const Identity kInstance{kProject, "modbus", "inst-1", "inst1"};
  void StoreInstance() {
    const auto created = Call("POST", "/driver/driverInstance",
                              R"({"id":"inst1","name":"inst-1","driverType":"modbus","runMode":"one",)"
                              R"("distributed":"all","groupId":"g1"})");
    ASSERT_EQ(created.status, 200) << created.body;
  }
  static std::string StartAnswer(const ::driver::StartRequest&) { return R"({"code":200,"result":null})"; }
  static std::string DoneAnswer(const ::driver::RunRequest&) { return R"({"code":200,"result":{"done":true}})"; }

  std::uint16_t Port() const { return static_cast<std::uint16_t>(settings_.httpPort); }
  // A command of t1/d1 sent on a connection of the test's own, which it can close to leave.
  boost::asio::ip::tcp::socket SendCommand(boost::asio::io_context& ioc) const {
    namespace net = boost::asio;
    net::ip::tcp::socket sock(ioc);
    sock.connect({net::ip::make_address("127.0.0.1"), Port()});
    const std::string body = R"({"table":"t1","tableData":"d1","name":"set","params":{"speed":1}})";
    net::write(sock, net::buffer("POST /driver/driver/command HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                                 "\r\nx-request-project: " + kProject + "\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    return sock;
  }
  http::Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return e2e::Call(settings_, token_, kProject, method, path, body);
  }

  apitest::FacadePlatform platform_;
  std::vector<std::unique_ptr<apitest::Instance>> found_;
  e2e::TempDir dir_;
  e2e::Settings settings_;
  std::unique_ptr<e2e::Process> process_;
  std::string token_;
  std::unique_ptr<driver::DriverService::Stub> stub_;
};

TEST_F(RoundTripTest, AStoredDriverConnectsReceivesItsConfigurationAndAnswersACommand) {
  const auto created = Call("POST", "/driver/driverInstance",
                            R"({"id":"inst1","name":"inst-1","driverType":"modbus","runMode":"one",)"
                            R"("distributed":"all","groupId":"g1"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.Json()["InsertedID"], "inst1") << created.body;

  const Identity id{kProject, "modbus", "inst-1", "inst1"};
  const auto ok = [](const auto&) { return std::string(R"({"code":200,"result":null})"); };
  driverrpc_test::StartPlayed start(id, driverrpc_test::StartOn(*stub_), ok);
  // The driver carries out every command and answers with what it did.
  driverrpc_test::RunPlayed run(id, driverrpc_test::RunOn(*stub_), [](const ::driver::RunRequest& q) {
    return nlohmann::json{{"code", 200}, {"error", ""}, {"result", {{"done", q.serialno()}}}}.dump();
  });

  // The start stream connecting pushes the group's configuration.
  ASSERT_TRUE(start.WaitReceived(1)) << process_->Output();
  const auto config = nlohmann::json::parse(start.Received().front().config());
  EXPECT_EQ(config["id"], "inst1") << config.dump();
  ASSERT_EQ(config["tables"].size(), 1u) << config.dump();
  EXPECT_EQ(config["tables"][0]["id"], "t1");
  EXPECT_EQ(config["tables"][0]["devices"][0]["id"], "d1");

  // A command over HTTP reaches the driver serving the table, and its answer comes back.
  const auto sent = Call("POST", "/driver/driver/command",
                         R"({"table":"t1","tableData":"d1","name":"set","params":{"speed":12.5}})");
  ASSERT_EQ(sent.status, 200) << sent.body << "\n" << process_->Output();
  ASSERT_TRUE(run.WaitReceived(1));
  const auto cmd = run.Received().front();
  EXPECT_EQ(cmd.tableid(), "t1");
  EXPECT_EQ(cmd.id(), "d1");
  EXPECT_FALSE(cmd.serialno().empty());
  EXPECT_NE(sent.body.find(cmd.serialno()), std::string::npos) << sent.body;

  // Its instruction record and the service's status report of the run can be read back.
  const auto records = Call("GET", "/driver/instruct");
  ASSERT_EQ(records.status, 200) << records.body;
  ASSERT_EQ(records.Json().size(), 1u) << records.body;
  const auto record = records.Json()[0];
  const std::string recordId = record["id"];
  const auto one = Call("GET", "/driver/instruct/" + recordId);
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.Json()["command"]["name"], "set") << one.body;
  ASSERT_EQ(record["logs"].size(), 1u) << records.body;
  const auto log = record["logs"][0];
  EXPECT_EQ(log["serialNo"], cmd.serialno());
  EXPECT_EQ(log["type"], "驱动管理");
  EXPECT_EQ(log["status"], "成功");
  const auto report = Call("GET", "/driver/instructLog/" + log["id"].get<std::string>());
  ASSERT_EQ(report.status, 200) << report.body;
  EXPECT_EQ(report.Json()["serialNo"], cmd.serialno()) << report.body;

  const auto listed = Call("GET", "/driver/driverInstance");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find("\"inst1\""), std::string::npos) << listed.body;

  // A stream naming an instance that is not stored is refused and registers nothing.
  driverrpc_test::RunPlayed ghost({kProject, "modbus", "ghost", "ghost"}, driverrpc_test::RunOn(*stub_), ok);
  const auto refused = ghost.WaitEnd();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::PERMISSION_DENIED) << refused.error_message();

  // Without a token nothing is served over HTTP; over gRPC the driver-facing calls are, the
  // service-facing ones are not.
  EXPECT_EQ(http::Get(Port(), "/driver/driverInstance").status, 401);
  {
    grpc::ClientContext c;
    driver::HealthCheckRequest q;
    driver::HealthCheckResponse r;
    q.set_service("inst1");
    EXPECT_TRUE(stub_->HealthCheck(&c, q, &r).ok());
  }
  for (const char* method : {"ChangeCommand", "BatchCommand", "HttpProxy"}) {
    grpc::ClientContext c;
    c.AddMetadata("x-request-project", kProject);
    ::api::Response r;
    grpc::Status st;
    if (std::string(method) == "ChangeCommand") {
      st = stub_->ChangeCommand(&c, ::api::UpdateRequest(), &r);
    } else if (std::string(method) == "BatchCommand") {
      st = stub_->BatchCommand(&c, ::api::CreateRequest(), &r);
    } else {
      st = stub_->HttpProxy(&c, ::driver::ClientHttpProxyRequest(), &r);
    }
    EXPECT_FALSE(st.ok()) << method;
    EXPECT_NE(st.error_message().find("元数据中无Token认证信息"), std::string::npos) << method << ": " << st.error_message();
  }
}

// A client that closes its connection while its command waits for a silent driver ends the
// command: the record and a failure report are stored at once, and the driver's late answer is
// not taken for a success.
TEST_F(RoundTripTest, AClientThatGoesAwayEndsItsCommand) {
  // No bound of the command's own ends it within the waits below: only its client's leaving can.
  settings_.httpTimeout = 300;
  ASSERT_NO_FATAL_FAILURE(Restart());
  ASSERT_NO_FATAL_FAILURE(StoreInstance());
  const Identity id = kInstance;
  driverrpc_test::StartPlayed start(id, driverrpc_test::StartOn(*stub_), StartAnswer);
  // The driver holds its answers until the test lets them go.
  std::promise<void> letGo;
  const std::shared_future<void> goes = letGo.get_future().share();
  driverrpc_test::RunPlayed run(id, driverrpc_test::RunOn(*stub_), [goes](const ::driver::RunRequest& q) {
    goes.wait();
    return DoneAnswer(q);
  });
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Release() { (*this)(); }  // before the driver's stream ends
  } release{letGo};
  ASSERT_TRUE(start.WaitReceived(1)) << process_->Output();

  boost::asio::io_context ioc;
  auto sock = SendCommand(ioc);
  ASSERT_TRUE(run.WaitReceived(1)) << process_->Output();
  const std::string serial = run.Received()[0].serialno();
  sock.close();

  // The status of the report of the command with that serial number; "" while there is none.
  auto reportStatus = [&]() -> std::string {
    const auto records = Call("GET", "/driver/instruct");
    const auto list = records.status == 200 ? records.Json() : nlohmann::json();
    if (!list.is_array()) return "";
    for (const auto& record : list) {
      const auto logs = record.value("logs", nlohmann::json());  // none while the record is new
      if (logs.is_array() && logs.size() == 1 && logs[0].value("serialNo", "") == serial) return logs[0].value("status", "");
    }
    return "";
  };
  // While the driver still holds its answer, the command has ended as a failure.
  ASSERT_TRUE(Eventually([&] { return reportStatus() == "失败"; }, 60s)) << process_->Output();
  // The late answer, then a second command on the same stream: once that one is answered, the
  // service has read the late answer too.
  release();
  const auto next = Call("POST", "/driver/driver/command", R"({"table":"t1","tableData":"d1","name":"set","params":{"speed":1}})");
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(reportStatus(), "失败") << process_->Output();
  EXPECT_EQ(Call("GET", "/driver/instruct").Json().size(), 2u);
}

// A client that leaves while its command's operation-log entry is on its way to the platform:
// the entry still arrives and is answered there, not cancelled along with the client's request.
TEST_F(RoundTripTest, AClientThatLeavesWhileTheLogIsSentStillLeavesTheEntry) {
  ASSERT_NO_FATAL_FAILURE(StoreInstance());
  const Identity id = kInstance;
  driverrpc_test::StartPlayed start(id, driverrpc_test::StartOn(*stub_), StartAnswer);
  driverrpc_test::RunPlayed run(id, driverrpc_test::RunOn(*stub_), DoneAnswer);
  ASSERT_TRUE(start.WaitReceived(1)) << process_->Output();

  // The log service holds each entry until the test lets it go, and notes whether the service
  // gave the call up meanwhile.
  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false, released = false, cancelled = false, answered = false;
  };
  auto held = std::make_shared<Held>();
  platform_.rec.SetAnswer([held](const std::string& method, grpc::ServerContext* ctx, ::api::Response* resp) {
    if (method != "/core.LogService/Create") return PlatformAnswer(method, ctx, resp);
    std::unique_lock lk(held->mu);
    held->arrived = true;
    held->cv.notify_all();
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!held->released && !ctx->IsCancelled() && std::chrono::steady_clock::now() < until)
      held->cv.wait_for(lk, 5ms);
    held->cancelled = ctx->IsCancelled();
    held->answered = !held->cancelled;
    held->cv.notify_all();
    if (held->cancelled) return grpc::Status(grpc::StatusCode::CANCELLED, "given up");
    resp->set_status(true);
    resp->set_result(R"({"id":"log-1"})");
    return grpc::Status::OK;
  });

  boost::asio::io_context ioc;
  auto sock = SendCommand(ioc);
  {
    std::unique_lock lk(held->mu);
    ASSERT_TRUE(held->cv.wait_for(lk, 30s, [&] { return held->arrived; })) << process_->Output();
  }
  sock.close();
  {
    // A call tied to the client's request is given up as soon as the service sees the client go,
    // well within this wait.
    std::unique_lock lk(held->mu);
    EXPECT_FALSE(held->cv.wait_for(lk, 2s, [&] { return held->cancelled; })) << process_->Output();
    held->released = true;
    held->cv.notify_all();
    ASSERT_TRUE(held->cv.wait_for(lk, 30s, [&] { return held->answered || held->cancelled; }));
    EXPECT_TRUE(held->answered);
  }
  std::vector<nlohmann::json> entries;
  for (const auto& c : platform_.rec.Calls())
    if (c.method == "/core.LogService/Create") entries.push_back(nlohmann::json::parse(c.Request<::api::CreateRequest>().data()));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["type"], "发送指令");
  EXPECT_NE(entries[0]["message"].get<std::string>().find("指令执行成功"), std::string::npos) << entries[0].dump();
  EXPECT_TRUE(Eventually([&] { return Call("GET", "/driver/instruct").body.find("成功") != std::string::npos; }, 10s));
  EXPECT_EQ(process_->Output().find("保存指令执行日志错误"), std::string::npos) << process_->Output();
}

// TERM with many drivers connected and no command in flight: the driver streams end at once, the
// process exits cleanly without waiting out the gRPC grace, and the clean-ups run in order.
TEST_F(RoundTripTest, TermWithManyConnectedDriversExitsAtOnce) {
  constexpr int kDrivers = 50;
  std::vector<std::unique_ptr<driverrpc_test::RunPlayed>> runs;
  for (int i = 0; i < kDrivers; ++i) {
    const std::string id = "term" + std::to_string(i);
    const auto created = Call("POST", "/driver/driverInstance",
                              R"({"id":")" + id + R"(","name":")" + id + R"(","driverType":"modbus","runMode":"one",)"
                              R"("distributed":"all","groupId":"g)" + id + R"("})");
    ASSERT_EQ(created.status, 200) << created.body;
    runs.push_back(std::make_unique<driverrpc_test::RunPlayed>(Identity{kProject, "modbus", id, id},
                                                               driverrpc_test::RunOn(*stub_), nullptr));
  }
  for (int i = 0; i < kDrivers; ++i) {
    ASSERT_TRUE(Eventually(
        [&] {
          grpc::ClientContext c;
          driver::HealthCheckRequest q;
          driver::HealthCheckResponse r;
          q.set_service("term" + std::to_string(i));
          return stub_->HealthCheck(&c, q, &r).ok() && r.status() == driver::HealthCheckResponse::SERVING;
        },
        30s))
        << i;
  }
  const auto began = std::chrono::steady_clock::now();
  process_->Signal(SIGTERM);
  EXPECT_EQ(process_->WaitExit(30s), 0) << process_->Output();
  // Below the 10 s grace of running gRPC calls, which a stop that waited for the streams takes.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 9s) << process_->Output();
  for (auto& r : runs) EXPECT_EQ(r->WaitEnd().error_code(), grpc::StatusCode::UNAVAILABLE);
  const std::string out = process_->Output();
  const auto at = [&](const std::string& what) { return out.find("释放资源: " + what); };
  for (const char* lane : {"admission", "push", "batch", "event", "archive"}) {
    ASSERT_NE(at(std::string("executor ") + lane), std::string::npos) << lane << "\n" << out;
    EXPECT_LT(at(std::string("executor ") + lane), at("sql store")) << lane;
  }
  EXPECT_LT(at("archive moves"), at("executor archive"));
  EXPECT_LT(at("sql store"), at("api client"));
  // The SQLite database file alone holds the stored instances: the write-ahead log is merged.
  std::error_code none;
  const auto wal = std::filesystem::file_size(settings_.sqlitePath + "-wal", none);
  EXPECT_TRUE(none || wal == 0) << "the log still holds " << wal << " bytes";
  EXPECT_GT(std::filesystem::file_size(settings_.sqlitePath), 4096u) << "the database file holds no table";
}

// Every command answered to its caller has its instruction record and its status report stored
// for good: the process killed (SIGKILL) right after the last answer loses none of them.
TEST_F(RoundTripTest, AnsweredCommandsSurviveAKill) {
  ASSERT_NO_FATAL_FAILURE(StoreInstance());
  const Identity id = kInstance;
  driverrpc_test::StartPlayed start(id, driverrpc_test::StartOn(*stub_), StartAnswer);
  driverrpc_test::RunPlayed run(id, driverrpc_test::RunOn(*stub_), [](const ::driver::RunRequest& q) {
    return nlohmann::json{{"code", 200}, {"error", ""}, {"result", {{"done", q.serialno()}}}}.dump();
  });
  ASSERT_TRUE(start.WaitReceived(1)) << process_->Output();

  // Callers side by side, so that their writes meet in the store.
  constexpr int kCallers = 8;
  constexpr int kEach = 5;
  std::vector<std::vector<long>> statuses(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n)
        statuses[i].push_back(Call("POST", "/driver/driver/command",
                                   R"({"table":"t1","tableData":"d1","name":"set","params":{"speed":)" +
                                       std::to_string(i * kEach + n) + "}}")
                                  .status);
    });
  }
  for (auto& c : callers) c.join();
  for (const auto& s : statuses) ASSERT_EQ(s, std::vector<long>(kEach, 200)) << process_->Output();

  process_->Signal(SIGKILL);
  ASSERT_EQ(process_->WaitExit(30s), -1);
  ASSERT_FALSE(process_->Running());
  process_ = std::make_unique<e2e::Process>(std::vector<std::string>{"-conf", e2e::WriteSettings(dir_.Path(), settings_)});
  // The killed process's registration may still stand: the new one serves once it listens.
  ASSERT_TRUE(Eventually(
      [&] {
        namespace net = boost::asio;
        net::io_context ioc;
        net::ip::tcp::socket sock(ioc);
        boost::system::error_code ec;
        sock.connect({net::ip::make_address("127.0.0.1"), Port()}, ec);
        return !ec;
      },
      60s))
      << process_->Output();
  const auto records = Call("GET", "/driver/instruct?query=%7B%22limit%22%3A1000%7D");
  ASSERT_EQ(records.status, 200) << records.body << process_->Output();

  std::set<std::string> sent;
  for (const auto& q : run.Received()) sent.insert(q.serialno());
  ASSERT_EQ(sent.size(), static_cast<size_t>(kCallers * kEach));
  const auto list = records.Json();
  ASSERT_EQ(list.size(), sent.size()) << records.body;
  std::set<std::string> reported;
  for (const auto& record : list) {
    ASSERT_EQ(record["logs"].size(), 1u) << record.dump();
    EXPECT_EQ(record["logs"][0]["status"], "成功") << record.dump();
    reported.insert(record["logs"][0]["serialNo"].get<std::string>());
  }
  EXPECT_EQ(reported, sent);
}

// Callers that leave right after sending their commands (closing or resetting the connection
// within a few milliseconds) leave no store connection behind inside a transaction: with idle
// connections kept, every write answered afterwards is there after a restart.
TEST_F(RoundTripTest, CommandsWhoseClientsLeaveLoseNoLaterWrite) {
  settings_.maxIdleConns = 16;
  ASSERT_NO_FATAL_FAILURE(Restart());
  ASSERT_NO_FATAL_FAILURE(StoreInstance());
  const Identity id = kInstance;
  driverrpc_test::StartPlayed start(id, driverrpc_test::StartOn(*stub_), StartAnswer);
  driverrpc_test::RunPlayed run(id, driverrpc_test::RunOn(*stub_), DoneAnswer);
  ASSERT_TRUE(start.WaitReceived(1)) << process_->Output();

  namespace net = boost::asio;
  constexpr int kCallers = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      net::io_context ioc;
      for (int n = 0; n < kEach; ++n) {
        auto sock = SendCommand(ioc);
        std::this_thread::sleep_for(std::chrono::milliseconds((i + n) % 6));
        boost::system::error_code ec;
        if ((i + n) % 2 == 0) sock.set_option(net::socket_base::linger(true, 0), ec);  // a reset
        sock.close(ec);
      }
    });
  for (auto& c : callers) c.join();

  constexpr int kInstances = 20;
  for (int i = 0; i < kInstances; ++i) {
    const std::string inst = "after" + std::to_string(i);
    const auto created = Call("POST", "/driver/driverInstance",
                              R"({"id":")" + inst + R"(","name":")" + inst + R"(","driverType":"modbus","runMode":"one",)"
                              R"("distributed":"all","groupId":"g)" + inst + R"("})");
    ASSERT_EQ(created.status, 200) << created.body << process_->Output();
  }
  ASSERT_NO_FATAL_FAILURE(Restart());
  for (int i = 0; i < kInstances; ++i) {
    const auto found = Call("GET", "/driver/driverInstance/after" + std::to_string(i));
    EXPECT_EQ(found.status, 200) << i << ": " << found.body;
    EXPECT_EQ(found.Json().value("id", ""), "after" + std::to_string(i)) << found.body;
  }
}

TEST_F(RoundTripTest, AStoredPlanIsScheduledAgainWholeAfterARestart) {
  const auto created = Call("POST", "/driver/cleancycle",
                            R"({"name":"A","cycle":1,"cycleType":"day","timeConfig":{"hms":"03:00:00"},)"
                            R"("tables":[{"id":"t1","name":"T1"}]})");
  ASSERT_EQ(created.status, 201) << created.body;
  Restart();
  // The start-up resume reads the platform's projects and schedules the stored plan with its
  // condition.
  const auto resumed = [&] {
    const std::string out = process_->Output();
    const auto at = out.find("已更新项目 [p1] 定时任务, 配置: ");
    if (at == std::string::npos) return false;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    return line.find("tables") != std::string::npos && line.find("t1") != std::string::npos;
  };
  ASSERT_TRUE(Eventually(resumed, 60s)) << process_->Output();

  // Deleted, the plan is unknown to an update.
  ASSERT_EQ(Call("DELETE", "/driver/cleancycle/A").status, 200);
  const auto patched = Call("PATCH", "/driver/cleancycle/A", R"({"name":"A","cycle":2,"cycleType":"day","timeConfig":{"hms":"04:00:00"}})");
  EXPECT_EQ(patched.status, 400) << patched.body;
  EXPECT_EQ(patched.Json(), "保存周期清除配置出错:项目 [p1] 没有指令状态定时任务 [A]");
}

}  // namespace
