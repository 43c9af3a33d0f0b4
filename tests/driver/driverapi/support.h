// What the HTTP handler tests share: the kit's HTTP server on 127.0.0.1 with the token check over
// the real Redis, the driver records in a SQLite file of the test's own, the platform played in
// process behind a real API client (users, table schemas and records answered from fixed
// values), the operation service played over HTTP, and the handler objects under test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/api/driver_api.h"
#include "driver/api/driver_records.h"
#include "driver/bll/driver.h"
#include "driver/bll/driver_catalogue.h"
#include "driver/bll/driver_event.h"
#include "driver/bll/driver_instance.h"
#include "driver/bll/driver_instruct.h"
#include "driver/model/driver_event.h"
#include "driver/model/driver_instance.h"
#include "driver/model/driver_instruct.h"
#include "driver/operation/player.h"
#include "facade.h"
#include "kit/auth/auther.h"
#include "kit/httpserver/support.h"
#include "kit/middleware/middleware.h"
#include "kit/redisdb/client.h"
#include "store/gormdb/gormdb.h"
#include "store/gormdb/support.h"

namespace drvsvc::handlertest {

using kit::httpserver::Context;
using kit::httpserver::Engine;
using kit::httpserver::testing::Reply;
using kit::httpserver::testing::Request;
using nlohmann::json;

// Marks the platform reply as successful and puts the JSON result in it as text. The SetUp answer
// callback uses it for every method it answers.
inline grpc::Status Ok(::api::Response* r, const json& result) {
  r->set_status(true);
  r->set_result(result.dump());
  return grpc::Status::OK;
}

// The token service over the real Redis.
struct Tokens {
  // Reaches the Redis named by TEST_REDIS_ADDR. It issues and checks tokens with a fixed signing
  // key, and keeps its Redis keys under the "driverapi-test:" prefix.
  Tokens() {
    kit::config::Redis r;
    r.Addrs = {kit::httpserver::testing::RequireEnv("TEST_REDIS_ADDR")};
    redis = kit::redisdb::NewRedisDB(r);
    kit::config::JWTAuth jwt;
    jwt.SigningKey = "driverapi-test-key";
    jwt.Expired = 600;
    jwt.RedisPrefix = "driverapi-test:";
    auth = kit::auth::auther::NewAuth(redis.client, jwt);
  }
  // Runs only the cleanup that NewRedisDB left set.
  ~Tokens() {
    if (redis.cleanup) redis.cleanup();
  }
  // A project token; equal claims issued in one second give equal tokens.
  std::string Issue(const std::string& project, const std::string& user = "u1") const {
    // Issues a "project" custom token for the given project and user on a background context.
    return auth->GenerateToken(kit::contextx::Context::Background(), kit::auth::Custom{"project"}, project, user)
        ->GetAccessToken();
  }

  kit::redisdb::RedisDB redis;
  std::shared_ptr<kit::auth::Auther> auth;
};

// The kit's server with the routes of reg below "/driver", behind the token check unless auth is
// null.
inline std::unique_ptr<kit::httpserver::testing::Running> StartServer(std::function<void(Engine&)> reg,
                                                                     std::shared_ptr<kit::auth::Auther> auth) {
  // With a null auth the chain stays empty, so every route answers without the token check.
  kit::httpserver::HandlersChain chain;
  if (auth) chain.push_back(kit::middleware::TokenMiddleware(std::move(auth), "root-user"));
  return std::make_unique<kit::httpserver::testing::Running>(kit::httpserver::testing::TestConfig(), "/driver",
                                                             std::move(reg), chain);
}

class HandlerTest : public ::testing::Test {
 protected:
  // The records' store; SQLite unless a test says otherwise.
  virtual gormdb::driver::Dialect StoreDialect() const { return gormdb::driver::Dialect::kSQLite; }
  // Members build in declaration order, so tokens_ and dir_ are ready before SetUp reads them.
  void SetUp() override {
    auth_ = tokens_.auth;

    opened_ = gormdb::NewDB(gormdb::testing::StoreSettings(StoreDialect(), dir_));
    // Matches on the full method name. The Query check is a prefix match, so any TableDataService
    // method starting with "Query" gets the one-record list. Every other method, such as an
    // Update, gets an empty object.
    platform_.rec.SetAnswer([](const std::string& method, grpc::ServerContext*, ::api::Response* resp) {
      if (method == "/core.UserService/Query") return Ok(resp, json::parse(R"([{"id":"u1","name":"U1"}])"));
      if (method == "/core.UserService/Get") return Ok(resp, json::parse(R"({"id":"u1","name":"U1"})"));
      if (method == "/core.TableSchemaService/Get") return Ok(resp, json::parse(R"({"id":"t1","title":"T1"})"));
      if (method == "/core.TableDataService/Get") return Ok(resp, json::parse(R"({"id":"a","name":"A"})"));
      if (method.rfind("/core.TableDataService/Query", 0) == 0)
        return Ok(resp, json::parse(R"([{"id":"a","name":"A"}])"));
      return Ok(resp, json::object());
    });

    // The model is also kept in instanceModel_ so tests can reach the stored instances without
    // going through HTTP.
    auto instances = std::make_shared<model::DriverInstance>(opened_.client, platform_.facade.client);
    instanceModel_ = instances;
    // The instance logic and the catalogue each get an OperationService built from the same played
    // operation service settings.
    instanceBll_ = std::make_shared<bll::DriverInstanceBase>(instances, bll::OperationService(ops_.Settings()));
    auto reports = std::make_shared<model::DriverInstructLog>(opened_.client);
    auto records = std::make_shared<model::DriverInstruct>(opened_.client, platform_.facade.client);
    // The executor runs the event logic's work, and TearDown stops it after the server is gone.
    executor_ = std::make_shared<kit::sync::Executor>();
    auto events = std::make_shared<model::DriverEvent>(opened_.client, platform_.facade.client);

    instanceApi_ = std::make_unique<api::DriverInstance>(auth_, instanceBll_);
    instructApi_ = std::make_unique<api::DriverInstruct>(std::make_shared<bll::DriverInstruct>(records, reports));
    logApi_ = std::make_unique<api::DriverInstructLog>(std::make_shared<bll::DriverInstructLog>(reports));
    // The event logic gets a callback that does nothing and a bound of five seconds.
    eventApi_ = std::make_unique<api::DriverEvent>(std::make_shared<bll::DriverEvent>(
        events, executor_, [](const auto&, const auto&, const auto&) {}, std::chrono::seconds(5)));

    catalogue_ = std::make_unique<bll::DriverCatalogue>(bll::OperationService(ops_.Settings()));
    // driver_ holds raw pointers to fixture members. instanceBll_, platform_ and catalogue_ must
    // live as long as driver_ and driverApi_ use them.
    driver_.DriverInstanceBaseBll = instanceBll_.get();
    driver_.ApiClient = &platform_.client();
    driver_.Catalogue = catalogue_.get();
    driverApi_ = std::make_unique<api::Driver>(auth_, driver_);

    // The server starts only after every handler exists, because the route lambdas reference them.
    server_ = Serve(true);
  }
  void TearDown() override {
    // The server goes first so no request is still running while the executor stops and the
    // store's file is removed.
    server_.reset();
    if (executor_) executor_->Stop();
    if (opened_.cleanup) opened_.cleanup();
  }

  // The handlers on the route table's paths below "/driver", behind the token check unless
  // withToken is false.
  std::unique_ptr<kit::httpserver::testing::Running> Serve(bool withToken) {
    // Serve(false) starts a second server on the same handlers without the token check; pass it to
    // Call through its server argument.
    return StartServer([this](Engine& e) { Routes(e); }, withToken ? auth_ : nullptr);
  }

  // The routes capture each handler by reference, so the handler objects must outlive the server.
  // Here they are fixture members released after server_.
  template <class H>
  static void Resource(kit::httpserver::RouterGroup& g, const std::string& path, const H& h) {
    g.GET(path, [&h](Context& c) { h.Query(c); });
    g.GET(path + "/:id", [&h](Context& c) { h.Get(c); });
    g.POST(path, [&h](Context& c) { h.Create(c); });
    g.PATCH(path + "/:id", [&h](Context& c) { h.Update(c); });
    g.PUT(path + "/:id", [&h](Context& c) { h.Replace(c); });
    g.DELETE(path + "/:id", [&h](Context& c) { h.Delete(c); });
  }
  // The group's "/driver" prefix is added to each path, so the driver routes live at paths such as
  // "/driver/driver/list" and "/driver/driverInstance/:id".
  void Routes(Engine& e) {
    auto g = e.Group("/driver");
    Resource(g, "/driverInstance", *instanceApi_);
    Resource(g, "/instruct", *instructApi_);
    Resource(g, "/instructLog", *logApi_);
    Resource(g, "/event", *eventApi_);
    const api::Driver& d = *driverApi_;
    // The fixed "/driver/list", "/driver/httpProxy" and "/driver/install" paths sit beside routes
    // whose ":id" segment is followed by another segment, so they do not overlap.
    g.POST("/driver/:id/change/config", [&d](Context& c) { d.Reload(c); });
    g.GET("/driver/list", [&d](Context& c) { d.FindDrivers(c); });
    g.GET("/driver/:id/schema", [&d](Context& c) { d.Schema(c); });
    g.POST("/driver/:id/debug", [&d](Context& c) { d.Debug(c); });
    g.POST("/driver/httpProxy", [&d](Context& c) { d.HttpProxy(c); });
    g.GET("/driver", [&d](Context& c) { d.Query(c); });
    g.GET("/installInfo/:id", [&d](Context& c) { d.GetInstallInfo(c); });
    g.POST("/driver/install", [&d](Context& c) { d.Install(c); });
  }

  // The token is issued by the real token service, so the middleware checks it against the same
  // signing key and Redis.
  std::string Token(const std::string& project = "default", const std::string& user = "u1") {
    return tokens_.Issue(project, user);
  }
  // A request with a valid token of the project, and the project header unless it is "default".
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& project = "default", std::vector<std::string> headers = {},
             kit::httpserver::testing::Running* server = nullptr) {
    // The Authorization header is always added. For project "p1" a second header,
    // "x-request-project: p1", follows, while "default" sends only the token.
    headers.push_back("Authorization: Bearer " + Token(project));
    if (project != "default") headers.push_back("x-request-project: " + project);
    // With no server given, the request goes to the fixture's server, which has the token check.
    return kit::httpserver::testing::Fetch((server ? server : server_.get())->Port(),
                                           Request{method, path, std::move(headers), body});
  }

  // Declared first so that auth_ can be copied from it in SetUp.
  Tokens tokens_;
  std::shared_ptr<kit::auth::Auther> auth_;
  // Declared before opened_ so the SQLite file's directory exists before the store opens in it.
  gormdb::testing::TempDir dir_;
  gormdb::NewDBResult opened_;
  ::apitest::FacadePlatform platform_;
  testsupport::OperationPlayer ops_;
  std::shared_ptr<model::DriverInstance> instanceModel_;
  std::shared_ptr<bll::DriverInstanceBase> instanceBll_;
  // Shared with the event logic, and stopped explicitly in TearDown.
  std::shared_ptr<kit::sync::Executor> executor_;
  std::unique_ptr<api::DriverInstance> instanceApi_;
  std::unique_ptr<api::DriverInstruct> instructApi_;
  std::unique_ptr<api::DriverInstructLog> logApi_;
  std::unique_ptr<api::DriverEvent> eventApi_;
  std::unique_ptr<bll::DriverCatalogue> catalogue_;
  // A plain value holding the pointers set in SetUp; driverApi_ receives it.
  bll::Driver driver_;
  std::unique_ptr<api::Driver> driverApi_;
  // The server is released in TearDown before the members it calls into.
  std::unique_ptr<kit::httpserver::testing::Running> server_;
};

}  // namespace drvsvc::handlertest
