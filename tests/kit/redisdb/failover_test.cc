// Clusters of the test's own that lose a master (killed, or frozen as a hung host): the client
// reloads the slot map and reaches the promoted replica.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "helpers.h"
#include "kit/redisdb/cluster.h"
#include "kit/redisdb/slots.h"
#include "kit/redisdb/tracking.h"
#include "kit/wait.h"

namespace kit::redisdb {
namespace {

using namespace std::chrono_literals;
using contextx::Context;
using detail::Clock;
using testing::Create;
using testing::OwnServer;
using testing::Raw;
using testing::Servers;
using testing::Settle;
using testing::StartNodes;

// The master of slot as the node at addr sees it.
std::string OwnerSeenBy(const std::string& addr, int slot) {
  for (const auto& r : Raw(addr, {"CLUSTER", "SLOTS"}).elements) {
    if (r.elements[0].integer <= slot && slot <= r.elements[1].integer) {
      return r.elements[2].elements[0].str + ":" + std::to_string(r.elements[2].elements[1].integer);
    }
  }
  return {};
}

// Writes key on the master and waits until its replica has it.
void SetReplicated(const std::string& master, const std::string& key, const std::string& value) {
  for (int i = 0; i < 100 && Raw(master, {"WAIT", "1", "100"}).integer < 1; ++i) {
  }
  ConnOptions co;
  co.addr = master;
  const Context ctx;
  auto conn = Conn::Dial(ctx, co);
  const auto replies = conn->Roundtrip(ctx, {{"SET", key, value}, {"WAIT", "1", "9000"}});
  ASSERT_EQ(replies[0].str, "OK");
  ASSERT_EQ(replies[1].integer, 1);
}

TEST(ClusterFailover, ReachesThePromotedReplicaAfterAMasterIsLost) {
  auto servers = StartNodes(6);
  ASSERT_TRUE(Create(servers, 1));
  ASSERT_TRUE(Settle(servers));

  Options o;
  for (const auto& s : servers) o.addrs.push_back(s->Addr());
  auto db = NewRedisDB(o, true);
  auto& cluster = dynamic_cast<RedisClusterClient&>(*db.client).Cluster();
  const Context ctx;
  const std::string key = "failover-key";
  const int slot = KeySlot(key);
  const auto master = cluster.NodeForSlot(ctx, slot);
  SetReplicated(master, key, "v");
  EXPECT_EQ(db.client->Get(ctx, key).Result(), "v");

  for (auto& s : servers) {
    if (s->Addr() == master) s.reset();
  }
  // Until the replica takes over, commands for the slot fail; then they reach it.
  std::string got;
  kittest::Eventually(
      [&] {
        auto r = db.client->Get(ctx, key);
        if (!r.Err()) got = r.Val();
        return !r.Err();
      },
      60s, 100ms);
  EXPECT_EQ(got, "v");
  const auto now_master = cluster.NodeForSlot(ctx, slot);
  EXPECT_NE(now_master, master);
  EXPECT_FALSE(now_master.empty());
  EXPECT_EQ(db.client->Set(ctx, key, "w", 0ms).Result(), "OK");
  db.cleanup();
}

// A master that stops answering without closing its connections (a hung host): keys on the other
// masters are answered within their Context all along, and once its replica is promoted the
// client reaches it within seconds.
TEST(ClusterFailover, AFrozenMasterHoldsUpNoOtherNodeAndItsReplicaIsReachedSoon) {
  // Three masters and one replica, for the master that freezes. The other masters go on serving
  // their slots while one is lost (else every node answers CLUSTERDOWN until the failover).
  auto servers = StartNodes(4, {"--cluster-require-full-coverage", "no"});
  auto replica = std::move(servers.back());
  servers.pop_back();
  ASSERT_TRUE(Create(servers, 0));
  ASSERT_TRUE(Settle(servers));
  // The master a reload in node order asks first.
  const auto first = Raw(servers[0]->Addr(), {"CLUSTER", "SLOTS"}).elements.at(0).elements.at(2);
  const std::string master = first.elements[0].str + ":" + std::to_string(first.elements[1].integer);
  OwnServer* frozen = nullptr;
  for (auto& s : servers) {
    if (s->Addr() == master) frozen = s.get();
  }
  ASSERT_NE(frozen, nullptr);
  const auto [host, port] = SplitHostPort(master);
  ASSERT_FALSE(Raw(replica->Addr(), {"CLUSTER", "MEET", host, port}).IsError());
  const std::string master_id = Raw(master, {"CLUSTER", "MYID"}).str;
  ASSERT_TRUE(kittest::Eventually(
      [&] { return !Raw(replica->Addr(), {"CLUSTER", "REPLICATE", master_id}).IsError(); }, kittest::kStateBound, 50ms));
  // Every master must know it as the replica, or none votes for it when it asks to take over.
  auto known = [&] {
    for (const auto& s : servers) {
      const auto r = Raw(s->Addr(), {"CLUSTER", "REPLICAS", master_id});
      if (r.IsError() || r.elements.empty() || r.elements[0].str.find(replica->Addr()) == std::string::npos) return false;
    }
    return true;
  };
  ASSERT_TRUE(kittest::Eventually(known, kittest::kStateBound, 50ms));
  servers.push_back(std::move(replica));
  ASSERT_TRUE(Settle(servers));

  Options o;
  for (const auto& s : servers) o.addrs.push_back(s->Addr());
  o.read_timeout = 1s;  // the fixed 10 s, shortened to keep the test short
  auto db = NewRedisDB(o, true);
  auto& cluster = dynamic_cast<RedisClusterClient&>(*db.client).Cluster();
  const Context ctx;
  std::string frozen_key;
  std::vector<std::string> healthy_keys;
  std::set<std::string> healthy_nodes;
  for (int i = 0; i < 1000 && (frozen_key.empty() || healthy_nodes.size() < 2); ++i) {
    const auto k = testing::UniqueKey("frozen");
    const auto node = cluster.NodeForSlot(ctx, KeySlot(k));
    if (node == master) {
      if (frozen_key.empty()) frozen_key = k;
    } else if (healthy_nodes.insert(node).second) {
      healthy_keys.push_back(k);
    }
  }
  ASSERT_FALSE(frozen_key.empty());
  ASSERT_EQ(healthy_keys.size(), 2u);
  SetReplicated(master, frozen_key, "v");
  for (const auto& k : healthy_keys) ASSERT_EQ(db.client->Set(ctx, k, k, 0ms).Result(), "OK");
  const std::string observer = healthy_nodes.count(servers[1]->Addr()) ? servers[1]->Addr() : servers[2]->Addr();

  frozen->Freeze(true);
  // Commands for the frozen master end by the read time-out (no deadline of their own) or by
  // their caller's shorter Context, in turn; the others are answered within a Context shorter
  // than the read time-out in every round. The promotion is taken from a healthy node's view.
  std::optional<Clock::time_point> promoted;
  std::string got;
  // Once the promotion is seen, only short waits for the frozen key, so that the time the client
  // takes to follow is not hidden behind the test's own read time-outs.
  const auto give_up = Clock::now() + 60s;
  for (int round = 0; got.empty() && Clock::now() < give_up; ++round) {
    {
      auto [c, cancel] = contextx::WithTimeout(ctx, round % 2 == 0 && !promoted ? 1h : 300ms);
      auto r = db.client->Get(c, frozen_key);
      if (!r.Err()) got = r.Val();
      cancel();
    }
    for (const auto& k : healthy_keys) {
      auto [c, cancel] = contextx::WithTimeout(ctx, 500ms);
      auto r = db.client->Get(c, k);
      EXPECT_FALSE(r.Err()) << k << ": " << ErrorText(r.Err());
      cancel();
    }
    if (!promoted && OwnerSeenBy(observer, KeySlot(frozen_key)) != master) promoted = Clock::now();
    if (got.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(got, "v");
  ASSERT_TRUE(promoted.has_value() || !got.empty()) << "the replica was not promoted";
  if (!promoted) promoted = Clock::now();
  EXPECT_LE(Clock::now() - *promoted, 5s) << "the client followed the failover late";
  EXPECT_NE(cluster.NodeForSlot(ctx, KeySlot(frozen_key)), master);
  EXPECT_EQ(db.client->Set(ctx, frozen_key, "w", 0ms).Result(), "OK");
  db.cleanup();
}

// A master that freezes while its invalidation link reconnects: the link's handshake has a
// bound of its own, so the tracker's one thread goes on serving the other masters' links: each
// change there is heard, or covered by a flush after it.
TEST(ClusterFailover, AFrozenMasterHoldsUpNoOtherInvalidationLink) {
  auto servers = StartNodes(3, {"--cluster-require-full-coverage", "no"});
  ASSERT_TRUE(Create(servers, 0));
  ASSERT_TRUE(Settle(servers));
  Options o;
  for (const auto& s : servers) o.addrs.push_back(s->Addr());
  o.read_timeout = 1h;  // no answer ends by the read time-out within the test
  auto db = NewRedisDB(o, true);
  auto& cluster = dynamic_cast<RedisClusterClient&>(*db.client).Cluster();
  struct Sink : Tracker::Sink {
    std::mutex mu;
    std::set<std::string> heard;
    std::atomic<int> flushes{0};
    void Invalidated(const std::vector<std::string>& keys) override {
      std::lock_guard lock(mu);
      heard.insert(keys.begin(), keys.end());
    }
    void Flushed() override { ++flushes; }
    bool Heard(const std::string& k) {
      std::lock_guard lock(mu);
      return heard.count(k) > 0;
    }
  } sink;
  TrackerOptions to;
  to.client_name = "test-frozen-link";
  const auto tracker = dynamic_cast<const ClientBase&>(*db.client).Track("frozen:", sink, to);
  kittest::Eventually([&] { return tracker->Begin().epoch != 0; });
  ASSERT_NE(tracker->Begin().epoch, 0u);

  const Context ctx;
  const std::string frozen_addr = servers[0]->Addr();
  std::vector<std::string> keys;  // on the other masters
  for (int i = 0; keys.size() < 10 && i < 1000; ++i) {
    const auto k = "frozen:" + std::to_string(i);
    if (cluster.NodeForSlot(ctx, KeySlot(k)) != frozen_addr) keys.push_back(k);
  }
  ASSERT_EQ(keys.size(), 10u);
  const int flushes = sink.flushes;
  servers[0]->Freeze(true);
  // Its link misses the keep-alive and drops; reconnecting to it cannot finish.
  kittest::Eventually([&] { return sink.flushes != flushes; });
  ASSERT_GT(sink.flushes.load(), flushes);
  std::vector<int> flushes_before;
  for (const auto& k : keys) {
    std::this_thread::sleep_for(200ms);
    flushes_before.push_back(sink.flushes);
    ASSERT_EQ(db.client->Set(ctx, k, "v", 60s).Result(), "OK");
  }
  auto covered = [&](size_t i) { return sink.Heard(keys[i]) || sink.flushes > flushes_before[i]; };
  auto all_covered = [&] {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!covered(i)) return false;
    }
    return true;
  };
  kittest::Eventually(all_covered);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_TRUE(covered(i)) << keys[i] << ": the tracker was held up";
  servers[0]->Freeze(false);
  db.cleanup();
}

}  // namespace
}  // namespace kit::redisdb
