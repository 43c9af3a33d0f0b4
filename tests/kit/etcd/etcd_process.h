// A throw-away etcd server that one test owns: its own data folder and free ports, so a test can
// stop, restart, wipe or lock it (auth) without disturbing the shared etcd of the other tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace etcdtest {

class EtcdProcess {
 public:
  // extra_flags go to every start (for example "--auth-token-ttl=2").
  explicit EtcdProcess(std::vector<std::string> extra_flags = {});
  ~EtcdProcess();
  EtcdProcess(const EtcdProcess&) = delete;
  EtcdProcess& operator=(const EtcdProcess&) = delete;

  // Starts the server and waits until it answers; throws when it does not within a minute.
  // client_port 0 uses the port chosen at construction.
  void Start(int client_port = 0);
  // Ends the server (TERM, then KILL after 10 seconds) and waits for it.
  void Stop();
  // Stop, delete the data folder: the next Start is a brand-new cluster that knows no lease.
  void Wipe();
  bool Running() const { return pid_ > 0; }

  // The user ("name:password") whose read proves the server healthy once auth is on.
  void SetHealthUser(std::string user) { health_user_ = std::move(user); }

  int ClientPort() const { return client_port_; }
  // "http://127.0.0.1:<client port>"
  std::string Endpoint() const;
  std::string EndpointOn(int port) const;

  // The cluster id the server reports (on port, or the one chosen at construction).
  uint64_t ClusterId(int port = 0) const;

  // Runs etcdctl against this server with the given arguments; returns its output, throws on a
  // non-zero exit status. user is "name:password" or empty.
  std::string Ctl(const std::vector<std::string>& args, const std::string& user = "", int port = 0) const;

 private:
  std::vector<std::string> extra_flags_;
  std::string health_user_;
  std::string dir_;
  int client_port_ = 0;
  int peer_port_ = 0;
  pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
int FreePort();

// Runs a program, returns its exit status and collects its standard output and error.
int RunProgram(const std::vector<std::string>& argv, std::string* output);

// The value of an environment variable that a test cannot do without; fails the test (throws)
// when it is missing or empty.
std::string RequiredEnv(const char* name);

}  // namespace etcdtest
