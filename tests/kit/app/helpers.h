// Helpers of the runner tests: the shared etcd of the test services, unique service names and
// polling.
#pragma once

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

// Polls pred every 50 ms until it holds or timeout passes; returns its last value.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

}  // namespace apptest
