// The caches' test bed: the real Redis (single node or cluster, from the test services), a
// data-acquisition client over played platform services, a project of the test's own, and a
// clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "facade.h"
#include "flow/cache/local.h"
#include "flow/interfaces/interfaces.h"
#include "kit/redisdb/client.h"

namespace cachetest {

using namespace apitest;
using nlohmann::json;

// A steady clock that moves only when told.
class ManualClock {
 public:
  cache::NowFn Fn() const {
    return [start = start_, offset = offset_] { return start + cache::Clock::duration(offset->load()); };
  }
  void Advance(cache::Clock::duration d) { *offset_ += d.count(); }

 private:
  cache::Clock::time_point start_ = cache::Clock::now();
  std::shared_ptr<std::atomic<cache::Clock::rep>> offset_ = std::make_shared<std::atomic<cache::Clock::rep>>(0);
};

// Sets a local cache's clock for the test's life, and the real clock back afterwards.
template <class V>
class ClockOf {
 public:
  ClockOf(cache::Local<V>& local, const ManualClock& clock) : local_(local) { local_.SetClock(clock.Fn()); }
  ~ClockOf() { local_.SetClock(&cache::Clock::now); }

 private:
  cache::Local<V>& local_;
};

inline std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::string part;
  for (char c : s + ",") {
    if (c == ',') {
      if (!part.empty()) out.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  return out;
}

enum class RedisKind { kSingle, kCluster };

inline std::string KindName(const ::testing::TestParamInfo<RedisKind>& info) {
  return info.param == RedisKind::kCluster ? "Cluster" : "Single";
}

// Played platform services answering per method, and a data-acquisition client over them.
class Played {
 protected:
  // apiTimeout: the API client's own bound of each call, in seconds.
  explicit Played(std::uint64_t apiTimeout = 5) : p(KeyPair("project", apiTimeout)) {
    p.rec.SetAnswer([this](const std::string& method, grpc::ServerContext* ctx, ::api::Response* r) {
      if (Hung(method)) {
        // Held until the caller gives up; a minute at most, so a test fails rather than hangs.
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!ctx->IsCancelled() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return grpc::Status(grpc::StatusCode::CANCELLED, "held");
      }
      std::lock_guard lock(mu);
      auto it = results.find(method);
      if (it == results.end()) {
        r->set_status(false);
        r->set_detail("细节");
        return grpc::Status::OK;
      }
      r->set_status(true);
      r->set_result(it->second);
      return grpc::Status::OK;
    });
  }

  // What the played platform answers for a method; any other method fails ("响应不成功, 细节").
  void Answer(const std::string& method, std::string result) {
    std::lock_guard lock(mu);
    results[method] = std::move(result);
  }
  void Unanswer(const std::string& method) {
    std::lock_guard lock(mu);
    results.erase(method);
  }
  // The method accepts its calls and never answers them: each is held until its caller gives up.
  void Hang(const std::string& method) {
    std::lock_guard lock(mu);
    hung.insert(method);
  }
  bool Hung(const std::string& method) {
    std::lock_guard lock(mu);
    return hung.count(method) > 0;
  }
  size_t CallsTo(const std::string& method) const {
    size_t n = 0;
    for (const auto& c : p.rec.Calls()) n += c.method == method;
    return n;
  }

  FacadePlatform p;
  std::shared_ptr<interfaces::DataAquisitionClient> dac = interfaces::NewDataAquisitionClient(p.facade.client);
  const std::string project = UniqueName("proj");
  ManualClock clock;
  std::mutex mu;
  std::map<std::string, std::string> results;
  std::set<std::string> hung;
};

// The played platform and the real Redis of the test's parameter.
class Bed : public ::testing::TestWithParam<RedisKind>, public Played {
 protected:
  Bed() {
    kit::redisdb::Options o;
    const bool cluster = GetParam() == RedisKind::kCluster;
    o.addrs = Split(RequiredEnv(cluster ? "TEST_REDIS_CLUSTER_ADDRS" : "TEST_REDIS_ADDR"));
    db = kit::redisdb::NewRedisDB(o, cluster);
  }
  ~Bed() override {
    if (db.cleanup) db.cleanup();
  }

  // HGET, "" for an absent field.
  std::string Field(const std::string& hash, const std::string& field) {
    return redis().HGet(Bg(), hash, field).Val();
  }
  void Store(const std::string& hash, const std::string& field, const std::string& value) {
    ASSERT_FALSE(redis().HSet(Bg(), hash, {field, value}).Err());
  }
  kit::redisdb::Client& redis() { return *db.client; }

  kit::redisdb::RedisDB db;
};

#define CACHETEST_BOTH_REDIS(Suite) \
  INSTANTIATE_TEST_SUITE_P(Redis, Suite, ::testing::Values(RedisKind::kSingle, RedisKind::kCluster), KindName)

// Runs f, which must throw; returns the error's text.
template <class F>
std::string FailureText(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "no failure";
  return {};
}

}  // namespace cachetest
