// Routing over the real 3-node cluster: keys on every node, redirections after a slot moves.
#include <gtest/gtest.h>

#include <strings.h>

#include <atomic>
#include <set>
#include <thread>

#include "helpers.h"
#include "kit/redisdb/cluster.h"
#include "kit/redisdb/slots.h"
#include "kit/wait.h"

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

namespace kit::redisdb {
namespace {

using namespace std::chrono_literals;
using contextx::Context;
using testing::ScriptedNode;
using Range = ScriptedNode::Range;

bool Is(const std::vector<std::string>& cmd, std::initializer_list<const char*> words) {
  if (cmd.size() < words.size()) return false;
  size_t i = 0;
  for (const char* w : words) {
    if (::strcasecmp(cmd[i++].c_str(), w) != 0) return false;
  }
  return true;
}

// Every slot on a, but `moved` on b.
std::vector<Range> AllOnABut(int moved, const std::string& a, const std::string& b) {
  std::vector<Range> r;
  if (moved > 0) r.push_back({0, moved - 1, a});
  r.push_back({moved, moved, b});
  if (moved < kSlotCount - 1) r.push_back({moved + 1, kSlotCount - 1, a});
  return r;
}

RedisDB ClusterClient(const std::string& seed, int64_t pool_size = 0) {
  Options o;
  o.addrs = {seed};
  o.pool_size = pool_size;
  return NewRedisDB(o, true);
}

detail::ClusterBackend& Backend(const RedisDB& db) { return dynamic_cast<RedisClusterClient&>(*db.client).Cluster(); }

// A MOVED answered while CLUSTER SLOTS is being read: the map read is installed all the same,
// with the move on top, even though the node that gave the map still had the older view of
// that slot.
TEST(ScriptedCluster, AMapReadWhileAMovedArrivesIsInstalledWithTheMoveOnTop) {
  const std::string moving = "{a}k", other = "{b}k";
  const int moving_slot = KeySlot(moving), other_slot = KeySlot(other);
  std::atomic<bool> followed{false};
  std::atomic<int> reads{0};
  ScriptedNode* a_ptr = nullptr;
  ScriptedNode b([&](ScriptedNode& n, const std::vector<std::string>& cmd) -> std::string {
    if (Is(cmd, {"GET"}) && cmd[1] == moving) {
      followed = true;
      a_ptr->Notify();
      return ScriptedNode::Bulk("v");
    }
    if (Is(cmd, {"CLUSTER", "SLOTS"})) n.Await([] { return false; });
    return "-ERR unexpected\r\n";
  });
  ScriptedNode a([&](ScriptedNode& n, const std::vector<std::string>& cmd) -> std::string {
    if (Is(cmd, {"PING"})) return "+PONG\r\n";
    if (Is(cmd, {"GET"}) && cmd[1] == moving) return "-MOVED " + std::to_string(moving_slot) + " " + b.Addr() + "\r\n";
    if (!Is(cmd, {"CLUSTER", "SLOTS"})) return "-ERR unexpected\r\n";
    const int read = reads++;
    if (read == 0) return ScriptedNode::Slots({{0, kSlotCount - 1, n.Addr()}});
    if (read == 1 && n.Await([&] { return followed.load(); })) {
      // Held until the client has followed the MOVED; this node has not heard of it yet.
      return ScriptedNode::Slots(AllOnABut(other_slot, n.Addr(), b.Addr()));
    }
    n.Await([] { return false; });  // later reads never answer
    return {};
  });
  a_ptr = &a;

  auto db = ClusterClient(a.Addr());
  auto& cluster = Backend(db);
  const Context ctx;
  ASSERT_EQ(cluster.NodeForSlot(ctx, other_slot), a.Addr());
  std::thread reload([&] { EXPECT_NO_THROW(cluster.Reload(ctx)); });
  kittest::Eventually([&] { return reads >= 2; }, kittest::kStateBound, 5ms);
  ASSERT_EQ(reads.load(), 2);
  EXPECT_EQ(db.client->Get(ctx, moving).Result(), "v");
  reload.join();
  EXPECT_EQ(cluster.NodeForSlot(ctx, other_slot), b.Addr()) << "the map read was not installed";
  EXPECT_EQ(cluster.NodeForSlot(ctx, moving_slot), b.Addr()) << "the MOVED was lost under the map read";
  db.cleanup();
}

// A node that leaves the map has its pool closed: its connections go.
TEST(ScriptedCluster, ANodeThatLeavesTheMapHasItsConnectionsClosed) {
  const std::string key = "{a}k";
  const int slot = KeySlot(key);
  std::atomic<int> reads{0};
  ScriptedNode b([&](ScriptedNode&, const std::vector<std::string>& cmd) -> std::string {
    return Is(cmd, {"GET"}) ? ScriptedNode::Bulk("on b") : "-ERR unexpected\r\n";
  });
  ScriptedNode a([&](ScriptedNode& n, const std::vector<std::string>& cmd) -> std::string {
    if (Is(cmd, {"PING"})) return "+PONG\r\n";
    if (Is(cmd, {"GET"})) return ScriptedNode::Bulk("on a");
    if (!Is(cmd, {"CLUSTER", "SLOTS"})) return "-ERR unexpected\r\n";
    if (reads++ == 0) return ScriptedNode::Slots(AllOnABut(slot, n.Addr(), b.Addr()));
    return ScriptedNode::Slots({{0, kSlotCount - 1, n.Addr()}});
  });
  auto db = ClusterClient(a.Addr());
  const Context ctx;
  EXPECT_EQ(db.client->Get(ctx, key).Result(), "on b");
  EXPECT_EQ(b.Open(), 1);
  Backend(db).Reload(ctx);
  EXPECT_EQ(db.client->Get(ctx, key).Result(), "on a");
  kittest::Eventually([&] { return b.Open() == 0; });
  EXPECT_EQ(b.Open(), 0) << "the pool of a node no longer in the map stayed open";
  db.cleanup();
}

// A caller that gives up on a healthy but slow node does not make it count as silent: the next
// round still asks it first.
TEST(ScriptedCluster, ACallersOwnDeadlineDoesNotMakeTheNodeSilent) {
  const std::string slow = "{a}k";
  std::atomic<int> a_reads{0}, b_reads{0};
  ScriptedNode* b_ptr = nullptr;
  ScriptedNode a([&](ScriptedNode& n, const std::vector<std::string>& cmd) -> std::string {
    if (Is(cmd, {"PING"})) return "+PONG\r\n";
    if (Is(cmd, {"GET"})) {
      n.Await([] { return false; });  // answers when the test is over
      return {};
    }
    if (!Is(cmd, {"CLUSTER", "SLOTS"})) return "-ERR unexpected\r\n";
    ++a_reads;
    return ScriptedNode::Slots(AllOnABut(KeySlot("{b}k"), n.Addr(), b_ptr->Addr()));
  });
  ScriptedNode b([&](ScriptedNode& n, const std::vector<std::string>& cmd) -> std::string {
    if (!Is(cmd, {"CLUSTER", "SLOTS"})) return "-ERR unexpected\r\n";
    ++b_reads;
    return ScriptedNode::Slots(AllOnABut(KeySlot("{b}k"), a.Addr(), n.Addr()));
  });
  b_ptr = &b;
  auto db = ClusterClient(a.Addr());
  auto& cluster = Backend(db);
  const Context ctx;
  ASSERT_EQ(cluster.NodeForSlot(ctx, KeySlot(slow)), a.Addr());
  for (int i = 0; i < 3; ++i) {
    auto [c, cancel] = contextx::WithTimeout(ctx, 20ms);
    EXPECT_EQ(db.client->Get(c, slow).Err(), contextx::DeadlineExceeded());
    cancel();
  }
  const int before = a_reads;
  cluster.Reload(ctx);
  EXPECT_GT(a_reads.load(), before);
  EXPECT_EQ(b_reads.load(), 0) << "a node was taken for silent because its callers gave up";
  db.cleanup();
}

// A reply the node sends beyond what was asked never answers the next command: the connection
// that carried it is dropped.
TEST(ScriptedNode, ASurplusReplyIsNotTheNextCommandsAnswer) {
  ScriptedNode node([](ScriptedNode&, const std::vector<std::string>& cmd) -> std::string {
    if (Is(cmd, {"PING"})) return "+PONG\r\n";
    if (!Is(cmd, {"GET"})) return "-ERR unexpected\r\n";
    if (cmd[1] == "twice") return ScriptedNode::Bulk("first") + ScriptedNode::Bulk("first");
    return ScriptedNode::Bulk(cmd[1]);
  });
  Options o;
  o.addrs = {node.Addr()};
  o.pool_size = 1;
  auto db = NewRedisDB(o, false);
  const Context ctx;
  EXPECT_EQ(db.client->Get(ctx, "twice").Result(), "first");
  EXPECT_EQ(db.client->Get(ctx, "next").Result(), "next");
  EXPECT_EQ(db.client->Get(ctx, "last").Result(), "last");
  db.cleanup();
}

}  // namespace
}  // namespace kit::redisdb
