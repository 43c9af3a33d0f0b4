// Leases: a kept lease holds its keys, a lease that nobody renews takes them along, and a lost
// lease is granted anew with its keys written again.
#include <gtest/gtest.h>

#include "kit/etcd/helpers.h"

namespace etcdtest {
namespace {

bool Present(etcd::Client& cli, const std::string& key) {
  try {
    return cli.Get(Bg(), key).has_value();
  } catch (const etcd::Error&) {
    return false;
  }
}

TEST(EtcdLease, KeptLeaseHoldsItsKeyAndTheKeyGoesWhenRenewalStops) {
  auto observer = SharedClient();
  auto owner = SharedClient();
  const std::string key = UniquePrefix() + "instance";

  auto keeper = owner->KeepAlive(Bg(), {.ttl = 2});
  keeper->Put(Bg(), key, "{\"id\":\"1\"}");
  auto kv = observer->Get(Bg(), key);
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->lease, keeper->LeaseID());

  // Three times the time to live: only renewal keeps it.
  std::this_thread::sleep_for(6s);
  EXPECT_TRUE(Present(*observer, key));
  EXPECT_TRUE(keeper->Alive());

  // The owner goes away without revoking: the key lapses with the lease.
  owner->Close();
  EXPECT_TRUE(Eventually([&] { return !keeper->Alive(); }));
  EXPECT_TRUE(Eventually([&] { return !Present(*observer, key); }));
}

TEST(EtcdLease, UnrenewedLeaseExpiresAndStopRevokesAtOnce) {
  auto cli = SharedClient();
  const std::string p = UniquePrefix();

  auto lease = cli->Grant(Bg(), 2);
  EXPECT_GT(lease.id, 0);
  cli->Put(Bg(), p + "plain", "v", lease.id);
  EXPECT_GT(cli->KeepAliveOnce(Bg(), lease.id), 0);
  EXPECT_TRUE(Eventually([&] { return !Present(*cli, p + "plain"); }));
  EXPECT_EQ(cli->KeepAliveOnce(Bg(), lease.id), 0);
  EXPECT_THROW(cli->Put(Bg(), p + "late", "v", lease.id), etcd::Error);

  auto keeper = cli->KeepAlive(Bg(), {.ttl = 30});
  keeper->Put(Bg(), p + "kept", "v");
  ASSERT_TRUE(Present(*cli, p + "kept"));
  keeper->Stop(Bg());
  EXPECT_FALSE(Present(*cli, p + "kept"));
  EXPECT_FALSE(keeper->Alive());
  EXPECT_THROW(keeper->Put(Bg(), p + "kept", "v"), etcd::Error);
  cli->Revoke(Bg(), lease.id);  // gone already: no error
}

TEST(EtcdLease, RevokedLeaseIsGrantedAnewAndItsKeysWrittenAgain) {
  auto cli = SharedClient();
  const std::string p = UniquePrefix();
  auto keeper = cli->KeepAlive(Bg(), {.ttl = 3});
  keeper->Put(Bg(), p + "a", "1");
  keeper->Put(Bg(), p + "b", "2");
  keeper->Delete(Bg(), p + "b");
  const int64_t first = keeper->LeaseID();

  cli->Revoke(Bg(), first);  // someone else ends it
  ASSERT_FALSE(Present(*cli, p + "a"));

  ASSERT_TRUE(Eventually([&] { return Present(*cli, p + "a"); }));
  EXPECT_NE(keeper->LeaseID(), first);

  // A write that finds the lease gone gets a new one at once, and the other keys come along.
  cli->Revoke(Bg(), keeper->LeaseID());
  keeper->Put(Bg(), p + "c", "3");
  EXPECT_TRUE(Present(*cli, p + "a"));
  EXPECT_TRUE(Present(*cli, p + "c"));
  EXPECT_EQ(cli->Get(Bg(), p + "c")->lease, keeper->LeaseID());
  EXPECT_EQ(cli->Get(Bg(), p + "a")->lease, keeper->LeaseID());
  EXPECT_FALSE(Present(*cli, p + "b"));  // deleted keys are not written again
  keeper->Stop(Bg());
}

TEST(EtcdLease, KeepAliveSurvivesServerRestartsAndALostCluster) {
  EtcdProcess server;
  server.Start();
  auto cli = etcd::Client::Connect(Bg(), ConfigFor({server.Endpoint()}));
  auto keeper = cli->KeepAlive(Bg(), {.ttl = 3, .max_retry = INT64_MAX});
  keeper->Put(Bg(), "/microservices/driver/1", "{\"id\":\"1\"}");

  // A short outage: the lease lives on (or comes back) and so does the key.
  server.Stop();
  std::this_thread::sleep_for(1500ms);
  server.Start();
  std::this_thread::sleep_for(5s);  // longer than the time to live
  EXPECT_TRUE(Eventually([&] { return Present(*cli, "/microservices/driver/1"); }));

  // The cluster comes back empty (data lost): no lease, no key. The keeper grants a new lease
  // and writes the key again.
  const int64_t before = keeper->LeaseID();
  server.Wipe();
  std::this_thread::sleep_for(4s);  // an outage longer than the time to live
  server.Start();
  ASSERT_TRUE(Eventually([&] { return Present(*cli, "/microservices/driver/1"); }));
  auto kv = cli->Get(Bg(), "/microservices/driver/1");
  EXPECT_EQ(kv->value, "{\"id\":\"1\"}");
  EXPECT_EQ(kv->lease, keeper->LeaseID());
  EXPECT_NE(keeper->LeaseID(), before);
  EXPECT_TRUE(keeper->Alive());

  // Stopping the keeper removes the registration.
  keeper->Stop(Bg());
  EXPECT_FALSE(Present(*cli, "/microservices/driver/1"));
}

TEST(EtcdLease, KeeperGivesUpAfterItsRetryLimit) {
  EtcdProcess server;
  server.Start();
  auto cli = etcd::Client::Connect(Bg(), ConfigFor({server.Endpoint()}));
  auto keeper = cli->KeepAlive(Bg(), {.ttl = 2, .max_retry = 2});
  keeper->Put(Bg(), "/k", "v");
  server.Stop();
  // Renewal fails for a time to live, then two grant attempts fail, each bounded: a keeper that
  // never gives up is what this bound tells.
  EXPECT_TRUE(Eventually([&] { return !keeper->Alive(); }, 60s));
}

}  // namespace
}  // namespace etcdtest
