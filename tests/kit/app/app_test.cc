// The registrar against the real etcd, the application's life cycle, signals and InitApp's
// refusals, in process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "helpers.h"
#include "kit/app/app.h"
#include "kit/app/signals.h"
#include "kit/etcd/etcd.h"
#include "kit/json/json.h"

namespace {

using namespace std::chrono_literals;
using kit::contextx::Context;
namespace app = kit::app;

// Each test gets the shared etcd client and a unique service name, so its keys under
// /microservices/<name>/ never collide with other tests; TearDown deletes that prefix, which also
// cleans up after a test that failed midway.
class RegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    etcd_ = apptest::SharedEtcd();
    name_ = apptest::UniqueName("regtest");
  }
  void TearDown() override { etcd_->DeletePrefix(Context(), "/microservices/" + name_ + "/"); }

  // Reads every key under the service prefix and parses each value as JSON. When lease is given it
  // ends up holding the lease of the last key read, so it only identifies a single lease if all
  // entries share one.
  std::map<std::string, nlohmann::json> Entries(int64_t* lease = nullptr) {
    std::map<std::string, nlohmann::json> out;
    for (const auto& kv : etcd_->GetPrefix(Context(), "/microservices/" + name_ + "/").kvs) {
      if (lease) *lease = kv.lease;
      out[kv.key] = kit::json::Parse(kv.value);
    }
    return out;
  }
  // Only the endpoints vary between tests; the ID "main-id", version "v1" and metadata {k: v} are
  // fixed, so the main entry's key and JSON can be written out in full.
  app::ServiceInstance Instance(std::vector<std::string> endpoints) {
    return app::ServiceInstance{"main-id", name_, "v1", {{"k", "v"}}, std::move(endpoints)};
  }

  std::shared_ptr<kit::etcd::Client> etcd_;
  std::string name_;
};

TEST_F(RegistrarTest, ExtraEndpointsAreRegisteredWithTheirOwnMetadataAndAllGoAtStop) {
  kit::config::Endpoint empty, v4, v6;
  v4.Host = "10.0.0.5";
  v4.Metadata = {{"zone", "a"}};
  v6.Host = "fe80::1";
  auto registry = std::make_shared<app::Registry>(etcd_, app::RegistryOptions{.MaxRetry = INT64_MAX});
  app::Registrar reg(registry, {empty, v4, v6});
  const auto inst = Instance({"http://192.0.2.2:8080", "grpc://192.0.2.2:9090"});
  reg.Register(Context(), inst);

  int64_t lease = 0;
  auto entries = Entries(&lease);
  ASSERT_EQ(entries.size(), 3u);
  // A non-zero lease equal to the registry's LeaseID shows that the entries are tied to the
  // registry's lease.
  EXPECT_NE(lease, 0);
  EXPECT_EQ(lease, registry->LeaseID());
  const auto& main = entries.at("/microservices/" + name_ + "/main-id");
  EXPECT_EQ(main, kit::json::Parse(R"({"id":"main-id","name":")" + name_ +
                                   R"(","version":"v1","metadata":{"k":"v"},"endpoints":["http://192.0.2.2:8080","grpc://192.0.2.2:9090"]})"));
  const auto extras = reg.Extras();
  ASSERT_EQ(extras.size(), 2u);
  EXPECT_EQ(extras[0].Endpoints, (std::vector<std::string>{"http://10.0.0.5:8080", "grpc://10.0.0.5:9090"}));
  EXPECT_EQ(extras[0].Metadata, (std::map<std::string, std::string>{{"zone", "a"}}));
  EXPECT_EQ(extras[1].Endpoints, (std::vector<std::string>{"http://[fe80::1]:8080", "grpc://[fe80::1]:9090"}));
  EXPECT_TRUE(extras[1].Metadata.empty());
  for (const auto& e : extras) {
    EXPECT_EQ(e.ID.size(), 36u);
    // Compares each extra's ID with the other extra's ID, so the two generated IDs must differ.
    EXPECT_NE(e.ID, extras[0].ID == e.ID ? extras[1].ID : extras[0].ID);
    EXPECT_EQ(e.Name, name_);
    EXPECT_EQ(e.Version, "v1");
    EXPECT_EQ(entries.at("/microservices/" + name_ + "/" + e.ID), kit::json::ToValue(e));
  }

  // Deregistering the main instance also removes the extras, and the now-empty registration
  // revokes the lease, which KeepAliveOnce then reports as 0.
  reg.Deregister(Context(), inst);
  EXPECT_TRUE(Entries().empty());
  // The lease is revoked with the last entry.
  EXPECT_EQ(etcd_->KeepAliveOnce(Context(), lease), 0);
}

TEST_F(RegistrarTest, OnlyTheFoundPortsMakeExtraURLs) {
  kit::config::Endpoint v4;
  v4.Host = "10.0.0.5";
  struct Case {
    std::vector<std::string> endpoints;
    std::vector<std::string> extra;
  } cases[] = {
      {{"grpc://127.0.0.1:9090"}, {"grpc://10.0.0.5:9090"}},
      {{"https://h:1", "http://h:2"}, {"http://10.0.0.5:2"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // Each case uses a fresh registry and deregisters at the end, so the cases do not see each
    // other's entries.
    app::Registrar reg(std::make_shared<app::Registry>(etcd_), {v4});
    const auto inst = Instance(c.endpoints);
    reg.Register(Context(), inst);
    ASSERT_EQ(reg.Extras().size(), 1u);
    EXPECT_EQ(reg.Extras()[0].Endpoints, c.extra);
    reg.Deregister(Context(), inst);
  }
  app::Registrar reg(std::make_shared<app::Registry>(etcd_), {v4});
  // A non-numeric port makes Register throw. A later Deregister of an empty instance is tolerated
  // and leaves no keys behind.
  EXPECT_THROW(reg.Register(Context(), Instance({"http://h:x"})), std::invalid_argument);
  reg.Deregister(Context(), Instance({}));
  EXPECT_TRUE(Entries().empty());
}

// The scheme is lowercased, IPv6 brackets are stripped, user info and path are dropped, and a
// missing port is empty. "h:80" reads as scheme "h" with no host.
TEST(EndpointURL, Parse) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
  } cases[] = {
      {"http://10.0.0.5:8080", "http", "10.0.0.5", "8080"},
      {"GRPC://[fe80::1]:9090/x", "grpc", "fe80::1", "9090"},
      {"http://user@h", "http", "h", ""},
      {"h:80", "h", "", ""},
      {"/just/a/path", "", "", ""},
  };
  for (const auto& c : cases) {
    const auto u = app::ParseEndpointURL(c.url);
    EXPECT_EQ(u.Scheme, c.scheme) << c.url;
    EXPECT_EQ(u.Host, c.host) << c.url;
    EXPECT_EQ(u.Port, c.port) << c.url;
  }
  // Rejected: a port with non-digits, an unclosed bracket, text after the bracket, an empty
  // scheme, and a control character.
  for (const char* bad : {"http://h:8x", "http://[::1", "http://[::1]x", ":80", "http://h\n"}) {
    EXPECT_THROW(app::ParseEndpointURL(bad), std::invalid_argument) << bad;
  }
}

// A concrete address passes through unchanged. The empty string and the wildcard forms are
// replaced by an address of this machine. EndpointOf brackets IPv6 hosts.
TEST(Endpoints, AdvertisedHosts) {
  EXPECT_EQ(app::AdvertisedHost("10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(app::EndpointOf("grpc", "127.0.0.1", 9000), "grpc://127.0.0.1:9000");
  EXPECT_EQ(app::EndpointOf("http", "::1", 80), "http://[::1]:80");
  for (const char* any : {"", "0.0.0.0", "::", "[::]"}) {
    const std::string h = app::AdvertisedHost(any);
    // Whatever the machine has, never a loopback or unspecified address.
    EXPECT_NE(h.rfind("127.", 0), 0u) << any;
    EXPECT_NE(h, "::1") << any;
    EXPECT_NE(h, "0.0.0.0") << any;
  }
}

// A transport that records what the application does with it.
class FakeTransport : public app::Transport {
 public:
  explicit FakeTransport(bool fail = false) : fail_(fail) {}
  std::string_view Scheme() const override { return "grpc"; }
  // Fails like a busy port when built with fail = true; otherwise it only counts the start.
  void Start() override {
    if (fail_) throw std::runtime_error("listen tcp 127.0.0.1:1: bind: address already in use");
    ++starts;
  }
  // The 50 ms sleep keeps a stop in progress long enough for a concurrent Stop caller to arrive
  // while it runs.
  void Stop(std::chrono::steady_clock::duration) override {
    std::this_thread::sleep_for(50ms);
    ++stops;
  }
  std::string Host() const override { return "127.0.0.1"; }
  int Port() const override { return 1; }
  // The counters are atomic because Run and Stop touch them on other threads while the test thread
  // polls them.
  std::atomic<int> starts{0}, stops{0};

 private:
  bool fail_;
};

// Signal handling is off so that App leaves the process's signals to the test runner and the
// Signals test.
app::AppOptions Options(std::vector<std::shared_ptr<app::Transport>> servers, Context ctx = Context()) {
  app::AppOptions o;
  o.Name = "x";
  o.Servers = std::move(servers);
  o.Ctx = std::move(ctx);
  o.HandleSignals = false;
  return o;
}

// Two concurrent Stop calls must produce exactly one transport stop. The instance endpoint is
// built from the transport's Scheme, Host and Port, and the generated ID is 36 characters.
TEST(App, StopFromSeveralThreadsRunsOnceAndRunReturns) {
  auto t = std::make_shared<FakeTransport>();
  app::App a(Options({t}));
  std::thread run([&] { a.Run(); });
  while (t->starts == 0) std::this_thread::sleep_for(5ms);
  std::thread s1([&] { a.Stop(); });
  std::thread s2([&] { a.Stop(); });
  s1.join();
  s2.join();
  // Both callers return only after the stop is done.
  EXPECT_EQ(t->stops, 1);
  run.join();
  EXPECT_EQ(t->stops, 1);
  EXPECT_EQ(a.Instance().Endpoints, (std::vector<std::string>{"grpc://127.0.0.1:1"}));
  EXPECT_EQ(a.ID().size(), 36u);
}

// When one server fails to start, Run throws that error. The server that started is stopped once;
// the one that failed is never stopped.
TEST(App, AServerThatCannotStartStopsTheOthersAndFailsTheRun) {
  auto ok = std::make_shared<FakeTransport>(), bad = std::make_shared<FakeTransport>(true);
  app::App a(Options({ok, bad}));
  EXPECT_THROW(a.Run(), std::runtime_error);
  EXPECT_EQ(ok->starts, 1);
  EXPECT_EQ(ok->stops, 1);
  EXPECT_EQ(bad->stops, 0);
}

// A Stop issued before Run makes Run return without starting anything. In the second half,
// cancelling the App's context ends Run and stops the transport once.
TEST(App, StopBeforeRunAndContextEnd) {
  auto t = std::make_shared<FakeTransport>();
  {
    app::App a(Options({t}));
    a.Stop();
    a.Run();  // returns at once
    EXPECT_EQ(t->starts, 0);
  }
  auto [ctx, cancel] = kit::contextx::WithCancel(Context());
  app::App a(Options({t}, ctx));
  std::thread run([&] { a.Run(); });
  while (t->starts == 0) std::this_thread::sleep_for(5ms);
  cancel();
  run.join();
  EXPECT_EQ(t->stops, 1);
}

// The queue holds HUP and USR1, and a separate subscription counts USR1 deliveries on its own. The
// subscription sees both USR1 signals, while the queue keeps at most one pending.
TEST(Signals, NamesAndTheOneSlotQueue) {
  EXPECT_EQ(app::SignalName(SIGHUP), "hangup");
  EXPECT_EQ(app::SignalName(SIGINT), "interrupt");
  EXPECT_EQ(app::SignalName(SIGTERM), "terminated");
  EXPECT_EQ(app::SignalName(SIGQUIT), "quit");

  app::SignalQueue q({SIGHUP, SIGUSR1});
  std::atomic<int> seen{0};
  app::SignalSubscription sub({SIGUSR1}, [&](int) { ++seen; });
  ::kill(::getpid(), SIGHUP);
  EXPECT_EQ(q.Wait(), SIGHUP);
  ::kill(::getpid(), SIGUSR1);
  ::kill(::getpid(), SIGUSR1);
  EXPECT_EQ(q.Wait(), SIGUSR1);
  // The second one found the slot full or empty, depending on timing; at most one is left.
  EXPECT_TRUE(apptest::Eventually([&] { return seen == 2; }));
  // Drops the USR1 that may still be queued, so the next TryPop must find the queue empty.
  q.TryPop();
  EXPECT_FALSE(q.TryPop());
}

// With no etcd client and no service name, InitApp throws a fixed message. Once a name is set and
// neither transport has routes, it still returns a callable clean-up.
TEST(InitApp, RefusalsAndTheEmptyCase) {
  kit::config::Config cfg;
  try {
    app::InitApp(nullptr, cfg, std::nullopt, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "服务名为空");
  }
  cfg.ServerName = "x";
  // Nothing to serve: nothing runs and the clean-up does nothing.
  auto cleanup = app::InitApp(nullptr, cfg, app::Http{}, app::Grpc{});
  ASSERT_TRUE(cleanup);
  cleanup();
}

// The status line and body of GET path on 127.0.0.1:port; "" when nothing answers.
std::string HttpGet(int port, const std::string& path) {
  // Connects over loopback only. Connection: close lets the read loop end at the server's EOF. A
  // refused connect yields "".
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

using apptest::FreePort;

// With only profiling enabled, it serves under its prefix on its own host and port. An unknown
// path returns a body holding the checked code. After clean-up the port refuses connections, so
// HttpGet gets "".
TEST(InitApp, ProfilingAloneServesOnItsOwnAddress) {
  kit::config::Config cfg;
  cfg.ServerName = "x";
  cfg.Pprof.Enable = true;
  cfg.Pprof.Prefix = "/p";
  cfg.Pprof.Host = "127.0.0.1";
  cfg.Pprof.Port = FreePort();
  auto cleanup = app::InitApp(nullptr, cfg, std::nullopt, std::nullopt);
  const std::string res = HttpGet(static_cast<int>(cfg.Pprof.Port), "/p/pprof/cmdline");
  EXPECT_EQ(res.rfind("HTTP/1.1 200", 0), 0u) << res;
  EXPECT_NE(HttpGet(static_cast<int>(cfg.Pprof.Port), "/nothing").find("100030003"), std::string::npos);
  cleanup();
  EXPECT_EQ(HttpGet(static_cast<int>(cfg.Pprof.Port), "/p/pprof/cmdline"), "");
}

// Registers no services, so the gRPC server starts with nothing to route.
class NoService : public app::GrpcIRouter {
 public:
  void Register(kit::grpcserver::Server&) override {}
};

// Profiling next to gRPC becomes a second http endpoint on the single registered entry, after the
// grpc one. The test polls until registration appears, takes the port from that URL, and checks
// that clean-up removes the entry.
TEST_F(RegistrarTest, ProfilingBesideGrpcIsAnExtraRegisteredTransport) {
  kit::config::Config cfg;
  cfg.ServerName = name_;
  cfg.Pprof.Enable = true;
  cfg.Pprof.Prefix = "/p";
  cfg.Server.GRPC.Host = "127.0.0.1";
  auto cleanup = app::InitApp(etcd_, cfg, std::nullopt, app::Grpc{std::make_shared<NoService>(), {}});
  ASSERT_TRUE(apptest::Eventually([&] { return Entries().size() == 1; }));
  const auto v = Entries().begin()->second;
  ASSERT_EQ(v["endpoints"].size(), 2u) << v;
  EXPECT_EQ(v["endpoints"][0].get<std::string>().rfind("grpc://127.0.0.1:", 0), 0u) << v;
  const auto http = app::ParseEndpointURL(v["endpoints"][1].get<std::string>());
  EXPECT_EQ(http.Scheme, "http");
  const std::string res = HttpGet(std::stoi(http.Port), "/p/pprof/cmdline");
  EXPECT_EQ(res.rfind("HTTP/1.1 200", 0), 0u) << res;
  cleanup();
  EXPECT_TRUE(Entries().empty());
}

}  // namespace
