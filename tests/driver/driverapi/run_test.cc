// Commands and tag writes over real HTTP: who sent them (the token's user, the trigger type, the
// peer's address) and the order in which the request is read, with the command tests' bed behind.
#include <string>
#include <vector>

#include "../command/support.h"
#include "support.h"

namespace drvsvc::handlertest {
namespace {

const json kOpen = {{"name", "open"}, {"tableDataId", "d1"}};
const std::string kCommand = R"({"table":"t1","tableData":"d1","name":"open"})";
const std::string kTag = R"({"table":"t1","tableData":"d1","id":"k1","params":7})";
const std::string kBatch = R"({"tableId":"t1","tableDataIds":["d1"],"type":"bogus","command":{"name":"open"}})";

class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    b_.Definitions(json::array({kOpen}));
    b_.Answer("/core.TableSchemaService/Get", R"({"id":"t1","schema":{},"device":{"tags":[{"id":"k1","addr":1}]}})");
    b_.Answer("/core.TableDataService/QueryByTableId", R"([{"id":"d1"}])");
    b_.ConnectDriver();
  }
  // The handlers behind the token check, or without it when auth is null.
  std::unique_ptr<kit::httpserver::testing::Running> Serve(std::shared_ptr<kit::auth::Auther> auth) {
    return StartServer(
        [this](Engine& e) {
          auto g = e.Group("/driver");
          g.POST("/driver/command", [this](Context& c) { api_.Run(c); });
          g.POST("/driver/:id/tag", [this](Context& c) { api_.WriteTag(c); });
          g.POST("/driver/batchRun", [this](Context& c) { api_.BatchRun(c); });
          g.GET("/driver/batchRunLog/:id", [this](Context& c) { api_.GetBatchRunLog(c); });
        },
        std::move(auth));
  }
  Reply Post(kit::httpserver::testing::Running& srv, const std::string& path, const std::string& body,
             const std::string& token, std::vector<std::string> headers = {}) {
    headers.push_back("Authorization: Bearer " + token);
    headers.push_back("x-request-project: " + b_.project);
    return kit::httpserver::testing::Fetch(srv.Port(), Request{"POST", path, std::move(headers), body});
  }
  // The trigger type and user each started flow received.
  std::vector<std::pair<std::string, std::string>> FlowCallers() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : b_.p.rec.Calls()) {
      if (c.method != "/engine.EngineService/Run") continue;
      const auto& run = c.Request<::engine::RunRequest>();
      json vars = json::parse(run.variables())[json::parse(run.element())["id"].get<std::string>()];
      out.emplace_back(vars["__triggerType__"], vars["__user__"]);
    }
    return out;
  }

  commandtest::Bed b_;
  Tokens tokens_;
  api::Driver api_{tokens_.auth, b_.drv};
};

TEST_F(RunTest, CommandsActForTheTokensUserAndTheRequestType) {
  auto srv = Serve(tokens_.auth);
  const std::string token = tokens_.Issue(b_.project, "creator");
  Reply r = Post(*srv, "/driver/driver/command", kCommand, token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), json({{"ok", 0}}));
  using Callers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(FlowCallers(), (Callers{{"user", "creator"}, {"user", "creator"}})) << "send and success";

  r = Post(*srv, "/driver/driver/command", kCommand, token, {"Request-Type: service"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(FlowCallers().back(), (std::pair<std::string, std::string>{"service", "creator"}));

  // The path's id of a tag write is not read.
  r = Post(*srv, "/driver/driver/ignored/tag", kTag, token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), json({{"ok", 2}}));
  ASSERT_EQ(b_.Sent(*b_.writeTag).size(), 1u);
  EXPECT_EQ(b_.Sent(*b_.writeTag)[0]["params"], 7);

  // Each operation-log entry names the user and the peer's address.
  auto logs = b_.Logs();
  ASSERT_EQ(logs.size(), 3u);
  for (const auto& log : logs) {
    EXPECT_EQ(log["user"]["id"], "creator");
    EXPECT_EQ(log["remoteAddr"], "127.0.0.1");
  }
}

TEST_F(RunTest, TheBodyIsReadBeforeTheToken) {
  // Without the token check in front, the handlers' own order shows: a revoked token is only
  // found out once the body has decoded.
  auto srv = Serve(nullptr);
  const std::string revoked = tokens_.Issue(b_.project, "revoked-user");
  tokens_.auth->DestroyToken(kit::contextx::Context::Background(), revoked);
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/driver/driver/command", kCommand}, {"/driver/driver/x/tag", kTag}, {"/driver/driver/batchRun", kBatch}}) {
    SCOPED_TRACE(path);
    Reply r = Post(*srv, path, "{not json", revoked);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Json()["code"], 100020001);
    r = Post(*srv, path, body, revoked);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.Json()["code"], 100010002);
  }
  EXPECT_TRUE(b_.Records().empty());
  EXPECT_TRUE(b_.run->Written().empty());
  EXPECT_TRUE(b_.writeTag->Written().empty());
}

// Command parameters are a map of values by name: any other kind fails the binding, before the
// token is read, and nothing reaches the driver. A tag write's params is the value to write,
// of any kind.
TEST_F(RunTest, CommandParamsThatAreNoMapFailTheBinding) {
  auto srv = Serve(nullptr);
  const std::string revoked = tokens_.Issue(b_.project, "revoked-user");
  tokens_.auth->DestroyToken(kit::contextx::Context::Background(), revoked);
  for (const char* params : {"[50]", "50", R"("fast")", "true"}) {
    SCOPED_TRACE(params);
    const std::string p(params);
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/driver/driver/command", R"({"table":"t1","tableData":"d1","name":"open","params":)" + p + "}"},
             {"/driver/driver/batchRun",
              R"({"tableId":"t1","tableDataIds":["d1"],"type":"sync","command":{"name":"open","params":)" + p + "}}"}}) {
      Reply r = Post(*srv, path, body, revoked);
      EXPECT_EQ(r.status, 400) << path << " " << r.body;
      EXPECT_EQ(r.Json()["code"], 100020001) << path << " " << r.body;
    }
  }
  EXPECT_TRUE(b_.Records().empty());
  EXPECT_TRUE(b_.run->Written().empty());

  auto checked = Serve(tokens_.auth);
  const std::string token = tokens_.Issue(b_.project, "creator");
  Reply r = Post(*checked, "/driver/driver/command",
                 R"({"table":"t1","tableData":"d1","name":"open","params":{"speed":50}})", token);
  EXPECT_EQ(r.status, 200) << r.body;
  r = Post(*checked, "/driver/driver/command", R"({"table":"t1","tableData":"d1","name":"open","params":null})", token);
  EXPECT_EQ(r.status, 200) << r.body;
  r = Post(*checked, "/driver/driver/x/tag", R"({"table":"t1","tableData":"d1","id":"k1","params":[50]})", token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(b_.Sent(*b_.writeTag).back()["params"], json::array({50}));
}

// A command larger than the driver stream's send limit is refused with the command's code and a
// text naming the limit, before anything is written; the driver stays connected.
TEST_F(RunTest, ACommandAboveTheStreamsSendLimitIsRefusedAndTheDriverStays) {
  auto srv = Serve(tokens_.auth);
  const std::string token = tokens_.Issue(b_.project, "creator");
  const std::string big(17u << 20, 'x');
  Reply r = Post(*srv, "/driver/driver/command",
                 R"({"table":"t1","tableData":"d1","name":"open","params":{"text":")" + big + R"("}})", token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["code"], 130010027) << r.body.substr(0, 300);
  EXPECT_NE(r.body.find("send limit of 16777216 bytes"), std::string::npos) << r.body.substr(0, 300);
  EXPECT_TRUE(b_.run->Written().empty());
  EXPECT_FALSE(b_.run->Closed());
  r = Post(*srv, "/driver/driver/command", kCommand, token);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(b_.run->Written().size(), 1u);
}

TEST_F(RunTest, BatchesAnswerTheirOwnErrorsAndUnknownLogsAreEmpty) {
  auto srv = Serve(tokens_.auth);
  const std::string token = tokens_.Issue(b_.project, "creator");
  Reply r = Post(*srv, "/driver/driver/batchRun", kBatch, token);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Json()["code"], 130010018) << r.body;
  r = kit::httpserver::testing::Fetch(
      srv->Port(), Request{"GET", "/driver/driver/batchRunLog/never-made",
                           {"Authorization: Bearer " + token, "x-request-project: " + b_.project}, ""});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
}

}  // namespace
}  // namespace drvsvc::handlertest
