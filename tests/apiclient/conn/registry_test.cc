// Discovery over an etcd of the test's own that comes back empty: the watched list follows the new
// store instead of keeping the instances of the lost one.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "apiclient/conn/registry.h"
#include "kit/etcd/etcd_process.h"
#include "kit/json/codec.h"

namespace apitest {
namespace {

using namespace std::chrono_literals;
using apiclient::conn::ServiceInstance;
using kit::contextx::Context;

std::string InstanceJson(const std::string& id) {
  ServiceInstance in;
  in.ID = id;
  in.Name = "svc";
  in.Endpoints = {"grpc://127.0.0.1:1"};
  return kit::json::Marshal(in);
}

// The ids of the last list handed over.
class LastList {
 public:
  apiclient::conn::InstancesCallback Callback() {
    return [this](const std::vector<ServiceInstance>& list) {
      std::lock_guard lock(mu_);
      ids_.clear();
      for (const auto& in : list) ids_.push_back(in.ID);
      cv_.notify_all();
    };
  }
  bool WaitFor(const std::vector<std::string>& want, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return ids_ == want; });
  }
  std::vector<std::string> Ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ids_;
};

TEST(Registry, WatchFollowsAStoreThatCameBackEmpty) {
  etcdtest::EtcdProcess server;
  server.Start();
  kit::etcd::Config cfg;
  cfg.Endpoints = {server.Endpoint()};
  cfg.DialTimeout = 5;
  auto cli = kit::etcd::Client::Connect(Context::Background(), cfg);
  apiclient::conn::Registry registry(cli);
  for (int i = 0; i < 5; ++i) cli->Put(Context::Background(), "/microservices/svc/old", InstanceJson("old"));

  LastList last;
  auto watcher = registry.Watch(Context::Background(), "svc", last.Callback());
  ASSERT_TRUE(last.WaitFor({"old"}, 30s)) << "first list";

  // Nothing is written to the new store before the list must be empty: the fresh read alone
  // has to reach the receiver.
  server.Wipe();
  server.Start();
  ASSERT_TRUE(last.WaitFor({}, 60s)) << "the list stayed at " << last.Ids().size() << " instance(s)";
  cli->Put(Context::Background(), "/microservices/svc/new", InstanceJson("new"));
  EXPECT_TRUE(last.WaitFor({"new"}, 30s)) << "the list is at " << last.Ids().size() << " instance(s)";
}

}  // namespace
}  // namespace apitest
