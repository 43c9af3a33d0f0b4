// The real driver binary as a child process on its own settings: SQLite in a temporary folder,
// the test Redis and etcd, free ports, a random signing key.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/etcd/client.h"

namespace e2e {

// The settings of one run; Yaml() writes them in the service's format.
struct Settings {
  std::string serverName;
  std::string redisAddr;  // host:port
  std::string etcdEndpoint;
  int httpPort = 0;
  int grpcPort = 0;
  std::string sqlitePath;
  std::string signingKey;
  std::string rootUser = "admin";

  std::string Yaml() const;
};

// Settings on the test servers with fresh ports, a unique server name and a SQLite file in dir.
Settings TestSettings(const std::filesystem::path& dir);

// A random key of 64 hexadecimal digits.
std::string RandomKey();

class Process {
 public:
  // Starts DRIVER_BINARY with args; its standard output and error go to one file.
  explicit Process(std::vector<std::string> args);
  ~Process();  // SIGKILL when still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void Signal(int sig) const;
  bool Running();
  // The exit status; -1 when it did not exit normally within timeout.
  int WaitExit(std::chrono::milliseconds timeout);
  std::string Output() const;

 private:
  std::filesystem::path out_;
  int pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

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

// The entries registered under /microservices/<name>/.
std::vector<std::string> Registered(kit::etcd::Client& etcd, const std::string& name);

}  // namespace e2e
