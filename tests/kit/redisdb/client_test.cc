// The operations against the real single node and the real cluster.
#include <gtest/gtest.h>

#include <thread>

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

class ClientTest : public ::testing::TestWithParam<bool> {
 protected:
  // The bool parameter picks the cluster or the single node; both read their addresses from the
  // environment, and an empty first address fails setup.
  void SetUp() override {
    config::Redis s;
    if (GetParam()) {
      s.Type = "cluster";
      s.Addrs = SplitComma(RequireEnv("TEST_REDIS_CLUSTER_ADDRS"));
    } else {
      s.Addrs = {RequireEnv("TEST_REDIS_ADDR")};
    }
    ASSERT_FALSE(s.Addrs.empty() || s.Addrs[0].empty());
    db_ = NewRedisDB(s);
    cli_ = db_.client;
  }
  void TearDown() override {
    // Cleanup is optional on the returned value, so it runs only when present.
    if (db_.cleanup) db_.cleanup();
  }

  // The node that holds key.
  std::string NodeOf(const std::string& key) {
    // In a cluster the key's slot decides the node; every other client is the single node.
    if (auto* c = dynamic_cast<RedisClusterClient*>(cli_.get())) return c->Cluster().NodeForSlot(ctx_, KeySlot(key));
    return RequireEnv("TEST_REDIS_ADDR");
  }
  // Asks the node directly with a raw PTTL, bypassing the client under test; -1 means no expiry.
  int64_t Pttl(const std::string& key) { return Raw(NodeOf(key), {"PTTL", key}).integer; }

  RedisDB db_;
  std::shared_ptr<Client> cli_;
  Context ctx_;
};

// Names the instances Single and Cluster instead of the default 0 and 1.
INSTANTIATE_TEST_SUITE_P(Both, ClientTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Cluster" : "Single"; });

TEST_P(ClientTest, StringsAndKeys) {
  const auto k = UniqueKey("str");
  const auto absent = UniqueKey("absent");

  auto g = cli_->Get(ctx_, k);
  // An absent key is a nil error, not an empty value; Result turns it into a thrown NilError.
  EXPECT_EQ(g.Err(), Nil());
  EXPECT_TRUE(g.IsNil());
  EXPECT_EQ(ErrorText(g.Err()), "redis: nil");
  EXPECT_THROW((void)g.Result(), NilError);

  EXPECT_EQ(cli_->Set(ctx_, k, "v", 0ms).Result(), "OK");
  EXPECT_EQ(cli_->Get(ctx_, k).Result(), "v");
  EXPECT_EQ(Pttl(k), -1);  // no expiry
  // A key named twice counts twice: {k, absent, k} gives 2.
  EXPECT_EQ(cli_->Exists(ctx_, {k, absent, k}).Result(), 2);
  // Only keys that existed are counted, so the absent one adds nothing.
  EXPECT_EQ(cli_->Del(ctx_, {k, absent}).Result(), 1);
  EXPECT_EQ(cli_->Get(ctx_, k).Err(), Nil());

  // Integers in decimal, bool as 1/0, bytes as they are.
  EXPECT_EQ(cli_->Set(ctx_, k, int64_t{-42}, 0ms).Result(), "OK");
  EXPECT_EQ(cli_->Get(ctx_, k).Result(), "-42");
  // The length is given explicitly because the literal holds a NUL byte, which a C-string
  // constructor would stop at.
  const std::string bytes("a\0b\r\n", 5);
  EXPECT_EQ(cli_->Set(ctx_, k, bytes, 0ms).Result(), "OK");
  EXPECT_EQ(cli_->Get(ctx_, k).Result(), bytes);

  // Expiry in whole seconds and in milliseconds: what is left is the expiry less at most the
  // time the set and the look took.
  for (const std::chrono::milliseconds ttl : {2000ms, 1500ms}) {
    // 2000ms fits whole seconds, 1500ms needs milliseconds; the elapsed time rounds up so the
    // lower bound never rejects a correct remaining time.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(cli_->Set(ctx_, k, "v", ttl).Err());
    const auto left = Pttl(k);
    const auto took = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(left, (ttl - took).count()) << ttl.count();
    EXPECT_LE(left, ttl.count()) << ttl.count();
  }
  EXPECT_EQ(cli_->Del(ctx_, {k}).Result(), 1);
}

TEST_P(ClientTest, SetNXKeepsAnExistingValueAndExpiry) {
  const auto k = UniqueKey("setnx");
  EXPECT_TRUE(cli_->SetNX(ctx_, k, "first", 100s).Result());
  const auto ttl = Pttl(k);
  // Well above 90 s shows the 100 s expiry was applied.
  EXPECT_GT(ttl, 90000);
  EXPECT_FALSE(cli_->SetNX(ctx_, k, "second", 5s).Result());
  EXPECT_FALSE(cli_->SetNX(ctx_, k, "third", 0ms).Result());
  EXPECT_EQ(cli_->Get(ctx_, k).Result(), "first");
  // Failed SetNX calls, even one asking for no expiry, leave the first expiry unchanged.
  EXPECT_GT(Pttl(k), 90000);

  const auto k2 = UniqueKey("setnx");
  EXPECT_TRUE(cli_->SetNX(ctx_, k2, "x", 0ms).Result());  // SETNX, no expiry
  EXPECT_EQ(Pttl(k2), -1);
  (void)cli_->Del(ctx_, {k, k2});
}

TEST_P(ClientTest, Hashes) {
  const auto h = UniqueKey("hash");
  EXPECT_EQ(cli_->HGet(ctx_, h, "a").Err(), Nil());
  auto all = cli_->HGetAll(ctx_, h);
  EXPECT_FALSE(all.Err());
  // An absent hash reads as an empty map with no error, unlike HGet's nil.
  EXPECT_TRUE(all.Val().empty());

  // Fields and values may mix types; the result counts only newly added fields.
  EXPECT_EQ(cli_->HSet(ctx_, h, {"a", "1", "b", 2}).Result(), 2);
  EXPECT_EQ(cli_->HSet(ctx_, h, {"a", "x"}).Result(), 0);  // updated, not added
  EXPECT_EQ(cli_->HGet(ctx_, h, "a").Result(), "x");
  EXPECT_EQ(cli_->HGet(ctx_, h, "missing").Err(), Nil());

  const auto mget = cli_->HMGet(ctx_, h, {"a", "missing", "b"}).Result();
  ASSERT_EQ(mget.size(), 3u);
  EXPECT_EQ(mget[0], "x");
  // A missing field comes back as an empty optional, keeping positions aligned with the requested
  // fields.
  EXPECT_FALSE(mget[1].has_value());
  EXPECT_EQ(mget[2], "2");

  EXPECT_TRUE(cli_->HMSet(ctx_, h, std::map<std::string, std::string>{{"c", "3"}, {"d", "4"}}).Result());
  // true is stored as "1", as the later HGetAll shows.
  EXPECT_TRUE(cli_->HMSet(ctx_, h, {"e", true}).Result());
  EXPECT_EQ(cli_->HGetAll(ctx_, h).Result(),
            (std::map<std::string, std::string>{{"a", "x"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "1"}}));

  EXPECT_FALSE(cli_->HSetNX(ctx_, h, "a", "no").Result());
  EXPECT_TRUE(cli_->HSetNX(ctx_, h, "f", 6).Result());
  EXPECT_EQ(cli_->HGet(ctx_, h, "a").Result(), "x");
  // Only fields that existed are counted: {a, zz, b} gives 2.
  EXPECT_EQ(cli_->HDel(ctx_, h, {"a", "zz", "b"}).Result(), 2);
  EXPECT_EQ(cli_->HGet(ctx_, h, "a").Err(), Nil());
  EXPECT_EQ(cli_->Del(ctx_, {h}).Result(), 1);
}

TEST_P(ClientTest, ServerErrorsAreErrorsNotNil) {
  const auto h = UniqueKey("wrongtype");
  ASSERT_EQ(cli_->HSet(ctx_, h, {"a", "1"}).Result(), 1);
  const auto g = cli_->Get(ctx_, h);
  ASSERT_TRUE(g.Err());
  EXPECT_FALSE(g.IsNil());
  // Server errors keep the server's text, here starting with WRONGTYPE, and Result throws
  // ServerError rather than NilError.
  EXPECT_EQ(ErrorText(g.Err()).rfind("WRONGTYPE", 0), 0u) << ErrorText(g.Err());
  EXPECT_THROW((void)g.Result(), ServerError);
  // An odd field/value list: the server refuses it.
  EXPECT_TRUE(cli_->HMSet(ctx_, h, {"lonely"}).Err());
  (void)cli_->Del(ctx_, {h});
}

TEST_P(ClientTest, Unlock) {
  const auto lock = UniqueKey("lock");
  ASSERT_FALSE(cli_->Set(ctx_, lock, "mine", 30s).Err());

  // Unlock returns an error value: a wrong owner is not an error, and the lock keeps its value and
  // expiry.
  EXPECT_FALSE(cli_->Unlock(ctx_, lock, "someone-else"));
  EXPECT_EQ(cli_->Get(ctx_, lock).Result(), "mine");
  EXPECT_GT(Pttl(lock), 20000);

  EXPECT_FALSE(cli_->Unlock(ctx_, lock, "mine"));
  EXPECT_EQ(cli_->Get(ctx_, lock).Err(), Nil());
  // Deleting a lock already gone is not an error either.
  EXPECT_FALSE(cli_->Unlock(ctx_, lock, "mine"));  // already gone

  // A server that forgot the script gets it in full.
  ASSERT_FALSE(cli_->Set(ctx_, lock, "mine", 30s).Err());
  // SCRIPT FLUSH is sent to the node holding the key, the one that would run the script.
  ASSERT_FALSE(Raw(NodeOf(lock), {"SCRIPT", "FLUSH"}).IsError());
  EXPECT_FALSE(cli_->Unlock(ctx_, lock, "mine"));
  EXPECT_EQ(cli_->Get(ctx_, lock).Err(), Nil());

  // A failed run is reported: a hash under the lock key makes GET inside the script fail.
  ASSERT_EQ(cli_->HSet(ctx_, lock, {"f", "v"}).Result(), 1);
  // Here a true result means Unlock reported an error.
  EXPECT_TRUE(cli_->Unlock(ctx_, lock, "mine"));
  (void)cli_->Del(ctx_, {lock});
}

TEST_P(ClientTest, Pipeline) {
  const auto a = UniqueKey("pipe"), b = UniqueKey("pipe"), h = UniqueKey("pipe");
  auto pipe = cli_->Pipeline();
  auto s1 = pipe.Set(a, "1", 0ms);
  auto s2 = pipe.SetNX(b, "2", 10s);
  auto g = pipe.Get(a);
  auto miss = pipe.HGet(h, "f");
  auto hs = pipe.HSet(h, {"f", "v"});
  auto ex = pipe.Exists({a, b, h});
  auto del = pipe.Del({a, b, h});
  EXPECT_EQ(pipe.Len(), 7u);
  // Handles stay empty until Exec sends the queued commands.
  EXPECT_EQ(s1->Err(), nullptr);  // nothing sent yet, nothing filled
  const auto first = pipe.Exec(ctx_);
  // Exec returns the first failed command's error; the others still get their own results.
  EXPECT_EQ(first, Nil());  // the first failed command's error: HGet of an absent field
  EXPECT_EQ(pipe.Len(), 0u);
  EXPECT_EQ(s1->Result(), "OK");
  EXPECT_TRUE(s2->Result());
  EXPECT_EQ(g->Result(), "1");
  EXPECT_EQ(miss->Err(), Nil());
  EXPECT_EQ(hs->Result(), 1);
  // By now all three keys exist, so Exists and Del each count 3.
  EXPECT_EQ(ex->Result(), 3);
  EXPECT_EQ(del->Result(), 3);
  // Exec on an empty queue returns no error.
  EXPECT_FALSE(pipe.Exec(ctx_));  // empty
}

TEST_P(ClientTest, TxPipeline) {
  // One hash tag: a cluster runs one transaction per slot.
  const auto a = "{tx}" + UniqueKey("a"), b = "{tx}" + UniqueKey("b");
  auto tx = cli_->TxPipeline();
  auto s = tx.Set(a, "1", 0ms);
  auto h = tx.HSet(b, {"f", "v"});
  // Exec returns this error as the first failure, yet the commands around it still take effect.
  auto wrong = tx.Get(b);  // WRONGTYPE at run time; the others still run
  auto g = tx.Get(a);
  const auto first = tx.Exec(ctx_);
  ASSERT_TRUE(first);
  EXPECT_EQ(ErrorText(first).rfind("WRONGTYPE", 0), 0u);
  EXPECT_EQ(s->Result(), "OK");
  EXPECT_EQ(h->Result(), 1);
  EXPECT_TRUE(wrong->Err());
  EXPECT_EQ(g->Result(), "1");

  // A command refused while queueing aborts the whole transaction.
  auto bad = cli_->TxPipeline();
  auto s2 = bad.Set(a, "2", 0ms);
  auto odd = bad.HSet(b, {"lonely"});
  // The odd field list is refused while queueing, so the set of "2" never applies and a keeps "1".
  EXPECT_TRUE(bad.Exec(ctx_));
  EXPECT_TRUE(s2->Err());
  EXPECT_TRUE(odd->Err());
  EXPECT_EQ(cli_->Get(ctx_, a).Result(), "1");
  (void)cli_->Del(ctx_, {a, b});
}

TEST_P(ClientTest, EndedContextStopsTheCommand) {
  auto [cctx, cancel] = contextx::WithCancel(ctx_);
  cancel();
  // A context cancelled beforehand fails with the context's own error value.
  EXPECT_EQ(cli_->Get(cctx, "x").Err(), contextx::Canceled());
  // A negative timeout is already past, so the command fails with the deadline error.
  auto [dctx, dcancel] = contextx::WithTimeout(ctx_, -1s);
  EXPECT_EQ(cli_->Set(dctx, "x", "y", 0ms).Err(), contextx::DeadlineExceeded());
  dcancel();
}

TEST_P(ClientTest, ConcurrentUse) {
  const auto k = UniqueKey("concurrent");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Eight threads write 50 distinct fields each into one hash, 400 in all, each reading its own
  // field back.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const auto f = std::to_string(t) + ":" + std::to_string(i);
        if (cli_->HSet(ctx_, k, {f, i}).Err() || cli_->HGet(ctx_, k, f).Val() != std::to_string(i)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(cli_->HGetAll(ctx_, k).Result().size(), 400u);
  (void)cli_->Del(ctx_, {k});
}

TEST_P(ClientTest, CloseEndsTheClient) {
  config::Redis s;
  // The type is given in capitals and as empty, so the client must accept both spellings.
  s.Type = GetParam() ? "CLUSTER" : "";
  s.Addrs = GetParam() ? SplitComma(RequireEnv("TEST_REDIS_CLUSTER_ADDRS")) : std::vector{RequireEnv("TEST_REDIS_ADDR")};
  // A separate client, so closing it leaves the fixture's client alone.
  auto db = NewRedisDB(s);
  EXPECT_FALSE(db.client->Close());
  const auto g = db.client->Get(ctx_, "x");
  // After Close, commands and a second Close both fail with the closed error.
  EXPECT_EQ(ErrorText(g.Err()), "redis: client is closed");
  EXPECT_EQ(ErrorText(db.client->Close()), "redis: client is closed");
}

}  // namespace
}  // namespace kit::redisdb
