// Test support: an HTTP client over real sockets (libcurl) and a server on 127.0.0.1 with a port
// of the system's choosing, plus a capture of the process log as JSON entries.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/config/config.h"
#include "kit/httpserver/init.h"

namespace kit::httpserver::testing {

struct Reply {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  nlohmann::json Json() const { return nlohmann::json::parse(body); }
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool Has(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
};

struct Request {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

// One request on a connection of its own; redirects are not followed, bodies not decoded.
Reply Fetch(std::uint16_t port, const Request& req);
inline Reply Get(std::uint16_t port, const std::string& path, std::vector<std::string> headers = {}) {
  return Fetch(port, Request{"GET", path, std::move(headers), {}});
}

// Writes text (a whole request, with "Connection: close") on a connection of its own and returns
// every byte of the reply, read until the server closes (at most 10 s). half_close: the sending
// side is shut down after the text, as a client that has nothing more to send does.
std::string RawExchange(std::uint16_t port, const std::string& text, bool half_close = false);

// The status code of a raw reply's first line; 0 when there is none.
int RawStatus(const std::string& reply);

// Several requests over one kept-alive connection; the number of connections curl opened is
// returned in connects.
std::vector<Reply> FetchKeepAlive(std::uint16_t port, const std::vector<Request>& reqs, long* connects);

// A router for tests: a prefix and a registration function.
class FuncRouter : public IRouter {
 public:
  FuncRouter(std::string prefix, std::function<void(Engine&)> reg)
      : prefix_(std::move(prefix)), reg_(std::move(reg)) {}
  std::string Prefixes() override { return prefix_; }
  void Register(Engine& e) override { reg_(e); }

 private:
  std::string prefix_;
  std::function<void(Engine&)> reg_;
};

// A configuration on 127.0.0.1 with port 0.
config::Config TestConfig();

// InitHttpServer with the router, started; stopped when destroyed.
class Running {
 public:
  Running(const config::Config& cfg, std::string prefix, std::function<void(Engine&)> reg,
          HandlersChain middlewares = {});
  ~Running();
  std::uint16_t Port() const { return srv_->Port(); }
  HttpServer& Server() { return *srv_; }

 private:
  std::unique_ptr<HttpServer> srv_;
};

// Captures the process log as JSON entries while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<nlohmann::json> Entries() const;

 private:
  std::shared_ptr<std::ostringstream> out_;
};

std::string Gunzip(const std::string& data);

// The variable's value; a test failure when it is not set.
std::string RequireEnv(const char* name);

}  // namespace kit::httpserver::testing
