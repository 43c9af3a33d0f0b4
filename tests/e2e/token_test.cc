// Tokens at the running service: a revoked token is refused in every spelling, wherever it is
// carried (the Authorization header, the token query parameter, gRPC metadata), and a revocation
// written with the token's remaining lifetime holds until the token expires.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver/driver.grpc.pb.h"
#include "e2e/service.h"
#include "kit/app/helpers.h"
#include "kit/auth/jwtauth.h"
#include "kit/auth/respellings.h"
#include "kit/httpserver/support.h"
#include "kit/redisdb/client.h"
#include "kit/util/ids/encoding.h"

// Named, since the test files of this program may be compiled as one unit.
namespace e2e_token {
namespace {

using namespace std::chrono_literals;
using apptest::Eventually;
namespace http = kit::httpserver::testing;

constexpr const char* kProject = "p1";
constexpr const char* kPrefix = "e2e:token:";  // RedisPrefix of the test settings

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string QueryEscape(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = e2e::TestSettings(dir_.Path());
    process_ = std::make_unique<e2e::Process>(std::vector<std::string>{"-conf", e2e::WriteSettings(dir_.Path(), settings_)});
    auto etcd = apptest::SharedEtcd();
    ASSERT_TRUE(Eventually([&] { return !e2e::Registered(*etcd, settings_.serverName).empty(); }, 30s))
        << process_->Output();
    kit::config::Redis r;
    r.Addrs = {settings_.redisAddr};
    redis_ = kit::redisdb::NewRedisDB(r);
    stub_ = driver::DriverService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(settings_.grpcPort), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    if (redis_.cleanup) redis_.cleanup();
    process_->Signal(SIGTERM);
    EXPECT_EQ(process_->WaitExit(30s), 0) << process_->Output();
  }

  // A project token signed with the service's key, living `lifetime` seconds.
  std::string Token(int64_t lifetime) {
    namespace jwtauth = kit::auth::jwtauth;
    return jwtauth::New(nullptr, {jwtauth::SetSigningKey(settings_.signingKey), jwtauth::SetExpired(lifetime)})
        ->GenerateToken(kit::contextx::Context(), kit::auth::Custom{std::string(kit::auth::TokenTypeProject)},
                        kProject, "u1")
        ->GetAccessToken();
  }
  // Revokes the token as the platform's token service does: its key lives exp - now seconds.
  void Revoke(const std::string& token, int64_t exp) {
    const auto lifetime = std::chrono::seconds(exp - NowUnix());
    ASSERT_GT(lifetime.count(), 0);
    ASSERT_EQ(redis_.client->Set(kit::contextx::Context(), kPrefix + token, "1", lifetime).Result(), "OK");
  }

  std::uint16_t Port() const { return static_cast<std::uint16_t>(settings_.httpPort); }
  http::Reply ByHeader(const std::string& path, const std::string& token) {
    return http::Get(Port(), path, {"Authorization: Bearer " + token, std::string("x-request-project: ") + kProject});
  }
  http::Reply ByQuery(const std::string& path, const std::string& token) {
    return http::Get(Port(), path + "?x-request-project=" + kProject + "&token=" + QueryEscape(token));
  }
  // The gRPC status of ChangeCommand with the token in the metadata; OK or the handler's own
  // failure when the token check let it through.
  grpc::Status ByMetadata(const std::string& token) {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    c.AddMetadata("authorization", token);
    c.AddMetadata("x-request-project", kProject);
    ::api::Response r;
    return stub_->ChangeCommand(&c, ::api::UpdateRequest(), &r);
  }

  e2e::TempDir dir_;
  e2e::Settings settings_;
  std::unique_ptr<e2e::Process> process_;
  kit::redisdb::RedisDB redis_;
  std::unique_ptr<driver::DriverService::Stub> stub_;
};

// Whether the call failed in the token check (one of the token service's texts).
bool RefusedToken(const grpc::Status& st) {
  if (st.ok()) return false;
  for (const char* text : {"无效令牌或者签名方法", "illegal base64 data", "signature is invalid", "token is expired",
                           "invalid number of segments"}) {
    if (st.error_message().find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(TokenTest, ARevokedTokenIsRefusedInEverySpellingAndCarrier) {
  const std::string tok = Token(3600);
  const char* paths[] = {"/driver/driverInstance", "/driver/pprof/cmdline"};
  for (const char* path : paths) {
    ASSERT_EQ(ByHeader(path, tok).status, 200) << path;
    ASSERT_EQ(ByQuery(path, tok).status, 200) << path;
  }
  const auto passed = ByMetadata(tok);
  ASSERT_FALSE(RefusedToken(passed)) << passed.error_message();

  Revoke(tok, NowUnix() + 3600);
  for (const char* path : paths) {
    for (const auto& r : {ByHeader(path, tok), ByQuery(path, tok)}) {
      EXPECT_EQ(r.status, 401) << path;
      EXPECT_EQ(r.Json()["code"], 100010002) << path << ": " << r.body;
    }
  }
  EXPECT_TRUE(RefusedToken(ByMetadata(tok)));

  // Every spelling is refused; a carrier that trims blanks hands over the revoked token itself.
  for (const auto& v : kit::auth::testing::Respellings(tok)) {
    for (const char* path : paths) {
      std::vector<std::pair<const char*, http::Reply>> replies = {{"query", ByQuery(path, v.token)}};
      if (v.printable) replies.emplace_back("header", ByHeader(path, v.token));
      for (const auto& [carrier, r] : replies) {
        EXPECT_EQ(r.status, 401) << v.what << " in the " << carrier << " of " << path << ": " << r.body;
        if (r.status == 401) {
          const auto code = r.Json()["code"];
          EXPECT_TRUE(code == 100010001 || code == 100010002) << v.what << ": " << r.body;
        }
      }
    }
    if (v.printable) {
      const auto st = ByMetadata(v.token);
      EXPECT_TRUE(RefusedToken(st)) << v.what << ": " << st.error_code() << " " << st.error_message();
    }
  }
}

// The revocation key lives exp - now seconds; the token's acceptance ends no later, so no request
// in the token's last second gets through.
TEST_F(TokenTest, ARevocationWithTheRemainingLifetimeHoldsUntilExpiry) {
  // Early in a second, where a token accepted through its exp second would pass for longest.
  const auto into = std::chrono::system_clock::now().time_since_epoch() % 1s;
  if (into > 100ms) std::this_thread::sleep_for(1s - into + 5ms);
  // Two seconds, so that a slow start still leaves the token a second; its own exp is the one
  // the revocation takes, whatever second the token was made in.
  const std::string tok = Token(2);
  const auto dot = tok.find('.');
  const int64_t exp =
      nlohmann::json::parse(kit::ids::Base64RawURLDecode(tok.substr(dot + 1, tok.find('.', dot + 1) - dot - 1)))["exp"];
  Revoke(tok, exp);
  int requests = 0;
  while (NowUnix() <= exp) {
    const auto r = ByHeader("/driver/driverInstance", tok);
    EXPECT_EQ(r.status, 401) << "request " << requests << " at " << NowUnix() << " for exp " << exp << ": " << r.body;
    const auto st = ByMetadata(tok);
    EXPECT_TRUE(RefusedToken(st)) << st.error_message();
    ++requests;
  }
  EXPECT_GT(requests, 0);
  const auto r = ByHeader("/driver/driverInstance", tok);
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.body.find("token is expired"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace e2e_token
