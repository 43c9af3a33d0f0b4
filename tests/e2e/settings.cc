/*
 * Turns a Settings into the YAML file the service reads, and fills one with per-test values: a
 * unique server name, Redis and etcd from the environment, fresh ports, a SQLite file in a
 * temporary folder and a random signing key. The store, API, metadata and Operation sections are
 * added only when their deciding field is set. TempDir owns the folder the SQLite file and
 * config.yaml live in.
 */
#include "e2e/settings.h"

#include <stdlib.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "kit/app/helpers.h"

namespace e2e {
namespace {

// Every line of text with the prefix in front, each ending in a newline.
std::string Indented(const std::string& text, const std::string& prefix) {
  std::string out;
  size_t from = 0;
  // For example, "a\nb" with prefix "  " gives "  a\n  b\n". A trailing newline adds no empty
  // line, empty text gives empty output, and an inner blank line becomes the bare prefix.
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    out += prefix + text.substr(from, end - from) + "\n";
    from = end + 1;
  }
  return out;
}

// The Gorm section's server settings, none for SQLite.
std::string ServerStore(const Settings& s) {
  // The block is indented four spaces under Gorm and ends in a newline, so the template's "{}
  // JWTAuth:" still starts JWTAuth on a line of its own. Any other dbType returns empty text and
  // leaves only Sqlite3.
  if (s.dbType == "postgres")
    return fmt::format("    Postgres:\n      Host: \"{}\"\n      Port: {}\n      User: \"{}\"\n      Password: \"{}\"\n"
                       "      DBName: \"{}\"\n      SSLMode: disable\n",
                       s.dbHost, s.dbPort, s.dbUser, s.dbPassword, s.dbName);
  if (s.dbType == "mysql")
    return fmt::format("    MySQL:\n      Host: \"{}\"\n      Port: {}\n      User: \"{}\"\n      Password: \"{}\"\n"
                       "      DBName: \"{}\"\n      Parameters: \"charset=utf8mb4&parseTime=True&loc=Local\"\n",
                       s.dbHost, s.dbPort, s.dbUser, s.dbPassword, s.dbName);
  return "";
}

}  // namespace

std::string Settings::Yaml() const {
  // serverName fills both ServerName and the EtcdConfig path, so each test's shared settings sit
  // under their own key. API and metadata are appended under App, while Operation and Service are
  // top-level. The private key is a literal block scalar, so each of its lines needs the four
  // spaces Indented adds.
  return fmt::format(R"(App:
  ServerName: "{}"
  RunMode: release
  EtcdConfig: "/e2e/config/{}/"
  Swagger: true
  Log:
    Level: {}
    Output: stdout
  Etcd:
    Endpoints: ["{}"]
    DialTimeout: 5
  Redis:
    Addrs: ["{}"]
  Gorm:
    DBType: {}
    LogLevel: {}
    MaxIdleConns: {}
    Sqlite3:
      Path: "{}"
{}  JWTAuth:
    SigningMethod: HS512
    SigningKey: "{}"
    Expired: 3600
    RedisPrefix: "e2e:token:"
  Root:
    UserName: "{}"
  Server:
    HTTP:
      Host: 127.0.0.1
      Port: {}
      Timeout: {}
    GRPC:
      Host: 127.0.0.1
      Port: {}
)",
                     serverName, serverName, logLevel, etcdEndpoint, redisAddr, dbType, dbLogLevel, maxIdleConns, sqlitePath,
                     ServerStore(*this), signingKey, rootUser, httpPort, httpTimeout, grpcPort) +
         (apiType.empty() ? std::string()
                          : fmt::format("  API:\n    type: \"{}\"\n    ak: \"{}\"\n    sk: \"{}\"\n    projectId: \"{}\"\n"
                                        "    etcdConfig: \"{}\"\n    timeout: {}\n",
                                        apiType, apiAK, apiSK, apiProjectId, apiEtcdConfig, apiTimeout) +
                                (apiMetadataKey.empty() ? std::string()
                                                        : fmt::format("    metadata:\n      \"{}\": \"{}\"\n",
                                                                      apiMetadataKey, apiMetadataValue))) +
         (operationHost.empty() ? std::string()
                                : fmt::format("Operation:\n  Host: \"{}\"\n  PrivateKey: |\n{}", operationHost,
                                              Indented(operationKey, "    "))) +
         fmt::format("Service:\n  Timeout: {}\n", serviceTimeout);
}

std::string RandomKey() {
  std::random_device rd;
  std::string out;
  // Each draw keeps its low byte as two hex digits, so 32 draws give 64 digits.
  for (int i = 0; i < 32; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

Settings TestSettings(const std::filesystem::path& dir, const std::string& serverName) {
  Settings s;
  // An empty serverName means a unique one; the HTTP and gRPC ports come from separate FreePort
  // calls.
  s.serverName = serverName.empty() ? apptest::UniqueName("e2e-driver") : serverName;
  s.redisAddr = apptest::RequireEnv("TEST_REDIS_ADDR");
  s.etcdEndpoint = apptest::RequireEnv("TEST_ETCD_ENDPOINTS");
  s.httpPort = apptest::FreePort();
  s.grpcPort = apptest::FreePort();
  s.sqlitePath = (dir / "driver.db").string();
  s.signingKey = RandomKey();
  return s;
}

std::string WriteSettings(const std::filesystem::path& dir, const Settings& s) {
  const auto path = dir / "config.yaml";
  // Overwrites any earlier config.yaml in dir. The temporary stream closes the file at the end of
  // this statement, before the path is returned.
  std::ofstream(path) << s.Yaml();
  return path.string();
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "e2e-driver-XXXXXX").string();
  // mkdtemp replaces the six X's in place and creates the folder; on failure the constructor
  // throws, so a constructed TempDir has a real path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps cleanup from throwing in the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace e2e
