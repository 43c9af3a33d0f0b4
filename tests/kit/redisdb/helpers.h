// Test helpers: server addresses from the environment, raw commands, a private redis-server.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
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

}  // namespace kit::redisdb::testing
