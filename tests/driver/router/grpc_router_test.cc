// The gRPC side: the injector built in process on the test servers, its GrpcRouter registered on
// a server, and each of the fourteen operations of driver.DriverService reaching DriverProvider.
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "driver/config/config.h"
#include "driver/driver.grpc.pb.h"
#include "driver/injector/injector.h"
#include "e2e/settings.h"
#include "kit/grpcserver/server.h"
#include "kit/sync/executor.h"

namespace {

using namespace std::chrono_literals;
using Stub = driver::DriverService::Stub;

// True when the call reached an implementation: neither an unknown method nor an operation
// left to the generated or the kit's unimplemented base.
bool Reached(const grpc::Status& st) {
  // A status counts as unreached only when it is UNIMPLEMENTED and its message is empty or starts
  // with "method "; rfind at position 0 is a prefix test. Any other status, including errors
  // raised by a handler, shows that the call got to an implementation.
  return !(st.error_code() == grpc::StatusCode::UNIMPLEMENTED &&
           (st.error_message().empty() || st.error_message().rfind("method ", 0) == 0));
}

// Closes the client's writes without sending anything, then reads until the server ends the
// stream. Only after that does it call Finish for the final status, since Finish follows the
// completed reads.
template <class Req, class Res>
grpc::Status OpenAndClose(std::unique_ptr<grpc::ClientReaderWriter<Req, Res>> rw) {
  rw->WritesDone();
  Res r;
  while (rw->Read(&r)) {
  }
  return rw->Finish();
}

// name labels failures, and call issues the operation with an empty or minimal request on the
// given context.
struct Operation {
  const char* name;
  std::function<grpc::Status(Stub&, grpc::ClientContext*)> call;
};

// Built once. CallAll returns statuses in this order, so HealthCheck must stay first for the
// heartbeat check, and the list must keep its fourteen entries: seven unary calls and seven
// bidirectional streams.
const std::vector<Operation>& Operations() {
  static const std::vector<Operation> ops = {
      {"HealthCheck", [](Stub& s, grpc::ClientContext* c) { driver::HealthCheckRequest q; driver::HealthCheckResponse r; q.set_service("none"); return s.HealthCheck(c, q, &r); }},
      {"Event", [](Stub& s, grpc::ClientContext* c) { driver::Request q; driver::Response r; return s.Event(c, q, &r); }},
      {"CommandLog", [](Stub& s, grpc::ClientContext* c) { driver::Request q; driver::Response r; return s.CommandLog(c, q, &r); }},
      {"UpdateTableData", [](Stub& s, grpc::ClientContext* c) { driver::Request q; driver::Response r; return s.UpdateTableData(c, q, &r); }},
      {"BatchCommand", [](Stub& s, grpc::ClientContext* c) { api::CreateRequest q; api::Response r; return s.BatchCommand(c, q, &r); }},
      {"ChangeCommand", [](Stub& s, grpc::ClientContext* c) { api::UpdateRequest q; api::Response r; return s.ChangeCommand(c, q, &r); }},
      {"HttpProxy", [](Stub& s, grpc::ClientContext* c) { driver::ClientHttpProxyRequest q; api::Response r; return s.HttpProxy(c, q, &r); }},
      {"SchemaStream", [](Stub& s, grpc::ClientContext* c) { return OpenAndClose(s.SchemaStream(c)); }},
      {"StartStream", [](Stub& s, grpc::ClientContext* c) { return OpenAndClose(s.StartStream(c)); }},
      {"RunStream", [](Stub& s, grpc::ClientContext* c) { return OpenAndClose(s.RunStream(c)); }},
      {"WriteTagStream", [](Stub& s, grpc::ClientContext* c) { return OpenAndClose(s.WriteTagStream(c)); }},
      {"BatchRunStream", [](Stub& s, grpc::ClientContext* c) { return OpenAndClose(s.BatchRunStream(c)); }},
      {"DebugStream", [](Stub& s, grpc::ClientContext* c) { return OpenAndClose(s.DebugStream(c)); }},
      {"HttpProxyStream", [](Stub& s, grpc::ClientContext* c) { return OpenAndClose(s.HttpProxyStream(c)); }},
  };
  return ops;
}

class GrpcRouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Settings are written into a fresh temp directory under a name carrying the process id.
    // MustLoad runs before BuildInjector so that the injector is built from those settings. Both
    // objects live for the whole suite behind static pointers.
    dir_ = new e2e::TempDir();
    const auto s = e2e::TestSettings(dir_->Path(), "router-test-" + std::to_string(::getpid()));
    drvsvc::config::MustLoad(e2e::WriteSettings(dir_->Path(), s));
    built_ = new drvsvc::injector::BuildResult(drvsvc::injector::BuildInjector());
  }
  static void TearDownTestSuite() {
    // The built services are cleaned up before the directory holding their settings is deleted.
    built_->cleanup();
    delete built_;
    delete dir_;
  }

  // Every operation on a server of the given registration; the statuses by operation.
  static std::vector<grpc::Status> CallAll(const std::function<void(kit::grpcserver::Server&)>& reg) {
    // No port is given, so the stub connects to whatever Port() reports once the server has
    // started.
    kit::grpcserver::Server server({.Host = "127.0.0.1", .Middlewares = {}, .BaseContext = {}});
    reg(server);
    server.Start();
    auto stub = driver::DriverService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server.Port()), grpc::InsecureChannelCredentials()));
    std::vector<grpc::Status> out;
    for (const auto& op : Operations()) {
      // Each call gets its own ClientContext, since a context serves one call. The 10-second
      // deadline makes an unanswered call fail instead of hanging the suite.
      grpc::ClientContext c;
      c.set_deadline(std::chrono::system_clock::now() + 10s);
      out.push_back(op.call(*stub, &c));
    }
    server.Stop();
    return out;
  }

  static e2e::TempDir* dir_;
  static drvsvc::injector::BuildResult* built_;
};

e2e::TempDir* GrpcRouterTest::dir_ = nullptr;
drvsvc::injector::BuildResult* GrpcRouterTest::built_ = nullptr;

TEST_F(GrpcRouterTest, EveryOperationReachesTheDriverProvider) {
  const auto& router = built_->injector.GrpcRouter;
  // The router and its DriverProvider must exist before a server is set up with them.
  ASSERT_TRUE(router && router->DriverProvider);
  const auto statuses = CallAll([&](kit::grpcserver::Server& s) { router->Register(s); });
  ASSERT_EQ(statuses.size(), 14u);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_TRUE(Reached(statuses[i])) << Operations()[i].name << ": " << statuses[i].error_code() << " "
                                      << statuses[i].error_message();
  }
  // The driver-facing heartbeat answers without any identity.
  EXPECT_TRUE(statuses[0].ok()) << statuses[0].error_message();
}

// The lanes as the service builds them without lane settings, and who works on which: a cap
// planted as "unbounded" shows here.
TEST_F(GrpcRouterTest, TheLanesCarryTheirDefaultCaps) {
  // Each lane is checked for its name (the case name with " lane" appended) and for its thread and
  // queue caps.
  const auto& built = *built_->injector.Built;
  struct Case {
    const char* name;
    const kit::sync::Executor* lane;
    std::size_t threads, queue;
  };
  const std::vector<Case> cases = {
      {"admission", built.Admission.get(), 16, 100000}, {"push", built.Pushes.get(), 16, 10000},
      {"batch", built.Batches.get(), 16, 1024},         {"event", built.Events.get(), 16, 10000},
      {"archive", built.Archive.get(), 4, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.lane, nullptr);
    EXPECT_EQ(c.lane->Name(), std::string(c.name) + " lane");
    EXPECT_EQ(c.lane->Settings().max_threads, c.threads);
    EXPECT_EQ(c.lane->Settings().max_queue, c.queue);
  }
  const auto& drv = *built_->injector.DriverBll;
  // These compare pointers: the driver's Executor must be the batch lane object itself, Pushes the
  // push lane, and the provider must run on the admission lane.
  EXPECT_EQ(drv.Executor, built.Batches);
  EXPECT_EQ(drv.Pushes, built.Pushes);
  EXPECT_EQ(&built_->injector.GrpcRouter->DriverProvider->Executor(), built.Admission.get());
}

TEST_F(GrpcRouterTest, WithoutTheRouterNoOperationIsServed) {
  // No service is registered, so every operation must come back as unreached. This also shows that
  // Reached can tell the two outcomes apart.
  const auto statuses = CallAll([](kit::grpcserver::Server&) {});
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_FALSE(Reached(statuses[i])) << Operations()[i].name;
  }
}

}  // namespace
