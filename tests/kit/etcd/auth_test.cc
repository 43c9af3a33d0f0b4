// Authentication: a user with a password, tokens that the server forgets, wrong credentials.
// Auth is switched on in a server of the test's own, so the shared etcd stays open.
#include <gtest/gtest.h>

#include "kit/etcd/helpers.h"

namespace etcdtest {
namespace {

using kit::etcd::Error;

class EtcdAuth : public ::testing::Test {
 protected:
  // Tokens lapse after two idle seconds, so the test sees the server refuse one.
  EtcdAuth() : server_({"--auth-token-ttl=2"}) {}

  void SetUp() override {
    server_.Start();
    server_.Ctl({"user", "add", "root:rootpw"});
    server_.Ctl({"role", "add", "app"});
    server_.Ctl({"role", "grant-permission", "app", "--prefix=true", "readwrite", "/app/"});
    server_.Ctl({"user", "add", "app:app-pw-9"});
    server_.Ctl({"user", "grant-role", "app", "app"});
    server_.Ctl({"auth", "enable"}, "root:rootpw");
    server_.SetHealthUser("root:rootpw");
  }

  etcd::Config UserConfig(const std::string& password) const {
    etcd::Config c = ConfigFor({server_.Endpoint()});
    c.Username = "app";
    c.Password = password;
    return c;
  }

  EtcdProcess server_;
};

TEST_F(EtcdAuth, UserReadsAndWritesAndTheTokenIsRenewedWhenRefused) {
  auto cli = etcd::Client::Connect(Bg(), UserConfig("app-pw-9"));
  cli->Put(Bg(), "/app/a", "1");
  EXPECT_EQ(cli->Get(Bg(), "/app/a")->value, "1");

  // Outside the role's prefix: the server's refusal, not a token problem.
  try {
    cli->Put(Bg(), "/other", "x");
    FAIL() << "write outside the granted prefix";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kServer);
  }

  // The token lapses while the client is idle; the next call authenticates again by itself.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(cli->Get(Bg(), "/app/a")->value, "1");

  // A lease and its key under auth.
  auto keeper = cli->KeepAlive(Bg(), {.ttl = 5});
  keeper->Put(Bg(), "/app/instance", "i");

  Recorder rec;
  auto w = cli->Watch(Bg(), "/app/", {.prefix = true}, rec.Callback());
  cli->Put(Bg(), "/app/b", "2");
  ASSERT_EQ(rec.WaitEvents(1).size(), 1u);

  // A restarted server knows no token at all: calls, the watch and the keeper go on.
  server_.Stop();
  server_.Start();
  EXPECT_TRUE(Eventually(
      [&] {
        try {
          cli->Put(Bg(), "/app/c", "3");
          return true;
        } catch (const Error&) {
          return false;
        }
      }));
  auto events = rec.WaitEvents(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Describe(events[1]), "put /app/c=3");
  std::this_thread::sleep_for(6s);  // beyond the lease's time to live
  EXPECT_TRUE(cli->Get(Bg(), "/app/instance").has_value());
  keeper->Stop(Bg());
  EXPECT_FALSE(cli->Get(Bg(), "/app/instance").has_value());
}

TEST_F(EtcdAuth, WrongPasswordIsRefusedWithoutShowingIt) {
  try {
    etcd::Client::Connect(Bg(), UserConfig("not-the-pw-7"));
    FAIL() << "connected with a wrong password";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kAuth);
    std::string text = e.what();
    EXPECT_NE(text.find("\"app\""), std::string::npos) << text;
    EXPECT_EQ(text.find("not-the-pw-7"), std::string::npos) << text;
  }
}

TEST_F(EtcdAuth, WithoutAUserTheServerRefusesReadsAndWatches) {
  auto cli = etcd::Client::Connect(Bg(), ConfigFor({server_.Endpoint()}));
  EXPECT_THROW(cli->Get(Bg(), "/app/a"), Error);
  Recorder rec;
  EXPECT_THROW(cli->Watch(Bg(), "/app/", {.prefix = true}, rec.Callback()), Error);
}

}  // namespace
}  // namespace etcdtest
