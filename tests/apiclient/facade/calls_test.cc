// The call conventions and the core operations: the request each operation sends, its metadata,
// its argument checks, the failure forms of an answer, the decoding of results, the time-out.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "apiclient/call.h"
#include "facade.h"
#include "kit/contextx/values.h"
#include "kit/errors/errors.h"

namespace {

using namespace apitest;
using apiclient::Client;
using kit::errors::ResponseError;
using nlohmann::json;

// Each test gets a fresh FacadePlatform. Members are built in the order they are declared, so p
// must stay above c, which binds to p's client when the fixture is constructed.
class FacadeCalls : public ::testing::Test {
 protected:
  FacadePlatform p;
  Client& c = p.client();
};

// Every core operation of the facade: the method it calls and the request it fills.
TEST_F(FacadeCalls, EveryOperationSendsItsRequestToItsMethod) {
  const json query = {{"filter", {{"name", "a<b"}}}, {"limit", 2}};
  const json data = {{"name", "n1"}};
  const std::string queryText = R"({"filter":{"name":"a\u003cb"},"limit":2})";
  const std::string dataText = R"({"name":"n1"})";
  json out;
  // Each case pairs a full method path with the facade call that should reach it and with a check
  // on the request that was recorded.
  struct Case {
    const char* method;
    std::function<void()> run;
    std::function<void(const SeenCall&)> check;
  };
  // CommonChecks builds the four shared request checks from the expected query and data texts.
  // Each operation below reuses the one that matches its request shape: query, bare id, id plus
  // data, or data alone.
  const RequestChecks checks = CommonChecks(queryText, dataText);
  const auto &isQuery = checks.query, &isId = checks.id, &isUpdate = checks.update, &isCreate = checks.create;
  // Every case passes project p1, and the loop expects p1 back in the x-request-project metadata.
  const std::string P = "p1";
  std::vector<Case> cases = {
      {"/core.UserService/Query", [&] { c.QueryUser(Bg(), P, query, &out); }, isQuery},
      {"/core.UserService/Get", [&] { c.GetUser(Bg(), P, "id-7", &out); }, isId},
      {"/core.UserService/Delete", [&] { c.DeleteUser(Bg(), P, "id-7", &out); }, isId},
      {"/core.UserService/Update", [&] { c.UpdateUser(Bg(), P, "id-7", data, &out); }, isUpdate},
      {"/core.UserService/Replace", [&] { c.ReplaceUser(Bg(), P, "id-7", data, &out); }, isUpdate},
      {"/core.UserService/Create", [&] { c.CreateUser(Bg(), P, data, &out); }, isCreate},
      {"/core.LogService/Create", [&] { c.CreateLog(Bg(), P, data, &out); }, isCreate},
      {"/core.TableSchemaService/StatsQuery", [&] { c.StatsQuery(Bg(), P, query, &out); }, isQuery},
      {"/core.TableSchemaService/Query", [&] { c.QueryTableSchema(Bg(), P, query, &out); }, isQuery},
      {"/core.TableSchemaService/QueryDeviceByDriverAndGroup",
       [&] { c.QueryTableSchemaDeviceByDriverAndGroup(Bg(), P, "", "g1", &out); },
       [](const SeenCall& s) {
         // An empty driver is sent unchanged. Only an empty group is refused, as the
         // argument-check test shows with "groupId is empty".
         EXPECT_EQ(s.Request<::core::GetDeviceRequest>().driver(), "");
         EXPECT_EQ(s.Request<::core::GetDeviceRequest>().group(), "g1");
       }},
      {"/core.TableSchemaService/QueryEmulator", [&] { c.QueryEmulator(Bg(), P, &out); },
       [](const SeenCall& s) { EXPECT_EQ(s.Request<::api::QueryRequest>().query(), "") << "no query, not null"; }},
      {"/core.TableSchemaService/Get", [&] { c.GetTableSchema(Bg(), P, "id-7", &out); }, isId},
      {"/core.TableSchemaService/Delete", [&] { c.DeleteTableSchema(Bg(), P, "id-7", &out); }, isId},
      {"/core.TableSchemaService/Update", [&] { c.UpdateTableSchema(Bg(), P, "id-7", data, &out); }, isUpdate},
      {"/core.TableSchemaService/Replace", [&] { c.ReplaceTableSchema(Bg(), P, "id-7", data, &out); }, isUpdate},
      {"/core.TableSchemaService/Create", [&] { c.CreateTableSchema(Bg(), P, data, &out); }, isCreate},
      {"/core.TableRecordService/Query", [&] { c.QueryTableRecord(Bg(), P, query, &out); }, isQuery},
      {"/core.TableRecordService/Get", [&] { c.GetTableRecord(Bg(), P, "id-7", &out); }, isId},
      {"/core.TableRecordService/Delete", [&] { c.DeleteTableRecord(Bg(), P, "id-7", &out); }, isId},
      {"/core.TableRecordService/Update", [&] { c.UpdateTableRecord(Bg(), P, "id-7", data, &out); }, isUpdate},
      {"/core.TableRecordService/Replace", [&] { c.ReplaceTableRecord(Bg(), P, "id-7", data, &out); }, isUpdate},
      {"/core.TableRecordService/Create", [&] { c.CreateTableRecord(Bg(), P, data, &out); }, isCreate},
  };
  // The same recorder is reused for every case, so each iteration sets its own answer and reads
  // only the last recorded call.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method);
    // The answer's result names the method being called, so the decoded out can only match if this
    // call's own answer was read.
    p.rec.SetAnswer(Succeed(std::string(R"({"from":")") + k.method + "\"}"));
    // Resetting out stops a value left over from the previous case from passing the final check.
    out = nullptr;
    k.run();
    auto seen = p.rec.Last();
    EXPECT_EQ(seen.method, k.method);
    EXPECT_EQ(seen.metadata["x-request-project"], "p1");
    // rfind(prefix, 0) == 0 is a prefix test. The gRPC authorization starts with "project-"
    // directly, with no "Bearer " in front as the REST call below has.
    EXPECT_EQ(seen.metadata["authorization"].rfind("project-", 0), 0u) << "the service's own token";
    // The request check runs only if a request was recorded. The method and metadata checks above
    // already fail when none was.
    if (seen.request) k.check(seen);
    EXPECT_EQ(out, json({{"from", k.method}})) << "the answer's result decoded";
  }
}

TEST_F(FacadeCalls, TheCallsMetadataIsOnlyTheProject) {
  json out;
  // A caller's own outgoing metadata does not reach the service.
  auto ctx = kit::contextx::WithOutgoingMetadata(Bg(), {{"x-leak", "1"}, {"x-request-project", "other"}});
  // An empty project goes out as "default" and "p2" goes out unchanged. In both cases the "other"
  // project and the x-leak key set on ctx are dropped.
  for (const auto& [project, sent] : std::vector<std::pair<std::string, std::string>>{{"", "default"}, {"p2", "p2"}}) {
    // A null query is allowed here; the last assertion shows the text it is turned into.
    c.QueryUser(ctx, project, nullptr, &out);
    auto md = p.rec.Last().metadata;
    EXPECT_EQ(md["x-request-project"], sent);
    EXPECT_EQ(md.count("x-leak"), 0u);
  }
  // An absent query goes out as the JSON text null.
  EXPECT_EQ(p.rec.Last().Request<::api::QueryRequest>().query(), "null");
}

TEST_F(FacadeCalls, ACallersTokenTravelsOnlyAsItsAuthorization) {
  json out;
  // Empty project, with a caller token in place of the service token.
  c.GetCurrentUserInfo(Bg(), "", "user-token-1", &out);
  auto seen = p.rec.Last();
  EXPECT_EQ(seen.method, "/core.UserService/GetCurrentUserInfo");
  EXPECT_EQ(seen.metadata["authorization"], "user-token-1") << "as given, no Bearer prefix, not the service's";
  EXPECT_EQ(seen.metadata["x-request-project"], "default");
  // The token is carried only in metadata, and the request's own token field stays empty.
  EXPECT_EQ(seen.Request<::core::LoginUserRequest>().token(), "");
  // app.Count() counts service-token fetches. Zero shows that the caller's token replaced the
  // service token, not that it was added alongside it.
  EXPECT_EQ(p.app.Count(), 0u) << "no service token was fetched";
}

TEST_F(FacadeCalls, ArgumentChecksComeFirstAndSendNothing) {
  json out;
  const json data = {{"a", 1}};
  // Each pair is the exact failure message expected and the call that should raise it. Empty id,
  // null data, empty token, empty group and data that cannot be serialized (NaN) are all covered.
  std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"id为空", [&] { c.GetUser(Bg(), "p", "", &out); }},
      {"id为空", [&] { c.DeleteTableRecord(Bg(), "p", "", &out); }},
      {"id为空", [&] { c.UpdateUser(Bg(), "p", "", nullptr, &out); }},
      {"更新数据为空", [&] { c.ReplaceTableSchema(Bg(), "p", "id", nullptr, &out); }},
      {"插入数据为空", [&] { c.CreateLog(Bg(), "p", nullptr, &out); }},
      {"插入数据为空", [&] { c.CreateTableRecord(Bg(), "p", static_cast<const json*>(nullptr), &out); }},
      {"token is empty", [&] { c.GetCurrentUserInfo(Bg(), "p", "", &out); }},
      {"groupId is empty", [&] { c.QueryTableSchemaDeviceByDriverAndGroup(Bg(), "p", "d1", "", &out); }},
      {"序列化查询参数为空, json: unsupported value: NaN", [&] { c.QueryTableSchema(Bg(), "p", kNaN, &out); }},
      {"marshal 插入数据为空", [&] { c.CreateLog(Bg(), "p", kNaN, &out); }},
      {"marshal 更新数据为空", [&] { c.UpdateTableRecord(Bg(), "p", "id", kNaN, &out); }},
  };
  for (const auto& [message, run] : cases) {
    SCOPED_TRACE(message);
    // ExpectPlain compares the caught failure with the message expected for that case.
    ExpectPlain(Failure(run), message);
  }
  // No RPC was recorded, so every check fired before sending.
  EXPECT_TRUE(p.rec.Calls().empty());
  // No service token was fetched either, so the checks also come before authorization.
  EXPECT_EQ(p.app.Count(), 0u);
}

TEST_F(FacadeCalls, FailedAnswersInTheInfoForm) {
  struct Case {
    bool status;
    int code;
    std::string info, detail;
    bool fails;
  };
  // A false status fails whatever the code, even 200 or 0. A true status succeeds despite code
  // 500, and its info and detail are ignored.
  std::vector<Case> cases = {
      {false, 200, "查询失败 100%", "table x missing", true},
      {false, 0, "", "", true},
      {true, 500, "ignored", "ignored", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.info + "/" + k.detail);
    // The handler captures k by value, so each iteration answers with its own case. The result
    // "[1]" is set even on failures, to show that a failure decodes nothing.
    p.rec.SetAnswer([k](const std::string&, grpc::ServerContext*, ::api::Response* r) {
      r->set_status(k.status);
      r->set_code(k.code);
      r->set_info(k.info);
      r->set_detail(k.detail);
      r->set_result("[1]");
      return grpc::Status::OK;
    });
    json out;
    // Success case: the "[1]" result is decoded into a one-element array.
    if (!k.fails) {
      c.DeleteUser(Bg(), "p", "id", &out);
      EXPECT_EQ(out, json::array({1}));
      continue;
    }
    auto e = Failure([&] { c.DeleteUser(Bg(), "p", "id", &out); });
    // In the info form, Message() is the info unchanged, and what() is "响应不成功, " followed by the
    // detail. Both codes are 0.
    EXPECT_EQ(e.Message(), k.info) << "the info unchanged, % included";
    EXPECT_EQ(std::string(e.what()), "响应不成功, " + k.detail);
    EXPECT_EQ(e.Code(), 0);
    EXPECT_EQ(e.StatusCode(), 0);
    // The cause is a response error that unwraps to a plain error with the same text as what().
    auto cause = kit::errors::UnWrapResponse(e.Cause());
    ASSERT_TRUE(cause);
    ExpectPlain(*cause, "响应不成功, " + k.detail);
    EXPECT_TRUE(out.is_null()) << "nothing decoded";
  }
}

TEST_F(FacadeCalls, FailedAnswersInTheCodeForm) {
  p.rec.SetAnswer([](const std::string&, grpc::ServerContext*, ::api::Response* r) {
    r->set_status(false);
    r->set_code(130010001);
    r->set_info("信息");
    r->set_detail("不存在 %s");
    return grpc::Status::OK;
  });
  json out;
  namespace call = apiclient::call;
  // call::Query is called directly so the failure form can be chosen; FailForm::kCode selects the
  // code form.
  auto e = Failure([&] {
    call::Query(*c.CoreClient, &apiclient::core::Client::GetUserServiceClient, &::core::UserService::Stub::Query,
                Bg(), "p", nullptr, &out, call::FailForm::kCode);
  });
  // In the code form, the status is 400 and the code is the answer's own. Message() and what()
  // both carry the detail with "%s" kept literally. The info is dropped, and there is no cause,
  // field or data.
  EXPECT_EQ(e.StatusCode(), 400);
  EXPECT_EQ(e.Code(), 130010001);
  EXPECT_EQ(e.Message(), "响应不成功, 不存在 %s");
  EXPECT_EQ(std::string(e.what()), "响应不成功, 不存在 %s");
  EXPECT_FALSE(e.Cause());
  EXPECT_EQ(e.Field(), "");
  EXPECT_FALSE(e.Data());
}

TEST_F(FacadeCalls, ResultsAreDecodedIntoTheCallersValue) {
  // A record of the caller's own kind.
  std::map<std::string, int64_t> counts;
  p.rec.SetAnswer(Succeed(R"({"a":1,"b":2})"));
  // The result is decoded into a std::map, not into json.
  c.QueryTableRecord(Bg(), "p", nullptr, &counts);
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}}));

  // Get: raw bytes without a result value, the same bytes when decoded, none on a decoding failure.
  EXPECT_EQ(c.GetTableSchema(Bg(), "p", "id", nullptr), R"({"a":1,"b":2})");
  json out;
  // Decoding into out does not change the raw bytes that are returned.
  EXPECT_EQ(c.GetTableRecord(Bg(), "p", "id", &out), R"({"a":1,"b":2})");
  EXPECT_EQ(out, json({{"a", 1.0}, {"b", 2.0}}));

  // "" is not JSON, and {"a":"x"} is JSON that does not fit map<string,int64_t>. Both must fail to
  // decode.
  for (const std::string& bad : {std::string(""), std::string(R"({"a":"x"})")}) {
    SCOPED_TRACE(bad);
    p.rec.SetAnswer(Succeed(bad));
    auto e = Failure([&] { c.GetUser(Bg(), "p", "id", &counts); });
    EXPECT_EQ(e.Message().rfind("解析请求结果错误, ", 0), 0u) << e.Message();
    // The message is longer than the prefix, so the decoder's own error follows it.
    EXPECT_GT(e.Message().size(), std::string("解析请求结果错误, ").size());
    EXPECT_FALSE(e.Cause());
  }
  // Without a result value nothing is decoded, so an empty result is fine.
  p.rec.SetAnswer(Succeed(""));
  // Finishing without throwing is the whole check here.
  c.DeleteUser(Bg(), "p", "id", nullptr);
}

TEST(FacadeCallLimits, AServiceThatDoesNotAnswerInTimeFailsTheCall) {
  auto cfg = KeyPair("project", 1);
  FacadePlatform p(cfg);
  // The handler holds the call for up to 60 s until the client cancels, then answers success. The
  // call can therefore only end early because the client gives up.
  p.rec.SetAnswer([](const std::string&, grpc::ServerContext* ctx, ::api::Response* r) {
    Eventually([ctx] { return ctx->IsCancelled(); }, 60s);
    r->set_status(true);
    return grpc::Status::OK;
  });
  json out;
  auto started = std::chrono::steady_clock::now();
  auto e = Failure([&] { p.client().QueryUser(Bg(), "p", nullptr, &out); });
  // The 1 s timeout, far from the minute the service would hold an unbounded call.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "bounded by the timeout setting";
  EXPECT_EQ(e.Message().rfind("请求错误, ", 0), 0u) << e.Message();
  // The message carries the gRPC status name. StatusCode stays 0 because the failure is a
  // transport error, not an answer.
  EXPECT_NE(e.Message().find("DeadlineExceeded"), std::string::npos) << e.Message();
  EXPECT_EQ(e.StatusCode(), 0);

  // The caller's context bounds it too.
  auto [ctx, cancel] = kit::contextx::WithTimeout(Bg(), 200ms);
  // The init-capture copies ctx, because a structured binding cannot be captured by name before
  // C++20.
  auto e2 = Failure([&, ctx = ctx] { p.client().QueryUser(ctx, "p", nullptr, &out); });
  EXPECT_EQ(e2.Message().rfind("请求错误, ", 0), 0u) << e2.Message();
}

TEST(FacadeCallLimits, AStubThatCannotBeHadFailsBeforeSending) {
  // An etcd client of its own, closed: the connection's registry watch cannot be set up.
  auto f = FacadeWithClosedEtcd();
  json out;
  auto e = Failure([&] { f.client->QueryUser(Bg(), "p", nullptr, &out); });
  // The stub lookup fails with a dial error prefix and wraps no cause.
  EXPECT_EQ(e.Message().rfind("获取客户端错误,grpc.Dial error: ", 0), 0u) << e.Message();
  EXPECT_FALSE(e.Cause());
  // cleanup is called explicitly. EXPECT failures do not abort the test, so this line is always
  // reached.
  f.cleanup();
}

TEST_F(FacadeCalls, RestQueryOfTableSchemas) {
  // Every HTTP request in this part gets status 200 with a one-element array.
  p.httpAnswer = [](const SeenRequest&) { return HttpAnswer(200, R"([{"id":"t1"}])"); };
  json out;
  c.RestQueryTableSchema(Bg(), "", json{{"name", "a b&c"}}, &out);
  EXPECT_EQ(out, json::array({{{"id", "t1"}}}));
  c.RestQueryTableSchema(Bg(), "p3", nullptr, &out);
  auto seen = p.http.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/core/t/schema?query=%7B%22name%22%3A%22a+b%5Cu0026c%22%7D");
  EXPECT_EQ(seen[0].headers["x-request-project"], "default");
  EXPECT_EQ(seen[0].headers["request-type"], "service");
  // Unlike gRPC metadata, the REST authorization carries the "Bearer " prefix before the service
  // token.
  EXPECT_EQ(seen[0].headers["authorization"].rfind("Bearer project-", 0), 0u);
  EXPECT_EQ(seen[0].body, "{}");
  // A null query adds no query parameter at all.
  EXPECT_EQ(seen[1].target, "/core/t/schema");
  EXPECT_EQ(seen[1].headers["x-request-project"], "p3");

  // A typed result gets the body's own digits, beyond what a double holds.
  p.httpAnswer = [](const SeenRequest&) { return HttpAnswer(200, R"({"n":9007199254740993})"); };
  std::map<std::string, uint64_t> big;
  c.RestQueryTableSchema(Bg(), "p", nullptr, &big);
  EXPECT_EQ(big["n"], 9007199254740993u);

  // The REST connection's errors come unchanged: no info or code form.
  p.httpAnswer = [](const SeenRequest&) { return HttpAnswer(404, R"({"code":7,"message":"无此表"})"); };
  // The 404 body's code and message become the error's Code() and Message(), and the HTTP status
  // becomes StatusCode().
  auto e = Failure([&] { c.RestQueryTableSchema(Bg(), "p", nullptr, &out); });
  EXPECT_EQ(e.StatusCode(), 404);
  EXPECT_EQ(e.Code(), 7);
  EXPECT_EQ(e.Message(), "无此表");
  // A query that cannot be written.
  ExpectPlain(Failure([&] { c.RestQueryTableSchema(Bg(), "p", kNaN, &out); }),
              "序列化查询参数为空, json: unsupported value: NaN");
}

}  // namespace
