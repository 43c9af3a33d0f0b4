// The driver binary on PostgreSQL and MariaDB whose database goes away for two seconds or more
// (every connection cut, new ones closed at once, through a proxy) while eight clients send
// commands: every command answered as done keeps its record with its one success report, a
// command told failed leaves no record without its failure report, and every client's commands
// are answered again once the database is back.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <signal.h>

#include "driver/driverrpc/played_driver.h"
#include "e2e/service.h"
#include "facade.h"
#include "kit/app/helpers.h"
#include "kit/httpserver/support.h"

namespace restart {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using apptest::Eventually;
using driverrpc_test::Identity;
using nlohmann::json;
namespace http = kit::httpserver::testing;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// One command as its client saw it.
struct Sent {
  int client = 0;
  std::string tag;  // the command's params {"n": tag}, unique
  Clock::time_point at, answered;
  long status = 0;
  json body;
};

class RestartTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const bool pg = GetParam() == "postgres";
    proxy_ = std::make_unique<apitest::TcpProxy>(Env(pg ? "TEST_PG_HOST" : "TEST_MYSQL_HOST"),
                                                 std::stoi("0" + Env(pg ? "TEST_PG_PORT" : "TEST_MYSQL_PORT")));
    platform_.rec.SetAnswer(e2e::TableAnswer(R"([{"name":"set","params":{}}])"));
    settings_ = e2e::TestSettings(dir_.Path());
    found_ = e2e::UsePlayedPlatform(platform_, settings_);
    settings_.dbType = GetParam();
    settings_.dbHost = "127.0.0.1";
    settings_.dbPort = proxy_->Port();
    settings_.dbUser = Env(pg ? "TEST_PG_USER" : "TEST_MYSQL_USER");
    settings_.dbPassword = Env(pg ? "TEST_PG_PASSWORD" : "TEST_MYSQL_PASSWORD");
    settings_.dbName = pg ? "postgres" : "mysql";
    process_ = std::make_unique<e2e::Process>(std::vector<std::string>{"-conf", e2e::WriteSettings(dir_.Path(), settings_)});
    auto etcd = apptest::SharedEtcd();
    ASSERT_TRUE(Eventually([&] { return !e2e::Registered(*etcd, settings_.serverName).empty(); }, 30s))
        << process_->Output();

    token_ = e2e::ProjectToken(settings_, project_, "u1");
    stub_ = e2e::DriverStub(settings_);
  }
  void TearDown() override {
    process_->Signal(SIGTERM);
    EXPECT_EQ(process_->WaitExit(30s), 0) << process_->Output();
  }

  http::Reply Call(const std::string& method, const std::string& path, const std::string& body = "") const {
    return e2e::Call(settings_, token_, project_, method, path, body);
  }

  // The project's own namespace on the shared server.
  const std::string project_ = "restart" + std::to_string(::getpid()) + GetParam().substr(0, 2);
  std::unique_ptr<apitest::TcpProxy> proxy_;
  apitest::FacadePlatform platform_;
  std::vector<std::unique_ptr<apitest::Instance>> found_;
  e2e::TempDir dir_;
  e2e::Settings settings_;
  std::unique_ptr<e2e::Process> process_;
  std::string token_;
  std::unique_ptr<driver::DriverService::Stub> stub_;
};

TEST_P(RestartTest, EveryAnsweredCommandKeepsItsRecordAndItsOneReport) {
  const auto created = Call("POST", "/driver/driverInstance",
                            R"({"id":"inst1","name":"inst-1","driverType":"modbus","runMode":"one",)"
                            R"("distributed":"all","groupId":"g1"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const Identity id{project_, "modbus", "inst-1", "inst1"};
  driverrpc_test::StartPlayed start(id, driverrpc_test::StartOn(*stub_),
                                    [](const auto&) { return std::string(R"({"code":200,"result":null})"); });
  driverrpc_test::RunPlayed run(id, driverrpc_test::RunOn(*stub_), [](const ::driver::RunRequest& q) {
    return json{{"code", 200}, {"error", ""}, {"result", {{"done", q.serialno()}}}}.dump();
  });
  ASSERT_TRUE(start.WaitReceived(1)) << process_->Output();

  // Eight clients send commands, a pause after each, until the run is over. Each phase waits for
  // what the clients have seen: commands answered, then refused while the database is away (for
  // 2 s at least), then answered again for every client once it is back.
  constexpr int kClients = 8;
  std::mutex mu;
  std::condition_variable seen;
  std::vector<Sent> sent;
  struct Clients {
    std::atomic<bool> over{false};
    std::vector<std::thread> threads;
    void Join() {
      over = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
    ~Clients() { Join(); }
  } clients;
  for (int client = 0; client < kClients; ++client)
    clients.threads.emplace_back([&, client] {
      for (int i = 0; !clients.over; ++i) {
        Sent s;
        s.client = client;
        s.tag = std::to_string(client) + "-" + std::to_string(i);
        s.at = Clock::now();
        const auto reply = Call("POST", "/driver/driver/command",
                                json{{"table", "t1"}, {"tableData", "d1"}, {"name", "set"}, {"params", {{"n", s.tag}}}}.dump());
        s.answered = Clock::now();
        s.status = reply.status;
        s.body = json::parse(reply.body, nullptr, false);
        {
          std::lock_guard lock(mu);
          sent.push_back(std::move(s));
        }
        seen.notify_all();
        std::this_thread::sleep_for(10ms);
      }
    });
  // Whether every client has a command sent since `since` answered as done, within the bound.
  const auto everyClientDoneSince = [&](Clock::time_point since, Clock::duration bound) {
    std::unique_lock lock(mu);
    return seen.wait_for(lock, bound, [&] {
      std::vector<bool> done(kClients);
      for (const Sent& s : sent) done[s.client] = done[s.client] || (s.status == 200 && s.at >= since);
      return std::all_of(done.begin(), done.end(), [](bool d) { return d; });
    });
  };
  ASSERT_TRUE(everyClientDoneSince(Clock::time_point(), 60s)) << "commands are not answered\n" << process_->Output();

  const Clock::time_point down = Clock::now();
  proxy_->SetUp(false);
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(seen.wait_for(lock, 60s, [&] {
      return std::any_of(sent.begin(), sent.end(), [&](const Sent& s) { return s.at > down && s.status != 200; });
    })) << "no command sent while the database was away was refused";
  }
  std::this_thread::sleep_until(down + 2s);
  const Clock::time_point back = Clock::now();
  proxy_->SetUp(true);
  // A service that never reaches its database again stays refusing; a slow machine answers
  // within a few seconds.
  EXPECT_TRUE(everyClientDoneSince(back, 60s)) << "commands are not answered again within 60 s of the database's return";
  clients.Join();

  const auto listed = Call("GET", "/driver/instruct?query=%7B%22limit%22%3A100000%2C%22project%22%3A%7B%22command%22%3A1%2C%22time%22%3A1%7D%7D");
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::map<std::string, json> records;  // by the command's tag
  for (const json& r : listed.Json()) {
    EXPECT_EQ(r.value("logs", json()).size(), 1u) << "a record with other than one report: " << r.dump();
    const json tag = r.value("/command/params/n"_json_pointer, json());
    ASSERT_TRUE(tag.is_string()) << r.dump();
    records[tag.get<std::string>()] = r;
  }

  int done = 0, refused = 0, refusedAfter = 0, storedRefused = 0;
  for (const Sent& s : sent) {
    SCOPED_TRACE(s.tag + ": " + s.body.dump());
    const auto r = records.find(s.tag);
    if (s.status == 200) {
      ++done;
      ASSERT_NE(r, records.end()) << "an answered command without its record";
      const json& record = r->second;
      EXPECT_EQ(record.value("/logs/0/status"_json_pointer, json()), "成功") << record.dump();
      EXPECT_EQ(record.value("/logs/0/serialNo"_json_pointer, json()), s.body.value("/done"_json_pointer, json()))
          << "the report of another try: " << record.dump();
      continue;
    }
    ++refused;
    EXPECT_EQ(s.status, 400);
    const json code = s.body.value("/code"_json_pointer, json());
    EXPECT_TRUE(code == 130010032 || code == 130010033);
    if (s.at >= back) ++refusedAfter;
    // A record whose commit lost its answer may be stored although its caller was told it failed:
    // then it carries that failure.
    if (r != records.end()) {
      ++storedRefused;
      EXPECT_EQ(r->second.value("/logs/0/status"_json_pointer, json()), "失败") << r->second.dump();
    }
  }
  // Whether a command is refused or waits for the database depends on where its client was when
  // the database left; that some command met the absence is what counts.
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const Sent& s) { return s.at < back && s.answered > down; }))
      << "no command met the database's absence";
  EXPECT_EQ(records.size(), static_cast<size_t>(done + storedRefused)) << "records of commands nobody sent";
  std::cout << done << " answered, " << refused << " refused (" << storedRefused << " stored, " << refusedAfter
            << " sent after the database's return)\n";
}

INSTANTIATE_TEST_SUITE_P(Servers, RestartTest, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace restart
