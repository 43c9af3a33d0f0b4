// Loading of the configuration record: layers, case, lenient values, decryption, printing.
#include "kit/config/aaes.h"
#include "kit/config/config.h"
#include "kit/config/loader.h"
#include "kit/config/print.h"
#include "kit/errors/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "kit/config/config_test_support.h"

namespace kit::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Encrypt;
using testsupport::kTestKey;
using testsupport::ServiceRecord;
using testsupport::TempDir;

// Loads one file and an environment into a fresh record with a fresh store.
ServiceRecord LoadFile(const std::string& path, Environment env = {},
                       std::optional<std::string> key = std::string(kTestKey)) {
  Loader loader(LoadOptions{std::move(key), std::move(env)});
  ServiceRecord record;
  loader.ScanFile(path, record);
  return record;
}

std::string LoadError(const std::string& path, Environment env = {},
                      std::optional<std::string> key = std::string(kTestKey)) {
  try {
    LoadFile(path, std::move(env), std::move(key));
  } catch (const Error& e) {
    return e.what();
  }
  ADD_FAILURE() << "the load did not fail";
  return "";
}

std::string RedisPassword(const std::string& value) {
  return R"({"App": {"Redis": {"Password": ")" + value + R"("}}})";
}

// ---- layers ---------------------------------------------------------------------------------------

TEST(ConfigLayers, EnvironmentOverFileKeyByKey) {
  TempDir dir;
  auto path = dir.Write("config.yaml", R"(
App:
  ServerName: from-file
  RunMode: release
  Server:
    HTTP: {Host: 0.0.0.0, Port: 8080}
    GRPC: {Port: 9090, Limit: 4}
  Etcd:
    Endpoints: [file:2379]
)");
  struct Case {
    const char* name;
    Environment env;
    std::string server_name;
    int64_t http_port;
    int64_t limit;
    std::vector<std::string> endpoints;
  } cases[] = {
      {"file alone", {}, "from-file", 8080, 4, {"file:2379"}},
      {"nested keys from a dotted name", {{"App.Server.GRPC.Limit", "8"}},
       "from-file", 8080, 8, {"file:2379"}},
      {"names in any case", {{"app.server.http.port", "81"}, {"APP.SERVERNAME", "env"}},
       "env", 81, 4, {"file:2379"}},
      {"a text is split into a list", {{"App.Etcd.Endpoints", "a:2379,b:2379"}},
       "from-file", 8080, 4, {"a:2379", "b:2379"}},
      {"unrelated variables change nothing", {{"HOME", "/root"}, {"App.Nothing.Here", "x"}},
       "from-file", 8080, 4, {"file:2379"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LoadFile(path, c.env);
    EXPECT_EQ(r.App.ServerName, c.server_name);
    EXPECT_EQ(r.App.RunMode, "release");
    EXPECT_EQ(r.App.Server.HTTP.Host, "0.0.0.0");
    EXPECT_EQ(r.App.Server.HTTP.Port, c.http_port);
    EXPECT_EQ(r.App.Server.GRPC.Port, 9090);
    EXPECT_EQ(r.App.Server.GRPC.Limit, c.limit);
    EXPECT_EQ(r.App.Etcd.Endpoints, c.endpoints);
  }
}

TEST(ConfigLayers, FolderReadsEveryFileButDotFilesInNameOrder) {
  TempDir dir;
  dir.Write("conf/a.yaml", "App: {ServerName: a, RunMode: test}\n");
  dir.Write("conf/b.json", R"({"App": {"ServerName": "b"}})");
  dir.Write("conf/.hidden.toml", "not read");
  auto r = LoadFile(dir.Path("conf"));
  EXPECT_EQ(r.App.ServerName, "b");
  EXPECT_EQ(r.App.RunMode, "test");
}

TEST(ConfigLayers, StoreKeepsEarlierLoads) {
  TempDir dir;
  auto first = dir.Write("first.yaml", "App: {ServerName: one, LocaleDir: /loc}\n");
  auto second = dir.Write("second.json", R"({"App": {"ServerName": "two"}})");
  Loader loader(LoadOptions{std::string(kTestKey), Environment{}});
  ServiceRecord a, b;
  loader.ScanFile(first, a);
  loader.ScanFile(second, b);
  EXPECT_EQ(b.App.ServerName, "two");
  EXPECT_EQ(b.App.LocaleDir, "/loc");
  EXPECT_EQ(loader.Store()["app"]["servername"], "two");
}

TEST(ConfigLayers, ScanWithoutEndpointsDoesNothing) {
  Loader loader(LoadOptions{std::string(kTestKey), Environment{{"App.ServerName", "x"}}});
  ServiceRecord r;
  r.App.ServerName = "kept";
  loader.Scan("/does/not/exist.yaml", "/prefix", Etcd{}, r);
  EXPECT_EQ(r.App.ServerName, "kept");
  EXPECT_TRUE(loader.Store().empty());
}

TEST(ConfigLayers, ScanWithEmptyPrefixFails) {
  Loader loader(LoadOptions{std::string(kTestKey), Environment{}});
  ServiceRecord r;
  Etcd etcd;
  etcd.Endpoints = {"127.0.0.1:1"};
  try {
    loader.Scan("/does/not/matter.yaml", "", etcd, r);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("get etcd config err, "));
  }
}

TEST(ConfigLayers, MissingFileFails) {
  TempDir dir;
  EXPECT_THAT(LoadError(dir.Path("absent.yaml")), HasSubstr("config local load err, "));
}

// ---- formats and parse errors ---------------------------------------------------------------------

TEST(ConfigFormats, OnlyJsonAndYamlByLastExtension) {
  TempDir dir;
  for (const char* name : {"config.yaml", "config.json", "config.prod.yaml"}) {
    SCOPED_TRACE(name);
    std::string text = std::string(name).ends_with(".json") ? R"({"App": {"ServerName": "s"}})"
                                                            : "App: {ServerName: s}\n";
    EXPECT_EQ(LoadFile(dir.Write(name, text)).App.ServerName, "s");
  }
  for (const char* name : {"config.yml", "config.toml", "config.xml", "config", "config.json.bak",
                           "config.YAML"}) {
    SCOPED_TRACE(name);
    auto message = LoadError(dir.Write(name, "App: {ServerName: s}\n"));
    EXPECT_THAT(message, HasSubstr("config local load err, "));
    EXPECT_THAT(message, HasSubstr("unsupported format"));
  }
}

TEST(ConfigFormats, ParseErrorsNameDocumentAndPositionButNeverContent) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* text;
    const char* position;
  } cases[] = {
      {"broken.json", "{\n  \"Password\": \"hunter2\" \"x\"\n}", "line 2"},
      {"broken.yaml", "App:\n  Password: hunter2\n  Port: [1, 2\n", "line "},
      {"escape.yaml", "App:\n  Password: \"hunter2\\q\"\n", "line 2"},
      {"list.json", "[\"hunter2\"]", "top level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = LoadError(dir.Write(c.name, c.text));
    EXPECT_THAT(message, HasSubstr("config local load err, "));
    EXPECT_THAT(message, HasSubstr(c.name));
    EXPECT_THAT(message, HasSubstr(c.position));
    EXPECT_THAT(message, Not(HasSubstr("hunter2")));
  }
}

// Aliases that refer to themselves or multiply a small text are refused with a clear error;
// an ordinary alias still reads.
TEST(ConfigFormats, YamlAliasesCannotRecurseOrExplode) {
  TempDir dir;
  std::string laughs = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 9; ++j) laughs += (j ? ", " : "") + prev;
    laughs += "]\n";
  }
  // Each level wraps the one before in 400 lists (within the parser's own limit): 1200 levels
  // from a small text.
  std::string deep = "d0: &d0 x\n";
  for (int i = 1; i <= 3; ++i) {
    deep += "d" + std::to_string(i) + ": &d" + std::to_string(i) + " " + std::string(400, '[') + "*d" +
            std::to_string(i - 1) + std::string(400, ']') + "\n";
  }
  struct Case {
    const char* name;
    std::string text;
    const char* problem;
  } cases[] = {
      {"self.yaml", "a: &x [*x]\n", "a YAML alias that contains itself at line 1"},
      {"selfmap.yaml", "App:\n  Password: hunter2\n  b: &x {c: [1, {d: *x}]}\n", "a YAML alias that contains itself at line 3"},
      {"laughs.yaml", laughs, "YAML aliases expand it to more than 16 times its size"},
      {"deep.yaml", deep, "nesting deeper than 1000 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = LoadError(dir.Write(c.name, c.text));
    EXPECT_THAT(message, HasSubstr(c.name));
    EXPECT_THAT(message, HasSubstr(c.problem));
    EXPECT_THAT(message, Not(HasSubstr("hunter2")));
  }
  auto r = LoadFile(dir.Write("alias.yaml", "base: &b {ServerName: s, RunMode: test}\nApp: *b\nOther: *b\n"));
  EXPECT_EQ(r.App.ServerName, "s");
  EXPECT_EQ(r.App.RunMode, "test");
}

TEST(ConfigFormats, EmptyDocumentIsAnEmptyMap) {
  TempDir dir;
  auto r = LoadFile(dir.Write("empty.yaml", ""));
  EXPECT_EQ(r.App.ServerName, "");
}

// ---- keys and values ------------------------------------------------------------------------------

TEST(ConfigKeys, MatchWithoutRegardToCase) {
  TempDir dir;
  auto r = LoadFile(dir.Write("config.yaml", R"(
app:
  server:
    http:
      port: 8080
    metadata: {Zone: A, "REGION": North}
  JWTAUTH: {signingkey: k, EXPIRED: 60}
  api:
    ETCDCONFIG: /platform/config.json
    services:
      Core: {Metadata: {Version: V2}}
)"));
  EXPECT_EQ(r.App.Server.HTTP.Port, 8080);
  EXPECT_EQ(r.App.Server.Metadata, (StringMap{{"region", "North"}, {"zone", "A"}}));
  EXPECT_EQ(r.App.JWTAuth.SigningKey, "k");
  EXPECT_EQ(r.App.JWTAuth.Expired, 60);
  EXPECT_EQ(r.App.API.EtcdConfig, "/platform/config.json");
  ASSERT_EQ(r.App.API.Services.count("core"), 1u);
  EXPECT_EQ(r.App.API.Services["core"].Metadata, (StringMap{{"version", "V2"}}));
}

TEST(ConfigKeys, KeysDifferingOnlyInCaseTheLastInByteOrderWins) {
  TempDir dir;
  // "Port" sorts before "port", whatever the order in the document.
  auto r = LoadFile(dir.Write("config.json", R"({"App": {"Server": {"HTTP":
      {"port": 2, "Port": 1, "PORT": 0}}}})"));
  EXPECT_EQ(r.App.Server.HTTP.Port, 2);
  // A layer of higher precedence wins however either spells the key.
  auto env = LoadFile(dir.Write("c2.json", R"({"app": {"server": {"http": {"port": 2}}}})"),
                      {{"APP.SERVER.HTTP.PORT", "3"}});
  EXPECT_EQ(env.App.Server.HTTP.Port, 3);
}

TEST(ConfigValues, LenientConversions) {
  TempDir dir;
  auto r = LoadFile(dir.Write("config.json", R"({"App": {
      "PrintConfig": "true", "Swagger": 1, "ServerName": 42,
      "Redis": {"Addrs": "one:6379", "PoolSize": "16", "Type": "cluster"},
      "CORS": {"AllowOrigins": ["a", "b"], "MaxAge": 3600.0},
      "Log": {"RotationCount": "7", "HookLevels": ""},
      "TSDB": {"Influx2": {"UseGZip": "false", "MaxRetries": 3}},
      "Endpoints": [{"Host": "h1", "Metadata": {"K": 1}}, {"Host": ""}]}})"));
  EXPECT_TRUE(r.App.PrintConfig);
  EXPECT_TRUE(r.App.Swagger);
  EXPECT_EQ(r.App.ServerName, "42");
  EXPECT_EQ(r.App.Redis.Addrs, (StringList{"one:6379"}));
  EXPECT_EQ(r.App.Redis.PoolSize, 16);
  EXPECT_TRUE(r.App.Redis.IsCluster());
  EXPECT_EQ(r.App.CORS.AllowOrigins, (StringList{"a", "b"}));
  EXPECT_EQ(r.App.CORS.MaxAge, 3600);
  EXPECT_EQ(r.App.Log.RotationCount, 7u);
  EXPECT_TRUE(r.App.Log.HookLevels.empty());
  EXPECT_EQ(r.App.TSDB.Influx2.UseGZip, std::optional<bool>(false));
  EXPECT_EQ(r.App.TSDB.Influx2.MaxRetries, std::optional<uint64_t>(3));
  EXPECT_FALSE(r.App.TSDB.Influx2.DialTimeout.has_value());
  ASSERT_EQ(r.App.Endpoints.size(), 2u);
  EXPECT_EQ(r.App.Endpoints[0].Host, "h1");
  EXPECT_EQ(r.App.Endpoints[0].Metadata, (StringMap{{"k", "1"}}));
}

TEST(ConfigValues, UnconvertibleValuesFailNamingTheFieldNotTheValue) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* field;
  } cases[] = {
      {R"({"App": {"Redis": "secret-text"}})", "Redis"},
      {R"({"App": {"Server": {"HTTP": {"Port": "secret-text"}}}})", "Port"},
      {R"({"App": {"Server": {"HTTP": {"Timeout": -1}}}})", "Timeout"},
      {R"({"App": {"PrintConfig": "secret-text"}})", "PrintConfig"},
      {R"({"App": {"Server": {"Metadata": ["secret-text"]}}})", "Metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      LoadFile(dir.Write("config.json", c.text));
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("config local decode err, "));
      EXPECT_THAT(e.what(), HasSubstr(c.field));
      EXPECT_THAT(e.what(), Not(HasSubstr("secret-text")));
    }
  }
}

TEST(ConfigValues, AbsentSectionsKeepZeroValuesAndReadersDefaults) {
  TempDir dir;
  auto r = LoadFile(dir.Write("config.yaml", "App: {ServerName: driver}\n"));
  const Config& c = r.App;
  EXPECT_EQ(c.Mode(), "debug");
  EXPECT_EQ(c.Server.GRPC.Limit, 0);
  EXPECT_EQ(c.Server.GRPC.LimitMiB(), 16);
  EXPECT_EQ(c.Server.GRPC.MaxMessageBytes(), 16 * 1024 * 1024);
  EXPECT_EQ(c.Server.HTTP.Timeout, 0u);
  EXPECT_EQ(c.Server.HTTP.MaxLoggerLength, 0);  // the 4096 annotation is not applied
  EXPECT_EQ(c.Gorm.EffectiveLogLevel(), 3);
  EXPECT_EQ(c.Gorm.EffectiveQueryMaxLength(), 1000);
  EXPECT_EQ(c.API.EffectiveTimeout(), 60u);
  EXPECT_EQ(c.JWTAuth.EffectiveSigningMethod(), "HS512");
  EXPECT_FALSE(c.Redis.IsCluster());
  EXPECT_TRUE(c.Redis.Addrs.empty());
  EXPECT_EQ(c.MQ.MQTT.KeepAlive, 0u);
  EXPECT_TRUE(c.API.Services.empty());

  Config set;
  set.RunMode = "release";
  set.Server.GRPC.Limit = 8;
  set.Gorm.QueryMaxLength = -5;
  set.JWTAuth.SigningMethod = "HS384";
  EXPECT_EQ(set.Mode(), "release");
  EXPECT_EQ(set.Server.GRPC.LimitMiB(), 8);
  EXPECT_EQ(set.Gorm.EffectiveQueryMaxLength(), 1000);
  EXPECT_EQ(set.JWTAuth.EffectiveSigningMethod(), "HS384");
}

TEST(ConfigValues, ConnectionTexts) {
  MySQL m{"db", 3306, "u", "p", "n", "charset=utf8mb4"};
  EXPECT_EQ(m.DSN(), "u:p@tcp(db:3306)/n?charset=utf8mb4");
  Postgres pg{"h", 5432, "u", "p", "n", "disable"};
  EXPECT_EQ(pg.DSN(), "host=h port=5432 user=u dbname=n password=p sslmode=disable");
  EXPECT_EQ(Sqlite3{"/tmp/x.db"}.DSN(), "/tmp/x.db");
  MQTTConfig mqtt;
  mqtt.Host = "b";
  mqtt.Port = 1883;
  EXPECT_EQ(mqtt.DNS(), "tcp://b:1883");
  RabbitMQConfig rabbit{"r", 5672, "u", "p", "v", "", ""};
  EXPECT_EQ(rabbit.DNS(), "amqp://u:p@r:5672/v");
  EXPECT_TRUE(IsGorm("gormdb"));
  EXPECT_TRUE(IsMongo("mongo"));
  EXPECT_FALSE(IsGorm("mongo"));
}

// ---- decryption -----------------------------------------------------------------------------------

TEST(ConfigDecrypt, EncValues) {
  TempDir dir;
  auto r = LoadFile(dir.Write("config.yaml", R"(
App:
  Redis: {Password: ENC(YWJj)}
  Etcd: {Password: ENC()}
  JWTAuth: {SigningKey: enc(YWJj)}
  Server: {Metadata: {a: ENC(YWJj)x, b: xENC(YWJj)}}
  Endpoints: [{Host: ENC(aG9zdA==)}]
)"));
  EXPECT_EQ(r.App.Redis.Password, "abc");
  EXPECT_EQ(r.App.Etcd.Password, "");
  EXPECT_EQ(r.App.JWTAuth.SigningKey, "enc(YWJj)");
  EXPECT_EQ(r.App.Server.Metadata["a"], "ENC(YWJj)x");
  EXPECT_EQ(r.App.Server.Metadata["b"], "xENC(YWJj)");
  ASSERT_EQ(r.App.Endpoints.size(), 1u);
  EXPECT_EQ(r.App.Endpoints[0].Host, "host");
}

TEST(ConfigDecrypt, MalformedEncIsAnError) {
  TempDir dir;
  for (const char* value : {"ENC(YW*j)", "ENC(YWJ)", "ENC(YQ=x)"}) {
    SCOPED_TRACE(value);
    auto message = LoadError(dir.Write("config.json", RedisPassword(value)));
    EXPECT_THAT(message, HasSubstr("config local load err, 解析密码错误,"));
    EXPECT_THAT(message, HasSubstr("app.redis.password"));
    EXPECT_THAT(message, Not(HasSubstr(value)));
  }
}

TEST(ConfigDecrypt, AesRoundTripFromFileAndEnvironment) {
  TempDir dir;
  auto path = dir.Write("config.json", RedisPassword("AES(" + Encrypt("redis-secret", kTestKey) + ")"));
  auto r = LoadFile(path, {{"App.Gorm.MySQL.Password", "AES(" + Encrypt("", kTestKey) + ")"},
                           {"App.JWTAuth.SigningKey",
                            "AES(" + Encrypt(std::string(40, 'k'), kTestKey) + ")"}});
  EXPECT_EQ(r.App.Redis.Password, "redis-secret");
  EXPECT_EQ(r.App.Gorm.MySQL.Password, "");
  EXPECT_EQ(r.App.JWTAuth.SigningKey, std::string(40, 'k'));
}

// Finds the ResponseError in a chain of Error causes.
std::optional<kit::errors::ResponseError> ResponseCause(std::exception_ptr e) {
  while (e) {
    try {
      std::rethrow_exception(e);
    } catch (const kit::errors::ResponseError& r) {
      return r;
    } catch (const Error& c) {
      e = c.Cause();
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

TEST(ConfigDecrypt, AesFailuresFailTheLoad) {
  TempDir dir;
  const std::string other_key(32, 'z');
  // Padding whose last byte is 0 or inconsistent: raw blocks encrypted without padding.
  std::string zero_pad(16, 'a');
  zero_pad.back() = '\0';
  std::string bad_pad(16, 'a');
  bad_pad.back() = '\x03';
  bad_pad[14] = '\x02';
  struct Case {
    const char* name;
    std::string value;
    bool padding_error;  // code 100050041 in the cause
  } cases[] = {
      {"wrong key", Encrypt("redis-secret", other_key), true},
      {"15 bytes", "YWFhYWFhYWFhYWFhYWFh", true},  // Base64 of 15 bytes
      {"last byte 0", testsupport::EncryptRaw(zero_pad, kTestKey), true},
      {"inconsistent padding", testsupport::EncryptRaw(bad_pad, kTestKey), true},
      {"empty", "", true},
      {"malformed Base64", "not*base64", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.Write("config.json",
                          RedisPassword("AES(" + c.value + ")"));
    Loader loader(LoadOptions{std::string(kTestKey), Environment{}});
    ServiceRecord r;
    try {
      loader.ScanFile(path, r);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("config local load err, 解析密码错误,"));
      auto cause = ResponseCause(std::current_exception());
      EXPECT_EQ(cause.has_value(), c.padding_error);
      if (cause) {
        EXPECT_EQ(cause->Code(), 100050041);
        EXPECT_EQ(cause->StatusCode(), 400);
        EXPECT_EQ(cause->Message(), "加密字符串错误！");
      }
    }
  }
}

TEST(ConfigDecrypt, AesWithoutKeyFailsAndNoKeyIsNeededOtherwise) {
  TempDir dir;
  auto plain = dir.Write("plain.yaml", "App: {ServerName: s}\n");
  EXPECT_EQ(LoadFile(plain, {}, std::nullopt).App.ServerName, "s");
  auto message = LoadError(
      dir.Write("config.json",
                RedisPassword("AES(" + Encrypt("x", kTestKey) + ")")),
      {}, std::nullopt);
  EXPECT_THAT(message, HasSubstr("DRIVER_CONFIG_KEY"));
}

TEST(ConfigDecrypt, DecryptAcceptsEveryAesKeySize) {
  for (size_t size : {16u, 24u, 32u}) {
    std::string key(size, 'q');
    EXPECT_EQ(aaes::Decrypt(Encrypt("hello", key), key), "hello");
  }
  EXPECT_THROW(aaes::Decrypt(Encrypt("hello", kTestKey), std::string(20, 'q')),
               std::invalid_argument);
}

TEST(ConfigKey, WrittenForms) {
  const std::string raw(kTestKey);
  std::string hex = "hex:";
  for (unsigned char c : raw) {
    static const char* digits = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  EXPECT_EQ(ParseKeyText(raw), raw);
  EXPECT_EQ(ParseKeyText(hex), raw);
  EXPECT_EQ(ParseKeyText("base64:" + testsupport::Base64(raw)), raw);
  for (std::string bad : {std::string(31, 'k'), std::string(33, 'k'), std::string("hex:00"),
                          "base64:" + testsupport::Base64("short")}) {
    try {
      ParseKeyText(bad);
      ADD_FAILURE() << "accepted a key of " << bad.size() << " characters";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), Not(HasSubstr(bad)));
    }
  }
}

TEST(ConfigKey, ReadFromTheEnvironmentOrAFile) {
  TempDir dir;
  auto file = dir.Write("key", std::string(kTestKey) + "\n");
  testsupport::ScopedEnv none_a("DRIVER_CONFIG_KEY", nullptr);
  testsupport::ScopedEnv none_b("DRIVER_CONFIG_KEY_FILE", nullptr);
  EXPECT_EQ(ReadDecryptionKey(), std::nullopt);
  {
    testsupport::ScopedEnv k("DRIVER_CONFIG_KEY_FILE", file.c_str());
    EXPECT_EQ(ReadDecryptionKey(), std::string(kTestKey));
    testsupport::ScopedEnv both("DRIVER_CONFIG_KEY", std::string(kTestKey).c_str());
    EXPECT_THROW(ReadDecryptionKey(), Error);
  }
  {
    testsupport::ScopedEnv k("DRIVER_CONFIG_KEY", std::string(kTestKey).c_str());
    EXPECT_EQ(ReadDecryptionKey(), std::string(kTestKey));
    // The key variables take no part in the environment layer.
    for (const auto& [name, value] : ProcessEnvironment()) EXPECT_NE(name, "DRIVER_CONFIG_KEY");
  }
  {
    testsupport::ScopedEnv k("DRIVER_CONFIG_KEY_FILE", dir.Path("absent").c_str());
    EXPECT_THROW(ReadDecryptionKey(), Error);
  }
}

TEST(ConfigKey, ProcessLoadsReadTheKeyAndTheEnvironment) {
  TempDir dir;
  auto path = dir.Write("config.json",
                        RedisPassword("AES(" + Encrypt("p", kTestKey) + ")"));
  testsupport::ScopedEnv key("DRIVER_CONFIG_KEY", std::string(kTestKey).c_str());
  testsupport::ScopedEnv port("App.Server.HTTP.Port", "8181");
  ServiceRecord r;
  ScanFile(path, r);
  EXPECT_EQ(r.App.Redis.Password, "p");
  EXPECT_EQ(r.App.Server.HTTP.Port, 8181);
}

// ---- printing -------------------------------------------------------------------------------------

TEST(ConfigPrint, SecretsAreMaskedAndTheRestShown) {
  ServiceRecord r;
  Config& c = r.App;
  c.ServerName = "driver";
  c.Etcd.Password = "s-etcd";
  c.Redis.Password = "s-redis";
  c.Redis.Addrs = {"r:6379"};
  c.Gorm.MySQL.Password = "s-mysql";
  c.Gorm.Postgres.Password = "s-pg";
  c.JWTAuth.SigningKey = "s-signing";
  c.API.AK = "s-ak";
  c.API.SK = "s-sk";
  c.MQ.MQTT.Password = "s-mqtt";
  c.MQ.RabbitMQ.Password = "s-rabbit";
  c.TSDB.Influx2.Password = "s-influx2";
  c.TSDB.Influx2.Token = "s-token";
  c.TSDB.Cassandra.Password = "s-cassandra";
  c.FileServer.MinioConfig.SecretAccessKey = "s-minio";
  c.Server.Metadata = {{"zone", "a"}};
  r.Operation.PrivateKey = "-----BEGIN RSA PRIVATE KEY----- s-private";
  r.Operation.Host = "ops:10088";

  auto text = PrintConfig(r);
  EXPECT_THAT(text, Not(HasSubstr("s-")));
  EXPECT_THAT(text, HasSubstr("\"driver\""));
  EXPECT_THAT(text, HasSubstr("r:6379"));
  EXPECT_THAT(text, HasSubstr("ops:10088"));
  EXPECT_THAT(text, HasSubstr("\n  "));  // indented
  auto v = nlohmann::json::parse(text);
  EXPECT_EQ(v["App"]["Redis"]["Password"], std::string(kMask));
  EXPECT_EQ(v["App"]["API"]["sk"], std::string(kMask));
  EXPECT_EQ(v["App"]["API"]["etcdConfig"], "");
  EXPECT_EQ(v["App"]["Etcd"]["Username"], "");
  EXPECT_EQ(v["App"]["Server"]["Metadata"]["zone"], "a");
  EXPECT_EQ(v["Operation"]["PrivateKey"], std::string(kMask));
  EXPECT_EQ(v["App"]["Gorm"]["Postgres"]["Password"], std::string(kMask));
  // An unset secret stays visibly unset.
  EXPECT_EQ(v["App"]["TSDB"]["Influx"]["Password"], "");
  EXPECT_EQ(v["App"]["TSDB"]["Influx"]["Username"], "");
  EXPECT_EQ(v["App"]["Casbin"]["Model"], "");
}

TEST(ConfigPrint, SecretNameRule) {
  for (const char* name : {"Password", "SigningKey", "SK", "ak", "SecretAccessKey", "Token",
                           "PrivateKey", "AccessKeyID", "apiToken"}) {
    EXPECT_TRUE(IsSecretKey(name)) << name;
  }
  for (const char* name : {"Username", "Host", "Addrs", "Task", "Mask", "RedisPrefix"}) {
    EXPECT_FALSE(IsSecretKey(name)) << name;
  }
}

}  // namespace
}  // namespace kit::config
