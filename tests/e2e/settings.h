// Settings of the driver service for tests: SQLite in a temporary folder, the test Redis and
// etcd, free ports, a random signing key.
#pragma once

#include <filesystem>
#include <string>

namespace e2e {

// The settings of one run; Yaml() writes them in the service's format.
struct Settings {
  std::string serverName;
  std::string redisAddr;  // host:port
  std::string etcdEndpoint;
  int httpPort = 0;
  int grpcPort = 0;
  std::string sqlitePath;
  // The store: SQLite at sqlitePath, or "postgres" / "mysql" on the server named here.
  std::string dbType = "sqlite3";
  std::string dbHost, dbUser, dbPassword, dbName;
  int dbPort = 0;
  std::string signingKey;
  std::string rootUser = "admin";
  // The platform API client's credentials and shared-settings key; none when apiType is empty.
  std::string apiType, apiAK, apiSK, apiProjectId, apiEtcdConfig;
  // The registry metadata the platform's nodes must carry (one key), none when the key is empty.
  std::string apiMetadataKey, apiMetadataValue;
  int apiTimeout = 10;      // seconds
  int serviceTimeout = 10;  // Service.Timeout, seconds
  int httpTimeout = 30;     // Server.HTTP.Timeout, seconds: each request's deadline
  int logLevel = 5;
  int maxIdleConns = 16;  // the SQL pool's kept connections, as a deployment keeps them
  int dbLogLevel = 0;    // the statement log's level; 0: its default
  // The Operation section, none when the host is empty.
  std::string operationHost, operationKey;  // host:port, PEM of the PKCS#1 private key

  std::string Yaml() const;
};

// Settings on the test servers with fresh ports, a SQLite file in dir and the server name given,
// or one unique to the running test.
Settings TestSettings(const std::filesystem::path& dir, const std::string& serverName = "");

// A random key of 64 hexadecimal digits.
std::string RandomKey();

// A folder under the temporary directory, removed with its content when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes settings to dir/config.yaml and returns its path.
std::string WriteSettings(const std::filesystem::path& dir, const Settings& s);

}  // namespace e2e
