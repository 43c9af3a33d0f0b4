// A TCP proxy in front of a database server, for tests of what a lost or stalled answer does.
// Every connection is relayed as it is, until the proxy is armed: then the first connection whose
// client sends the trigger text (a COMMIT) gets the fault:
//   kLose: the trigger never reaches the server; both sides are closed;
//   kCut:  it is relayed, and once the server answers, both sides are closed unanswered;
//   kHold: it is relayed, and no answer reaches the client until the client goes.
// One fault per Arm. Connections opened while armed are relayed like any other.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "kit/config/config.h"
#include "store/gormdb/support.h"

namespace gormdb::testing {

class FaultProxy {
 public:
  enum class Fault { kNone, kLose, kCut, kHold };

  // Listens on a free port of 127.0.0.1 and relays to host:port.
  FaultProxy(std::string host, int port) : host_(std::move(host)), port_(port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 64) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("proxy: cannot listen");
    own_port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~FaultProxy() {
    stop_ = true;
    acceptor_.join();
    std::list<std::thread> relays;
    {
      std::lock_guard lock(mu_);
      relays.swap(relays_);
    }
    for (auto& t : relays) t.join();
    ::close(listen_);
  }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return own_port_; }
  void Arm(Fault f, std::string trigger = "COMMIT") {
    std::lock_guard lock(mu_);
    fault_ = f;
    trigger_ = std::move(trigger);
  }
  // The faults applied so far.
  int Applied() const { return applied_.load(); }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      int server = Dial();
      if (server < 0) {
        ::close(client);
        continue;
      }
      std::lock_guard lock(mu_);
      relays_.emplace_back([this, client, server] { Relay(client, server); });
    }
  }
  int Dial() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Takes the armed fault when data holds the trigger.
  Fault Take(std::string_view data) {
    std::lock_guard lock(mu_);
    if (fault_ == Fault::kNone || data.find(trigger_) == std::string_view::npos) return Fault::kNone;
    Fault f = fault_;
    fault_ = Fault::kNone;
    ++applied_;
    return f;
  }
  void Relay(int client, int server) {
    Fault fault = Fault::kNone;
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents != 0) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (fault == Fault::kNone) fault = Take(std::string_view(buf, static_cast<size_t>(n)));
        if (fault == Fault::kLose) break;
        if (::send(server, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      if (p[1].revents != 0) {
        ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (fault == Fault::kCut) break;   // the answer is lost with the connection
        if (fault == Fault::kHold) continue;  // the answer never comes
        if (::send(client, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
    }
    ::close(client);
    ::close(server);
  }

  std::string host_;
  int port_;
  int listen_ = -1;
  int own_port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> applied_{0};
  std::mutex mu_;
  Fault fault_ = Fault::kNone;
  std::string trigger_;
  std::list<std::thread> relays_;
  std::thread acceptor_;
};

// A proxy in front of the dialect's test server (PostgreSQL or MariaDB).
inline std::unique_ptr<FaultProxy> ProxyFor(driver::Dialect d) {
  const bool pg = d == driver::Dialect::kPostgres;
  return std::make_unique<FaultProxy>(Env(pg ? "TEST_PG_HOST" : "TEST_MYSQL_HOST"),
                                      std::stoi("0" + Env(pg ? "TEST_PG_PORT" : "TEST_MYSQL_PORT")));
}

// The store's settings with the server reached through the proxy.
inline kit::config::DBConfig Via(kit::config::DBConfig c, const FaultProxy& proxy) {
  c.Postgres.Host = c.MySQL.Host = "127.0.0.1";
  c.Postgres.Port = c.MySQL.Port = proxy.port();
  return c;
}

}  // namespace gormdb::testing
