// The etcd layer of the loader against the etcd of scripts/services (TEST_ETCD_ENDPOINTS).
#include "kit/config/loader.h"
#include "kit/contextx/context.h"
#include "kit/etcd/etcd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "kit/config/config_test_support.h"

namespace kit::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::kTestKey;
using testsupport::ServiceRecord;
using testsupport::TempDir;

// Fixture giving each test its own key prefix, built from the process id and a steady-clock tick,
// so that runs side by side or repeated never read each other's keys; TearDown deletes everything
// under that prefix.
class EtcdLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* endpoints = std::getenv("TEST_ETCD_ENDPOINTS");
    // A failed ASSERT in SetUp ends it before client_ is set and skips the test body.
    ASSERT_NE(endpoints, nullptr) << "TEST_ETCD_ENDPOINTS is not set: start etcd with scripts/services";
    settings_.Endpoints = {endpoints};
    settings_.DialTimeout = 5;
    prefix_ = "/config-test/" + std::to_string(getpid()) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "/";
    kit::etcd::Config c;
    c.Endpoints = settings_.Endpoints;
    c.DialTimeout = 5;
    client_ = kit::etcd::NewConn(ctx_, c);
  }
  void TearDown() override {
    // client_ is still null when SetUp stopped at the missing-variable assertion, so this guard
    // keeps TearDown from dereferencing it.
    if (client_) {
      client_->DeletePrefix(ctx_, prefix_);
      client_->Close();
    }
  }
  void Put(const std::string& name, const std::string& value) {
    client_->Put(ctx_, prefix_ + name, value);
  }
  // Returns the loader's Error message. If the scan succeeds, it records a test failure and
  // returns an empty string, so the caller's substring checks fail as well.
  std::string ScanError(Loader& loader, const std::string& path) {
    ServiceRecord r;
    try {
      loader.Scan(path, prefix_, settings_, r);
    } catch (const Error& e) {
      return e.what();
    }
    ADD_FAILURE() << "the load did not fail";
    return "";
  }

  kit::contextx::Context ctx_ = kit::contextx::Context::Background();
  Etcd settings_;
  std::string prefix_;
  std::shared_ptr<kit::etcd::Client> client_;
};

TEST_F(EtcdLayerTest, EtcdUnderFileUnderEnvironment) {
  // Etcd's lowest layer: the file's RunMode and the environment's LocaleDir must win over these
  // values, while ServerName has no other source and stays "etcd".
  Put("app.yaml", "App: {ServerName: etcd, RunMode: etcd, LocaleDir: etcd, Version: etcd}\n");
  // Also under the prefix; the test expects this key's Version "json" to end up over app.yaml's
  // "etcd".
  Put("b.json", R"({"App": {"Server": {"HTTP": {"Port": 7000}}, "Version": "json"}})");
  // A key whose last segment has no dot is a plain value at the key path of its whole key.
  Put("App", R"({"App": {"ServerName": "plain"}})");
  TempDir dir;
  auto path = dir.Write("config.yaml", "App: {RunMode: file, LocaleDir: file}\n");
  Loader loader(LoadOptions{std::string(kTestKey),
                            Environment{{"App.LocaleDir", "env"}, {"_App.Swagger", "true"}}});
  ServiceRecord r;
  loader.ScanFile(path, r);
  EXPECT_FALSE(r.App.Swagger);  // the leading underscore is dropped by Scan only
  // The same record is scanned again, now with the etcd and environment layers on top of the file.
  loader.Scan(path, prefix_, settings_, r);
  EXPECT_EQ(r.App.ServerName, "etcd");
  EXPECT_EQ(r.App.Version, "json");
  EXPECT_EQ(r.App.Server.HTTP.Port, 7000);
  EXPECT_EQ(r.App.RunMode, "file");
  EXPECT_EQ(r.App.LocaleDir, "env");
  EXPECT_TRUE(r.App.Swagger);
}

TEST_F(EtcdLayerTest, EncryptedValuesInEtcdAreDecrypted) {
  // The Base64 ciphertext sits inside AES(...), and Scan must decrypt it with the key given in
  // LoadOptions.
  Put("app.json", R"({"App": {"Redis": {"Password": "AES()" +
                      testsupport::Encrypt("from-etcd", kTestKey) + ")\"}}}");
  TempDir dir;
  auto path = dir.Write("config.yaml", "App: {ServerName: s}\n");
  Loader loader(LoadOptions{std::string(kTestKey), Environment{}});
  ServiceRecord r;
  loader.Scan(path, prefix_, settings_, r);
  EXPECT_EQ(r.App.Redis.Password, "from-etcd");
}

TEST_F(EtcdLayerTest, BadDocumentsFailNamingTheKey) {
  TempDir dir;
  auto path = dir.Write("config.yaml", "App: {ServerName: s}\n");
  Loader loader(LoadOptions{std::string(kTestKey), Environment{}});
  Put("bad.yml", "App: {ServerName: hunter2}\n");
  auto message = ScanError(loader, path);
  EXPECT_THAT(message, HasSubstr("config load err, "));
  EXPECT_THAT(message, HasSubstr(prefix_ + "bad.yml"));
  // Deleting the bad key leaves broken.json as the only bad document for the next scan.
  client_->Delete(ctx_, prefix_ + "bad.yml");

  // The trailing comma makes this invalid JSON. The error must give the line but must not echo the
  // document's values.
  Put("broken.json", R"({"App": {"Password": "hunter2",}})");
  message = ScanError(loader, path);
  EXPECT_THAT(message, HasSubstr("config load err, "));
  EXPECT_THAT(message, HasSubstr(prefix_ + "broken.json"));
  EXPECT_THAT(message, HasSubstr("line 1"));
  EXPECT_THAT(message, Not(HasSubstr("hunter2")));
}

TEST_F(EtcdLayerTest, UnreachableEtcdFails) {
  Loader loader(LoadOptions{std::string(kTestKey), Environment{}});
  // Only settings_ changes. client_ stays connected to the real etcd, so TearDown still cleans up,
  // and the 1-second dial timeout keeps the failure short.
  settings_.Endpoints = {"127.0.0.1:1"};
  settings_.DialTimeout = 1;
  TempDir dir;
  auto message = ScanError(loader, dir.Write("config.yaml", "App: {ServerName: s}\n"));
  EXPECT_THAT(message, HasSubstr("get etcd config err, "));
}

}  // namespace
}  // namespace kit::config
