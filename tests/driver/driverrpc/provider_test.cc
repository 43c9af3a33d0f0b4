// DriverProvider served in process on 127.0.0.1, drivers played by gRPC clients: admission of
// streams, pushes and commands over real streams, the end and replacement of streams, the health
// check and the checks of the service-facing calls.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "../registry/support.h"
#include "driver/driverrpc/played_driver.h"
#include "driver/driverrpc/support.h"
#include "driver/grpc/provider/provider.h"
#include "kit/auth/auther.h"
#include "kit/config/config.h"
#include "kit/grpcserver/server.h"
#include "kit/json/utf8.h"
#include "kit/redisdb/client.h"
#include "kit/sync/executor.h"
#include "kit/util/ids/ids.h"

namespace {

using namespace std::chrono_literals;
using driverrpc_test::Identity;
using driverrpc_test::ProxyPlayed;
using driverrpc_test::RunPlayed;
using driverrpc_test::StartPlayed;
using drvsvc::model::StreamKind;
using nlohmann::json;
using registry_test::Doc;
using registry_test::Failure;

std::string RequireEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') throw std::runtime_error(std::string(name) + " is not set; start scripts/services");
  return v;
}

using registry_test::Eventually;

class Provider : public driverrpc_test::StoredDriver {
 protected:
  void SetUp() override {
    StoredDriver::SetUp();
    kit::config::Redis r;
    r.Addrs = {RequireEnv("TEST_REDIS_ADDR")};
    redis_ = kit::redisdb::NewRedisDB(r);
    kit::config::JWTAuth settings;
    settings.SigningKey = "driverrpc-test-signing-key";
    settings.Expired = 3600;
    settings.RedisPrefix = "test:driverrpc:revoked:" + std::to_string(::getpid()) + ":";
    auth_ = kit::auth::auther::NewAuth(redis_.client, settings);
    executor_ = std::make_shared<kit::sync::Executor>();
    Serve(20s, nullptr);
    platform_.rec.SetAnswer(apitest::Succeed("[]"));  // the group's tables: none
  }
  // A provider with that push bound and push lane (null: the executor) on a fresh server.
  void Serve(std::chrono::seconds pushBound, std::shared_ptr<kit::sync::Executor> pushes) {
    if (server_) server_->Stop(1s);
    server_.reset();  // before the provider its stop refers to
    provider_ =
        drvsvc::provider::NewDriverProvider(auth_, drv_, nullptr, nullptr, nullptr, executor_, pushBound, pushes);
    kit::grpcserver::ServerOptions opts;
    opts.Host = "127.0.0.1";
    server_ = std::make_unique<kit::grpcserver::Server>(opts);
    provider_->Register(*server_);
    server_->Start();
    stub_ = Stub();
    drv_.Pushes = pushes ? pushes : executor_;  // where a group's merged reload runs
  }
  // A set-up that failed (a store that cannot be reached) leaves these unmade.
  void TearDown() override {
    if (server_) server_->Stop(1s);
    if (executor_) executor_->Stop();
    if (redis_.cleanup) redis_.cleanup();
    StoredDriver::TearDown();
  }

  // A stub on a connection of its own. A small window keeps what a driver that reads nothing
  // takes in before flow control holds the service's writes up small.
  std::unique_ptr<::driver::DriverService::Stub> Stub(bool smallWindow = false) {
    grpc::ChannelArguments args;
    args.SetInt("grpc.use_local_subchannel_pool", 1);
    if (smallWindow) {
      args.SetInt("grpc.http2.bdp_probe", 0);
      args.SetInt("grpc.http2.lookahead_bytes", 16 * 1024);
    }
    auto ch = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server_->Port()),
                                        grpc::InsecureChannelCredentials(), args);
    return ::driver::DriverService::NewStub(ch);
  }
  std::string Token(const std::string& project = "p") {
    return auth_->GenerateToken(kit::contextx::Context(), kit::auth::Custom{"project"}, project, "u1")
        ->GetAccessToken();
  }
  bool Registered(const std::string& id) {
    try {
      drv_.Service.GetServiceById("p", id);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  template <StreamKind K>
  bool HasStream(const std::string& id) {
    try {
      return drv_.Service.GetServiceById("p", id)->Stream<K>() != nullptr;
    } catch (const std::exception&) {
      return false;
    }
  }
  static std::string Ok(const json& result) { return Doc(200, "", result); }

  kit::redisdb::RedisDB redis_;
  std::shared_ptr<kit::auth::Auther> auth_;
  std::shared_ptr<kit::sync::Executor> executor_;
  std::unique_ptr<drvsvc::provider::DriverProvider> provider_;
  std::unique_ptr<kit::grpcserver::Server> server_;
  std::unique_ptr<::driver::DriverService::Stub> stub_;
};

const Identity kA{"p", "modbus", "Modbus", "A"};
const Identity kB{"p", "modbus", "Modbus", "B"};

TEST_F(Provider, StartStreamOfAnUnknownInstance) {
  Store("B", "one");
  StartPlayed start(kA, driverrpc_test::StartOn(*stub_), nullptr);
  auto st = start.WaitEnd();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "查询实例错误,资源不存在");
  EXPECT_TRUE(start.Received().empty());
  EXPECT_TRUE(drv_.Service.Services().empty());
}

// Identities are hex-encoded bytes of any kind; a status that quotes them is still valid text.
TEST_F(Provider, StatusesQuotingAPeersTextAreValidUTF8) {
  const Identity odd{"p", "modbus", "Modbus", "A\xff\xfe"};
  RunPlayed run(odd, driverrpc_test::RunOn(*stub_), nullptr);
  auto st = run.WaitEnd();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << st.error_message();
  EXPECT_TRUE(kit::json::utf8::Valid(st.error_message())) << st.error_message();
  EXPECT_NE(st.error_message().find("A\uFFFD\uFFFD"), std::string::npos) << st.error_message();
  EXPECT_TRUE(drv_.Service.Services().empty());
}

// Projects in schemas of their own, named for this run.
class ProviderOnServer : public Provider {
 protected:
  gormdb::driver::Dialect Dialect() const override { return gormdb::driver::Dialect::kPostgres; }
  static std::string Fresh() {
    std::string id = kit::ids::NewUUIDv4();
    std::erase(id, '-');
    return "drpc" + id.substr(0, 16);
  }
  const std::string mine_ = Fresh();
  const std::string other_ = mine_ + "o";
};

TEST_F(ProviderOnServer, StreamsNamingAnotherProjectsInstanceAreRefused) {
  Store("A", "one", false, other_);
  const Identity id{mine_, "modbus", "Modbus", "A"};
  StartPlayed start(id, driverrpc_test::StartOn(*stub_), nullptr);
  auto st = start.WaitEnd();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message().rfind("查询实例错误,", 0), 0u) << st.error_message();
  RunPlayed run(id, driverrpc_test::RunOn(*stub_), nullptr);
  st = run.WaitEnd();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << st.error_message();
  EXPECT_TRUE(start.Received().empty());
  EXPECT_TRUE(drv_.Service.Services().empty());
  // In its own project the same identity is admitted.
  RunPlayed own({other_, "modbus", "Modbus", "A"}, driverrpc_test::RunOn(*stub_), nullptr);
  EXPECT_TRUE(Eventually([&] { return drv_.Service.Services().size() == 1; }));
}

TEST_F(Provider, ConnectPushCommandAndEnd) {
  Store("A", "one");
  Store("B", "node");
  auto echo = [](const ::driver::RunRequest& r) {
    return Ok({{"table", r.tableid()}, {"id", r.id()}, {"command", json::parse(r.command())}});
  };
  StartPlayed startA(kA, driverrpc_test::StartOn(*stub_), [](const auto&) { return Ok(nullptr); });
  RunPlayed runA(kA, driverrpc_test::RunOn(*stub_), echo);
  ASSERT_TRUE(startA.WaitReceived(1));
  EXPECT_EQ(json::parse(startA.Received()[0].config())["id"], "A");
  ASSERT_TRUE(Eventually([&] { return HasStream<StreamKind::kRun>("A"); }));

  auto result = drv_.GrpcRun(ctx_, "p", "A", "T1", "r1", "sn", R"({"name":"open"})");
  EXPECT_EQ(result, json::parse(R"({"table":"T1","id":"r1","command":{"name":"open"}})"));

  // A second instance's start stream pushes the whole group again.
  StartPlayed startB(kB, driverrpc_test::StartOn(*stub_), [](const auto&) { return Ok(nullptr); });
  ASSERT_TRUE(startB.WaitReceived(1));
  ASSERT_TRUE(startA.WaitReceived(2));

  // The run stream's end removes the whole service, start stream included; no push.
  EXPECT_TRUE(runA.Close().ok());
  ASSERT_TRUE(Eventually([&] { return !Registered("A"); }));
  EXPECT_TRUE(Registered("B"));
  // The start stream's end pushes to the instances still connected.
  EXPECT_TRUE(startA.Close().ok());
  EXPECT_TRUE(startB.WaitReceived(2));
  EXPECT_EQ(startA.Received().size(), 2u);
}

TEST_F(Provider, ReconnectBeforeTheOldEndIsNoticed) {
  Store("A", "one");
  auto answering = [](std::string who) { return [who](const ::driver::RunRequest&) { return Ok(who); }; };
  auto oldConn = std::make_unique<RunPlayed>(kA, driverrpc_test::RunOn(*stub_), answering("old"));
  ASSERT_TRUE(Eventually([&] { return HasStream<StreamKind::kRun>("A"); }));
  auto stub2 = Stub();
  RunPlayed newConn(kA, driverrpc_test::RunOn(*stub2), answering("new"));
  ASSERT_TRUE(Eventually([&] { return drv_.GrpcRun(ctx_, "p", "A", "T", "r", "s", "{}") == json("new"); }));
  // The old connection goes away only now; its end is answered once the service has handled it.
  EXPECT_TRUE(oldConn->Close().ok());
  oldConn.reset();
  ASSERT_TRUE(Registered("A"));
  EXPECT_EQ(drv_.GrpcRun(ctx_, "p", "A", "T", "r", "s", "{}"), json("new"));
}

TEST_F(Provider, HealthCheck) {
  auto check = [&](const std::string& service, const std::string& project) {
    grpc::ClientContext c;
    if (!project.empty()) c.AddMetadata("projectid", kit::ids::HexEncode(project));
    ::driver::HealthCheckRequest req;
    req.set_service(service);
    ::driver::HealthCheckResponse resp;
    EXPECT_TRUE(stub_->HealthCheck(&c, req, &resp).ok());
    return resp;
  };
  auto gone = check("A", "");
  EXPECT_EQ(gone.status(), ::driver::HealthCheckResponse::SERVICE_UNKNOWN);
  ASSERT_EQ(gone.errors_size(), 1);
  EXPECT_EQ(gone.errors(0).code(), ::driver::Error_ErrorCode_Health);
  EXPECT_EQ(gone.errors(0).message(), "未找到运行的驱动服务");

  Store("A", "one");
  RunPlayed run(kA, driverrpc_test::RunOn(*stub_), nullptr);
  ASSERT_TRUE(Eventually([&] { return Registered("A"); }));
  for (const char* text : {"first", "second"}) {
    ::driver::Error e;
    e.set_code(::driver::Error_ErrorCode_Start);
    e.set_message(text);
    drv_.Error.Set("p", "A", e);
  }
  auto two = check("A", "p");
  EXPECT_EQ(two.status(), ::driver::HealthCheckResponse::SERVING);
  ASSERT_EQ(two.errors_size(), 2);
  EXPECT_EQ(two.errors(0).message(), "first");
  EXPECT_EQ(two.errors(1).message(), "second");
  auto none = check("A", "");  // found in whichever project holds it
  EXPECT_EQ(none.status(), ::driver::HealthCheckResponse::SERVING);
  EXPECT_EQ(none.errors_size(), 0);
  EXPECT_EQ(check("A", "q").status(), ::driver::HealthCheckResponse::SERVICE_UNKNOWN);
}

TEST_F(Provider, ServiceCallsNeedTokenAndProject) {
  struct Case {
    std::string name, token, project, error;
  };
  const std::vector<Case> cases = {
      {"no token", "", "p", "无Token认证信息"},
      {"no project", Token(), "", "无项目信息"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto meta = [&](grpc::ClientContext& cc) {
      if (!c.token.empty()) cc.AddMetadata("authorization", c.token);
      if (!c.project.empty()) cc.AddMetadata("x-request-project", c.project);
    };
    api::Response resp;
    grpc::ClientContext c1, c2, c3;
    meta(c1);
    meta(c2);
    meta(c3);
    EXPECT_EQ(stub_->ChangeCommand(&c1, api::UpdateRequest(), &resp).error_message(), c.error);
    EXPECT_EQ(stub_->BatchCommand(&c2, api::CreateRequest(), &resp).error_message(), c.error);
    EXPECT_EQ(stub_->HttpProxy(&c3, ::driver::ClientHttpProxyRequest(), &resp).error_message(), c.error);
  }
}

TEST_F(Provider, ChangeCommandDecodesAndRuns) {
  auto call = [&](const std::string& data) {
    grpc::ClientContext c;
    c.AddMetadata("authorization", Token());
    c.AddMetadata("x-request-project", "p");
    api::UpdateRequest req;
    req.set_id("not read");
    req.set_data(data);
    api::Response resp;
    return stub_->ChangeCommand(&c, req, &resp);
  };
  auto st = call("{");
  EXPECT_EQ(st.error_message().rfind("unmarshal req data err,", 0), 0u) << st.error_message();
  // The run's own refusal comes back with its text.
  EXPECT_EQ(call(R"({"table":"T","tableData":"r","name":"open","retry":-1})").error_message(), "重试次数不能为负数");
}

TEST_F(Provider, BatchCommandAnswersTheBatchIdAsJsonText) {
  auto call = [&](const std::string& data, api::Response& resp) {
    grpc::ClientContext c;
    c.AddMetadata("authorization", Token());
    c.AddMetadata("x-request-project", "p");
    api::CreateRequest req;
    req.set_data(data);
    return stub_->BatchCommand(&c, req, &resp);
  };
  api::Response resp;
  auto st = call("[", resp);
  EXPECT_EQ(st.error_message().rfind("unmarshal req data err,", 0), 0u) << st.error_message();
  // The batch's own checks come back with their texts.
  EXPECT_EQ(call(R"({"tableId":"T","tableDataIds":["r"],"type":"all","command":{"name":"open","retry":-1}})", resp)
                .error_message(),
            "重试次数不能为负数");
  // An "all" batch with no serving instance still answers its id; the failure is in its log.
  ASSERT_TRUE(call(R"({"tableId":"T","tableDataIds":["r"],"type":"all","command":{"name":"open"}})", resp).ok());
  EXPECT_TRUE(resp.status());
  EXPECT_EQ(resp.code(), 200);
  auto id = json::parse(resp.result());
  ASSERT_TRUE(id.is_string()) << resp.result();
  EXPECT_FALSE(id.get<std::string>().empty());
}

TEST_F(Provider, HttpProxy) {
  Store("A", "one");
  ProxyPlayed proxy(kA, driverrpc_test::ProxyOn(*stub_),
                    [](const ::driver::HttpProxyRequest& r) { return Ok({{"type", r.type()}, {"body", r.data()}}); });
  ASSERT_TRUE(Eventually([&] { return HasStream<StreamKind::kHttpProxy>("A"); }));
  auto call = [&](const std::string& headers, api::Response& resp) {
    grpc::ClientContext c;
    c.AddMetadata("authorization", Token());
    c.AddMetadata("x-request-project", "p");
    ::driver::ClientHttpProxyRequest req;
    req.set_projectid("other");  // not read
    req.set_groupid("g");
    req.set_type("GET");
    req.set_headers(headers);
    req.set_data("payload");
    return stub_->HttpProxy(&c, req, &resp);
  };
  api::Response resp;
  auto st = call(R"({"Accept":"text/plain"})", resp);
  EXPECT_EQ(st.error_message().rfind("不能解析请求头,", 0), 0u) << st.error_message();
  EXPECT_TRUE(proxy.Received().empty());

  ASSERT_TRUE(call("", resp).ok());
  EXPECT_TRUE(resp.status());
  EXPECT_EQ(resp.code(), 200);
  EXPECT_EQ(json::parse(resp.result()), json::parse(R"({"type":"GET","body":"payload"})"));
  ASSERT_TRUE(call(R"({"Accept":["text/plain"]})", resp).ok());
  auto got = proxy.Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].headers(), "");
  EXPECT_EQ(json::parse(got[1].headers()), json::parse(R"({"Accept":["text/plain"]})"));
}

TEST_F(Provider, UpdateTableData) {
  auto call = [&](const std::string& data, ::driver::Response& resp) {
    grpc::ClientContext c;
    ::driver::Request req;
    req.set_project("p");
    req.set_data(data);
    return stub_->UpdateTableData(&c, req, &resp);
  };
  auto updates = [&] {
    size_t n = 0;
    for (const auto& c : platform_.rec.Calls()) n += c.method.find("TableDataService/Update") != std::string::npos;
    return n;
  };
  ::driver::Response resp;
  EXPECT_FALSE(call("not json", resp).ok());
  EXPECT_EQ(updates(), 0u);
  platform_.rec.SetAnswer(apitest::Succeed(R"({"id":"r1","v":2})"));
  ASSERT_TRUE(call(R"({"table":"T1","id":"r1","data":{"v":2}})", resp).ok());
  EXPECT_EQ(updates(), 1u);
  EXPECT_TRUE(resp.status());
  EXPECT_EQ(resp.code(), 200);
  EXPECT_EQ(json::parse(resp.result()), json::parse(R"({"id":"r1","v":2})"));
}

// A driver whose connection is alive but which reads nothing while its commands time out: when
// it reads again it gets at most the one write that was handed to gRPC, never the requests whose
// callers were told they failed.
TEST_F(Provider, AStalledDriverNeverReceivesCommandsWhoseCallersGaveUp) {
  Store("A", "one");
  auto stub = Stub(/*smallWindow=*/true);
  RunPlayed run(kA, driverrpc_test::RunOn(*stub), [](const ::driver::RunRequest& r) { return Ok(r.serialno()); },
                /*paused=*/true);
  ASSERT_TRUE(Eventually([&] { return HasStream<StreamKind::kRun>("A"); }));
  const std::string big(200 * 1024, 'x');
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&, i] {
      auto [ctx, cancel] = kit::contextx::WithTimeout(kit::contextx::Context(), 500ms);
      auto e = Failure([&] { drv_.GrpcRun(ctx, "p", "A", "T", "r", "late" + std::to_string(i), "\"" + big + "\""); });
      EXPECT_EQ(e.Code(), 130010028) << e.what();
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(drv_.Service.GetServiceById("p", "A")->GetRunStreamServer()->Queued(), 0u);

  run.Resume();
  EXPECT_EQ(drv_.GrpcRun(ctx_, "p", "A", "T", "r", "fresh", "{}"), json("fresh"));
  auto got = run.Received();
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got.back().serialno(), "fresh");
  EXPECT_LE(got.size(), 2u) << "requests of callers that gave up reached the driver";
}

// A request the server could not send (above its message size limit) is refused before it is
// queued, and the driver's stream stays: the next command goes through. The stream the service
// built carries the bounds it is meant to.
TEST_F(Provider, ACommandAboveTheSendLimitIsRefusedAndTheDriverStaysConnected) {
  Store("A", "one");
  RunPlayed run(kA, driverrpc_test::RunOn(*stub_), [](const ::driver::RunRequest& r) { return Ok(r.serialno()); });
  ASSERT_TRUE(Eventually([&] { return HasStream<StreamKind::kRun>("A"); }));
  EXPECT_EQ(drv_.Service.GetServiceById("p", "A")->GetRunStreamServer()->Limits(),
            (drvsvc::model::QueueLimits{.count = 256, .bytes = 16u << 20, .message = 16u << 20}));
  const std::string big(17u << 20, 'x');
  auto e = Failure([&] { drv_.GrpcRun(ctx_, "p", "A", "T", "r", "big", "\"" + big + "\""); });
  EXPECT_EQ(e.StatusCode(), 400);
  EXPECT_EQ(e.Code(), 130010027);
  EXPECT_NE(e.Error().find("send limit of 16777216 bytes"), std::string::npos) << e.Error();
  EXPECT_EQ(drv_.GrpcRun(ctx_, "p", "A", "T", "r", "next", "{}"), json("next"));
  EXPECT_TRUE(Registered("A"));
  auto got = run.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].serialno(), "next");
}

// A push stuck on a silent start stream holds up its group: a later reload of the group is merged
// into the one after it, and its caller waits only as long as its own Context lasts; the stream
// admissions go on meanwhile.
TEST_F(Provider, AMergedReloadsWaitEndsWithItsContext) {
  Store("A", "one");
  Store("B", "node");
  StartPlayed silent(kA, driverrpc_test::StartOn(*stub_), nullptr);
  ASSERT_TRUE(silent.WaitReceived(1));  // the connect push waits for A, holding the lock
  auto [ctx, cancel] = kit::contextx::WithTimeout(kit::contextx::Context(), 300ms);
  const auto began = std::chrono::steady_clock::now();
  try {
    drv_.Reload(ctx, "http", "p", "g");
    ADD_FAILURE() << "the second push went through";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "context deadline exceeded");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "waited for the stuck push";
  RunPlayed run(kB, driverrpc_test::RunOn(*stub_), nullptr);
  EXPECT_TRUE(Eventually([&] { return HasStream<StreamKind::kRun>("B"); }));
}

// A stop ends the driver streams at once instead of giving them the grace they would never use
// up by themselves; a driver that connects during the stop is refused.
TEST_F(Provider, AStopEndsTheDriverStreamsAtOnce) {
  std::vector<std::unique_ptr<RunPlayed>> runs;
  std::vector<std::unique_ptr<StartPlayed>> starts;
  for (int i = 0; i < 10; ++i) {
    const std::string id = "S" + std::to_string(i);
    Store(id, i == 0 ? "one" : "node");
    const Identity who{"p", "modbus", "Modbus", id};
    runs.push_back(std::make_unique<RunPlayed>(who, driverrpc_test::RunOn(*stub_), nullptr));
    starts.push_back(std::make_unique<StartPlayed>(who, driverrpc_test::StartOn(*stub_),
                                                   [](const auto&) { return Ok(nullptr); }));
  }
  ASSERT_TRUE(Eventually([&] { return drv_.Service.Services().size() == 10; }));
  // Every stream admitted before the stop: a call still on its way when the server shuts down
  // may end as cancelled by the transport rather than by the service.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(Eventually([&] { return HasStream<StreamKind::kRun>("S" + std::to_string(i)); }));
    ASSERT_TRUE(Eventually([&] { return HasStream<StreamKind::kStart>("S" + std::to_string(i)); }));
  }
  const auto began = std::chrono::steady_clock::now();
  server_->Stop(30s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s) << "the stop waited for the streams' grace";
  for (auto& r : runs) EXPECT_EQ(r->WaitEnd().error_code(), grpc::StatusCode::UNAVAILABLE);
  for (auto& s : starts) EXPECT_EQ(s->WaitEnd().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(Eventually([&] { return drv_.Service.Services().empty(); }));
}


// The push lane's threads only read and send: a push waiting for a driver's answer holds none of
// them. Pushes are bounded well beyond the tests' waits unless a test shortens the bound.
class ProviderWithOnePushThread : public Provider {
 protected:
  void SetUp() override {
    Provider::SetUp();
    kit::sync::Executor::Options o;
    o.name = "push lane";
    o.max_threads = 1;
    pushes_ = std::make_shared<kit::sync::Executor>(o);
    Serve(bound_, pushes_);
  }
  void TearDown() override {
    if (server_) server_->Stop(1s);
    if (pushes_) pushes_->Stop();
    Provider::TearDown();
  }
  std::vector<::driver::Error> Errors(const std::string& id) { return drv_.Error.Get("p", id); }

  std::chrono::seconds bound_ = 60s;
  std::shared_ptr<kit::sync::Executor> pushes_;
};

TEST_F(ProviderWithOnePushThread, AWaitForASilentDriverHoldsNoLaneThread) {
  Store("A", "one", false, "p", "g1");
  Store("C", "one", false, "p", "g2");
  auto silent = std::make_unique<StartPlayed>(kA, driverrpc_test::StartOn(*stub_), nullptr);
  ASSERT_TRUE(silent->WaitReceived(1));
  StartPlayed answering({"p", "modbus", "Modbus", "C"}, driverrpc_test::StartOn(*stub_),
                        [](const auto&) { return Ok(nullptr); });
  ASSERT_TRUE(answering.WaitReceived(1)) << "the other group's push waited for the silent driver";
  EXPECT_EQ(json::parse(answering.Received()[0].config())["id"], "C");
  EXPECT_TRUE(Eventually([&] { return provider_->PushesInFlight() == 1; })) << "only the silent one waits";
  silent.reset();
  EXPECT_TRUE(Eventually([&] { return provider_->PushesInFlight() == 0; }));
}

// A silent driver holds up only its own group's pushes: what its group asks for meanwhile
// (drivers joining and leaving) merges into one reload after the stuck one, the one lane thread
// goes on with other groups, and the merged reload runs once the stuck push ends, with the group
// as it is then.
TEST_F(ProviderWithOnePushThread, ASilentGroupHoldsUpNoOtherGroupsPush) {
  struct Case {
    const char* name;
    int churn;    // joins and leaves of B before C connects
    bool bStays;  // B joins once more and stays
  };
  const std::vector<Case> cases = {{"B joins", 0, true}, {"B joins and leaves 20 times", 20, false}};
  Store("A", "one", false, "p", "g");
  Store("B", "node", false, "p", "g");
  Store("C", "one", false, "p", "h");
  const Identity kC{"p", "modbus", "Modbus", "C"};
  auto ok = [](const auto&) { return Ok(nullptr); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto silent = std::make_unique<StartPlayed>(kA, driverrpc_test::StartOn(*stub_), nullptr);
    ASSERT_TRUE(silent->WaitReceived(1));
    for (int i = 0; i < c.churn; ++i) {
      {
        StartPlayed b(kB, driverrpc_test::StartOn(*stub_), ok);
        ASSERT_TRUE(Eventually([&] { return Registered("B"); })) << "join " << i;
      }
      // Each leave is through before the next join.
      ASSERT_TRUE(Eventually([&] { return !Registered("B"); })) << "leave " << i;
    }
    ASSERT_TRUE(Eventually([&] { return !Registered("B"); }));
    std::unique_ptr<StartPlayed> b;
    if (c.bStays) {
      b = std::make_unique<StartPlayed>(kB, driverrpc_test::StartOn(*stub_), ok);
      ASSERT_TRUE(Eventually([&] { return Registered("B"); }));
    }
    StartPlayed other(kC, driverrpc_test::StartOn(*stub_), ok);
    ASSERT_TRUE(other.WaitReceived(1)) << "another group's push waited behind the silent group";
    EXPECT_EQ(json::parse(other.Received()[0].config())["id"], "C");
    if (b) {
      EXPECT_TRUE(b->Received().empty()) << "a push of the group overtook the one in flight";
    }

    silent.reset();  // the stuck push ends; the merged reload pushes to the group as it is now
    if (b) {
      ASSERT_TRUE(b->WaitReceived(1));
      EXPECT_EQ(json::parse(b->Received()[0].config())["id"], "B");
    }
    ASSERT_TRUE(Eventually([&] { return provider_->PushesInFlight() == 0 && drv_.reloadFlights.Flying() == 0; }));
    b.reset();
    ASSERT_TRUE(Eventually([&] { return !Registered("B") && provider_->PushesInFlight() == 0; }));
  }
}

class ProviderWithShortPushes : public ProviderWithOnePushThread {
 protected:
  ProviderWithShortPushes() { bound_ = 1s; }
};

// A silent driver's push gives up with its bound and is reported as the driver's Start error.
TEST_F(ProviderWithShortPushes, ASilentDriversPushEndsWithItsBound) {
  Store("A", "one");
  StartPlayed silent(kA, driverrpc_test::StartOn(*stub_), nullptr);
  ASSERT_TRUE(silent.WaitReceived(1));
  ASSERT_TRUE(Eventually([&] { return provider_->PushesInFlight() == 0; }));
  auto errors = Errors("A");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code(), ::driver::Error_ErrorCode_Start);
  EXPECT_EQ(errors[0].message(), "执行实例 A 重载错误,发送grpc请求响应超时");
}

// Each way a push without a waiting thread ends, as the driver's next health check reports it.
TEST_F(ProviderWithOnePushThread, PushFailuresBecomeStartErrors) {
  struct Case {
    const char* name;
    std::function<std::string(const ::driver::StartRequest&)> answer;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"the driver's own failure", [](const auto&) { return Doc(500, "bad", nullptr); }, "执行实例 A 重载错误,bad"},
      {"no result document", [](const auto&) { return std::string("not json"); }, nullptr},
      {"success", [](const auto&) { return Ok(nullptr); }, ""},
  };
  Store("A", "one");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartPlayed start(kA, driverrpc_test::StartOn(*stub_), c.answer);
    ASSERT_TRUE(start.WaitReceived(1));
    ASSERT_TRUE(Eventually([&] { return provider_->PushesInFlight() == 0; }));
    auto errors = Errors("A");
    if (c.message && std::string(c.message).empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].code(), ::driver::Error_ErrorCode_Start);
      if (c.message) {
        EXPECT_EQ(errors[0].message(), c.message);
      } else {
        EXPECT_EQ(errors[0].message().rfind("执行实例 A 重载错误,", 0), 0u) << errors[0].message();
      }
    }
    EXPECT_TRUE(start.Close().ok());
    ASSERT_TRUE(Eventually([&] { return !Registered("A") && provider_->PushesInFlight() == 0; }));
    Errors("A");  // the end's push (no instance connected) leaves nothing for the next case
  }
}

// A push whose driver goes away before it answers fails at once with the stream's end, not with
// the push's bound, and holds up its group no longer.
TEST_F(ProviderWithOnePushThread, AStreamEndEndsItsWaitingPush) {
  Store("A", "one");
  auto silent = std::make_unique<StartPlayed>(kA, driverrpc_test::StartOn(*stub_), nullptr);
  ASSERT_TRUE(silent->WaitReceived(1));
  EXPECT_EQ(provider_->PushesInFlight(), 1u);
  silent.reset();  // the connection goes away
  ASSERT_TRUE(Eventually([&] { return !Registered("A") && provider_->PushesInFlight() == 0; }));
  // The group's next push goes out at once.
  StartPlayed again(kA, driverrpc_test::StartOn(*stub_), [](const auto&) { return Ok(nullptr); });
  EXPECT_TRUE(again.WaitReceived(1));
  EXPECT_TRUE(Eventually([&] { return provider_->PushesInFlight() == 0; }));
}

// The pushes of one group run side by side: the first failure ends the others' waits at once
// (a silent instance does not hold the push to its bound) and is every connected driver's Start
// error.
TEST_F(ProviderWithOnePushThread, AGroupsFirstFailedPushEndsTheOthersWaits) {
  Store("A", "one");
  Store("B", "node");
  std::atomic<int> asked{0};
  StartPlayed a(kA, driverrpc_test::StartOn(*stub_), [&](const auto&) { return ++asked == 1 ? Ok(nullptr) : ""; });
  ASSERT_TRUE(a.WaitReceived(1));
  ASSERT_TRUE(Eventually([&] { return provider_->PushesInFlight() == 0; }));
  EXPECT_TRUE(Errors("A").empty());
  StartPlayed b(kB, driverrpc_test::StartOn(*stub_), [](const auto&) { return Doc(500, "bad", nullptr); });
  ASSERT_TRUE(b.WaitReceived(1));
  ASSERT_TRUE(a.WaitReceived(2));
  ASSERT_TRUE(Eventually([&] { return provider_->PushesInFlight() == 0; })) << "A's silence held the push";
  for (const char* id : {"A", "B"}) {
    SCOPED_TRACE(id);
    auto errors = Errors(id);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code(), ::driver::Error_ErrorCode_Start);
    EXPECT_EQ(errors[0].message(), "执行实例 B 重载错误,bad");
  }
}

// A driver of the type that stays connected is told of another group's failed push; one that
// leaves before its next health check takes its unread errors with it.
TEST_F(ProviderWithOnePushThread, ADriverThatLeavesTakesItsUnreadErrorsWithIt) {
  Store("A", "one", false, "p", "g1");
  Store("C", "one", false, "p", "g2");
  const Identity kC{"p", "modbus", "Modbus", "C"};
  auto ok = [](const auto&) { return Ok(nullptr); };
  auto a = std::make_unique<StartPlayed>(kA, driverrpc_test::StartOn(*stub_), ok);
  ASSERT_TRUE(a->WaitReceived(1));
  for (bool read : {true, false}) {
    SCOPED_TRACE(read ? "A stays" : "A leaves unread");
    auto c = std::make_unique<StartPlayed>(kC, driverrpc_test::StartOn(*stub_), ok);
    ASSERT_TRUE(c->WaitReceived(1));
    ASSERT_TRUE(Eventually([&] { return provider_->PushesInFlight() == 0; }));
    c.reset();  // g2's push at the end finds no instance of its own connected
    ASSERT_TRUE(Eventually([&] { return !Registered("C") && provider_->PushesInFlight() == 0; }));
    if (read) {
      auto errors = Errors("A");
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].code(), ::driver::Error_ErrorCode_Start);
      continue;
    }
    a.reset();
    ASSERT_TRUE(Eventually([&] { return !Registered("A") && provider_->PushesInFlight() == 0; }));
    EXPECT_TRUE(Errors("A").empty());
  }
}

}  // namespace
