// The real driver binary (or another program of the build) as a child process, and what it
// registers in etcd.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.grpc.pb.h"
#include "e2e/settings.h"
#include "facade.h"
#include "kit/httpserver/support.h"
#include "kit/etcd/client.h"

namespace e2e {

class Process {
 public:
  // Starts DRIVER_BINARY with args; its standard output and error go to files of their own.
  explicit Process(std::vector<std::string> args);
  // Starts the program at binary with args.
  Process(const std::string& binary, std::vector<std::string> args);
  // Starts DRIVER_BINARY with args, its standard output and error both on output_fd (a pipe's
  // end, say); Output() then has nothing.
  Process(std::vector<std::string> args, int output_fd);
  ~Process();  // SIGKILL when still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }
  void Signal(int sig) const;
  bool Running();
  // The exit status; -1 when it did not exit normally within timeout.
  int WaitExit(std::chrono::milliseconds timeout);
  // Its standard output, then its standard error.
  std::string Output() const;
  // Its standard error alone.
  std::string Errors() const;

 private:
  Process(const std::string& binary, std::vector<std::string> args, int output_fd);

  std::filesystem::path out_, err_;
  int pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// The entries registered under /microservices/<name>/.
std::vector<std::string> Registered(kit::etcd::Client& etcd, const std::string& name);

struct KeyPairPem {
  std::string privatePem, publicPem;
};

// A fresh RSA key pair: the private half in PKCS#1 form, the public half as a public-key block.
KeyPairPem NewRsaKeyPair();

// A project token for the user, signed as the service on these settings signs them.
std::string ProjectToken(const Settings& s, const std::string& project, const std::string& user);

// Writes text to path; returns the path.
std::string WriteFile(const std::filesystem::path& path, const std::string& text);

// Whether a node of the service name is registered with the part (a zone, say) in its entry.
bool RegisteredWith(kit::etcd::Client& etcd, const std::string& name, const std::string& part);

struct LocalPlatform {
  std::unique_ptr<Process> process;
  int operationPort = 0;
};

// Starts LOCALPLATFORM_BINARY on s's etcd with the seed file, the access key pair (ak and a fresh
// secret), a fresh operation key pair and a free port for its operation service, its nodes
// carrying zone=<zone>; its files go to dir. Points s at it: the tenant API with that key pair,
// the shared settings under "/<zone>/config.json", the zone's nodes, its operation service signed
// with the new private key. Returns at once: its "core" node registers a moment later.
LocalPlatform StartLocalPlatform(const std::filesystem::path& dir, const std::string& seedPath,
                                 const std::string& zone, const std::string& ak, Settings& s);

// Registers the services that p plays in a zone of the test's own that s asks for, so the
// service never reaches the platform of a test running beside, and points s at p: its tenant
// key pair and shared settings. The registrations last as long as the returned list.
std::vector<std::unique_ptr<apitest::Instance>> UsePlayedPlatform(apitest::FacadePlatform& p, Settings& s);

// The platform's answers: group g1 serves table t1 with device d1, whose command definitions
// are `commands` (a JSON list); no flows; every other call succeeds.
apitest::Answer TableAnswer(std::string commands);

// A call of the HTTP API on s's port as the token's user in the project, with a JSON body.
kit::httpserver::testing::Reply Call(const Settings& s, const std::string& token, const std::string& project,
                                     const std::string& method, const std::string& path, const std::string& body = "");

// A client of the service's gRPC port on s, as a driver connects.
std::unique_ptr<driver::DriverService::Stub> DriverStub(const Settings& s);

}  // namespace e2e
