// Start-up, settings and time limits against servers of the test's own and the shared one.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <sstream>
#include <thread>

#include "kit/logger/logger.h"

#include "helpers.h"

namespace kit::redisdb {
namespace {

using namespace std::chrono_literals;
using contextx::Context;
using testing::OwnServer;
using testing::Raw;
using testing::RequireEnv;
using testing::UniqueKey;

std::string PingError(const config::Redis& s) {
  try {
    auto db = NewRedisDB(s);
    db.cleanup();
  } catch (const Error& e) {
    return e.what();
  }
  return {};
}

TEST(RedisStartUp, PasswordProtectedServer) {
  const std::string password = "s3cret-Pass";
  OwnServer server({"--requirepass", password});
  config::Redis s;
  s.Addrs = {server.Addr()};

  s.Password = "wrong-password";
  auto err = PingError(s);
  EXPECT_EQ(err.rfind("Redis客户端Ping错误: ", 0), 0u) << err;
  EXPECT_NE(err.find("WRONGPASS"), std::string::npos) << err;
  EXPECT_EQ(err.find("wrong-password"), std::string::npos) << "the password leaked into: " << err;

  s.Password.clear();
  err = PingError(s);
  EXPECT_EQ(err.rfind("Redis客户端Ping错误: ", 0), 0u) << err;
  EXPECT_NE(err.find("NOAUTH"), std::string::npos) << err;

  s.Password = password;
  auto db = NewRedisDB(s);
  const auto k = UniqueKey("auth");
  EXPECT_EQ(db.client->Set(Context(), k, "v", 0ms).Result(), "OK");
  EXPECT_EQ(db.client->Get(Context(), k).Result(), "v");
  db.cleanup();
}

TEST(RedisStartUp, FailedCloseIsLogged) {
  std::ostringstream out;
  logger::SetOutput(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  config::Redis s;
  s.Addrs = {RequireEnv("TEST_REDIS_ADDR")};
  auto db = NewRedisDB(s);
  db.cleanup();
  EXPECT_EQ(out.str().find("redis close error"), std::string::npos) << out.str();
  db.cleanup();  // closed already: logged, not thrown
  EXPECT_NE(out.str().find("redis close error: redis: client is closed"), std::string::npos) << out.str();
  logger::SetOutput(std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

TEST(RedisStartUp, UnreachableAndMissingAddresses) {
  config::Redis s;
  s.Addrs = {"127.0.0.1:1"};
  EXPECT_EQ(PingError(s), "Redis客户端Ping错误: dial tcp 127.0.0.1:1: connect: connection refused");
  s.Type = "CLUSTER";
  EXPECT_EQ(PingError(s).rfind("Redis客户端Ping错误: ", 0), 0u);

  s.Addrs.clear();
  for (const char* type : {"", "CLUSTER"}) {
    s.Type = type;
    const auto err = PingError(s);
    EXPECT_NE(err.find("Redis.Addrs is empty"), std::string::npos) << err;
  }
}

TEST(RedisStartUp, TypeSelectsTheClient) {
  const auto single = RequireEnv("TEST_REDIS_ADDR");
  const auto cluster = testing::SplitComma(RequireEnv("TEST_REDIS_CLUSTER_ADDRS"));
  for (const char* type : {"cluster", "Cluster", "CLUSTER"}) {
    config::Redis s;
    s.Type = type;
    s.Addrs = cluster;
    auto db = NewRedisDB(s);
    EXPECT_NE(dynamic_cast<RedisClusterClient*>(db.client.get()), nullptr) << type;
    db.cleanup();
  }
  for (const char* type : {"", "single", "clusters", "redis"}) {
    config::Redis s;
    s.Type = type;
    // Only the first address is contacted; the second names no server.
    s.Addrs = {single, "127.0.0.1:1"};
    auto db = NewRedisDB(s);
    EXPECT_NE(dynamic_cast<RedisClient*>(db.client.get()), nullptr) << type;
    EXPECT_FALSE(db.client->Ping(Context()).Err());
    db.cleanup();
  }
  config::Redis s;
  s.Addrs = {"127.0.0.1:1", single};
  EXPECT_FALSE(PingError(s).empty());
}

// CLIENT PAUSE holds every command of the server for a while: a command in flight then ends with
// its context, not with the server's answer.
class PausedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<OwnServer>(std::vector<std::string>{});
    Options o;
    o.addrs = {server_->Addr()};
    o.pool_size = 1;
    db_ = NewRedisDB(o, false);
  }
  void TearDown() override { db_.cleanup(); }
  void Pause(int ms) { ASSERT_FALSE(Raw(server_->Addr(), {"CLIENT", "PAUSE", std::to_string(ms)}).IsError()); }

  std::unique_ptr<OwnServer> server_;
  RedisDB db_;
};

// The pauses are long beside the contexts, so that the answer after the pause never comes first
// on a busy machine.
TEST_F(PausedServer, DeadlineEndsACommandInFlight) {
  Pause(30000);
  auto [ctx, cancel] = contextx::WithTimeout(Context(), 200ms);
  EXPECT_EQ(db_.client->Get(ctx, "k").Err(), contextx::DeadlineExceeded());
  cancel();
}

TEST_F(PausedServer, CancelEndsACommandInFlight) {
  Pause(30000);
  auto [ctx, cancel] = contextx::WithCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  EXPECT_EQ(db_.client->Set(ctx, "k", "v", 0ms).Err(), contextx::Canceled());
  t.join();
}

TEST_F(PausedServer, WaitForAFreeConnectionEndsWithTheContext) {
  Pause(5000);
  // The only connection is busy with a command the pause holds. (Should the holder be slower to
  // take it than the pause, the command below is the one in flight: it ends with its context
  // all the same.)
  std::thread holder([&] { EXPECT_FALSE(db_.client->Set(Context(), "k", "v", 0ms).Err()); });
  std::this_thread::sleep_for(200ms);
  auto [ctx, cancel] = contextx::WithTimeout(Context(), 200ms);
  EXPECT_EQ(db_.client->Get(ctx, "k").Err(), contextx::DeadlineExceeded());
  holder.join();
  // The broken and the busy connection are both gone or back: the client works again.
  EXPECT_EQ(db_.client->Get(Context(), "k").Result(), "v");
  cancel();
}

TEST_F(PausedServer, ReconnectsAfterTheServerDropsIdleConnections) {
  EXPECT_EQ(db_.client->Set(Context(), "k", "v", 0ms).Result(), "OK");
  ASSERT_FALSE(Raw(server_->Addr(), {"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}).IsError());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(db_.client->Get(Context(), "k").Result(), "v");
}

}  // namespace
}  // namespace kit::redisdb
