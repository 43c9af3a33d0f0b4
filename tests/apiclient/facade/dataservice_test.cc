// Data-group, data-interface and proxy operations: methods and requests, ids sent unchecked,
// counts instead of decoding, the proxy's own result, and the code form of every failed answer.
#include <gtest/gtest.h>

#include "apiclient/call.h"
#include "facade.h"
#include "kit/json/codec.h"

namespace {

using namespace apitest;
using nlohmann::json;

using FacadeDataService = FacadeTest;

// Copies the characters into bytes so they can be compared with the proxy result's Headers and
// Body.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Builds a successful answer with a chosen count and result. Both are captured by value because
// the answer is used after this function returns.
Answer Counted(int64_t count, std::string result) {
  return [count, result](const std::string&, grpc::ServerContext*, ::api::Response* r) {
    r->set_status(true);
    r->set_count(count);
    r->set_result(result);
    return grpc::Status::OK;
  };
}

// Every row here uses kCode. Rows that also pass P and noDecoding mark operations that never
// decode the answer's result, so RunOperations does not expect anything written to out.
TEST_F(FacadeDataService, EveryOperationSendsItsRequestToItsMethod) {
  const json query = {{"limit", 1}};
  const json data = {{"name", "d"}};
  const RequestChecks checks = CommonChecks(R"({"limit":1})", R"({"name":"d"})");
  const auto &isQuery = checks.query, &isId = checks.id, &isUpdate = checks.update, &isCreate = checks.create;
  const std::string P = "p1";
  const bool noDecoding = false;
  std::vector<OpCase> cases = {
      {"/dataService.DataGroupService/Query", [&] { (void)c.QueryDataGroup(Bg(), P, query, &out); }, isQuery, kCode},
      {"/dataService.DataGroupService/CreateMany", [&] { (void)c.CreateDataGroups(Bg(), P, data, &out); }, isCreate,
       kCode, P, noDecoding},
      {"/dataService.DataGroupService/Replace", [&] { c.ReplaceDataGroup(Bg(), P, "id-7", data); }, isUpdate, kCode, P,
       noDecoding},
      {"/dataService.DataGroupService/Update", [&] { c.UpdateDataGroup(Bg(), P, "id-7", data); }, isUpdate, kCode, P,
       noDecoding},
      {"/dataService.DataGroupService/Delete", [&] { c.DeleteDataGroup(Bg(), P, "id-7"); }, isId, kCode, P,
       noDecoding},
      {"/dataService.DataGroupService/DeleteMany", [&] { (void)c.DeleteManyDataGroups(Bg(), P, query); }, isQuery,
       kCode, P, noDecoding},
      {"/dataService.DataInterfaceService/Query", [&] { (void)c.QueryDataInterface(Bg(), P, query, &out); }, isQuery,
       kCode},
      {"/dataService.DataInterfaceService/CreateMany", [&] { (void)c.CreateDataInterfaces(Bg(), P, data, &out); },
       isCreate, kCode, P, noDecoding},
      {"/dataService.DataInterfaceService/Replace", [&] { c.ReplaceDataInterface(Bg(), P, "id-7", data); }, isUpdate,
       kCode, P, noDecoding},
      {"/dataService.DataInterfaceService/Update", [&] { c.UpdateDataInterface(Bg(), P, "id-7", data); }, isUpdate,
       kCode, P, noDecoding},
      {"/dataService.DataInterfaceService/Delete", [&] { c.DeleteDataInterface(Bg(), P, "id-7"); }, isId, kCode, P,
       noDecoding},
      {"/dataService.DataInterfaceService/DeleteMany", [&] { (void)c.DeleteManyDataInterfaces(Bg(), P, query); },
       isQuery, kCode, P, noDecoding},
  };
  RunOperations(p, out, cases);
}

// An empty project is sent as "default". The query decodes its result into out and returns the
// answer's count, 3. A creation returns the same count but leaves out null, and a null query is
// sent as the text "null".
TEST_F(FacadeDataService, CountsComeFromTheAnswer) {
  p.rec.SetAnswer(Counted(3, R"([{"id":"g1"}])"));
  EXPECT_EQ(c.QueryDataGroup(Bg(), "", nullptr, &out), 3);
  EXPECT_EQ(out, json::parse(R"([{"id":"g1"}])"));
  EXPECT_EQ(p.rec.Last().metadata["x-request-project"], "default");
  out = nullptr;
  EXPECT_EQ(c.CreateDataInterfaces(Bg(), "p", json::array(), &out), 3);
  EXPECT_TRUE(out.is_null()) << "a creation never writes its result";
  EXPECT_EQ(c.DeleteManyDataGroups(Bg(), "p", nullptr), 3);
  EXPECT_EQ(p.rec.Last().Request<::api::QueryRequest>().query(), "null");

  // With count 0 and an empty result, the creation and the delete-many still succeed because they
  // never decode. The query fails at decoding.
  p.rec.SetAnswer(Counted(0, ""));
  EXPECT_EQ(c.CreateDataGroups(Bg(), "p", json::array(), &out), 0);
  EXPECT_EQ(c.DeleteManyDataInterfaces(Bg(), "p", nullptr), 0);
  auto e = Failure([&] { (void)c.QueryDataInterface(Bg(), "p", nullptr, &out); });
  EXPECT_EQ(e.Message().rfind("解析请求结果错误, ", 0), 0u) << e.Message();
}

// No id check applies to these calls: an empty id is sent as it is. An empty JSON object is sent
// as "{}".
TEST_F(FacadeDataService, EmptyIdsGoOutAsTheyAre) {
  for (const auto& run : std::vector<std::function<void()>>{
           [&] { c.DeleteDataGroup(Bg(), "p", ""); },
           [&] { c.DeleteDataInterface(Bg(), "p", ""); },
       }) {
    run();
    EXPECT_EQ(p.rec.Last().Request<::api::GetOrDeleteRequest>().id(), "");
  }
  for (const auto& run : std::vector<std::function<void()>>{
           [&] { c.ReplaceDataGroup(Bg(), "p", "", json::object()); },
           [&] { c.UpdateDataGroup(Bg(), "p", "", json::object()); },
           [&] { c.UpdateDataInterface(Bg(), "p", "", json::object()); },
       }) {
    run();
    EXPECT_EQ(p.rec.Last().Request<::api::UpdateRequest>().id(), "");
    EXPECT_EQ(p.rec.Last().Request<::api::UpdateRequest>().data(), "{}");
  }
}

// The fake gRPC answer succeeds with an empty result, and the fake proxy reports HTTP status 500
// with no headers. The 500 comes back in Code without being turned into a failure.
TEST_F(FacadeDataService, TheProxyRelaysTheInterfacesAnswer) {
  p.rec.SetAnswer(Succeed(""));
  p.dataProxy.SetHttp(500, "");
  auto r = c.DataInterfaceProxy(Bg(), "p1", "op-1", std::map<std::string, json>{});
  EXPECT_EQ(r.Code, 500) << "the interface's status is not judged";
  EXPECT_TRUE(r.Headers.empty());
  EXPECT_TRUE(r.Body.empty());
  auto seen = p.rec.Last();
  EXPECT_EQ(seen.method, "/dataService.DataService/Proxy");
  EXPECT_EQ(seen.metadata["x-request-project"], "p1");
  EXPECT_EQ(seen.metadata["authorization"].rfind("project-", 0), 0u) << "the service's own token";
  EXPECT_EQ(seen.Request<::dataService::Request>().key(), "op-1");
  // An empty map is sent as "{}", and the key goes in its own field.
  EXPECT_EQ(seen.Request<::dataService::Request>().data(), "{}");

  // The body is the answer's result bytes, including a non-text byte. The headers are the JSON
  // text the fake proxy reports, kept as bytes.
  p.rec.SetAnswer(Succeed(std::string("\x01" "body")));
  p.dataProxy.SetHttp(201, R"({"X-A":["1"]})");
  r = c.DataInterfaceProxy(Bg(), "", "op-2", json{{"a", "<b>"}});
  EXPECT_EQ(r.Code, 201);
  EXPECT_EQ(r.Headers, Bytes(R"({"X-A":["1"]})"));
  EXPECT_EQ(r.Body, Bytes(std::string("\x01" "body")));
  seen = p.rec.Last();
  EXPECT_EQ(seen.metadata["x-request-project"], "default");
  EXPECT_EQ(seen.Request<::dataService::Request>().data(), R"({"a":"\u003cb\u003e"})");
  // Its JSON form has the bytes in Base64, as the platform's peers read them.
  EXPECT_EQ(kit::json::Marshal(r), R"({"code":201,"headers":"eyJYLUEiOlsiMSJdfQ==","body":"AWJvZHk="})");

  // A false status becomes a failure with HTTP status 400 and the answer's code. The message is
  // the fixed prefix plus the answer's detail; info does not appear, and no cause is attached.
  p.rec.SetAnswer([](const std::string&, grpc::ServerContext*, ::api::Response* resp) {
    resp->set_status(false);
    resp->set_code(kFailCode);
    resp->set_info("信息");
    resp->set_detail("接口不存在");
    resp->set_result("{}");
    return grpc::Status::OK;
  });
  auto e = Failure([&] { (void)c.DataInterfaceProxy(Bg(), "p", "op", json::object()); });
  EXPECT_EQ(e.StatusCode(), 400);
  EXPECT_EQ(e.Code(), kFailCode);
  EXPECT_EQ(e.Message(), "响应不成功, 接口不存在");
  EXPECT_FALSE(e.Cause());

  // A transport failure becomes a plain error: the request prefix followed by the gRPC status
  // text.
  p.rec.SetAnswer([](const std::string&, grpc::ServerContext*, ::api::Response*) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "down");
  });
  e = Failure([&] { (void)c.DataInterfaceProxy(Bg(), "p", "op", json::object()); });
  ExpectPlain(e, "请求错误, rpc error: code = Unavailable desc = down");
}

// These calls are refused before any request. ReplaceDataInterface with an empty id still reaches
// the data check, since no id check applies. Some messages have no blank after the comma.
TEST_F(FacadeDataService, Checks) {
  const std::map<std::string, json> bad = {{"x", kNaN}};
  ExpectChecks(p, {
                      {"key为空", [&] { (void)c.DataInterfaceProxy(Bg(), "p", "", nullptr); }},
                      {"请求数据为空", [&] { (void)c.DataInterfaceProxy(Bg(), "p", "k", nullptr); }},
                      {"序列化请求数据错误,json: unsupported value: NaN",
                       [&] { (void)c.DataInterfaceProxy(Bg(), "p", "k", bad); }},
                      {"更新数据为空", [&] { c.ReplaceDataInterface(Bg(), "p", "", nullptr); }},
                      {"更新数据为空", [&] { c.UpdateDataGroup(Bg(), "p", "g", nullptr); }},
                      {"marshal 更新数据错误,json: unsupported value: NaN",
                       [&] { c.ReplaceDataGroup(Bg(), "p", "g", kNaN); }},
                      {"插入数据为空", [&] { (void)c.CreateDataGroups(Bg(), "p", nullptr, &out); }},
                      {"marshal 插入数据为空", [&] { (void)c.CreateDataInterfaces(Bg(), "p", kNaN, &out); }},
                      {"序列化查询参数为空, json: unsupported value: NaN",
                       [&] { (void)c.QueryDataGroup(Bg(), "p", kNaN, &out); }},
                      {"序列化查询参数为空, json: unsupported value: NaN",
                       [&] { (void)c.DeleteManyDataInterfaces(Bg(), "p", kNaN); }},
                  });
}

// With a closed etcd, the stub cannot be had, so a group call, an interface call and the proxy all
// fail at that step. The stub message has no blank after the comma, and the empty id reaches that
// step unchecked.
TEST(FacadeDataServiceStubs, AStubThatCannotBeHadFailsEveryFamily) {
  auto f = FacadeWithClosedEtcd();
  auto& c = *f.client;
  json out;
  for (const auto& run : std::vector<std::function<void()>>{
           [&] { (void)c.QueryDataGroup(Bg(), "p", nullptr, &out); },
           [&] { c.DeleteDataInterface(Bg(), "p", ""); },
           [&] { (void)c.DataInterfaceProxy(Bg(), "p", "k", json::object()); },
       }) {
    auto e = Failure(run);
    EXPECT_EQ(e.Message().rfind("获取客户端错误,grpc.Dial error: ", 0), 0u) << e.Message();
  }
  f.cleanup();
}

}  // namespace
