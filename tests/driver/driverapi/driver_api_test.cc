// The handlers of the driver operations over real HTTP, with drivers played by stream handles.
#include <string>

#include "../registry/support.h"
#include "driver/config/config.h"
#include "support.h"

namespace drvsvc::handlertest {
namespace {

using model::StreamKind;
using model::StreamTraits;
using registry_test::Answer;
using registry_test::Doc;
using registry_test::FakeStream;
using registry_test::Meta;
using StartFake = FakeStream<::driver::StartRequest>;

// Fixture over the handler test server: tests store instance rows in the instance model and
// register fake driver streams with the driver service, then call the HTTP routes and check what
// the fakes were sent.
class DriverApiTest : public HandlerTest {
 protected:
  // Stores an enabled modbus instance in project p1 under the given group, so routes that take a
  // group id (reload, debug, HTTP proxy) find instance A; a group with no stored row, such as g2,
  // has no instance to send to.
  void StoreInstance(const std::string& id, const std::string& group) {
    entity::DriverInstance row;
    row.ID = id;
    row.Name = "name-" + id;
    row.GroupID = group;
    row.DriverType = "modbus";
    row.RunMode = "one";
    row.Distributed = "all";
    row.Disable = false;
    instanceModel_->Create(kit::contextx::Context::Background(), "p1", &row);
  }
  // A connected driver whose stream of kind K answers every request with code 200 and result;
  // with answer false it never answers.
  template <StreamKind K>
  std::shared_ptr<FakeStream<typename StreamTraits<K>::Request>> Connect(const std::string& project,
                                                                         const std::string& id, json result,
                                                                         bool answer = true) {
    using Req = typename StreamTraits<K>::Request;
    // Runs on each request the handler writes to the stream: it finds the driver service for
    // project and id and posts a code-200 result keyed by the request's id to the table of kind K,
    // which is what the waiting handler reads; with answer false nothing is posted, so the handler
    // waits until its timeout.
    auto fake = std::make_shared<FakeStream<Req>>([this, project, id, result, answer](const Req& req) {
      if (!answer) return;
      driver_.Service.GetServiceById(project, id)->template Table<K>().Result(
          Answer<typename StreamTraits<K>::Result>(req.request(), Doc(200, "", result)));
    });
    // Only after this registration under Meta(project, id) can the handlers reach the fake.
    driver_.Service.AddStream<K>(Meta(project, id), fake);
    return fake;
  }
  std::shared_ptr<StartFake> ConnectStart(const std::string& project, const std::string& id) {
    // A start stream is used for what it receives; its answers carry a null result.
    return Connect<StreamKind::kStart>(project, id, nullptr);
  }
};

TEST_F(DriverApiTest, ReloadPushesTheGroupOfThePath) {
  StoreInstance("A", "g1");
  auto a = ConnectStart("p1", "A");
  // The platform's answer holds one table, T1, with one device; the handler forwards it as the
  // "tables" of the config written to A.
  platform_.rec.SetAnswer(::apitest::Succeed(R"([{"id":"T1","device":{},"devices":[{"id":"r1","name":"R1"}]}])"));
  Reply r = Call("POST", "/driver/driver/g1/change/config", "", "p1");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"OK"})");
  ASSERT_EQ(a->Written().size(), 1u);
  EXPECT_EQ(json::parse(a->Written()[0].config())["tables"][0]["id"], "T1");
  // Beyond the write, the push also records A as the instance serving table T1.
  EXPECT_EQ(driver_.ServingInstance("p1", "T1").value_or(""), "A");

  // A group without instances.
  r = Call("POST", "/driver/driver/g2/change/config", "", "p1");
  // g2 has no stored instance, so the request fails with 400 and code 130030027 and nothing more
  // is written to A.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["code"], 130030027);
  EXPECT_EQ(a->Written().size(), 1u);
}

TEST_F(DriverApiTest, CatalogueCountsEvenAnEmptyList) {
  // The count header follows the list's length: two entries give "2", and an empty list still
  // gives "0".
  ops_.Answer(200, "application/json", R"([{"driverId":"modbus"},{"driverId":"opcua"}])");
  Reply r = Call("GET", "/driver/driver", "", "p1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("count"), "2");
  EXPECT_EQ(r.Json()[1]["driverId"], "opcua");
  // The caller's project reaches the ops backend as the projectId query parameter.
  EXPECT_EQ(ops_.Requests().back().Query("projectId"), "p1");

  ops_.Answer(200, "application/json", "[]");
  r = Call("GET", "/driver/driver");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
  EXPECT_EQ(r.Header("count"), "0");

  // An upstream 404 is answered as 400 with code 130010047, and the upstream message is passed
  // through unchanged.
  ops_.Answer(404, "application/json", R"({"error":{"code":404,"message":"找不到驱动"}})");
  r = Call("GET", "/driver/driver");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["code"], 130010047);
  EXPECT_EQ(r.Json()["message"], "找不到驱动");
}

TEST_F(DriverApiTest, InstallInfoOfThePathsId) {
  ops_.Answer(200, "application/json", R"({"id":"job-1","download":{"progress":100,"url":"http://x"}})");
  Reply r = Call("GET", "/driver/installInfo/job-1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["id"], "job-1");
  EXPECT_EQ(r.Json()["download"]["progress"], 100);
  // The id from the path is placed into the backend path unchanged.
  EXPECT_EQ(ops_.Requests().back().path, "/api/backend/installInfo/job-1");
}

TEST_F(DriverApiTest, InstallIsForTheCallersProject) {
  ops_.Answer(201, "application/json", R"({"id":"job-7"})");
  // The body names project "other", but the handler sends the caller's project p1 upstream,
  // keeping the other fields such as instanceId.
  Reply r = Call("POST", "/driver/driver/install",
                 R"({"id":"modbus","projectId":"other","url":"http://x","instanceId":"i1"})", "p1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"id":"job-7"})");
  ASSERT_EQ(ops_.Requests().size(), 1u);
  json sent = json::parse(ops_.Requests()[0].body);
  EXPECT_EQ(sent["projectId"], "p1");
  EXPECT_EQ(sent["instanceId"], "i1");

  // An unparsable body gives code 100020001 and a body lacking required fields gives 130010049;
  // neither reaches the backend, so the request count stays at 1.
  r = Call("POST", "/driver/driver/install", "not json", "p1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["code"], 100020001);
  r = Call("POST", "/driver/driver/install", R"({"id":"modbus"})", "p1");
  EXPECT_EQ(r.Json()["code"], 130010049);
  EXPECT_EQ(ops_.Requests().size(), 1u) << "nothing more was sent";
}

TEST_F(DriverApiTest, FindDriversOfTheProject) {
  ConnectStart("p1", "A");
  // The list is built from connected drivers of the caller's project; a call without a project
  // finds none and returns "[]".
  Reply r = Call("GET", "/driver/driver/list", "", "p1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), json::parse(R"([{"id":"modbus","name":"Modbus"}])"));
  r = Call("GET", "/driver/driver/list");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
}

TEST_F(DriverApiTest, SchemaArrivesByteForByte) {
  // The text mixes quotes, a comment, a placeholder and markup characters, so any escaping or
  // substitution would alter the body.
  const std::string text = "var s = 'a\"b'; // u+0027 __project_id__ <&>";
  auto schema = Connect<StreamKind::kSchema>("p1", "A", text);
  Reply r = Call("GET", "/driver/driver/modbus/schema", "", "p1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/javascript; charset=UTF-8");
  EXPECT_EQ(r.body, text);
  // A driver type nobody serves.
  r = Call("GET", "/driver/driver/opcua/schema", "", "p1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["code"], 130010013);
}

TEST_F(DriverApiTest, DebugRelaysTheRawBody) {
  StoreInstance("A", "g1");
  auto debug = Connect<StreamKind::kDebug>("p1", "A", json{{"echo", true}});
  // The body is not JSON and is forwarded as the request's data byte for byte.
  Reply r = Call("POST", "/driver/driver/g1/debug", "raw 'bytes', not JSON", "p1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), json({{"echo", true}}));
  ASSERT_EQ(debug->Written().size(), 1u);
  EXPECT_EQ(debug->Written()[0].data(), "raw 'bytes', not JSON");
  r = Call("POST", "/driver/driver/g2/debug", "x", "p1");
  EXPECT_EQ(r.Json()["code"], 130030027);
}

TEST_F(DriverApiTest, HttpProxyRelaysNoCredentials) {
  StoreInstance("A", "g1");
  auto proxy = Connect<StreamKind::kHttpProxy>("p1", "A", json{{"relayed", 1}});
  std::string token = Token("p1");
  // Headers carry credentials (bearer token, cookie), a custom header, and a Connection header
  // naming X-Hop.
  Reply r = kit::httpserver::testing::Fetch(
      server_->Port(), Request{"POST", "/driver/driver/httpProxy?groupId=g1&type=modbus-web",
                               {"Authorization: Bearer " + token, "x-request-project: p1", "Cookie: session=s3cret",
                                "x-custom-thing: v1", "Connection: keep-alive, X-Hop", "X-Hop: h"},
                               "<raw body/>"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), json({{"relayed", 1}}));
  ASSERT_EQ(proxy->Written().size(), 1u);
  const auto sent = proxy->Written()[0];
  EXPECT_EQ(sent.type(), "modbus-web");
  EXPECT_EQ(sent.data(), "<raw body/>");
  json headers = json::parse(sent.headers());
  // Headers reach the driver as a JSON map from canonical names to arrays of values.
  EXPECT_EQ(headers["X-Custom-Thing"], json::array({"v1"}));
  EXPECT_EQ(headers["X-Request-Project"], json::array({"p1"}));
  // Credentials, the Connection header, the headers it names, and Host are dropped; the token and
  // cookie value appear nowhere in the sent text.
  for (const char* name : {"Authorization", "Cookie", "Connection", "X-Hop", "Host"}) EXPECT_FALSE(headers.contains(name)) << name;
  EXPECT_EQ(sent.headers().find(token), std::string::npos);
  EXPECT_EQ(sent.headers().find("s3cret"), std::string::npos);
}

TEST_F(DriverApiTest, HttpProxyWaitIsBoundedByTheServiceTimeout) {
  StoreInstance("A", "g1");
  auto silent = Connect<StreamKind::kHttpProxy>("p1", "A", nullptr, false);
  const auto saved = config::C.Service.Timeout;
  // The shortened service timeout bounds the wait on the silent stream; it is restored before the
  // checks so later tests see the saved value.
  config::C.Service.Timeout = 1;
  Reply r = Call("POST", "/driver/driver/httpProxy?groupId=g1&type=t", "{}", "p1");
  config::C.Service.Timeout = saved;
  EXPECT_EQ(r.status, 400) << r.body;
  // Code 130010028 marks the wait cut short by the service timeout.
  EXPECT_EQ(r.Json()["code"], 130010028) << "the request itself has no deadline";
}

}  // namespace
}  // namespace drvsvc::handlertest
