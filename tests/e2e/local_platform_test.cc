// The service on one machine as scripts/run starts it: the real driver binary beside the local
// platform program (found through the registry in etcd, as the platform's services are) and the
// demo driver program, with HTTP calls carrying a real project token.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/service.h"
#include "kit/app/helpers.h"
#include "kit/httpserver/support.h"
#include "kit/util/rsa/rsa.h"

namespace {

using namespace std::chrono_literals;
using apptest::Eventually;
namespace http = kit::httpserver::testing;

constexpr const char* kSeedProject = "default";  // the seed's project
constexpr const char* kSeedUser = "admin";       // the seed's user

// Whether a connection to a port the process listens on holds bytes it has not read: a call
// that reached a process which is stopped.
bool HoldsUnreadCalls(int pid) {
  std::set<std::string> sockets;  // the inodes of its descriptors' sockets
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) sockets.insert(target.substr(8, target.size() - 9));
  }
  struct Socket {
    std::string local, state, inode;
    unsigned long unread = 0;
  };
  std::vector<Socket> all;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, remote, queues, timer, retransmits, uid, timeout;
      Socket so;
      fields >> slot >> so.local >> remote >> so.state >> queues >> timer >> retransmits >> uid >> timeout >> so.inode;
      const auto colon = queues.find(':');
      if (colon == std::string::npos) continue;
      so.unread = std::stoul(queues.substr(colon + 1), nullptr, 16);
      all.push_back(so);
    }
  }
  const auto port = [](const std::string& address) { return address.substr(address.rfind(':') + 1); };
  std::set<std::string> listening;
  for (const Socket& so : all)
    if (so.state == "0A" && sockets.count(so.inode) != 0) listening.insert(port(so.local));
  for (const Socket& so : all)  // accepted or still in the backlog
    if (so.state == "01" && so.unread > 0 && listening.count(port(so.local)) != 0) return true;
  return false;
}

class LocalRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    etcd_ = apptest::SharedEtcd();
    // Nodes of this test's platform carry a zone of their own, and the service asks for it, so
    // tests running at the same time never reach each other's platform.
    zone_ = apptest::UniqueName("zone");
    settings_ = e2e::TestSettings(dir_.Path());
    e2e::LocalPlatform platform = e2e::StartLocalPlatform(dir_.Path(), LOCALPLATFORM_SEED, zone_, "e2e", settings_);
    platform_ = std::move(platform.process);
    operationPort_ = platform.operationPort;
    ASSERT_TRUE(Eventually([&] { return e2e::RegisteredWith(*etcd_, "core", zone_); }, 30s)) << platform_->Output();
  }
  void TearDown() override {
    if (demo_) demo_->Signal(SIGTERM);
    if (service_ && service_->Running()) {
      service_->Signal(SIGTERM);
      EXPECT_EQ(service_->WaitExit(30s), 0) << service_->Output();
    }
    if (platform_) {
      platform_->Signal(SIGCONT);
      platform_->Signal(SIGTERM);
      EXPECT_EQ(platform_->WaitExit(30s), 0) << platform_->Output();
    }
  }

  void StartService() {
    service_ = std::make_unique<e2e::Process>(std::vector<std::string>{"-conf", e2e::WriteSettings(dir_.Path(), settings_)});
    ASSERT_TRUE(Eventually([&] { return !e2e::Registered(*etcd_, settings_.serverName).empty(); }, 30s))
        << service_->Output();
    token_ = e2e::ProjectToken(settings_, kSeedProject, kSeedUser);
  }
  // The demo driver as the instance; returns once it has taken its configuration.
  void StartDemoDriver(const std::string& instance) {
    demo_ = std::make_unique<e2e::Process>(
        DEMODRIVER_BINARY, std::vector<std::string>{"-grpc", "127.0.0.1:" + std::to_string(settings_.grpcPort),
                                                    "-project", kSeedProject, "-driver", "demo", "-name", instance,
                                                    "-id", instance});
    ASSERT_TRUE(Eventually([&] { return demo_->Output().find("configuration received") != std::string::npos; }, 30s))
        << demo_->Output() << "\n" << service_->Output();
  }

  http::Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return e2e::Call(settings_, token_, kSeedProject, method, path, body);
  }
  http::Reply CreateDemoInstance(const std::string& id) {
    return Call("POST", "/driver/driverInstance",
                R"({"id":")" + id + R"(","name":")" + id +
                    R"(","driverType":"demo","runMode":"one","distributed":"all","groupId":"demo-group"})");
  }

  e2e::TempDir dir_;
  int operationPort_ = 0;
  std::shared_ptr<kit::etcd::Client> etcd_;
  std::string zone_;
  e2e::Settings settings_;
  std::unique_ptr<e2e::Process> platform_, service_, demo_;
  std::string token_;
};

TEST_F(LocalRunTest, ACommandReachesTheDemoDriverAndLeavesItsRecordAndReport) {
  StartService();
  ASSERT_EQ(CreateDemoInstance("demo-1").status, 200);
  // The instance's user is joined from the platform's users.
  const auto instance = Call("GET", "/driver/driverInstance/demo-1");
  ASSERT_EQ(instance.status, 200) << instance.body;
  EXPECT_EQ(instance.Json()["user"]["name"], "Administrator") << instance.body;

  StartDemoDriver("demo-1");
  // The configuration names the seed's table of the group with both its records.
  const std::string out = demo_->Output();
  EXPECT_NE(out.find(R"("id":"pump-1")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("id":"pump-2")"), std::string::npos) << out;

  // The command definition comes from the platform: its number form scales 12.5 of 0..100 to
  // 125 of 0..1000, and the driver answers with the parameters it got.
  const auto sent = Call("POST", "/driver/driver/command",
                         R"({"table":"pump","tableData":"pump-1","name":"setSpeed","params":{"speed":12.5}})");
  ASSERT_EQ(sent.status, 200) << sent.body << "\n" << service_->Output();
  EXPECT_EQ(sent.Json(), nlohmann::json({{"speed", 125}})) << sent.body;
  EXPECT_NE(demo_->Output().find("command for pump/pump-1"), std::string::npos) << demo_->Output();

  const auto records = Call("GET", "/driver/instruct");
  ASSERT_EQ(records.status, 200) << records.body;
  ASSERT_EQ(records.Json().size(), 1u) << records.body;
  const auto logs = records.Json()[0]["logs"];
  ASSERT_EQ(logs.size(), 1u) << records.body;
  EXPECT_EQ(logs[0]["status"], "成功");
  const auto record = Call("GET", "/driver/instruct/" + records.Json()[0]["id"].get<std::string>());
  ASSERT_EQ(record.status, 200) << record.body;
  EXPECT_EQ(record.Json()["user"]["name"], "Administrator") << record.body;
  EXPECT_EQ(record.Json()["tableData"][0]["name"], "Pump 1") << record.body;
  const auto report = Call("GET", "/driver/instructLog/" + logs[0]["id"].get<std::string>());
  ASSERT_EQ(report.status, 200) << report.body;
  EXPECT_EQ(report.Json()["serialNo"], logs[0]["serialNo"]) << report.body;
  EXPECT_EQ(report.Json()["desc"], "指令执行成功") << report.body;

  // Tag writes and batch records reach the driver as well; its schema comes back as text.
  const auto tag = Call("POST", "/driver/driver/pump-2/tag",
                        R"({"table":"pump","tableData":"pump-2","id":"speed","params":{"value":7}})");
  EXPECT_EQ(tag.status, 200) << tag.body;
  EXPECT_EQ(tag.body, R"({"value":7})");
  const auto batch = Call("POST", "/driver/driver/batchRun",
                          R"({"tableId":"pump","tableDataIds":["pump-1","pump-2"],"type":"sync",)"
                          R"("command":{"name":"setSpeed","params":{"speed":50}}})");
  ASSERT_EQ(batch.status, 200) << batch.body;
  const std::string batchLog = "/driver/driver/batchRunLog/" + batch.Json().get<std::string>();
  EXPECT_TRUE(Eventually([&] { return Call("GET", batchLog).body.find("pump-2") != std::string::npos; }, 30s))
      << Call("GET", batchLog).body;
  EXPECT_EQ(Call("GET", batchLog).Json(), nlohmann::json({{"pump-1", "指令执行成功！"}, {"pump-2", "指令执行成功！"}}));
  const auto schema = Call("GET", "/driver/driver/demo/schema");
  EXPECT_EQ(schema.status, 200) << schema.body;
  EXPECT_NE(schema.body.find("address"), std::string::npos) << schema.body;

  // The driver catalogue, an install and its state, the containers' states of the instance list
  // and the removal of the instance go to the operation service, whose signature check passes
  // with the generated key.
  const auto catalogue = Call("GET", "/driver/driver");
  ASSERT_EQ(catalogue.status, 200) << catalogue.body;
  EXPECT_EQ(catalogue.Json()[0]["driverId"], "demo") << catalogue.body;
  const auto install = Call("POST", "/driver/driver/install", R"({"id":"demo","url":"","instanceId":"demo-1"})");
  ASSERT_EQ(install.status, 200) << install.body;
  const auto installInfo = Call("GET", "/driver/installInfo/" + install.Json()["id"].get<std::string>());
  ASSERT_EQ(installInfo.status, 200) << installInfo.body;
  EXPECT_EQ(installInfo.Json()["run"]["progress"], 100) << installInfo.body;
  const auto listed = Call("GET", "/driver/driverInstance");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find("demo-1"), std::string::npos) << listed.body;
  const auto removed = Call("DELETE", "/driver/driverInstance/demo-1");
  EXPECT_EQ(removed.status, 200) << removed.body << "\n" << service_->Output();
  // The platform's log writer puts the line out a moment after the call is answered.
  EXPECT_TRUE(Eventually(
      [&] { return platform_->Output().find("remove driver default-demo-1-demo") != std::string::npos; }, 30s))
      << platform_->Output();
}

// The operation port serves only calls signed with the key pair's private half.
TEST_F(LocalRunTest, TheOperationPortRefusesCallsWithoutTheRightSignature) {
  auto escape = [](const std::string& raw) {
    std::string out;
    for (unsigned char ch : raw) out += fmt::format("%{:02X}", ch);
    return out;
  };
  const std::string good = kit::rsa::SignatureRSA("driver-service", settings_.operationKey);
  std::string tampered = good;
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x01);
  const std::string otherKey = kit::rsa::SignatureRSA("driver-service", e2e::NewRsaKeyPair().privatePem);
  const struct {
    const char* name;
    std::string query;
    int status;
  } cases[] = {
      {"no signature", "", 401},
      {"plain text only", "?plainText=driver-service", 401},
      {"another plain text", "?plainText=driver-servicf&signature=" + escape(good), 401},
      {"tampered signature", "?plainText=driver-service&signature=" + escape(tampered), 401},
      {"another key's signature", "?plainText=driver-service&signature=" + escape(otherKey), 401},
      {"the right signature", "?plainText=driver-service&signature=" + escape(good), 200},
  };
  for (const auto& c : cases) {
    const auto reply =
        http::Fetch(static_cast<std::uint16_t>(operationPort_), {"GET", "/api/backend/driver" + c.query, {}, {}});
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
  }
  // A refused removal removes nothing.
  const auto removal = http::Fetch(static_cast<std::uint16_t>(operationPort_),
                                   {"DELETE", "/api/backend/driver/x?plainText=driver-service&signature=" + escape(tampered), {}, {}});
  EXPECT_EQ(removal.status, 401) << removal.body;
  EXPECT_EQ(platform_->Output().find("remove driver x"), std::string::npos) << platform_->Output();
}

// The plan routes write their operation log to the platform within the call: with the platform
// up they answer at once, and a plan the scheduler would refuse is refused and not stored.
TEST_F(LocalRunTest, CleaningPlansAreAnsweredPromptlyAndARefusedOneLeavesNothing) {
  settings_.apiTimeout = 60;
  settings_.serviceTimeout = 60;
  StartService();
  const auto timed = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    const auto began = std::chrono::steady_clock::now();
    auto reply = Call(method, path, body);
    return std::make_pair(reply, std::chrono::steady_clock::now() - began);
  };
  // Well within the platform calls' bound (60 s): the log's save did not wait for it.
  const auto [created, createTook] = timed("POST", "/driver/cleancycle",
                                           R"({"name":"nightly","cycle":1,"cycleType":"day",)"
                                           R"("timeConfig":{"hms":"03:00:00"},"tables":[{"id":"pump","name":"Pumps"}]})");
  EXPECT_EQ(created.status, 201) << created.body << "\n" << service_->Output();
  EXPECT_LT(createTook, 10s);
  const auto [refused, refuseTook] =
      timed("POST", "/driver/cleancycle", R"({"name":"bad","cycle":1,"cycleType":"hour","timeConfig":{"hms":"25:99"}})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_LT(refuseTook, 10s);

  const auto listed = Call("GET", "/driver/cleancycle");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.Json().size(), 1u) << listed.body;
  EXPECT_EQ(listed.Json()[0]["name"], "nightly");

  const auto [deleted, deleteTook] = timed("DELETE", "/driver/cleancycle/nightly");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_LT(deleteTook, 10s);
  EXPECT_EQ(Call("GET", "/driver/cleancycle").Json().size(), 0u);
}

// A stop while a platform call is in flight: the platform stops answering (its process is held),
// a plan request waits on its operation log, and TERM still ends the service within the stop's
// bound, long before the platform calls' own (60 s).
TEST_F(LocalRunTest, TermWhileAPlatformCallIsInFlightEndsWithinTheStopBound) {
  settings_.apiTimeout = 60;
  settings_.serviceTimeout = 60;
  StartService();
  platform_->Signal(SIGSTOP);
  auto pending = std::async(std::launch::async, [&] {
    return Call("POST", "/driver/cleancycle",
                R"({"name":"held","cycle":1,"cycleType":"day","timeConfig":{"hms":"03:00:00"}})");
  });
  // The request is under way once its platform call waits unread at the stopped platform.
  ASSERT_TRUE(Eventually([&] { return HoldsUnreadCalls(platform_->Pid()); }, 60s)) << service_->Output();
  ASSERT_EQ(pending.wait_for(0s), std::future_status::timeout);
  const auto began = std::chrono::steady_clock::now();
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->WaitExit(60s), 0) << service_->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s) << service_->Output();
  platform_->Signal(SIGCONT);
  pending.wait();
}

}  // namespace
