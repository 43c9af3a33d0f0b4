// Routing over the real 3-node cluster: keys on every node, redirections after a slot moves.
#include <gtest/gtest.h>

#include <set>

#include "helpers.h"
#include "kit/redisdb/cluster.h"
#include "kit/redisdb/slots.h"

namespace kit::redisdb {
namespace {

using namespace std::chrono_literals;
using contextx::Context;
using testing::Raw;
using testing::RequireEnv;
using testing::SplitComma;
using testing::UniqueKey;

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nodes_ = SplitComma(RequireEnv("TEST_REDIS_CLUSTER_ADDRS"));
    ASSERT_EQ(nodes_.size(), 3u);
    config::Redis s;
    s.Type = "Cluster";
    s.Addrs = nodes_;
    db_ = NewRedisDB(s);
    cluster_ = &dynamic_cast<RedisClusterClient&>(*db_.client).Cluster();
  }
  void TearDown() override {
    if (db_.cleanup) db_.cleanup();
  }

  // Keys until each node holds at least one.
  std::vector<std::string> KeysOnEveryNode() {
    std::vector<std::string> keys;
    std::set<std::string> seen;
    for (int i = 0; seen.size() < nodes_.size() && i < 1000; ++i) {
      auto k = UniqueKey("spread");
      if (KeySlot(k) == KeySlot("{moving}")) continue;  // that slot moves in another test
      seen.insert(cluster_->NodeForSlot(ctx_, KeySlot(k)));
      keys.push_back(k);
    }
    EXPECT_EQ(seen.size(), nodes_.size());
    return keys;
  }

  std::string Id(const std::string& addr) { return Raw(addr, {"CLUSTER", "MYID"}).str; }

  // Moves slot (with its keys) from one node to another, the way an operator reshards.
  // stop_after_migrate leaves the slot half-moved: the keys are on `to`, `from` still owns it.
  void MoveSlot(int slot, const std::string& from, const std::string& to, bool stop_after_migrate = false) {
    const auto from_id = Id(from), to_id = Id(to);
    const auto slot_s = std::to_string(slot);
    ASSERT_FALSE(Raw(to, {"CLUSTER", "SETSLOT", slot_s, "IMPORTING", from_id}).IsError());
    ASSERT_FALSE(Raw(from, {"CLUSTER", "SETSLOT", slot_s, "MIGRATING", to_id}).IsError());
    const auto [host, port] = SplitHostPort(to);
    for (;;) {
      const auto keys = Raw(from, {"CLUSTER", "GETKEYSINSLOT", slot_s, "100"});
      if (keys.elements.empty()) break;
      Args mig{"MIGRATE", host, port, "", "0", "5000", "KEYS"};
      for (const auto& k : keys.elements) mig.push_back(k.str);
      const auto r = Raw(from, mig);
      ASSERT_FALSE(r.IsError()) << r.str;
    }
    if (stop_after_migrate) return;
    FinishMove(slot, to);
  }
  void FinishMove(int slot, const std::string& to) {
    const auto to_id = Id(to);
    for (const auto& n : nodes_) {
      const auto r = Raw(n, {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", to_id});
      ASSERT_FALSE(r.IsError()) << r.str;
    }
  }

  std::vector<std::string> nodes_;
  RedisDB db_;
  detail::ClusterBackend* cluster_ = nullptr;
  Context ctx_;
};

TEST_F(ClusterTest, KeysOnEveryNode) {
  auto& cli = *db_.client;
  const auto keys = KeysOnEveryNode();
  for (const auto& k : keys) ASSERT_EQ(cli.Set(ctx_, k, k, 60s).Result(), "OK");
  for (const auto& k : keys) {
    EXPECT_EQ(cli.Get(ctx_, k).Result(), k);
    // Stored on the owner of its slot, nowhere else.
    EXPECT_EQ(Raw(cluster_->NodeForSlot(ctx_, KeySlot(k)), {"GET", k}).str, k);
  }
  // Multi-key commands over slots of different nodes are split by slot and summed.
  auto with_absent = keys;
  with_absent.push_back(UniqueKey("absent"));
  EXPECT_EQ(cli.Exists(ctx_, with_absent).Result(), static_cast<int64_t>(keys.size()));

  // A pipeline over every node.
  auto pipe = cli.Pipeline();
  std::vector<std::shared_ptr<const StringCmd>> gets;
  for (const auto& k : keys) gets.push_back(pipe.Get(k));
  EXPECT_FALSE(pipe.Exec(ctx_));
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(gets[i]->Result(), keys[i]);

  EXPECT_EQ(cli.Del(ctx_, with_absent).Result(), static_cast<int64_t>(keys.size()));
  EXPECT_EQ(cli.Exists(ctx_, keys).Result(), 0);
}

TEST_F(ClusterTest, FollowsAskAndMovedWhenASlotMoves) {
  auto& cli = *db_.client;
  const auto key = "{moving}" + UniqueKey("k");
  const int slot = KeySlot(key);
  const auto from = cluster_->NodeForSlot(ctx_, slot);
  std::string to;
  for (const auto& n : nodes_) {
    if (n != from) to = n;
  }
  ASSERT_FALSE(cli.Set(ctx_, key, "v", 60s).Err());
  ASSERT_FALSE(cli.HSet(ctx_, "{moving}h", {"f", "1"}).Err());

  // Half-moved: the key is on `to`, `from` answers ASK for it.
  MoveSlot(slot, from, to, /*stop_after_migrate=*/true);
  EXPECT_EQ(Raw(from, {"GET", key}).str.rfind("ASK ", 0), 0u);
  EXPECT_EQ(cli.Get(ctx_, key).Result(), "v");
  EXPECT_EQ(cli.HGet(ctx_, "{moving}h", "f").Result(), "1");
  EXPECT_EQ(cluster_->NodeForSlot(ctx_, slot), from);  // ASK changes no map

  // Done: `from` answers MOVED; the client follows it and learns the new owner.
  FinishMove(slot, to);
  EXPECT_EQ(Raw(from, {"GET", key}).str.rfind("MOVED ", 0), 0u);
  EXPECT_EQ(cli.Get(ctx_, key).Result(), "v");
  EXPECT_EQ(cluster_->NodeForSlot(ctx_, slot), to);
  auto tx = cli.TxPipeline();
  auto tg = tx.Get(key);
  EXPECT_FALSE(tx.Exec(ctx_));
  EXPECT_EQ(tg->Result(), "v");

  // Back where it was (other tests share the cluster), then a MOVED inside a transaction.
  MoveSlot(slot, to, from);
  auto tx2 = cli.TxPipeline();
  auto tg2 = tx2.Get(key);
  auto th2 = tx2.HGet("{moving}h", "f");
  EXPECT_FALSE(tx2.Exec(ctx_));
  EXPECT_EQ(tg2->Result(), "v");
  EXPECT_EQ(th2->Result(), "1");
  EXPECT_EQ(cluster_->NodeForSlot(ctx_, slot), from);
  cluster_->Reload(ctx_);
  EXPECT_EQ(cluster_->NodeForSlot(ctx_, slot), from);
  EXPECT_EQ(cli.Del(ctx_, {key, "{moving}h"}).Result(), 2);
}

TEST_F(ClusterTest, TransactionPerSlot) {
  auto& cli = *db_.client;
  const auto keys = KeysOnEveryNode();
  auto tx = cli.TxPipeline();
  std::vector<std::shared_ptr<const StatusCmd>> sets;
  for (const auto& k : keys) sets.push_back(tx.Set(k, "t", 60s));
  auto n = tx.Exists(keys);
  EXPECT_FALSE(tx.Exec(ctx_));
  for (const auto& s : sets) EXPECT_EQ(s->Result(), "OK");
  EXPECT_EQ(n->Result(), static_cast<int64_t>(keys.size()));
  EXPECT_EQ(cli.Del(ctx_, keys).Result(), static_cast<int64_t>(keys.size()));
}

TEST_F(ClusterTest, SeedsMayIncludeDeadNodes) {
  config::Redis s;
  s.Type = "cluster";
  s.Addrs = {"127.0.0.1:1", nodes_[1]};
  auto db = NewRedisDB(s);
  const auto k = UniqueKey("seed");
  EXPECT_EQ(db.client->Set(ctx_, k, "v", 10s).Result(), "OK");
  EXPECT_EQ(db.client->Get(ctx_, k).Result(), "v");
  (void)db.client->Del(ctx_, {k});
  db.cleanup();
}

}  // namespace
}  // namespace kit::redisdb
