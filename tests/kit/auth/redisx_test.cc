// The local view of the revoked-token store, kept exact by Redis's invalidation, on the real
// single node and the real cluster: revocations written by another client, links killed by the
// server, the in-flight race and the bound on the view.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "kit/auth/jwtauth.h"
#include "kit/auth/redisx.h"
#include "kit/redisdb/cluster.h"
#include "kit/redisdb/helpers.h"
#include "kit/redisdb/slots.h"
#include "kit/wait.h"

namespace kit::auth {
namespace {

using namespace std::chrono_literals;
using contextx::Context;
using redisdb::testing::RequireEnv;
using redisx::TrackedStore;

struct Setup {
  const char* name;
  bool cluster;
  friend void PrintTo(const Setup& s, std::ostream* os) { *os << s.name; }
};

// One fixture for both deployments: `auth_` checks tokens through `store_`; `other_` is another
// service's client that writes revocations straight into Redis.
class LocalViewTest : public ::testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    const bool cluster = GetParam().cluster;
    redisdb::Options o;
    o.addrs = cluster ? redisdb::testing::SplitComma(RequireEnv("TEST_REDIS_CLUSTER_ADDRS")) : std::vector<std::string>{RequireEnv("TEST_REDIS_ADDR")};
    ASSERT_FALSE(o.addrs.empty());
    nodes_ = cluster ? o.addrs : std::vector<std::string>{o.addrs.front()};
    db_ = redisdb::NewRedisDB(o, cluster);
    other_ = redisdb::NewRedisDB(o, cluster);
    prefix_ = "test:view:" + std::to_string(::getpid()) + ":" + std::to_string(++runs_) + ":";
    Build(100);
  }
  void TearDown() override {
    auth_.reset();
    store_.reset();
    if (other_.cleanup) other_.cleanup();
    if (db_.cleanup) db_.cleanup();
  }

  void Build(size_t capacity) {
    auth_.reset();
    redisdb::TrackerOptions o;
    o.client_name = "test-view-" + std::to_string(::getpid()) + "-" + std::to_string(runs_);
    link_name_ = o.client_name;
    store_ = redisx::NewTrackedStore(db_.client, prefix_, capacity, o);
    jwtauth::options opts;
    opts.signingKey = "test-signing-key";
    auth_ = std::make_shared<jwtauth::JWTAuth>(store_, opts);
  }

  std::string Token(const std::string& user) {
    return auth_->GenerateToken(ctx_, Custom{"project"}, "p1", user)->GetAccessToken();
  }

  // Checks the token; true when it passed.
  bool Passes(const std::string& token) {
    try {
      auth_->ParseUserID(ctx_, token);
      return true;
    } catch (const errors::ResponseError& e) {
      EXPECT_EQ(e.Code(), 100010002) << e.Message();
      return false;
    }
  }

  void RevokeElsewhere(const std::string& token) {
    ASSERT_EQ(other_.client->Set(ctx_, prefix_ + token, "1", 60s).Result(), "OK");
  }

  void WaitLive(bool live = true) {
    kittest::Eventually([&] { return store_->GetStats().live == live; });
    ASSERT_EQ(store_->GetStats().live, live);
  }

  // Passes, and is then served from the view (a check may still go to Redis now and then: while
  // a keep-alive answer is being read, or a busy machine kept the links waiting past their lease).
  void ExpectServedLocally(const std::string& token) {
    EXPECT_TRUE(Passes(token));
    const auto before = store_->GetStats().local;
    kittest::Eventually(
        [&] {
          EXPECT_TRUE(Passes(token));
          return store_->GetStats().local != before;
        },
        kittest::kStateBound, 5ms);
    EXPECT_GT(store_->GetStats().local, before) << "not served from the local view";
  }

  // Kills this store's invalidation links on every node.
  int KillLinks() {
    int killed = 0;
    for (const auto& addr : nodes_) {
      std::stringstream list(redisdb::testing::Raw(addr, {"CLIENT", "LIST", "TYPE", "pubsub"}).str);
      for (std::string line; std::getline(list, line);) {
        const auto id = line.find("id=");
        if (id == std::string::npos || line.find(" name=" + link_name_ + " ") == std::string::npos) continue;
        const auto num = line.substr(id + 3, line.find(' ', id) - id - 3);
        killed += static_cast<int>(redisdb::testing::Raw(addr, {"CLIENT", "KILL", "ID", num}).integer);
      }
    }
    return killed;
  }

  static inline int runs_ = 0;
  std::vector<std::string> nodes_;
  redisdb::RedisDB db_, other_;
  std::string prefix_, link_name_;
  std::shared_ptr<TrackedStore> store_;
  std::shared_ptr<jwtauth::JWTAuth> auth_;
  Context ctx_;
};

TEST_P(LocalViewTest, RevocationByAnotherClientHoldsOnTheNextRequest) {
  WaitLive();
  // Tokens over many slots, so that every master of a cluster is involved.
  for (int i = 0; i < 30; ++i) {
    const auto tok = Token("u" + std::to_string(i));
    ExpectServedLocally(tok);
    RevokeElsewhere(tok);
    EXPECT_FALSE(Passes(tok)) << "a revoked token passed, round " << i;
    EXPECT_FALSE(Passes(tok));
  }
  // Removing the entry lets the token through again, as it does without the view.
  const auto tok = Token("back");
  RevokeElsewhere(tok);
  EXPECT_FALSE(Passes(tok));
  EXPECT_TRUE(store_->Delete(ctx_, tok));
  EXPECT_TRUE(Passes(tok));
}

TEST_P(LocalViewTest, KilledLinkFallsBackToRedisUntilItIsBack) {
  WaitLive();
  const auto a = Token("a"), b = Token("b"), c = Token("c");
  ExpectServedLocally(a);
  ExpectServedLocally(b);
  ExpectServedLocally(c);

  // The server drops the links and forgets their tracking; a revocation right after must hold.
  ASSERT_EQ(KillLinks(), static_cast<int>(nodes_.size()));
  RevokeElsewhere(a);
  EXPECT_FALSE(Passes(a));
  // While the links reconnect every check asks Redis.
  RevokeElsewhere(b);
  EXPECT_FALSE(Passes(b));
  const auto remote = store_->GetStats().remote;
  EXPECT_TRUE(Passes(c));
  if (!store_->GetStats().live) {
    EXPECT_GT(store_->GetStats().remote, remote);
  }

  // Back up: flushed (at most c, read again since), served locally again, and revocations
  // still reach it.
  WaitLive();
  EXPECT_LE(store_->GetStats().entries, 1u);
  ExpectServedLocally(c);
  RevokeElsewhere(c);
  EXPECT_FALSE(Passes(c));
}

TEST_P(LocalViewTest, RacingRevocationIsNeverMissed) {
  // Checks run without pause on other threads while another client revokes; every check that
  // begins after the revocation was acknowledged must refuse the token. A small view and checks
  // of other tokens keep evicting the entry, so that many checks read Redis and some of those
  // reads are in flight when the invalidation arrives.
  Build(2);
  WaitLive();
  std::vector<std::string> noise;
  for (int i = 0; i < 8; ++i) noise.push_back(Token("noise" + std::to_string(i)));
  for (int round = 0; round < 30; ++round) {
    const auto tok = Token("race" + std::to_string(round));
    ASSERT_TRUE(Passes(tok));
    std::atomic<bool> revoked{false}, stop{false};
    std::atomic<int> missed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        while (!stop) {
          const bool after = revoked.load();
          if (Passes(tok) && after) ++missed;
        }
      });
    }
    threads.emplace_back([&] {
      for (size_t i = 0; !stop; ++i) Passes(noise[i % noise.size()]);
    });
    std::this_thread::sleep_for(2ms);
    RevokeElsewhere(tok);
    revoked = true;
    std::this_thread::sleep_for(10ms);
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(missed.load(), 0) << "round " << round;
  }
  EXPECT_GT(store_->GetStats().local, 0u);
}

TEST_P(LocalViewTest, FullViewEvicts) {
  Build(4);
  WaitLive();
  std::vector<std::string> toks;
  for (int i = 0; i < 12; ++i) {
    toks.push_back(Token("e" + std::to_string(i)));
    EXPECT_TRUE(Passes(toks.back()));
    EXPECT_LE(store_->GetStats().entries, 4u);
  }
  // The newest are still local; the oldest was evicted and asks Redis, which has the truth.
  ExpectServedLocally(toks.back());
  RevokeElsewhere(toks.front());
  const auto remote = store_->GetStats().remote;
  EXPECT_FALSE(Passes(toks.front()));
  EXPECT_EQ(store_->GetStats().remote, remote + 1);
  EXPECT_LE(store_->GetStats().entries, 4u);
}

// A consumer that fails while applying a batch of invalidations has lost part of it: the link is
// dropped and the view flushed, so no local answer outlives the failure.
TEST_P(LocalViewTest, FailureWhileApplyingAnInvalidationDropsTheLink) {
  struct Sink : redisdb::Tracker::Sink {
    std::string poison;
    std::atomic<int> flushes{0}, applied{0}, failed{0};
    void Invalidated(const std::vector<std::string>& keys) override {
      for (const auto& k : keys) {
        if (k == poison && failed++ == 0) throw std::runtime_error("out of room");
      }
      applied += static_cast<int>(keys.size());
    }
    void Flushed() override { ++flushes; }
  } sink;
  sink.poison = prefix_ + "poison";
  const auto* ours = dynamic_cast<const redisdb::ClientBase*>(db_.client.get());
  ASSERT_NE(ours, nullptr);
  redisdb::TrackerOptions o;
  o.client_name = link_name_ + "-sink";
  // A long lease: only the failure itself may end the epoch here.
  o.lease = 60s;
  o.retry_max = 100ms;
  const auto tracker = ours->Track(prefix_, sink, o);
  auto live = [&] {
    kittest::Eventually([&] { return tracker->Begin().epoch != 0; });
    return tracker->Begin();
  };
  const auto at = live();
  ASSERT_NE(at.epoch, 0u);
  const int flushes = sink.flushes;

  ASSERT_EQ(other_.client->Set(ctx_, sink.poison, "1", 60s).Result(), "OK");
  kittest::Eventually([&] { return sink.flushes != flushes; });
  EXPECT_EQ(sink.failed.load(), 1);
  EXPECT_GT(sink.flushes.load(), flushes) << "the view was kept after a failed invalidation";
  EXPECT_FALSE(tracker->Settled(at));
  EXPECT_NE(tracker->Begin().epoch, at.epoch);

  // The link comes back under a new epoch and applies what it hears again.
  const auto again = live();
  EXPECT_NE(again.epoch, 0u);
  EXPECT_NE(again.epoch, at.epoch);
  const int applied = sink.applied;
  ASSERT_EQ(other_.client->Set(ctx_, sink.poison, "2", 60s).Result(), "OK");
  kittest::Eventually([&] { return sink.applied != applied; });
  EXPECT_GT(sink.applied.load(), applied);
}

INSTANTIATE_TEST_SUITE_P(Redis, LocalViewTest, ::testing::Values(Setup{"SingleNode", false}, Setup{"Cluster", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A cluster of the test's own that a master without slots joins while the view is in use, with
// the masters read again only every hour: a slot moving to it has its new keys written there (by
// ASK), so the view must follow it as soon as the client hears of it, and answer from Redis until
// it does.
TEST(LocalView, ARevocationWrittenOnAMasterThatJustJoinedHolds) {
  using redisdb::testing::Raw;
  auto servers = redisdb::testing::StartNodes(4);
  auto joining = std::move(servers.back());
  servers.pop_back();
  ASSERT_TRUE(redisdb::testing::Create(servers, 0));
  ASSERT_TRUE(redisdb::testing::Settle(servers));

  redisdb::Options o;
  for (const auto& srv : servers) o.addrs.push_back(srv->Addr());
  auto db = redisdb::NewRedisDB(o, true);
  auto other = redisdb::NewRedisDB(o, true);
  const std::string prefix = "test:joining:";
  redisdb::TrackerOptions to;
  to.client_name = "test-joining-master";
  to.topology_interval = 1h;
  const auto store = redisx::NewTrackedStore(db.client, prefix, 100, to);
  jwtauth::options opts;
  opts.signingKey = "test-signing-key";
  jwtauth::JWTAuth auth(store, opts);
  const Context ctx;
  auto passes = [&](const std::string& token) {
    try {
      auth.ParseUserID(ctx, token);
      return true;
    } catch (const errors::ResponseError& e) {
      EXPECT_EQ(e.Code(), 100010002) << e.Message();
      return false;
    }
  };
  auto wait_live = [&] { return kittest::Eventually([&] { return store->GetStats().live; }); };
  ASSERT_TRUE(wait_live());

  const auto [host, port] = redisdb::SplitHostPort(servers[0]->Addr());
  ASSERT_FALSE(Raw(joining->Addr(), {"CLUSTER", "MEET", host, port}).IsError());
  servers.push_back(std::move(joining));
  ASSERT_TRUE(redisdb::testing::Settle(servers));
  auto masters_known = [&] {
    for (const auto& srv : servers) {
      const auto nodes = Raw(srv->Addr(), {"CLUSTER", "NODES"}).str;
      size_t masters = 0;
      for (size_t at = nodes.find("master"); at != std::string::npos; at = nodes.find("master", at + 1)) ++masters;
      if (masters != servers.size() || nodes.find("handshake") != std::string::npos) return false;
    }
    return true;
  };
  ASSERT_TRUE(kittest::Eventually(masters_known, kittest::kStateBound, 50ms));
  const std::string joined = servers.back()->Addr();

  // The token's slot starts moving to the new master; the token is checked, then revoked there.
  const auto tok = auth.GenerateToken(ctx, Custom{"project"}, "p1", "u1")->GetAccessToken();
  const int slot = redisdb::KeySlot(prefix + tok);
  const auto owner = dynamic_cast<redisdb::RedisClusterClient&>(*db.client).Cluster().NodeForSlot(ctx, slot);
  const auto owner_id = Raw(owner, {"CLUSTER", "MYID"}).str, joined_id = Raw(joined, {"CLUSTER", "MYID"}).str;
  ASSERT_FALSE(Raw(joined, {"CLUSTER", "SETSLOT", std::to_string(slot), "IMPORTING", owner_id}).IsError());
  ASSERT_FALSE(Raw(owner, {"CLUSTER", "SETSLOT", std::to_string(slot), "MIGRATING", joined_id}).IsError());
  EXPECT_TRUE(passes(tok));
  EXPECT_TRUE(passes(tok));
  ASSERT_EQ(other.client->Set(ctx, prefix + tok, "1", 60s).Result(), "OK");
  ASSERT_EQ(Raw(joined, {"DBSIZE"}).integer, 1);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(passes(tok)) << "a revoked token passed, check " << i;

  // The view follows the new master: local answers again, and its revocations still hold.
  ASSERT_TRUE(wait_live());
  const auto next = auth.GenerateToken(ctx, Custom{"project"}, "p1", "u2")->GetAccessToken();
  const auto local = store->GetStats().local;
  kittest::Eventually(
      [&] {
        EXPECT_TRUE(passes(next));
        return store->GetStats().local != local;
      },
      kittest::kStateBound, 5ms);
  EXPECT_GT(store->GetStats().local, local);
  ASSERT_EQ(other.client->Set(ctx, prefix + next, "1", 60s).Result(), "OK");
  EXPECT_FALSE(passes(next));
  EXPECT_FALSE(passes(tok));
  other.cleanup();
  db.cleanup();
}

TEST(LocalView, ServerDownMeansNoLocalAnswers) {
  // A client that never reaches its server: the view stays off and the store's error comes out.
  redisdb::Options o;
  o.addrs = {"127.0.0.1:1"};
  auto cli = std::make_shared<redisdb::RedisClient>(o, redisdb::Script::Unlock());
  const auto store = redisx::NewTrackedStore(cli, "test:down:", 10);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(store->GetStats().live);
  EXPECT_THROW(store->Check(Context(), "tok"), redisdb::NetError);
  EXPECT_THROW(store->Check(Context(), "tok"), redisdb::NetError);
  EXPECT_EQ(store->GetStats().entries, 0u);
}

}  // namespace
}  // namespace kit::auth
