// The token check of unary calls over a real server and client.
#include <gtest/gtest.h>

#include "apiclient/apicontext/apicontext.h"
#include "apiclient/metadata/metadata.h"
#include "grpc_fixture.h"
#include "kit/auth/auther.h"
#include "kit/grpcserver/middleware.h"
#include "kit/redisdb/client.h"

namespace {

using namespace grpctest;
namespace gs = kit::grpcserver;
using kit::auth::Custom;

// A valid spm token is exchanged for a project token issued to this user.
constexpr const char* kRootUser = "root-user";

class TokenTest : public ::testing::Test {
 protected:
  // The tests need a Redis server at TEST_REDIS_ADDR; the revocation prefix includes the process
  // id, so concurrent test processes keep their revoked tokens apart.
  void SetUp() override {
    kit::config::Redis r;
    r.Addrs = {RequireEnv("TEST_REDIS_ADDR")};
    db_ = kit::redisdb::NewRedisDB(r);
    kit::config::JWTAuth settings;
    settings.SigningKey = "grpc-test-signing-key";
    settings.Expired = 3600;
    settings.RedisPrefix = "test:grpc:revoked:" + std::to_string(::getpid()) + ":";
    auth_ = kit::auth::auther::NewAuth(db_.client, settings);

    // The token middleware guards every operation except those whose path starts with the Event or
    // HealthCheck prefix.
    srv_ = Start(kit::config::Config{},
                 {gs::TokenMiddleware(auth_, kRootUser,
                                      {gs::AllowOperationSkipper({"/driver.DriverService/Event",
                                                                  "/driver.DriverService/HealthCheck"})})});
    // The handler records the identity it was called with.
    srv_->svc().change = [this](const Context& ctx, const api::UpdateRequest&, api::Response& out) {
      // When the context carries no incoming metadata, the handler records an empty map.
      seen_md_ = apiclient::apicontext::FromIncomingContext(ctx).value_or(kit::contextx::Metadata{});
      called_ = true;
      out.set_status(true);
    };
  }
  void TearDown() override {
    // The server is destroyed before the database's cleanup, if it has one, is run.
    srv_.reset();
    if (db_.cleanup) db_.cleanup();
  }

  std::string Token(const std::string& type, const std::string& project, const std::string& user = "u1") {
    // A token's claims are its type, project and user, and the fixture's default user is "u1".
    return auth_->GenerateToken(Context(), Custom{type}, project, user)->GetAccessToken();
  }

  grpc::Status Change(const std::vector<std::pair<std::string, std::string>>& md) {
    grpc::ClientContext ctx;
    for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
    api::UpdateRequest req;
    api::Response res;
    // called_ is cleared before each call, so it shows whether this call reached the handler.
    called_ = false;
    return srv_->stub->ChangeCommand(&ctx, req, &res);
  }

  kit::redisdb::RedisDB db_;
  std::shared_ptr<kit::auth::Auther> auth_;
  std::unique_ptr<Started> srv_;
  kit::contextx::Metadata seen_md_;
  bool called_ = false;
};

// Every refusal leaves as an UNKNOWN status carrying its text, and the handler never runs.
TEST_F(TokenTest, RefusalsLeaveAsStatusErrorsWithTheirTexts) {
  const std::string p1 = Token("project", "p1");
  // Tokens of equal claims made in the same second are equal, so this one has its own user.
  const std::string revoked = Token("project", "p1", "u-revoked");
  // The token is revoked before the cases run, so the "revoked" case sees it already destroyed.
  auth_->DestroyToken(Context(), revoked);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> md;
    std::string text;
  } cases[] = {
      {"no token", {{"x-request-project", "p1"}}, "元数据中无Token认证信息"},
      {"empty token", {{"authorization", ""}, {"x-request-project", "p1"}}, "元数据中无Token认证信息"},
      {"upper-case spm", {{"authorization", Token("SPM", "p1")}, {"x-request-project", "p1"}}, "未知token类型"},
      {"other type", {{"authorization", Token("user", "p1")}, {"x-request-project", "p1"}}, "未知token类型"},
      {"project mismatch", {{"authorization", p1}, {"x-request-project", "p2"}}, "元数据中项目id与认证中项目id不一致"},
      {"no project", {{"authorization", p1}}, "元数据中无项目id信息"},
      {"revoked", {{"authorization", revoked}, {"x-request-project", "p1"}}, "无效令牌或者签名方法"},
      {"bearer prefix kept", {{"authorization", "Bearer " + p1}, {"x-request-project", "p1"}}, ""},
  };
  for (const auto& c : cases) {
    grpc::Status st = Change(c.md);
    EXPECT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << c.name;
    // An empty expected text means only the refusal itself is checked.
    if (!c.text.empty()) {
      EXPECT_EQ(st.error_message(), c.text) << c.name;
    }
    EXPECT_FALSE(called_) << c.name;
  }
}

// A project token whose project matches the metadata passes all metadata through unchanged,
// including unrelated keys.
TEST_F(TokenTest, ProjectTokenOfItsOwnProjectPassesUnchanged) {
  const std::string tok = Token("project", "p1");
  ASSERT_TRUE(Change({{"authorization", tok}, {"x-request-project", "p1"}, {"other", "x"}}).ok());
  ASSERT_TRUE(called_);
  EXPECT_EQ(seen_md_["authorization"], tok);
  EXPECT_EQ(seen_md_["x-request-project"], "p1");
  EXPECT_EQ(seen_md_["other"], "x");
}

// An spm token is replaced by a project token for the root user in the project the call names, or
// in "" when no project is sent; the other metadata is dropped.
TEST_F(TokenTest, SpmTokenIsExchangedForAProjectTokenOfTheRootUser) {
  for (const std::string project : {"", "p9"}) {
    std::vector<std::pair<std::string, std::string>> md = {{"authorization", Token("spm", "spm-project", "spm-user")},
                                                          {"other", "x"}};
    if (!project.empty()) md.emplace_back("x-request-project", project);
    ASSERT_TRUE(Change(md).ok()) << project;
    ASSERT_TRUE(called_);
    // The handlers see exactly the two replaced entries.
    ASSERT_EQ(seen_md_.size(), 2u) << project;
    EXPECT_EQ(seen_md_["x-request-project"], project);
    // Parsing the replacement token confirms its claims.
    const auto user = auth_->ParseUserID(Context(), seen_md_["authorization"]);
    EXPECT_EQ(user.custom.TokenType, "project");
    EXPECT_EQ(user.projectID, project);
    EXPECT_EQ(user.userID, kRootUser);
  }
}

// Event matches a skip prefix, so the call succeeds without any token or project.
TEST_F(TokenTest, SkippedOperationsNeedNoMetadata) {
  grpc::ClientContext ctx;
  driver::Request req;
  driver::Response res;
  ASSERT_TRUE(srv_->stub->Event(&ctx, req, &res).ok());
  EXPECT_TRUE(res.status());
}

TEST_F(TokenTest, RevokedTokenFailsWithItsCode) {
  const std::string tok = Token("project", "p1");
  auth_->DestroyToken(Context(), tok);
  // The middleware is called directly, with no server, and wraps a handler that must never run.
  auto handler = gs::TokenMiddleware(auth_, kRootUser)([](const Context&, const gs::Message&) -> gs::Reply {
    ADD_FAILURE() << "handler ran";
    return nullptr;
  });
  // This builds a context that looks like an incoming call carrying the given metadata.
  Context ctx = apiclient::apicontext::GetGrpcInContext(Context(), {{"authorization", tok}, {"x-request-project", "p1"}});
  try {
    handler(ctx, api::EmptyRequest());
    ADD_FAILURE() << "revoked token passed";
  } catch (const kit::errors::ResponseError& e) {
    // A revoked token fails with code 100010002 and HTTP status 401.
    EXPECT_EQ(e.Code(), 100010002);
    EXPECT_EQ(e.StatusCode(), 401);
    EXPECT_EQ(e.Message(), "无效令牌或者签名方法");
  }
  // A context not made for an incoming call has no metadata to read.
  try {
    handler(Context(), api::EmptyRequest());
    ADD_FAILURE() << "no metadata passed";
  } catch (const kit::errors::ResponseError& e) {
    EXPECT_EQ(e.Message(), "无法获取元数据");
  }
}

TEST(Skipper, PrefixesMatchByBytesAndNeedTransportInformation) {
  // with_op builds a context whose transport information has only an operation name.
  auto with_op = [](std::string op) { return gs::NewServerContext(Context(), gs::Transport{std::move(op), {}}); };
  const auto skip = gs::AllowOperationSkipper({"/driver.DriverService/Event", "/x.Y/Z"});
  EXPECT_TRUE(skip(with_op("/driver.DriverService/Event")));
  // Matching is by byte prefix, so a longer name that starts with a listed path is also skipped.
  EXPECT_TRUE(skip(with_op("/driver.DriverService/EventLog")));  // a prefix matches longer names
  EXPECT_TRUE(skip(with_op("/x.Y/Z")));
  // Case matters: "event" does not match "Event".
  EXPECT_FALSE(skip(with_op("/driver.DriverService/event")));
  EXPECT_FALSE(skip(with_op("/driver.DriverService/ChangeCommand")));
  // A context without transport information is never skipped.
  EXPECT_FALSE(skip(Context()));
  EXPECT_FALSE(gs::AllowOperationSkipper({})(with_op("/driver.DriverService/Event")));

  int asked = 0;
  gs::SkipperFunc yes = [&](const Context&) { ++asked; return true; };
  // SkipHandler stops at the first skipper that returns true, so the second one is never asked.
  EXPECT_TRUE(gs::SkipHandler(Context(), {yes, yes}));
  EXPECT_EQ(asked, 1);
  // An empty list of skippers skips nothing.
  EXPECT_FALSE(gs::SkipHandler(Context(), {}));
}

}  // namespace
