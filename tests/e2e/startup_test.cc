// The driver binary's start-up and stop: the command line, the registration in etcd, the token
// check in front of every route, a clean stop on TERM, and start-up failures.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/service.h"
#include "kit/app/helpers.h"
#include "kit/httpserver/support.h"
#include "kit/json/json.h"

namespace {

using namespace std::chrono_literals;
using apptest::Eventually;
namespace http = kit::httpserver::testing;

// Each test gets its own folder and settings; the shared etcd client is used here only to read
// registrations.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    etcd_ = apptest::SharedEtcd();
    settings_ = e2e::TestSettings(dir_.Path());
  }
  // Writes the current settings_ to the folder's single config.yaml, so any edits made before the
  // call are what the next Process reads.
  std::string Write() { return e2e::WriteSettings(dir_.Path(), settings_); }

  e2e::TempDir dir_;
  e2e::Settings settings_;
  std::shared_ptr<kit::etcd::Client> etcd_;
};

TEST_F(StartupTest, RegistersGuardsRoutesAndStopsCleanlyOnTerm) {
  e2e::Process p({"-conf", Write()});
  // Waits for exactly one entry, so a second registration under the name keeps this false.
  ASSERT_TRUE(Eventually([&] { return e2e::Registered(*etcd_, settings_.serverName).size() == 1; }, 30s))
      << p.Output();

  const auto entry = kit::json::Parse(e2e::Registered(*etcd_, settings_.serverName).front());
  EXPECT_EQ(entry["name"], settings_.serverName);
  const auto endpoints = entry["endpoints"].dump();
  // The entry must list the HTTP endpoint on the settings' port, found as a substring of its
  // endpoints JSON.
  EXPECT_NE(endpoints.find("http://127.0.0.1:" + std::to_string(settings_.httpPort)), std::string::npos) << endpoints;

  // Every route sits behind the token check; the documentation page does not.
  const auto refused = http::Get(static_cast<std::uint16_t>(settings_.httpPort), "/driver/driver/list");
  // A request without a token must be refused with 401 and the service's no-token message.
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_NE(refused.body.find("未找到令牌"), std::string::npos) << refused.body;
  const auto page = http::Get(static_cast<std::uint16_t>(settings_.httpPort), "/driver/swagger/index.html");
  EXPECT_EQ(page.status, 200);

  // After TERM the exit status must be 0, and the registration must be gone once the process has
  // exited.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(30s), 0) << p.Output();
  EXPECT_TRUE(e2e::Registered(*etcd_, settings_.serverName).empty());
  const std::string out = p.Output();
  EXPECT_NE(out.find("服务启动，运行模式：release，版本号：v4.1.2"), std::string::npos) << out;
  EXPECT_NE(out.find("服务退出"), std::string::npos) << out;
  // Work stops before the stores it uses close.
  const auto at = [&](const std::string& what) { return out.find("释放资源: " + what); };
  // Without the executor line, every at(x) < at("executor") would pass against npos, so its
  // presence is asserted first.
  ASSERT_NE(at("executor"), std::string::npos) << out;
  EXPECT_LT(at("plan scheduler"), at("executor"));
  EXPECT_LT(at("cron"), at("executor"));
  EXPECT_LT(at("executor"), at("sql store"));
  EXPECT_LT(at("sql store"), at("api client"));
  EXPECT_LT(at("etcd"), at("redis"));
}

// Each spelling of the settings flag reaches the settings: the failure is then Redis's, not the
// loading's.
TEST_F(StartupTest, UnreachableRedisFailsWithItsErrorUnderEverySpellingOfTheFlag) {
  // Points Redis at a port from FreePort, so start-up is expected to fail at the Redis ping.
  settings_.redisAddr = "127.0.0.1:" + std::to_string(apptest::FreePort());
  const std::string conf = Write();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-conf", conf}, {"--conf", conf}, {"-c", conf}, {"-conf=" + conf}, {"--conf=" + conf}}) {
    e2e::Process p(args);
    EXPECT_EQ(p.WaitExit(30s), 1) << args.front() << "\n" << p.Output();
    EXPECT_NE(p.Output().find("Redis客户端Ping错误"), std::string::npos) << args.front() << "\n" << p.Output();
  }
  // No spelling may get as far as registering under the name.
  EXPECT_TRUE(e2e::Registered(*etcd_, settings_.serverName).empty());
}

TEST_F(StartupTest, StartUpFailuresExitNonZeroWithTheirError) {
  int held = -1;
  // Passing &held keeps the port bound through held, so the service's HTTP bind on it fails; held
  // is closed after all cases.
  const int takenPort = apptest::FreePort(&held);  // listening until the test ends
  struct Case {
    const char* name;
    std::function<void(e2e::Settings&)> change;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"no server name", [](e2e::Settings& s) { s.serverName = ""; }, "服务名为空"},
      {"no signing key", [](e2e::Settings& s) { s.signingKey = ""; }, "SigningKey"},
      {"taken HTTP port", [&](e2e::Settings& s) { s.httpPort = takenPort; }, "bind: Address already in use"},
  };
  for (const auto& c : cases) {
    // Each case edits a copy, so one case's change does not carry into the next.
    e2e::Settings s = settings_;
    c.change(s);
    e2e::Process p({"-conf", e2e::WriteSettings(dir_.Path(), s)});
    EXPECT_EQ(p.WaitExit(30s), 1) << c.name << "\n" << p.Output();
    // Errors() reads standard error only, so the message must be printed there.
    EXPECT_NE(p.Errors().find(c.text), std::string::npos) << c.name << " on standard error\n" << p.Output();
    // For the empty-name case, this looks under the prefix /microservices//.
    EXPECT_TRUE(e2e::Registered(*etcd_, s.serverName).empty()) << c.name;
  }
  ::close(held);
}

TEST(CommandLine, VersionAndHelpStartNothing) {
  // No -conf is given: each flag must print its text and exit 0 within 10 s.
  e2e::Process v({"-version"});
  EXPECT_EQ(v.WaitExit(10s), 0);
  EXPECT_NE(v.Output().find("driver version v4.1.2"), std::string::npos) << v.Output();
  e2e::Process h({"-help"});
  EXPECT_EQ(h.WaitExit(10s), 0);
  EXPECT_NE(h.Output().find("配置文件(.json,.yaml,.toml)"), std::string::npos) << h.Output();
  EXPECT_NE(h.Output().find("./configs/config.yaml"), std::string::npos) << h.Output();
}

}  // namespace
