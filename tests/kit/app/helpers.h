// Helpers of the runner tests: the shared etcd of the test services, unique service names,
// free ports and polling.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kit/etcd/etcd.h"
#include "kit/wait.h"

namespace apptest {

inline std::string RequireEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') throw std::runtime_error(std::string(name) + " is not set; start scripts/services");
  return v;
}

inline std::shared_ptr<kit::etcd::Client> SharedEtcd() {
  kit::etcd::Config c;
  c.Endpoints = {RequireEnv("TEST_ETCD_ENDPOINTS")};
  c.DialTimeout = 5;
  return kit::etcd::Client::Connect(kit::contextx::Context(), c);
}

// A service name of this process and test.
inline std::string UniqueName(const std::string& prefix) {
  return prefix + "-" + std::to_string(::getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

using kittest::Eventually;

// A free port on 127.0.0.1, and optionally a socket that keeps it taken.
inline int FreePort(int* keep_fd = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  if (keep_fd != nullptr) {
    ::listen(fd, 1);
    *keep_fd = fd;
  } else {
    ::close(fd);
  }
  return port;
}

}  // namespace apptest
