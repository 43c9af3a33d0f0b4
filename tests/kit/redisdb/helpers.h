// Test helpers: server addresses from the environment, raw commands, private redis-servers and
// clusters, and a scripted node.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/redisdb/client.h"
#include "kit/redisdb/conn.h"

namespace kit::redisdb::testing {

// The value of a variable that the service script writes; the test fails without it.
inline std::string RequireEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set; start the servers with scripts/services start redis cluster";
    return {};
  }
  return v;
}

inline std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    const auto comma = s.find(',', start);
    const auto part = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!part.empty()) out.push_back(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// One command on a fresh connection to addr.
inline Reply Raw(const std::string& addr, Args args) {
  ConnOptions o;
  o.addr = addr;
  auto conn = Conn::Dial(contextx::Context::Background(), o);
  return conn->Do(contextx::Context::Background(), args);
}

inline std::string UniqueKey(const std::string& stem) {
  static int n = 0;
  return "test:" + stem + ":" + std::to_string(::getpid()) + ":" + std::to_string(++n);
}

// A redis-server of the test's own on a free port, stopped when this goes away (resumed first
// when it was frozen).
class OwnServer {
 public:
  explicit OwnServer(std::vector<std::string> extra_args);
  ~OwnServer();
  const std::string& Addr() const { return addr_; }
  // SIGSTOP / SIGCONT: a frozen server keeps its sockets but answers nothing, as a hung host.
  void Freeze(bool frozen);

 private:
  int pid_ = -1;
  std::string addr_;
  std::string dir_;
};

using Servers = std::vector<std::unique_ptr<OwnServer>>;

// Nodes of a cluster with a short node time-out, so that a failover takes a few seconds.
Servers StartNodes(int n, std::vector<std::string> extra = {});
// redis-cli --cluster create over the servers.
bool Create(const Servers& servers, int replicas);
// Waits until every node is ok and sees the same slot owners (false after a minute).
bool Settle(const Servers& servers);

// A node played by the test, for exact timing and malformed streams: each command it reads goes
// to the script, whose answer (raw protocol bytes, maybe none, maybe several replies) is written
// back. The script runs on the connection's own thread and may block in Await.
class ScriptedNode {
 public:
  using Script = std::function<std::string(ScriptedNode& node, const std::vector<std::string>& cmd)>;
  explicit ScriptedNode(Script script);
  // Wakes blocked scripts (Await gives false) and closes every connection.
  ~ScriptedNode();
  ScriptedNode(const ScriptedNode&) = delete;
  ScriptedNode& operator=(const ScriptedNode&) = delete;

  const std::string& Addr() const { return addr_; }
  // Connections the client has open to the node now.
  int Open() const { return open_.load(); }
  // Inside a script: waits until pred holds (checked after every Notify) or the node stops.
  bool Await(const std::function<bool()>& pred);
  void Notify();

  static std::string Bulk(const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }
  static std::string Int(long long v) { return ":" + std::to_string(v) + "\r\n"; }
  static std::string Arr(const std::vector<std::string>& items);
  // A CLUSTER SLOTS answer: (first, last, master address) ranges.
  struct Range {
    int first, last;
    std::string addr;
  };
  static std::string Slots(const std::vector<Range>& ranges);

 private:
  void Accept();
  void Serve(int fd);

  Script script_;
  std::string addr_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kit::redisdb::testing
