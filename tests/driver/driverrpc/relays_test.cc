// The relays: which instance of a group a debug or HTTP-proxy request goes to, and the error
// forms of the schema, debug and HTTP-proxy relays, with drivers played by stream handles.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../registry/support.h"
#include "driver/driverrpc/support.h"

namespace {

using drvsvc::bll::HttpHeaders;
using drvsvc::model::StreamKind;
using drvsvc::model::StreamTraits;
using nlohmann::json;
using registry_test::Answer;
using registry_test::Doc;
using registry_test::Failure;
using registry_test::FakeStream;
using registry_test::Meta;

// The fixture adds a connected-service helper to the stored-driver base. It keeps its own handles
// to each fake stream so that tests can count and read what the relays wrote to each instance.
class Relays : public driverrpc_test::StoredDriver {
 protected:
  // A connected service whose debug and HTTP-proxy streams answer with its own id.
  void Connect(const std::string& id) {
    // The lookup runs each time a fake stream is written, not when it is built. The service only
    // exists once AddStream below has registered it under project "p", so an earlier lookup would
    // find nothing.
    auto svc = [this, id] { return drv_.Service.GetServiceById("p", id); };
    // Each debug write is answered by completing that request in the service's debug table with a
    // 200 document whose data is the instance id. The value the relay returns therefore names the
    // instance it asked.
    debug_[id] = std::make_shared<FakeStream<::driver::Debug>>([svc, id](const ::driver::Debug& r) {
      svc()->Table<StreamKind::kDebug>().Result(Answer<::driver::Debug>(r.request(), Doc(200, "", id)));
    });
    // The proxy fake does the same through the HTTP-proxy table, answering with an
    // HttpProxyResult. Both relays thus report the instance they reached in the same form.
    proxy_[id] = std::make_shared<FakeStream<::driver::HttpProxyRequest>>([svc, id](const auto& r) {
      svc()->Table<StreamKind::kHttpProxy>().Result(
          Answer<::driver::HttpProxyResult>(r.request(), Doc(200, "", id)));
    });
    // The debug and proxy streams are registered under project "p" and the given id. Only
    // instances connected this way can be reached; a stored instance without streams stays
    // unconnected.
    drv_.Service.AddStream<StreamKind::kDebug>(Meta("p", id), debug_[id]);
    drv_.Service.AddStream<StreamKind::kHttpProxy>(Meta("p", id), proxy_[id]);
  }

  // The map is keyed by the id passed to Connect, which InstanceChoice gives a per-case prefix. It
  // is cleared before every case.
  std::map<std::string, std::shared_ptr<FakeStream<::driver::Debug>>> debug_;
  std::map<std::string, std::shared_ptr<FakeStream<::driver::HttpProxyRequest>>> proxy_;
};

TEST_F(Relays, InstanceChoice) {
  struct Inst {
    std::string id, runMode;
    bool disable;
  };
  // An empty chosen means the case expects both relays to fail with the listed codes. debugCause
  // is checked only when it is non-empty.
  struct Case {
    std::string name;
    std::vector<Inst> stored;
    std::vector<std::string> connected;
    std::string chosen;              // the instance asked, when the relay succeeds
    int64_t debugCode, proxyCode;    // else the codes of the failures
    std::string debugCause;
  };
  // Trace of "disabled first, enabled second", the third case: n=2 gives group "g2" and ids "2-A"
  // and "2-B". The disabled 2-A is passed over, both relays return json("2-B"), and only
  // debug_["2-B"] receives one write. In the last case, with 2-A enabled but unconnected, debug
  // fails with 130010013 but the proxy fails with 130010012.
  const std::vector<Case> cases = {
      {"only node instances", {{"N1", "node", false}, {"N2", "node", false}}, {"N1", "N2"}, "",
       130030027, 130030027, ""},
      {"no instance", {}, {}, "", 130030027, 130030027, ""},
      {"disabled first, enabled second", {{"A", "cluster", true}, {"B", "cluster", false}}, {"A", "B"},
       "B", 0, 0, ""},
      {"node instances are never chosen", {{"N", "node", false}, {"M", "one", false}}, {"N", "M"}, "M", 0, 0,
       ""},
      {"every candidate disabled", {{"A", "one", true}, {"B", "cluster", true}}, {"A", "B"}, "", 130010012,
       130010012, ""},
      {"first enabled not connected, a later one is",
       {{"A", "cluster", false}, {"B", "cluster", false}}, {"B"}, "", 130010013, 130010012,
       "未找到运行的驱动服务"},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    // Each case in a group of its own, with ids of its own.
    const std::string group = "g" + std::to_string(n), pre = std::to_string(n) + "-";
    // Rows from earlier cases stay in the database and their streams stay registered. The per-case
    // group and id prefix keep them out of this case's candidates, and clearing the maps limits
    // the write checks below to this case's streams.
    debug_.clear();
    proxy_.clear();
    for (const auto& i : c.stored) Store(pre + i.id, i.runMode, i.disable, "p", group);
    // Only the listed ids get streams. A stored instance that is missing here has no service to
    // relay to.
    for (const auto& id : c.connected) Connect(pre + id);
    if (!c.chosen.empty()) {
      EXPECT_EQ(drv_.Debug(ctx_, "p", group, "ping"), json(pre + c.chosen));
      EXPECT_EQ(drv_.HttpProxy(ctx_, "p", group, "GET", std::nullopt, "body"), json(pre + c.chosen));
      // Besides the chosen stream receiving exactly one write, every other debug stream of the
      // case must have received none.
      for (const auto& [id, s] : debug_) EXPECT_EQ(s->Written().size(), id == pre + c.chosen ? 1u : 0u) << id;
      continue;
    }
    // Failure runs the call and hands back the error it raised. The status is 400 in every failure
    // case, while the code depends on why no instance was usable.
    auto d = Failure([&] { drv_.Debug(ctx_, "p", group, "ping"); });
    EXPECT_EQ(d.StatusCode(), 400);
    EXPECT_EQ(d.Code(), c.debugCode);
    if (!c.debugCause.empty()) {
      EXPECT_EQ(d.Error(), c.debugCause);
    }
    // An empty header map is passed here where the success path passes nullopt. The failure codes
    // do not depend on which of the two is given.
    auto h = Failure([&] { drv_.HttpProxy(ctx_, "p", group, "GET", HttpHeaders{}, ""); });
    EXPECT_EQ(h.StatusCode(), 400);
    EXPECT_EQ(h.Code(), c.proxyCode);
    // The later instance is never tried.
    for (const auto& [id, s] : debug_) EXPECT_TRUE(s->Written().empty()) << id;
  }
}

TEST_F(Relays, HttpProxySendsWhatItWasGiven) {
  // Run mode "one" in the default group "g" makes A the only candidate. Both calls therefore reach
  // proxy_["A"].
  Store("A", "one");
  Connect("A");
  // With no header map, the message's headers field is the empty string. The body, including the
  // control byte, is sent unchanged.
  drv_.HttpProxy(ctx_, "p", "g", "POST", std::nullopt, "raw\x01");
  // Multi-valued headers are sent as JSON arrays. Authorization is dropped even in lower case, and
  // Cookie and Connection are dropped too; only Content-Type and X-Multi reach the driver.
  HttpHeaders headers = {{"Content-Type", {"application/json"}},
                         {"X-Multi", {"a", "b"}},
                         {"authorization", {"Bearer secret"}},
                         {"Cookie", {"s=1"}},
                         {"Connection", {"keep-alive"}}};
  drv_.HttpProxy(ctx_, "p", "g", "PUT", headers, "");
  auto sent = proxy_["A"]->Written();
  // One message per call, in call order. The headers are compared as parsed JSON so that key order
  // does not matter.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type(), "POST");
  EXPECT_EQ(sent[0].headers(), "");
  EXPECT_EQ(sent[0].data(), "raw\x01");
  EXPECT_EQ(sent[1].type(), "PUT");
  // The caller's credentials and connection headers stay here.
  EXPECT_EQ(json::parse(sent[1].headers()),
            json::parse(R"({"Content-Type":["application/json"],"X-Multi":["a","b"]})"));
}

TEST_F(Relays, SenderFailures) {
  Store("A", "one");
  auto svc = [this] { return drv_.Service.GetServiceById("p", "A"); };
  // The sender answers with status 500 and a message containing "%d". The debug relay reports
  // 130010013 and carries that text verbatim, unformatted.
  auto failing = [svc](const ::driver::Debug& r) {
    svc()->Table<StreamKind::kDebug>().Result(Answer<::driver::Debug>(r.request(), Doc(500, "boom %d", nullptr)));
  };
  // Only a debug stream is registered for A. The proxy call below therefore has no stream to use.
  drv_.Service.AddStream<StreamKind::kDebug>(Meta("p", "A"), std::make_shared<FakeStream<::driver::Debug>>(failing));
  auto d = Failure([&] { drv_.Debug(ctx_, "p", "g", "x"); });
  EXPECT_EQ(d.Code(), 130010013);
  EXPECT_EQ(d.Error(), "boom %d");
  // The proxy passes the sender's error on: no proxy stream.
  auto h = Failure([&] { drv_.HttpProxy(ctx_, "p", "g", "GET", std::nullopt, ""); });
  EXPECT_EQ(h.Code(), 130010026);

  // Schema: every failure is 130010013 around the sender's error.
  auto s = Failure([&] { drv_.Schema(ctx_, "p", "opcua"); });
  EXPECT_EQ(s.Code(), 130010013);
  EXPECT_EQ(s.Error(), "未找到运行的驱动服务");
  s = Failure([&] { drv_.Schema(ctx_, "p", "modbus"); });
  EXPECT_EQ(s.Code(), 130010013);
  EXPECT_EQ(s.Error(), "服务为空");
  // Once a schema stream exists, it answers with the number 5 as its data. This is refused because
  // the reply data must be a string, and the failure keeps code 130010013.
  auto schema = std::make_shared<FakeStream<::driver::SchemaRequest>>([svc](const auto& r) {
    svc()->Table<StreamKind::kSchema>().Result(Answer<::driver::SchemaResult>(r.request(), Doc(200, "", 5)));
  });
  drv_.Service.AddStream<StreamKind::kSchema>(Meta("p", "A"), schema);
  s = Failure([&] { drv_.Schema(ctx_, "p", "modbus"); });
  EXPECT_EQ(s.Code(), 130010013);
  EXPECT_EQ(s.Error(), "返回数据格式非字符串");
}

TEST_F(Relays, FindDriversAndSchema) {
  // With no run streams registered, the list is empty.
  EXPECT_TRUE(drv_.FindDrivers("p").empty());
  // In Meta's four-argument form, the third argument appears as the listed Id and the fourth as
  // the Name.
  drv_.Service.AddStream<StreamKind::kRun>(Meta("p", "A", "modbus", ""),
                                           std::make_shared<FakeStream<::driver::RunRequest>>());
  drv_.Service.AddStream<StreamKind::kRun>(Meta("p", "B", "modbus", "M"),
                                           std::make_shared<FakeStream<::driver::RunRequest>>());
  drv_.Service.AddStream<StreamKind::kRun>(Meta("q", "C", "opcua", "O"),
                                           std::make_shared<FakeStream<::driver::RunRequest>>());
  // Only project p's two run streams are listed; C of project q is left out. The two modbus
  // entries are not merged into one.
  auto list = drv_.FindDrivers("p");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Id, "modbus");
  EXPECT_EQ(list[1].Id, "modbus");
  // Exactly one of the two names is empty. This holds whichever order A and B come in, since the
  // test does not assume an order.
  EXPECT_TRUE(list[0].Name.empty() != list[1].Name.empty());
  EXPECT_TRUE(drv_.FindDrivers("r").empty());
}

}  // namespace
