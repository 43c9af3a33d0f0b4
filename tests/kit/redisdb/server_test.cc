// Start-up, settings and time limits against servers of the test's own and the shared one.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "kit/logger/logger.h"

#include "helpers.h"

extern char** environ;

namespace kit::redisdb {
namespace testing {

namespace {
bool PortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A free port whose cluster bus port (+10000) is free as well.
int FreePort() {
  static unsigned seed = static_cast<unsigned>(::getpid());
  for (;;) {
    const int p = 20000 + static_cast<int>(::rand_r(&seed) % 20000);
    if (PortFree(p) && PortFree(p + 10000)) return p;
  }
}
}  // namespace

OwnServer::OwnServer(std::vector<std::string> extra_args) {
  const int port = FreePort();
  addr_ = "127.0.0.1:" + std::to_string(port);
  char tmpl[] = "/tmp/redisdb-test-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  std::vector<std::string> args{"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                "--save", "", "--appendonly", "no", "--dir", dir_, "--logfile", dir_ + "/redis.log"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start redis-server";
    return;
  }
  for (int i = 0; i < 100; ++i) {
    try {
      ConnOptions o;
      o.addr = addr_;
      Conn::Dial(contextx::Context::Background(), o);
      return;
    } catch (const Error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ADD_FAILURE() << "redis-server on " << addr_ << " did not come up";
}

void OwnServer::Freeze(bool frozen) {
  if (pid_ > 0) ::kill(pid_, frozen ? SIGSTOP : SIGCONT);
}

OwnServer::~OwnServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace testing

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

TEST_F(PausedServer, DeadlineEndsACommandInFlight) {
  Pause(3000);
  auto [ctx, cancel] = contextx::WithTimeout(Context(), 200ms);
  EXPECT_EQ(db_.client->Get(ctx, "k").Err(), contextx::DeadlineExceeded());
  cancel();
}

TEST_F(PausedServer, CancelEndsACommandInFlight) {
  Pause(3000);
  auto [ctx, cancel] = contextx::WithCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  EXPECT_EQ(db_.client->Set(ctx, "k", "v", 0ms).Err(), contextx::Canceled());
  t.join();
}

TEST_F(PausedServer, WaitForAFreeConnectionEndsWithTheContext) {
  Pause(1500);
  // The only connection is busy with a command the pause holds.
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
