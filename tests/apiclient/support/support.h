// Test support of the API client tests: the shared etcd, platform services played by in-process
// gRPC servers that register themselves in it, a tiny HTTP server, and a log capture.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apiclient/conn/registry.h"
#include "kit/config/config.h"
#include "kit/contextx/context.h"
#include "kit/etcd/client.h"

namespace apitest {

using namespace std::chrono_literals;
using kit::contextx::Context;
using StringMap = std::map<std::string, std::string>;

inline Context Bg() { return Context::Background(); }

// The value of an environment variable the test services write; throws (failing the test) when
// it is missing.
std::string RequiredEnv(const char* name);

// A client on the shared etcd of the test services, and a registry over it.
std::shared_ptr<kit::etcd::Client> Etcd();
// A registry prefix of its own keeps a test's instances of fixed names ("core", "spm") apart from
// those of tests running at the same time.
std::shared_ptr<apiclient::conn::Registry> NewRegistry(const std::string& prefix = "/microservices");

// A service name no other test (or earlier run) uses.
std::string UniqueName(const std::string& base);

// Polls pred every 20 ms until it holds or timeout passes; returns its last value.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

// The request metadata of a call as the server received it (first value per key).
StringMap MetadataOf(const grpc::ServerContext* ctx);

// An in-process gRPC server on 127.0.0.1 with the standard health service.
class GrpcServer {
 public:
  explicit GrpcServer(std::vector<grpc::Service*> services);
  ~GrpcServer();
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Endpoint() const { return "grpc://" + Address(); }
  // The health state of the empty service name.
  void SetServing(bool serving);
  void Shutdown();

 private:
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// One instance in the registry (deleted when this goes).
class Instance {
 public:
  Instance(std::string name, std::vector<std::string> endpoints, StringMap metadata = {}, std::string id = {},
           const std::string& prefix = "/microservices");
  ~Instance();
  void Remove();
  const std::string& Key() const { return key_; }

 private:
  std::shared_ptr<kit::etcd::Client> etcd_;
  std::string key_;
  bool removed_ = false;
};

// A tiny HTTP/1.1 server: each connection gets one request, answered by the handler with the raw
// bytes to send; the connection is then closed.
struct SeenRequest {
  std::string method;
  std::string target;
  StringMap headers;  // names lower-cased
  std::string body;
};
class HttpServer {
 public:
  using Handler = std::function<std::string(const SeenRequest&)>;
  explicit HttpServer(Handler handler);
  ~HttpServer();
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Endpoint() const { return "http://" + Address(); }
  std::vector<SeenRequest> Requests() const;

 private:
  void Serve();
  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

// A whole HTTP answer: status line, Content-Length and body.
std::string HttpAnswer(int status, const std::string& body, const std::string& content_type = "application/json");

// Captures the process logger's output while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string Text() const;

 private:
  std::shared_ptr<std::ostringstream> out_;
};

// API settings with the given timeout.
kit::config::API Settings(uint64_t timeout = 5);

}  // namespace apitest

namespace apitest {

// A TCP forwarder to another address that can be switched off: while off it refuses nothing but
// closes every connection at once, and switching off cuts the open ones.
//
// Armed with a fault, the first connection whose client then sends the trigger text (a COMMIT)
// gets it, once per Arm:
//   kLose: the trigger never reaches the upstream; both sides are closed;
//   kCut:  it is relayed, and once the upstream answers, both sides are closed unanswered;
//   kHold: it is relayed, and no answer reaches the client until the client goes.
// Armed with thenDown, the proxy is switched off as the fault happens (for kCut, as the answer
// comes), before Applied counts it: a test that sees it applied finds the proxy off.
class TcpProxy {
 public:
  enum class Fault { kNone, kLose, kCut, kHold };

  explicit TcpProxy(std::string upstream_host, int upstream_port);
  ~TcpProxy();
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  void SetUp(bool up);
  // While silent, as a frozen host: connections are still accepted, but nothing is relayed
  // either way on any of them; what was sent meanwhile is relayed once it speaks again.
  void SetSilent(bool silent) { silent_ = silent; }
  void Arm(Fault fault, std::string trigger, bool thenDown = false);
  // The faults that have happened so far.
  int Applied() const { return applied_.load(); }

 private:
  void Accept();
  void Pump(int a, int b);
  Fault Take(std::string_view data, bool& thenDown);
  void Happened(bool thenDown);
  std::string host_;
  int upstream_port_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> up_{true};
  std::atomic<bool> silent_{false};
  std::atomic<uint64_t> epoch_{0};
  std::atomic<int> applied_{0};
  std::mutex mu_;
  Fault fault_ = Fault::kNone;
  std::string trigger_;
  bool thenDown_ = false;
  std::vector<std::thread> pumps_;
  std::thread thread_;
};

}  // namespace apitest
