// A cluster of the test's own (3 masters, 3 replicas) that loses a master: the client reloads
// the slot map and reaches the promoted replica.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "helpers.h"
#include "kit/redisdb/cluster.h"
#include "kit/redisdb/slots.h"

namespace kit::redisdb {
namespace {

using namespace std::chrono_literals;
using contextx::Context;
using testing::OwnServer;
using testing::Raw;

bool ClusterOk(const std::string& addr) {
  try {
    return Raw(addr, {"CLUSTER", "INFO"}).str.find("cluster_state:ok") != std::string::npos;
  } catch (const Error&) {
    return false;
  }
}

TEST(ClusterFailover, ReachesThePromotedReplicaAfterAMasterIsLost) {
  std::vector<std::unique_ptr<OwnServer>> servers;
  std::string create = "redis-cli --cluster create";
  for (int i = 0; i < 6; ++i) {
    servers.push_back(std::make_unique<OwnServer>(std::vector<std::string>{
        "--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf", "--cluster-node-timeout", "1000", "--repl-diskless-sync-delay", "0"}));
    create += " " + servers.back()->Addr();
  }
  create += " --cluster-replicas 1 --cluster-yes >/dev/null 2>&1";
  ASSERT_EQ(std::system(create.c_str()), 0);
  // Every node agrees before the client looks: all are ok and see the same slot owners.
  auto settled = [&] {
    std::string first;
    for (const auto& s : servers) {
      if (!ClusterOk(s->Addr())) return false;
      const auto slots = Raw(s->Addr(), {"CLUSTER", "SLOTS"});
      std::string view;
      for (const auto& r : slots.elements) {
        view += std::to_string(r.elements[0].integer) + "-" + std::to_string(r.elements[2].elements[1].integer) + ",";
      }
      if (first.empty()) first = view;
      if (view != first || slots.elements.size() < 3) return false;
    }
    return true;
  };
  bool ok = false;
  for (int i = 0; i < 200 && !(ok = settled()); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(ok);

  Options o;
  for (const auto& s : servers) o.addrs.push_back(s->Addr());
  auto db = NewRedisDB(o, true);
  auto& cluster = dynamic_cast<RedisClusterClient&>(*db.client).Cluster();
  const Context ctx;
  const std::string key = "failover-key";
  const int slot = KeySlot(key);
  const auto master = cluster.NodeForSlot(ctx, slot);
  // Once the replica is online, write on one connection and wait until the replica has it.
  for (int i = 0; i < 100 && Raw(master, {"WAIT", "1", "100"}).integer < 1; ++i) {
  }
  ConnOptions co;
  co.addr = master;
  auto conn = Conn::Dial(ctx, co);
  const auto replies = conn->Roundtrip(ctx, {{"SET", key, "v"}, {"WAIT", "1", "5000"}});
  ASSERT_EQ(replies[0].str, "OK");
  ASSERT_EQ(replies[1].integer, 1);
  EXPECT_EQ(db.client->Get(ctx, key).Result(), "v");

  for (auto& s : servers) {
    if (s->Addr() == master) s.reset();
  }
  // Until the replica takes over, commands for the slot fail; then they reach it.
  std::string got;
  for (int i = 0; i < 150 && got.empty(); ++i) {
    auto r = db.client->Get(ctx, key);
    if (!r.Err()) {
      got = r.Val();
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_EQ(got, "v");
  const auto now_master = cluster.NodeForSlot(ctx, slot);
  EXPECT_NE(now_master, master);
  EXPECT_FALSE(now_master.empty());
  EXPECT_EQ(db.client->Set(ctx, key, "w", 0ms).Result(), "OK");
  db.cleanup();
}

}  // namespace
}  // namespace kit::redisdb
