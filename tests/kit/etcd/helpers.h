// Small helpers of the etcd tests: clients on the shared etcd, unique key prefixes, polling and
// a recorder of watch answers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/etcd/etcd.h"
#include "kit/etcd/etcd_process.h"
#include "kit/wait.h"

namespace etcdtest {

using namespace std::chrono_literals;
namespace contextx = kit::contextx;
namespace etcd = kit::etcd;

inline contextx::Context Bg() { return contextx::Context::Background(); }

inline etcd::Config ConfigFor(std::vector<std::string> endpoints) {
  etcd::Config c;
  c.Endpoints = std::move(endpoints);
  c.DialTimeout = 5;
  return c;
}

// A client on the shared etcd of the test services.
inline std::shared_ptr<etcd::Client> SharedClient() {
  return etcd::Client::Connect(Bg(), ConfigFor({RequiredEnv("TEST_ETCD_ENDPOINTS")}));
}

// A key prefix no other test (or earlier run) uses.
inline std::string UniquePrefix() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return "/kit-etcd-test/" + std::string(info->test_suite_name()) + "." + info->name() + "-" +
         std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "/";
}

using kittest::Eventually;
using kittest::kStateBound;

// Collects what a watch delivers.
class Recorder {
 public:
  etcd::WatchCallback Callback() {
    return [this](const etcd::WatchResponse& r) {
      std::lock_guard lock(mu_);
      responses_.push_back(r);
      for (const auto& e : r.events) events_.push_back(e);
      cv_.notify_all();
    };
  }
  // Waits until at least n events arrived; returns a copy of all of them.
  std::vector<etcd::Event> WaitEvents(std::size_t n, std::chrono::milliseconds timeout = kStateBound) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<etcd::WatchResponse> Responses() {
    std::lock_guard lock(mu_);
    return responses_;
  }
  std::vector<etcd::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<etcd::WatchResponse> responses_;
  std::vector<etcd::Event> events_;
};

// "put k=v" / "delete k" for readable comparisons.
inline std::string Describe(const etcd::Event& e) {
  return e.type == etcd::Event::Type::Put ? "put " + e.kv.key + "=" + e.kv.value : "delete " + e.kv.key;
}

inline std::vector<std::string> Describe(const std::vector<etcd::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(Describe(e));
  return out;
}

}  // namespace etcdtest
