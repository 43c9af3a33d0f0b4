// The driver service's settings: sections and their defaults, key spelling, the three sources,
// the once-only load into C and the masked print.
#include "driver/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "kit/config/config_test_support.h"
#include "kit/contextx/context.h"
#include "kit/etcd/etcd.h"
#include "kit/logger/logger.h"

namespace drvsvc::config {
namespace {

using kit::config::testsupport::TempDir;
using testing::HasSubstr;
using testing::Not;

// Writes the YAML to driver.yaml in a fresh temporary folder and loads it into a new Config
// through a loader that sees only the given environment, so each case starts from the defaults.
Config LoadText(const std::string& yaml, kit::config::Environment env = {}) {
  TempDir dir;
  kit::config::Loader loader(kit::config::LoadOptions{std::nullopt, std::move(env)});
  Config cfg;
  Load(loader, dir.Write("driver.yaml", yaml), cfg);
  return cfg;
}

TEST(DriverConfig, SectionsAndDefaults) {
  Config none = LoadText("App:\n  ServerName: driver\n");
  EXPECT_EQ(none.App.ServerName, "driver");
  EXPECT_EQ(none.Service.Timeout, 60);
  EXPECT_FALSE(none.Service.CloseLogWithService);
  EXPECT_FALSE(none.Service.CloseDriverInstruct);
  EXPECT_EQ(none.Operation.EffectiveSchema(), "http");
  EXPECT_EQ(none.Operation.EffectiveHost(), "operation:10088");
  EXPECT_FALSE(none.IsDebugMode());  // only a RunMode of "debug" is

  struct Case {
    const char* timeout;
    int64_t want;
  };
  // Only zero falls back to the default: "30" stays 30, "0" becomes 60, and "-5" passes through as
  // -5 rather than being replaced.
  for (auto c : {Case{"30", 30}, Case{"0", 60}, Case{"-5", -5}}) {
    EXPECT_EQ(LoadText(std::string("Service:\n  Timeout: ") + c.timeout + "\n").Service.Timeout,
              c.want);
  }

  // Keys in any letter case set the same fields.
  for (const char* yaml : {
           "App: {RunMode: debug}\nOperation: {Schema: https, Host: 'ops:1', PrivateKey: k}\n"
           "Service: {Timeout: 7, CloseLogWithService: true, CloseDriverInstruct: true}\n",
           "app: {runmode: debug}\noperation: {schema: https, host: 'ops:1', privatekey: k}\n"
           "service: {timeout: 7, closelogwithservice: true, closedriverinstruct: true}\n",
           "APP: {RUNMODE: debug}\nOPERATION: {SCHEMA: https, HOST: 'ops:1', PRIVATEKEY: k}\n"
           "SERVICE: {TIMEOUT: 7, CLOSELOGWITHSERVICE: true, CLOSEDRIVERINSTRUCT: true}\n"}) {
    // Names the YAML text in any failure, so the spelling that broke is visible.
    SCOPED_TRACE(yaml);
    Config cfg = LoadText(yaml);
    EXPECT_TRUE(cfg.IsDebugMode());
    EXPECT_EQ(cfg.Operation.EffectiveSchema(), "https");
    EXPECT_EQ(cfg.Operation.EffectiveHost(), "ops:1");
    EXPECT_EQ(cfg.Operation.PrivateKey, "k");
    EXPECT_EQ(cfg.Service.Timeout, 7);
    EXPECT_TRUE(cfg.Service.CloseLogWithService);
    EXPECT_TRUE(cfg.Service.CloseDriverInstruct);
  }
}

TEST(DriverConfig, EnvironmentBeatsTheFile) {
  // The environment keys are spelled in two letter cases and both override the file. Schema and
  // Timeout, which only the file sets, keep the file's values.
  Config cfg = LoadText("Operation: {Schema: https, Host: 'file:1'}\nService: {Timeout: 9}\n",
                        {{"Operation.Host", "env:2"}, {"service.closedriverinstruct", "true"}});
  EXPECT_EQ(cfg.Operation.Schema, "https");
  EXPECT_EQ(cfg.Operation.Host, "env:2");
  EXPECT_EQ(cfg.Service.Timeout, 9);
  EXPECT_TRUE(cfg.Service.CloseDriverInstruct);
}

// etcd below the file below the environment, against the etcd of scripts/services.
TEST(DriverConfig, EtcdBelowFileBelowEnvironment) {
  const char* endpoints = std::getenv("TEST_ETCD_ENDPOINTS");
  ASSERT_NE(endpoints, nullptr) << "TEST_ETCD_ENDPOINTS is not set: start etcd with scripts/services";
  auto ctx = kit::contextx::Context::Background();
  kit::etcd::Config ec;
  ec.Endpoints = {endpoints};
  ec.DialTimeout = 5;
  auto client = kit::etcd::NewConn(ctx, ec);
  // The process id and a clock reading make the prefix unique, so concurrent runs against the same
  // etcd never read each other's keys.
  std::string prefix = "/driver-config-test/" + std::to_string(getpid()) + "-" +
                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                       "/";
  client->Put(ctx, prefix + "driver.yaml",
              "Operation: {Schema: etcd, Host: 'etcd:1', PrivateKey: from-etcd}\n"
              "Service: {Timeout: 5}\n");

  TempDir dir;
  // The file points App.EtcdConfig at the prefix and sets Schema and Host. The environment then
  // sets Schema again, so every field has a known top source.
  std::string file = dir.Write(
      "driver.yaml", "App:\n  EtcdConfig: " + prefix + "\n  Etcd:\n    Endpoints: ['" + endpoints +
                         "']\n    DialTimeout: 5\nOperation: {Schema: file, Host: 'file:1'}\n");
  kit::config::Loader loader(
      kit::config::LoadOptions{std::nullopt, kit::config::Environment{{"Operation.Schema", "env"}}});
  Config cfg;
  Load(loader, file, cfg);
  // The keys are removed once Load returns, because cfg already holds every value the expectations
  // below check.
  client->DeletePrefix(ctx, prefix);
  client->Close();

  // Each field comes from the highest source that sets it. Schema is set by all three and comes
  // from the environment, Host comes from the file, and PrivateKey and Timeout come from etcd
  // alone.
  EXPECT_EQ(cfg.Operation.Schema, "env");
  EXPECT_EQ(cfg.Operation.Host, "file:1");
  EXPECT_EQ(cfg.Operation.PrivateKey, "from-etcd");
  EXPECT_EQ(cfg.Service.Timeout, 5);
}

TEST(DriverConfig, MustLoadOnceThenPrintMasked) {
  TempDir dir;
  std::string first = dir.Write("first.yaml",
                                "App:\n  PrintConfig: true\n  Gorm: {MySQL: {Password: pw-1}}\n"
                                "Operation: {PrivateKey: secret-key}\n");
  std::string second = dir.Write("second.yaml", "App: {Gorm: {MySQL: {Password: pw-2}}}\n");
  MustLoad(first);
  // A second load of a different file changes nothing: the password stays pw-1, and Timeout keeps
  // the default of 60 because neither file sets it.
  MustLoad(second);
  EXPECT_EQ(C.App.Gorm.MySQL.Password, "pw-1");
  EXPECT_EQ(C.Service.Timeout, 60);

  testing::internal::CaptureStdout();
  PrintWithJSON();
  // The print goes through the logger, so without this flush the captured output could be empty.
  kit::logger::Flush();  // the standard output's writer has written it
  std::string out = testing::internal::GetCapturedStdout();
  // The JSON is indented by one blank per level, which the prefix checks.
  EXPECT_EQ(out.rfind("{\n \"App\": {\n  \"", 0), 0u) << out.substr(0, 40);  // one blank per level
  EXPECT_EQ(out.back(), '\n');
  EXPECT_THAT(out, HasSubstr("\"Password\": \"******\""));
  EXPECT_THAT(out, HasSubstr("\"PrivateKey\": \"******\""));
  EXPECT_THAT(out, HasSubstr("\"SigningKey\": \"\""));  // unset secrets stay visible as unset
  EXPECT_THAT(out, Not(HasSubstr("pw-1")));
  EXPECT_THAT(out, Not(HasSubstr("secret-key")));
  EXPECT_THAT(out, HasSubstr("\"Timeout\": 60"));
  // Masking touches only the printed text; C keeps the real secrets.
  EXPECT_EQ(C.App.Gorm.MySQL.Password, "pw-1");
  EXPECT_EQ(C.Operation.PrivateKey, "secret-key");

  // With PrintConfig off, PrintWithJSON writes nothing at all.
  C.App.PrintConfig = false;
  testing::internal::CaptureStdout();
  PrintWithJSON();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(DriverConfigDeathTest, FailedLoadEndsTheProcess) {
  // The threadsafe style runs the death test in a newly executed copy of the test binary instead
  // of a plain fork, which is the safe choice when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A missing file must end the process with code 1 and print the local-load error prefix.
  EXPECT_EXIT(MustLoad("/nonexistent/driver.yaml"), testing::ExitedWithCode(1),
              "config local load err, ");
}

}  // namespace
}  // namespace drvsvc::config
