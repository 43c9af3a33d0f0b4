// The gRPC connection against platform services played by in-process servers registered in the
// real etcd.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "apiclient/conn/grpc_conn.h"
#include "fakes.h"

namespace {

using namespace apitest;
using apiclient::conn::CreateConn;
using apiclient::conn::RpcError;
using SettingClient = apiclient::conn::ServiceClient<::spm::SettingService>;

// Returns the result field of the Query answer. Call reports failure by throwing RpcError, as the
// tests below catch.
std::string Query(const SettingClient& c, const Context& ctx = Bg()) {
  return c.Call(ctx, &::spm::SettingService::Stub::Query, ::api::QueryRequest{}).result();
}

// Unlike Call, Invoke returns the gRPC status instead of throwing, so tests can compare codes. The
// response itself is discarded.
grpc::StatusCode QueryCode(const SettingClient& c, const Context& ctx = Bg()) {
  ::api::Response resp;
  return c.Invoke(ctx, &::spm::SettingService::Stub::Query, ::api::QueryRequest{}, &resp).error_code();
}

// CreateConn needs no registered instance: it starts with no nodes. A call made before any
// instance registers blocks until discovery adds one, within the 20 s Timeout given to Settings.
TEST(GrpcConn, NodeRegisteredAfterTheClientStartedIsPickedUp) {
  auto name = UniqueName("conn");
  auto conn = CreateConn(name, Settings(20), NewRegistry(), {});
  SettingClient client(conn);
  EXPECT_TRUE(conn->Nodes().empty());

  // The call starts with no instance registered and waits for one.
  auto answer = std::async(std::launch::async, [&] { return Query(client); });
  // The pause lets the call start waiting before the instance is registered.
  std::this_thread::sleep_for(200ms);
  FakeSetting svc("one");
  GrpcServer server({&svc});
  Instance in(name, {server.Endpoint()});
  EXPECT_EQ(answer.get(), "one");
  ASSERT_EQ(conn->Nodes().size(), 1u);
  EXPECT_EQ(conn->Nodes()[0].Address, server.Address());
}

// ia also lists an http endpoint, yet only two nodes result, one per instance.
TEST(GrpcConn, NodeLeavingIsDroppedAndCallsGoToTheOthers) {
  auto name = UniqueName("conn");
  FakeSetting a("a"), b("b");
  GrpcServer sa({&a}), sb({&b});
  Instance ia(name, {"http://127.0.0.1:1", sa.Endpoint()});
  Instance ib(name, {sb.Endpoint()});
  auto conn = CreateConn(name, Settings(), NewRegistry(), {});
  SettingClient client(conn);
  ASSERT_EQ(conn->Nodes().size(), 2u);

  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) seen.insert(Query(client));
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b"})) << "calls are spread over both nodes";

  // Removing a's registration must drop its node. After that, a's call count must not grow.
  ia.Remove();
  ASSERT_TRUE(Eventually([&] { return conn->Nodes().size() == 1; }));
  size_t before = a.Count();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Query(client), "b");
  EXPECT_EQ(a.Count(), before);
}

TEST(GrpcConn, UnhealthyNodeIsNotUsed) {
  auto name = UniqueName("conn");
  FakeSetting a("a"), b("b");
  GrpcServer sa({&a}), sb({&b});
  // A server reporting not serving is never picked while a serving one exists.
  sa.SetServing(false);
  Instance ia(name, {sa.Endpoint()});
  Instance ib(name, {sb.Endpoint()});
  SettingClient client(CreateConn(name, Settings(), NewRegistry(), {}));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Query(client), "b");
  EXPECT_EQ(a.Count(), 0u);

  // With the only healthy node gone unhealthy too, calls fail at once rather than hang.
  sb.SetServing(false);
  // Once no node is healthy, calls fail with UNAVAILABLE instead of waiting. Eventually retries
  // because the client sees health changes only after some delay.
  ASSERT_TRUE(Eventually([&] { return QueryCode(client) == grpc::StatusCode::UNAVAILABLE; }));
  sa.SetServing(true);
  ASSERT_TRUE(Eventually([&] { return QueryCode(client) == grpc::StatusCode::OK; }));
  EXPECT_EQ(Query(client), "a");
}

TEST(GrpcConn, NoInstanceWaitsUntilTheDeadline) {
  // Settings(1) gives a 1 s Timeout. With no instance, the call waits that long and fails with
  // DEADLINE_EXCEEDED.
  SettingClient client(CreateConn(UniqueName("conn"), Settings(1), NewRegistry(), {}));
  try {
    Query(client);
    FAIL() << "no node, no answer";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::DEADLINE_EXCEEDED) << e.what();
  }
  // The caller's own, shorter deadline bounds the wait as well.
  SettingClient longer(CreateConn(UniqueName("conn"), Settings(60), NewRegistry(), {}));
  // The 300 ms caller deadline is shorter than the 60 s Timeout, so it ends the wait first.
  auto [ctx, cancel] = kit::contextx::WithTimeout(Bg(), 300ms);
  EXPECT_EQ(QueryCode(longer, ctx), grpc::StatusCode::DEADLINE_EXCEEDED);
  cancel();
}

// When instances exist but none passes the metadata filter, the call fails at once with
// UNAVAILABLE, even under a 60 s Timeout.
TEST(GrpcConn, AllNodesFilteredOutFailsAtOnce) {
  auto name = UniqueName("conn");
  FakeSetting a("a");
  GrpcServer sa({&a});
  Instance ia(name, {sa.Endpoint()}, {{"zone", "b"}});
  auto cfg = Settings(60);
  cfg.Metadata = {{"zone", "a"}};
  SettingClient client(CreateConn(name, cfg, NewRegistry(), {}));
  try {
    Query(client);
    FAIL();
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(std::string(e.what()), "rpc error: code = Unavailable desc = no available node");
  }
  // A per-service filter that matches replaces the default.
  cfg.Services[name].Metadata = {{"zone", "b"}};
  SettingClient matching(CreateConn(name, cfg, NewRegistry(), {}));
  EXPECT_EQ(Query(matching), "a");
}

TEST(GrpcConn, UnaryDeadlineIsTheTimeoutAndMetadataGoesOut) {
  auto name = UniqueName("conn");
  FakeSetting a("a");
  GrpcServer sa({&a});
  Instance ia(name, {sa.Endpoint()});
  // Timeout 0 stands for the 60 s default, so want is 60. Timeout 5 stays 5.
  for (uint64_t timeout : {0, 5}) {
    apitest::LogCapture log;
    SettingClient client(CreateConn(name, Settings(timeout), NewRegistry(), {}));
    auto ctx = kit::contextx::WithOutgoingMetadata(Bg(), {{"x-request-project", "p1"}});
    const auto start = std::chrono::system_clock::now();
    Query(client, ctx);
    const auto end = std::chrono::system_clock::now();
    auto call = a.Calls().back();
    int64_t want = timeout == 0 ? 60 : static_cast<int64_t>(timeout);
    // Set when the call starts, somewhere between these two, give or take its rounding.
    const auto in = [&](std::chrono::system_clock::time_point at) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(call.deadline - at).count();
    };
    // For timeout 5, the deadline must lie at least 4000 ms after start and at most 6000 ms after
    // end.
    EXPECT_GE(in(start), want * 1000 - 1000) << "Timeout " << timeout;
    EXPECT_LE(in(end), want * 1000 + 1000) << "Timeout " << timeout;
    EXPECT_EQ(call.metadata["x-request-project"], "p1");
    // Creating the connection logs the service name and the effective config, whose Timeout shows
    // the value after the default is applied.
    EXPECT_NE(log.Text().find("grpc create conn,serviceName: " + name + " config: "), std::string::npos);
    EXPECT_NE(log.Text().find("Timeout:" + std::to_string(want) + "}"), std::string::npos);
  }
}

TEST(GrpcConn, CallerContextEndingCancelsTheCall) {
  auto name = UniqueName("conn");
  FakeSetting a("a");
  // The server holds each call for 2 s, so the call is still running when the context is
  // cancelled.
  a.delay_ = 2s;
  GrpcServer sa({&a});
  Instance ia(name, {sa.Endpoint()});
  SettingClient client(CreateConn(name, Settings(30), NewRegistry(), {}));
  auto [ctx, cancel] = kit::contextx::WithCancel(Bg());
  auto answer = std::async(std::launch::async, [&, ctx = ctx] { return QueryCode(client, ctx); });
  ASSERT_TRUE(Eventually([&] { return a.Count() == 1; }));
  cancel();
  EXPECT_EQ(answer.get(), grpc::StatusCode::CANCELLED);
}

// The 1 s Timeout does not bind OpenStream: it still waits for a node after 1.5 s. Only cancelling
// its context ends it, with CANCELLED.
TEST(GrpcConn, StreamWithoutDeadlineWaitsForANode) {
  auto name = UniqueName("conn");
  auto conn = CreateConn(name, Settings(1), NewRegistry(), {});
  apiclient::conn::ServiceClient<::spm::SettingService> client(conn);
  auto [ctx, cancel] = kit::contextx::WithCancel(Bg());
  auto opened = std::async(std::launch::async, [&, ctx = ctx] {
    try {
      client.OpenStream(ctx);
      return grpc::StatusCode::OK;
    } catch (const RpcError& e) {
      return e.code();
    }
  });
  // Streams are not bound by Timeout: after it has passed the stream still waits.
  EXPECT_EQ(opened.wait_for(1500ms), std::future_status::timeout);
  cancel();
  EXPECT_EQ(opened.get(), grpc::StatusCode::CANCELLED);
}

TEST(GrpcConn, ClosedConnectionFailsCalls) {
  auto name = UniqueName("conn");
  FakeSetting a("a");
  GrpcServer sa({&a});
  Instance ia(name, {sa.Endpoint()});
  auto conn = CreateConn(name, Settings(), NewRegistry(), {});
  SettingClient client(conn);
  EXPECT_EQ(Query(client), "a");
  // After Close, calls through a client on the same connection fail with CANCELLED.
  conn->Close();
  EXPECT_EQ(QueryCode(client), grpc::StatusCode::CANCELLED);
}

TEST(GrpcConn, RegistryUnreachableFailsCreation) {
  kit::etcd::Config c;
  c.Endpoints = {RequiredEnv("TEST_ETCD_ENDPOINTS")};
  c.DialTimeout = 5;
  auto etcd = kit::etcd::Client::Connect(Bg(), c);
  // The registry wraps an etcd client that is closed before CreateConn, so creating the connection
  // throws.
  auto registry = std::make_shared<apiclient::conn::Registry>(etcd);
  etcd->Close();
  EXPECT_ANY_THROW(CreateConn(UniqueName("conn"), Settings(), registry, {}));
}

}  // namespace
