// Parameter scripts at the running service: what one script leaves behind on its JS thread (a
// promise reaction queued before it throws, or while its result is read) never runs in a later
// script there, and a long thrown value comes back as a short error at once. Platform played in
// this process, a driver played by a gRPC client, commands over HTTP with a real project token.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "driver/driverrpc/played_driver.h"
#include "e2e/service.h"
#include "kit/app/helpers.h"
#include "kit/httpserver/support.h"

// Named, since the test files of this program may be compiled as one unit.
namespace e2e_script {
namespace {

using namespace std::chrono_literals;
using apptest::Eventually;
using driverrpc_test::Identity;
using nlohmann::json;
namespace http = kit::httpserver::testing;

constexpr const char* kProject = "p1";

// As many JS threads as the service starts by default: an engine of its own for each of that
// many scripts puts one on every thread.
std::size_t JsThreads() { return std::max<std::size_t>(8, 4 * std::thread::hardware_concurrency()); }

// A reaction that holds its thread for 8 s: a command whose script ran it would show it.
constexpr const char* kSpin = "function spin() { var t = Date.now(); while (Date.now() - t < 8000) {} }\n";

// The ways a script leaves a reaction behind, a script that returns its value unchanged and two
// that throw long values; the command named <kind>-<i> runs the script of that kind, number i
// (each an engine of its own).
struct Kind {
  const char* name;
  const char* handler;
};
const Kind kLeaving[] = {
    {"throws", "function handler(v) { Promise.resolve().then(spin); throw new Error('leaving'); }"},
    {"getter", "function handler(v) { return {get v() { Promise.resolve().then(spin); return v; }}; }"},
    {"tostring", "function handler(v) { return {toString: function () { Promise.resolve().then(spin); return 't'; }}; }"},
};
constexpr const char* kPlain = "function handler(v) { return v; }";
const Kind kLong[] = {
    {"long-list", "function handler(v) { throw ['x'.repeat(2 ** 28)]; }"},
    {"long-text", "function handler(v) { throw {toString: function () { return 'x'.repeat(2 ** 28); }}; }"},
    // Small in memory, a tree of 2^40 short lists when walked.
    {"nested-lists", "function handler(v) { var a = []; for (var i = 0; i < 40; i++) a = [a, a]; throw a; }"},
};

std::string Script(const std::string& handler, std::size_t i) {
  return std::string(kSpin) + handler + "\n// " + std::to_string(i);
}

// The command definitions of d1, one for each script.
json Definitions() {
  json list = json::array();
  auto add = [&](const std::string& name, const std::string& script) {
    list.push_back({{"name", name}, {"params", json::object()}, {"paramsScript", script}});
  };
  for (std::size_t i = 0; i < JsThreads(); ++i) {
    add("plain-" + std::to_string(i), Script(kPlain, i));
    for (const Kind& k : kLeaving) add(std::string(k.name) + "-" + std::to_string(i), Script(k.handler, i));
  }
  for (const Kind& k : kLong) add(k.name, Script(k.handler, 0));
  return list;
}

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.rec.SetAnswer(e2e::TableAnswer(Definitions().dump()));
    settings_ = e2e::TestSettings(dir_.Path());
    found_ = e2e::UsePlayedPlatform(platform_, settings_);
    process_ = std::make_unique<e2e::Process>(std::vector<std::string>{"-conf", e2e::WriteSettings(dir_.Path(), settings_)});
    auto etcd = apptest::SharedEtcd();
    ASSERT_TRUE(Eventually([&] { return !e2e::Registered(*etcd, settings_.serverName).empty(); }, 30s))
        << process_->Output();
    token_ = e2e::ProjectToken(settings_, kProject, "u1");
    stub_ = e2e::DriverStub(settings_);

    const auto created = Call("POST", "/driver/driverInstance",
                              R"({"id":"inst1","name":"inst-1","driverType":"modbus","runMode":"one",)"
                              R"("distributed":"all","groupId":"g1"})");
    ASSERT_EQ(created.status, 200) << created.body;
    const Identity id{kProject, "modbus", "inst-1", "inst1"};
    const auto ok = [](const auto&) { return std::string(R"({"code":200,"result":null})"); };
    start_ = std::make_unique<driverrpc_test::StartPlayed>(id, driverrpc_test::StartOn(*stub_), ok);
    run_ = std::make_unique<driverrpc_test::RunPlayed>(id, driverrpc_test::RunOn(*stub_), [](const ::driver::RunRequest&) {
      return std::string(R"({"code":200,"error":"","result":{"done":true}})");
    });
    ASSERT_TRUE(start_->WaitReceived(1)) << process_->Output();
  }
  void TearDown() override {
    run_.reset();
    start_.reset();
    process_->Signal(SIGTERM);
    EXPECT_EQ(process_->WaitExit(30s), 0) << process_->Output();
  }

  http::Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return e2e::Call(settings_, token_, kProject, method, path, body);
  }

  struct Sent {
    http::Reply reply;
    std::chrono::steady_clock::duration took;
  };
  // The command named name of t1/d1, with one parameter.
  Sent Command(const std::string& name) {
    const auto start = std::chrono::steady_clock::now();
    http::Reply r = Call("POST", "/driver/driver/command",
                         json{{"table", "t1"}, {"tableData", "d1"}, {"name", name}, {"params", {{"v", 1}}}}.dump());
    return {std::move(r), std::chrono::steady_clock::now() - start};
  }
  // The commands named <kind>-<i> for every thread, sent side by side.
  std::vector<Sent> Commands(const std::string& kind) {
    std::vector<std::future<Sent>> sent;
    for (std::size_t i = 0; i < JsThreads(); ++i)
      sent.push_back(std::async(std::launch::async, [this, name = kind + "-" + std::to_string(i)] { return Command(name); }));
    std::vector<Sent> out;
    for (auto& f : sent) out.push_back(f.get());
    return out;
  }
  // Every plain script answers, once its engine is built, in far less than the 8 s of a reaction
  // left over (in milliseconds, or a few hundred on a busy machine).
  void ExpectPlainOnEveryThread(bool built = true) {
    for (const Sent& s : Commands("plain")) {
      EXPECT_EQ(s.reply.status, 200) << s.reply.body.substr(0, 300);
      if (built) {
        EXPECT_LT(s.took, 4s) << "a plain script waited: " << s.reply.body.substr(0, 300);
      }
    }
  }

  apitest::FacadePlatform platform_;
  std::vector<std::unique_ptr<apitest::Instance>> found_;
  e2e::TempDir dir_;
  e2e::Settings settings_;
  std::unique_ptr<e2e::Process> process_;
  std::string token_;
  std::unique_ptr<driver::DriverService::Stub> stub_;
  std::unique_ptr<driverrpc_test::StartPlayed> start_;
  std::unique_ptr<driverrpc_test::RunPlayed> run_;
};

TEST_F(ScriptTest, NoScriptLeavesAReactionToTheNextOnItsThread) {
  // The plain scripts' engines first, one on every thread; each kind's engines then join them.
  ExpectPlainOnEveryThread(false);
  for (const Kind& k : kLeaving) {
    SCOPED_TRACE(k.name);
    for (const Sent& s : Commands(k.name)) {
      if (std::string(k.name) == "throws") {
        EXPECT_NE(s.reply.body.find("130010035"), std::string::npos) << s.reply.body.substr(0, 300);
      } else {
        EXPECT_EQ(s.reply.status, 200) << s.reply.body.substr(0, 300);
      }
    }
    ExpectPlainOnEveryThread();
  }
}

TEST_F(ScriptTest, ALongThrownValueIsAShortErrorAtOnce) {
  ExpectPlainOnEveryThread(false);
  for (const Kind& k : kLong) {
    SCOPED_TRACE(k.name);
    for (int run = 0; run < 2; ++run) {  // the second run of the script finds its thread free
      const Sent s = Command(k.name);
      EXPECT_NE(s.reply.body.find("130010035"), std::string::npos) << s.reply.body.substr(0, 300);
      EXPECT_NE(s.reply.body.find("than the bound of"), std::string::npos) << s.reply.body.substr(0, 300);
      EXPECT_LT(s.reply.body.size(), 4096u) << "the error carries the thrown text";
      // Each comes back within a second or so on a busy machine; a value walked or made whole
      // takes many seconds.
      EXPECT_LT(s.took, 5s);
    }
  }
  ExpectPlainOnEveryThread();
}

}  // namespace
}  // namespace e2e_script
