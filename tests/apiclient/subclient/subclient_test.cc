// The service sub-clients: lazy connection, every stub getter, the clean-up.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <type_traits>

#include "apiclient/subclient/core.h"
#include "apiclient/subclient/dataservice.h"
#include "apiclient/subclient/driver.h"
#include "apiclient/subclient/engine.h"
#include "apiclient/subclient/flow.h"
#include "apiclient/subclient/live.h"
#include "apiclient/subclient/report.h"
#include "apiclient/subclient/spm.h"
#include "apiclient/subclient/warning.h"
#include "fakes.h"

namespace {

using namespace apitest;
namespace conn = apiclient::conn;
namespace subclient = apiclient::subclient;
namespace ac = apiclient;

// Checked at compile time: despite its name, the engine client's GetDataServiceClient returns the
// EngineService stub type.
static_assert(std::is_same_v<decltype(std::declval<apiclient::engine::Client&>().GetDataServiceClient()),
                             std::shared_ptr<conn::ServiceClient<::engine::EngineService>>>,
              "the flow-engine getter named GetDataServiceClient hands out the EngineService stub");
// The core and spm user stubs are distinct types, so one cannot stand for the other.
static_assert(!std::is_same_v<apiclient::core::UserServiceClient, apiclient::spm::UserServiceClient>);

// Every getter of C hands out a stub, all on one connection to the service's registry name.
template <class C, class... G>
void CheckGetters(const char* registry_name, G... getters) {
  // No instance is registered under the fresh prefix, so every getter must hand out its stub
  // without any server being found.
  auto r = subclient::New<C>(Settings(), NewRegistry("/" + UniqueName("apitest")), {}, {});
  EXPECT_EQ(r.client->RegistryName(), registry_name);
  std::set<const conn::Conn*> conns;
  size_t n = 0;
  // A generic lambda lets getters with different return types share one check, each called through
  // its member pointer.
  auto check = [&](auto getter) {
    auto stub = ((*r.client).*getter)();
    ASSERT_TRUE(stub) << registry_name << " getter " << n;
    EXPECT_EQ(stub->conn()->ServiceName(), registry_name);
    conns.insert(stub->conn().get());
    ++n;
  };
  (check(getters), ...);
  // Comparing n with the getter count catches a failed ASSERT_TRUE, which returns only from the
  // lambda. A single Conn pointer shows that every stub rides the one connection.
  EXPECT_EQ(n, sizeof...(G));
  EXPECT_EQ(conns.size(), 1u) << registry_name;
  r.cleanup();
}

TEST(SubClient, EveryGetterOfEveryMemberHandsOutItsStub) {
  // Registry names differ from the namespaces in places, for example "flow-engine" for engine and
  // "data-service" for dataservice.
  CheckGetters<ac::core::Client>(
      "core", &ac::core::Client::GetAppServiceClient, &ac::core::Client::GetUserServiceClient,
      &ac::core::Client::GetLogServiceClient, &ac::core::Client::GetTableSchemaServiceClient,
      &ac::core::Client::GetTableRecordServiceClient, &ac::core::Client::GetTableDataServiceClient,
      &ac::core::Client::GetMessageServiceClient, &ac::core::Client::GetDataQueryServiceClient,
      &ac::core::Client::GetRoleServiceClient, &ac::core::Client::GetCatalogServiceClient, &ac::core::Client::GetDeptServiceClient,
      &ac::core::Client::GetSettingServiceClient, &ac::core::Client::GetSystemVariableServiceClient,
      &ac::core::Client::GetBackupServiceClient, &ac::core::Client::GetTaskManagerServiceClient);
  CheckGetters<ac::spm::Client>("spm", &ac::spm::Client::GetProjectServiceClient, &ac::spm::Client::GetUserServiceClient,
                            &ac::spm::Client::GetSettingServiceClient);
  CheckGetters<ac::dataservice::Client>("data-service", &ac::dataservice::Client::GetDataServiceClient,
                                    &ac::dataservice::Client::GetDataGroupServiceClient,
                                    &ac::dataservice::Client::GetDataInterfaceServiceClient);
  CheckGetters<ac::driver::Client>("driver", &ac::driver::Client::GetDriverServiceClient);
  CheckGetters<ac::engine::Client>("flow-engine", &ac::engine::Client::GetDataServiceClient,
                               &ac::engine::Client::GetPluginServiceClient);
  CheckGetters<ac::flow::Client>("flow", &ac::flow::Client::GetFlowTaskServiceClient, &ac::flow::Client::GetFlowServiceClient,
                             &ac::flow::Client::GetFlowTriggerRecordServiceClient);
  CheckGetters<ac::live::Client>("live", &ac::live::Client::GetLiveServiceClient);
  CheckGetters<ac::report::Client>("report", &ac::report::Client::GetReportServiceClient,
                               &ac::report::Client::GetReportCopyServiceClient);
  CheckGetters<ac::warning::Client>("warning", &ac::warning::Client::GetWarnServiceClient,
                                &ac::warning::Client::GetRuleServiceClient);
}

// Eight threads race on first use of two different getters. All must get the same Conn, and the
// log must hold the connection line once, so the connection is made exactly once under concurrent
// first calls.
TEST(SubClient, FirstCallsAtTheSameMomentMakeOneConnection) {
  LogCapture log;
  auto r = apiclient::core::NewClient(Settings(), NewRegistry("/" + UniqueName("apitest")), {}, {});
  std::vector<std::future<const conn::Conn*>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&, i]() -> const conn::Conn* {
      if (i % 2) return r.client->GetLogServiceClient()->conn().get();
      return r.client->GetUserServiceClient()->conn().get();
    }));
  std::set<const conn::Conn*> conns;
  for (auto& c : calls) conns.insert(c.get());
  EXPECT_EQ(conns.size(), 1u);
  std::string text = log.Text();
  size_t lines = 0;
  // Counts occurrences by searching again from one past each match.
  for (size_t at = text.find("core grpc client cc, "); at != std::string::npos; at = text.find("core grpc client cc, ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u);
  // The HTTP client, too, is made once.
  EXPECT_EQ(r.client->GetRestClient(), r.client->GetRestClient());
  r.cleanup();
}

// A core instance served only by FakeApp is registered under the prefix. The task-manager stub
// shares the app stub's connection, so its call reaches that server and gets UNIMPLEMENTED, while
// AppService Get succeeds.
TEST(SubClient, StubsOfOneServiceShareItsConnection) {
  auto prefix = "/" + UniqueName("apitest");
  FakeApp app;
  GrpcServer server({&app});
  Instance in("core", {server.Endpoint()}, {}, "", prefix);
  auto r = apiclient::core::NewClient(Settings(), NewRegistry(prefix), {}, {});
  auto tasks = r.client->GetTaskManagerServiceClient();
  auto apps = r.client->GetAppServiceClient();
  EXPECT_EQ(tasks->conn(), apps->conn());
  // The task-manager call reaches the core server (which does not implement it).
  ::api::Response resp;
  EXPECT_EQ(tasks->Invoke(Bg(), &::core::TaskManagerService::Stub::Get, ::api::GetOrDeleteRequest{}, &resp).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(apps->Invoke(Bg(), &::core::AppService::Stub::Get, ::api::GetOrDeleteRequest{}, &resp).ok());

  // After the clean-up, stubs handed out before fail and nothing reopens the connection.
  r.cleanup();
  // After clean-up, a stub handed out earlier fails with CANCELLED. Asking again returns that same
  // stub object, not a new one on a fresh connection.
  EXPECT_EQ(apps->Invoke(Bg(), &::core::AppService::Stub::Get, ::api::GetOrDeleteRequest{}, &resp).error_code(),
            grpc::StatusCode::CANCELLED);
  EXPECT_EQ(r.client->GetAppServiceClient(), apps);
}

// A sub-client that never connected must clean up without writing anything to the log.
TEST(SubClient, UnusedSubClientCleansUpSilently) {
  auto registry = NewRegistry();
  LogCapture log;
  auto r = apiclient::live::NewClient(Settings(), registry, {}, {});
  r.cleanup();
  EXPECT_EQ(log.Text(), "");
}

// etcd is reached through a TCP proxy that the test can cut. While it is down, each spm getter and
// the REST client fail with plain errors (no code, no status). Once it is back, the same client
// succeeds, so a failure is not kept.
TEST(SubClient, RegistryUnreachableFailsEveryGetterUntilItComesBack) {
  std::string endpoint = RequiredEnv("TEST_ETCD_ENDPOINTS");
  if (endpoint.rfind("http://", 0) == 0) endpoint = endpoint.substr(7);
  auto colon = endpoint.rfind(':');
  TcpProxy proxy(endpoint.substr(0, colon), std::stoi(endpoint.substr(colon + 1)));
  kit::etcd::Config c;
  c.Endpoints = {proxy.Address()};
  c.DialTimeout = 5;
  auto etcd = kit::etcd::Client::Connect(Bg(), c);
  auto registry = std::make_shared<conn::Registry>(etcd, "/" + UniqueName("apitest"));
  auto r = apiclient::spm::NewClient(Settings(), registry, {}, {});

  proxy.SetUp(false);
  // The unary plus turns the captureless lambdas into function pointers of one type, so they fit
  // one initializer list.
  for (auto get : {+[](apiclient::spm::Client& s) { s.GetProjectServiceClient(); },
                   +[](apiclient::spm::Client& s) { s.GetUserServiceClient(); }}) {
    try {
      get(*r.client);
      ADD_FAILURE() << "no registry, no connection";
    } catch (const kit::errors::ResponseError& e) {
      EXPECT_EQ(e.Message().rfind("grpc.Dial error: ", 0), 0u) << e.Message();
      EXPECT_EQ(e.Code(), 0);
      EXPECT_EQ(e.StatusCode(), 0);
    }
  }
  // The REST client also depends on the registry and fails with a "rest error: " prefix.
  try {
    r.client->GetRestClient();
    ADD_FAILURE();
  } catch (const kit::errors::ResponseError& e) {
    EXPECT_EQ(e.Message().rfind("rest error: ", 0), 0u) << e.Message();
  }
  proxy.SetUp(true);
  // A getter not tried during the outage, and the REST client, both succeed once the proxy is up
  // again.
  EXPECT_TRUE(r.client->GetSettingServiceClient());
  EXPECT_TRUE(r.client->GetRestClient());
  r.cleanup();
}

}  // namespace
