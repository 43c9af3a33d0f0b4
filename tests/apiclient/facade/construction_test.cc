// Building the facade: the settings completed from the shared configuration in etcd, the
// environment and the settings store; the sub-clients; the clean-up.
#include <gtest/gtest.h>

#include "apiclient/call.h"
#include "facade.h"
#include "kit/errors/errors.h"

namespace {

using namespace apitest;
using nlohmann::json;

// Shared configuration documents under a key of the test's own, removed afterwards.
class SharedConfig {
 public:
  // The default key is a fresh unique path ending in "/pro.json", so no other test or run writes
  // under it. Documents written through Put all begin with this key.
  explicit SharedConfig(std::string key = "/" + UniqueName("shared") + "/pro.json") : key_(std::move(key)) {}
  ~SharedConfig() {
    // Only keys recorded by Put are deleted, so an instance that never wrote anything leaves etcd
    // as it was.
    for (const auto& k : written_) Etcd()->Delete(Bg(), k);
  }
  // Puts a document at the key itself (suffix empty) or at key + suffix.
  void Put(const std::string& value, const std::string& suffix = "") {
    // The key is recorded before the write, so the destructor also tries to delete it when the Put
    // call throws.
    written_.push_back(key_ + suffix);
    Etcd()->Put(Bg(), key_ + suffix, value);
  }
  const std::string& Key() const { return key_; }

 private:
  // Every document this instance writes begins with key_, which is what lets the prefix test read
  // a second document at key_ + suffix.
  std::string key_;
  // Writing the same suffix twice records it twice; the destructor then deletes that key twice.
  std::vector<std::string> written_;
};

// The inputs of one call to Complete. They are passed by value, so each call works on its own copy
// of the store and the settings.
struct Inputs {
  kit::config::API cfg;
  // Complete never reads this field. The case loop writes it to etcd only when it is non-empty, so
  // an empty value means no document exists at the key.
  std::string shared;                    // the document at the key ("" for none)
  kit::config::Environment env{};        // the environment layer
  json store = json::object();           // the service's own settings store
};

// EtcdConfig is filled with the test's key only when the settings leave it empty. Each call gets a
// registry prefix of its own, so registrations from other runs are never seen.
kit::config::API Complete(const SharedConfig& sc, Inputs in) {
  if (in.cfg.EtcdConfig.empty()) in.cfg.EtcdConfig = sc.Key();
  auto o = IsolatedOptions("/" + UniqueName("reg"));
  o.environment = in.env;
  // The pointer refers to the by-value copy in this frame, so it is valid only until Complete
  // returns.
  o.store = &in.store;
  return apiclient::CompleteSettings(Etcd(), in.cfg, o);
}

// Each case gets its own SharedConfig, so no case reads another case's document. The loop also
// checks that completion leaves the caller's settings as they were.
TEST(FacadeConstruction, SettingsLeftEmptyAreFilledFromTheSharedConfiguration) {
  struct Case {
    const char* name;
    Inputs in;
    std::function<void(const kit::config::API&)> check;
  };
  // Builds default settings and lets the lambda set one field, so a case row can state its
  // starting settings inline.
  auto cfgWith = [](auto f) {
    kit::config::API c;
    f(c);
    return c;
  };
  // Worked examples: with an empty cfg, the section's timeout of 30 is taken. With neither cfg nor
  // the section giving one, the timeout is 120. A cfg timeout of 7 beats the section's 30.
  std::vector<Case> cases = {
      {"timeout from the section when cfg has none",
       {kit::config::API{}, R"({"App":{"API":{"timeout":30}}})"},
       [](const auto& s) { EXPECT_EQ(s.Timeout, 30u); }},
      {"timeout 120 with neither", {kit::config::API{}, R"({"App":{"Log":{"Level":"info"}}})"},
       [](const auto& s) { EXPECT_EQ(s.Timeout, 120u); }},
      {"timeout of cfg kept", {cfgWith([](auto& c) { c.Timeout = 7; }), R"({"App":{"API":{"timeout":30}}})"},
       [](const auto& s) { EXPECT_EQ(s.Timeout, 7u); }},
      {"ak of cfg kept", {cfgWith([](auto& c) { c.AK = "mine"; }), R"({"App":{"API":{"ak":"theirs","sk":"s2"}}})"},
       [](const auto& s) {
         // Filling works field by field, not section by section: the caller's AK "mine" stays,
         // while the empty SK is still filled from the section's "s2".
         EXPECT_EQ(s.AK, "mine");
         EXPECT_EQ(s.SK, "s2");
       }},
      {"empty ak filled", {kit::config::API{}, R"({"App":{"API":{"AK":"theirs"}}})"},
       [](const auto& s) { EXPECT_EQ(s.AK, "theirs"); }},
      {"metadata merged entry by entry, cfg's entry kept",
       {cfgWith([](auto& c) { c.Metadata = {{"zone", "a"}, {"env", "cfg"}}; }),
        R"({"App":{"API":{"metadata":{"env":"shared","rack":"r1"}}}})"},
       [](const auto& s) {
         // Merge trace: cfg {zone:a, env:cfg} plus shared {env:shared, rack:r1} gives {env:cfg,
         // rack:r1, zone:a}. On a shared entry, cfg's value wins.
         EXPECT_EQ(s.Metadata, (kit::config::StringMap{{"env", "cfg"}, {"rack", "r1"}, {"zone", "a"}}));
       }},
      {"services filled per service",
       {cfgWith([](auto& c) { c.Services["core"].Metadata = {{"v", "1"}}; }),
        R"({"App":{"API":{"services":{"core":{"metadata":{"v":"2","w":"3"}},"spm":{"metadata":{"v":"9"}}}}}})"},
       [](const auto& s) {
         // Services are merged by name. "core" keeps v=1 from cfg and gains w=3; "spm" is absent
         // from cfg, so it is taken from the section whole.
         EXPECT_EQ(s.Services.at("core").Metadata, (kit::config::StringMap{{"v", "1"}, {"w", "3"}}));
         EXPECT_EQ(s.Services.at("spm").Metadata, (kit::config::StringMap{{"v", "9"}}));
       }},
      {"projectId of cfg kept like every other setting",
       {cfgWith([](auto& c) { c.ProjectId = "mine"; }), R"({"App":{"API":{"projectId":"theirs","type":"project"}}})"},
       [](const auto& s) {
         // A set ProjectId is not replaced, yet the empty Type in the same section is still
         // filled.
         EXPECT_EQ(s.ProjectId, "mine");
         EXPECT_EQ(s.Type, "project");
       }},
      {"empty projectId filled", {kit::config::API{}, R"({"App":{"API":{"projectId":"theirs"}}})"},
       [](const auto& s) { EXPECT_EQ(s.ProjectId, "theirs"); }},
      {"the environment overrides the etcd document",
       {kit::config::API{}, R"({"App":{"API":{"ak":"from-etcd"}}})", {{"App.API.ak", "from-env"}}},
       [](const auto& s) { EXPECT_EQ(s.AK, "from-env"); }},
      {"the service's own store section fills, the shared one wins over it",
       {kit::config::API{}, R"({"App":{"API":{"sk":"shared-sk"}}})", {},
        json{{"app", {{"api", {{"sk", "store-sk"}, {"type", "tenant"}}}}}}},
       [](const auto& s) {
         // The store document uses lower-case keys. The shared section's sk beats the store's,
         // while type, present only in the store, fills the empty field.
         EXPECT_EQ(s.SK, "shared-sk");
         EXPECT_EQ(s.Type, "tenant");
       }},
      {"no document at all: the environment alone", {kit::config::API{}, "", {{"App.API.type", "tenant"}}},
       [](const auto& s) {
         // The test key has no document at all; the environment alone supplies type, and the
         // timeout falls back to 120.
         EXPECT_EQ(s.Type, "tenant");
         EXPECT_EQ(s.Timeout, 120u);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedConfig sc;
    // An empty document is never written, so the key stays absent, as the last case needs.
    if (!c.in.shared.empty()) sc.Put(c.in.shared);
    // A copy taken before the call. Comparing the two marshalled JSON forms catches a change to
    // any field, nested maps included.
    const kit::config::API before = c.in.cfg;
    c.check(Complete(sc, c.in));
    EXPECT_EQ(kit::json::Marshal(c.in.cfg), kit::json::Marshal(before)) << "the caller's settings changed";
  }
}

// One JSON document at the key and one YAML document at key + ".d/more.yaml". AK comes from the
// first and SK from the second, so every key with the prefix is read, in either format.
TEST(FacadeConstruction, EveryDocumentUnderThePrefixIsRead) {
  SharedConfig sc;
  sc.Put(R"({"App":{"API":{"ak":"a1"}}})");
  sc.Put("App:\n  API:\n    sk: s1\n", ".d/more.yaml");
  // Default inputs leave EtcdConfig empty, so Complete points it at this test's key.
  auto s = Complete(sc, {});
  EXPECT_EQ(s.AK, "a1");
  EXPECT_EQ(s.SK, "s1");
}

// The document's key begins with the default key, and the settings name no key. Both the project
// id and the written-back EtcdConfig show that the default was used.
TEST(FacadeConstruction, WithoutAnEtcdConfigKeyTheDefaultKeyIsRead) {
  // A document of our own below the default key: every key that begins with it is read.
  SharedConfig sc(std::string(apiclient::kDefaultEtcdConfig) + "." + UniqueName("t") + ".json");
  sc.Put(R"({"App":{"API":{"projectId":"from-default-key"}}})");
  Inputs in;
  auto o = IsolatedOptions("/" + UniqueName("reg"));
  o.store = &in.store;
  o.environment = in.env;
  // CompleteSettings is called directly because Complete would replace the empty EtcdConfig with
  // the test's own key.
  auto s = apiclient::CompleteSettings(Etcd(), kit::config::API{}, o);
  EXPECT_EQ(s.ProjectId, "from-default-key");
  EXPECT_EQ(s.EtcdConfig, apiclient::kDefaultEtcdConfig);
}

// Each failure must be a kit::config::Error whose text begins with the step's prefix, continues
// with the cause's text and keeps the cause. A truncated document fails in loading; a timeout
// given as the text "30" fails in the copy step.
TEST(FacadeConstruction, FailuresNameTheirStep) {
  struct Case {
    const char* name;
    std::string shared;
    kit::config::Environment env;
    uint64_t timeout;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {"a document that cannot be decoded", R"({"App":)", {}, 0, "加载配置中心错误, "},
      {"a timeout that arrives as text", "{}", {{"App.API.timeout", "30"}}, 0, "复制结构配置错误, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedConfig sc;
    // Written even when the text is "{}", so the key exists in every case.
    sc.Put(c.shared);
    Inputs in;
    in.cfg.Timeout = c.timeout;
    in.env = c.env;
    try {
      Complete(sc, in);
      ADD_FAILURE() << "no failure";
    } catch (const kit::config::Error& e) {
      // rfind with position 0 only matches at the start, so this is a starts-with test.
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
      EXPECT_GT(std::string(e.what()).size(), c.prefix.size()) << "the cause's text follows";
      EXPECT_TRUE(e.Cause()) << "the cause stays attached";
    }
  }
  // The same text with cfg's own timeout set is no failure: the section's value is not taken.
  SharedConfig sc;
  Inputs in;
  in.cfg.Timeout = 9;
  in.env = {{"App.API.timeout", "30"}};
  EXPECT_EQ(Complete(sc, in).Timeout, 9u);

  try {
    // A null etcd client makes NewClient fail at its query step, before it places any call.
    apiclient::NewClient(nullptr, kit::config::API{}, IsolatedOptions("/x"));
    ADD_FAILURE() << "no failure";
  } catch (const kit::config::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("查询配置中心错误, ", 0), 0u) << e.what();
  }
}

// The nine sub-clients each report their registry name. Neither the recorder nor the fake app has
// seen a call, so building the facade only prepares clients.
TEST(FacadeConstruction, NineSubClientsByRegistryNameAndNoConnection) {
  FacadePlatform p;
  auto& c = p.client();
  std::vector<std::pair<std::string, std::string>> names = {
      {c.SpmClient->RegistryName(), "spm"},
      {c.CoreClient->RegistryName(), "core"},
      {c.FlowClient->RegistryName(), "flow"},
      {c.WarningClient->RegistryName(), "warning"},
      {c.DriverClient->RegistryName(), "driver"},
      {c.DataServiceClient->RegistryName(), "data-service"},
      {c.FlowEngineClient->RegistryName(), "flow-engine"},
      {c.ReportClient->RegistryName(), "report"},
      {c.LiveClient->RegistryName(), "live"},
  };
  for (const auto& [got, want] : names) EXPECT_EQ(got, want);
  EXPECT_TRUE(p.rec.Calls().empty());
  EXPECT_EQ(p.app.Count(), 0u) << "construction places no call";
}

// The first QueryUser opens the connection to the core service, and the clean-up closes it. A
// later call then fails as a ResponseError whose message has the request-error prefix.
TEST(FacadeConstruction, CleanUpClosesTheConnectionsItOpened) {
  FacadePlatform p;
  json out;
  p.client().QueryUser(Bg(), "p1", nullptr, &out);
  // Taken after the call, so the stub's connection exists and can be checked before and after the
  // clean-up.
  auto stub = p.client().CoreClient->GetUserServiceClient();
  ASSERT_FALSE(stub->conn()->Closed());
  p.facade.cleanup();
  EXPECT_TRUE(stub->conn()->Closed());
  // A call after the clean-up fails as a call; it neither hangs nor succeeds.
  try {
    p.client().QueryUser(Bg(), "p1", nullptr, &out);
    ADD_FAILURE() << "no failure";
  } catch (const kit::errors::ResponseError& e) {
    EXPECT_EQ(e.Message().rfind("请求错误, ", 0), 0u) << e.Message();
  }
  // Cleared after it has run, so the facade no longer holds a clean-up that has already been
  // called.
  p.facade.cleanup = nullptr;
  // A facade that never opened a connection cleans up without trouble.
  FacadePlatform idle;
  // A clean-up with no connection opened must return without throwing.
  idle.facade.cleanup();
  idle.facade.cleanup = nullptr;
}

}  // namespace

namespace {

using namespace apitest;
using nlohmann::json;

// The registered node carries a unique "run" value, and the record's metadata requires that value,
// so only this test's fake core server can be chosen.
TEST(FacadeProvider, InitAPIClientBuildsTheFacadeFromTheRecordsSettings) {
  // A core service in the platform's own registry, told apart from any other by its metadata,
  // which the record's settings require of every node.
  Recorder rec;
  FakeCoreApp app{rec};
  FakeCoreUser user{rec};
  GrpcServer server{{&app, &user}};
  const std::string run = UniqueName("run");
  Instance in("core", {server.Endpoint()}, {{"run", run}});

  kit::config::Config record;
  record.API = KeyPair("project");
  record.API.Metadata = {{"run", run}};
  // A unique key that nothing writes, so the settings come from the record and the defaults alone.
  record.API.EtcdConfig = "/" + UniqueName("none") + "/pro.json";
  auto f = apiclient::InitAPIClient(Etcd(), record);
  ASSERT_TRUE(f.client);
  ASSERT_TRUE(f.cleanup);
  json out;
  // The call must reach the fake with the project header and a token beginning with "project-",
  // which was got with the record's key pair.
  f.client->QueryUser(Bg(), "p1", nullptr, &out);
  auto seen = rec.Last();
  EXPECT_EQ(seen.method, "/core.UserService/Query");
  EXPECT_EQ(seen.metadata["x-request-project"], "p1");
  EXPECT_EQ(seen.metadata["authorization"].rfind("project-", 0), 0u) << "a token got with the record's key pair";
  f.cleanup();
}

// The etcd client connects and is closed before use, so InitAPIClient's first step, loading the
// shared configuration, fails. The error's text must carry that step's prefix.
TEST(FacadeProvider, InitAPIClientFailsWithTheStepThatFailed) {
  kit::etcd::Config ec;
  // The endpoint comes from TEST_ETCD_ENDPOINTS.
  ec.Endpoints = {RequiredEnv("TEST_ETCD_ENDPOINTS")};
  ec.DialTimeout = 5;
  auto etcd = kit::etcd::Client::Connect(Bg(), ec);
  etcd->Close();
  kit::config::Config record;
  record.API = KeyPair("project");
  try {
    (void)apiclient::InitAPIClient(etcd, record);
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("加载配置中心错误, ", 0), 0u) << e.what();
  }
}

}  // namespace
