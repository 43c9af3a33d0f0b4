// Project, platform-setting, warning and rule operations: the spm calls for no project, the
// warning calls with the project, the archive flag and the caller's token, the REST project query.
#include <gtest/gtest.h>

#include <limits>

#include "apiclient/call.h"
#include "facade.h"
#include "kit/contextx/values.h"

namespace {

using namespace apitest;
using apiclient::Client;
using nlohmann::json;

using FacadeProjectWarning = FacadeTest;

// Project and platform-setting calls take no project argument. Their rows pass none, so no project
// header is expected. The two warning rows with their own checks confirm that archive and id are
// sent in their fields.
TEST_F(FacadeProjectWarning, EveryOperationSendsItsRequestToItsMethod) {
  const json query = {{"limit", 1}};
  const json data = {{"name", "w"}};
  const RequestChecks checks = CommonChecks(R"({"limit":1})", R"({"name":"w"})");
  const auto &isQuery = checks.query, &isId = checks.id, &isUpdate = checks.update, &isCreate = checks.create;
  const std::string P = "p1";
  const std::nullopt_t none = std::nullopt;
  std::vector<OpCase> cases = {
      {"/spm.ProjectService/Query", [&] { c.QueryProject(Bg(), query, &out); }, isQuery, kCode, none},
      {"/spm.ProjectService/Get", [&] { (void)c.GetProject(Bg(), "id-7", &out); }, isId, kCode, none},
      {"/spm.ProjectService/Delete", [&] { c.DeleteProject(Bg(), "id-7", &out); }, isId, kCode, none},
      {"/spm.ProjectService/Update", [&] { c.UpdateProject(Bg(), "id-7", data, &out); }, isUpdate, kCode, none},
      {"/spm.ProjectService/Replace", [&] { c.ReplaceProject(Bg(), "id-7", data, &out); }, isUpdate, kCode, none},
      {"/spm.ProjectService/Create", [&] { c.CreateProject(Bg(), data, &out); }, isCreate, kCode, none},
      {"/spm.SettingService/Query", [&] { c.QueryPmSetting(Bg(), query, &out); }, isQuery, kCode, none},
      {"/warning.WarnService/Query", [&] { (void)c.QueryWarn(Bg(), P, "", "1", query, &out); },
       [](const SeenCall& s) {
         EXPECT_EQ(s.Request<::warning::QueryWarningRequest>().query(), R"({"limit":1})");
         EXPECT_EQ(s.Request<::warning::QueryWarningRequest>().archive(), "1");
       },
       kCode},
      {"/warning.WarnService/Get", [&] { (void)c.GetWarn(Bg(), P, "arch", "id-7", &out); },
       [](const SeenCall& s) {
         EXPECT_EQ(s.Request<::warning::GetOrDeleteWarningRequest>().id(), "id-7");
         EXPECT_EQ(s.Request<::warning::GetOrDeleteWarningRequest>().archive(), "arch");
       },
       kCode},
      {"/warning.WarnService/Create", [&] { c.CreateWarn(Bg(), P, data, &out); }, isCreate, kCode},
      {"/warning.WarnService/BatchCreate", [&] { c.BatchCreateWarn(Bg(), P, data, &out); }, isCreate, kCode},
      {"/warning.RuleService/Query", [&] { (void)c.QueryRule(Bg(), P, query, &out); }, isQuery, kCode},
      {"/warning.RuleService/BatchCreate", [&] { c.BatchCreateRule(Bg(), P, data, &out); }, isCreate, kCode},
      {"/warning.RuleService/Delete", [&] { c.DeleteRule(Bg(), P, "id-7", &out); }, isId, kInfo},
      {"/warning.RuleService/Update", [&] { c.UpdateRule(Bg(), P, "id-7", data, &out); }, isUpdate, kInfo},
      {"/warning.RuleService/Replace", [&] { c.ReplaceRule(Bg(), P, "id-7", data, &out); }, isUpdate, kInfo},
  };
  RunOperations(p, out, cases);
}

TEST_F(FacadeProjectWarning, SpmCallsCarryTheCallersContextAsItIs) {
  // The caller's outgoing metadata reaches the server unchanged, and an spm call adds no project
  // header.
  auto ctx = kit::contextx::WithOutgoingMetadata(Bg(), {{"x-mine", "1"}});
  (void)c.GetProject(ctx, "p7", &out);
  auto md = p.rec.Last().metadata;
  EXPECT_EQ(md["x-mine"], "1");
  EXPECT_EQ(md.count("x-request-project"), 0u);
}

// A non-empty caller token is sent as the only authorization, and an empty project becomes
// "default". An empty archive and a null query are sent as "" and "null".
TEST_F(FacadeProjectWarning, TheWarningQueryCarriesTheCallersTokenOrTheServices) {
  p.rec.SetAnswer([](const std::string&, grpc::ServerContext*, ::api::Response* r) {
    r->set_status(true);
    r->set_count(7);
    r->set_result("[]");
    return grpc::Status::OK;
  });
  EXPECT_EQ(c.QueryWarn(Bg(), "", "user-tok", "", nullptr, &out), 7);
  auto seen = p.rec.Last();
  EXPECT_EQ(seen.metadata["authorization"], "user-tok");
  EXPECT_EQ(seen.authorizations, 1u);
  EXPECT_EQ(seen.metadata["x-request-project"], "default");
  EXPECT_EQ(seen.Request<::warning::QueryWarningRequest>().archive(), "");
  EXPECT_EQ(seen.Request<::warning::QueryWarningRequest>().query(), "null");

  // With no caller token, the service's own token is sent instead, again as a single header.
  EXPECT_EQ(c.QueryWarn(Bg(), "p", "", "", nullptr, &out), 7);
  seen = p.rec.Last();
  EXPECT_EQ(seen.metadata["authorization"].rfind("project-", 0), 0u) << "the service's own token";
  EXPECT_EQ(seen.authorizations, 1u);
  EXPECT_EQ(c.QueryRule(Bg(), "p", nullptr, &out), 7);

  (void)c.GetWarn(Bg(), "", "", "w1", &out);
  EXPECT_EQ(p.rec.Last().metadata["x-request-project"], "default");
}

// On a transport failure, QueryProject's message begins directly with ", " and still contains the
// status text. QueryPmSetting's message begins with the request-error prefix.
TEST_F(FacadeProjectWarning, FailedCallsOfTheTwoQueries) {
  p.rec.SetAnswer([](const std::string&, grpc::ServerContext*, ::api::Response*) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "down");
  });
  auto e = Failure([&] { c.QueryProject(Bg(), nullptr, &out); });
  EXPECT_EQ(e.Message().rfind(", ", 0), 0u) << e.Message();
  EXPECT_NE(e.Message().find("down"), std::string::npos) << e.Message();
  e = Failure([&] { c.QueryPmSetting(Bg(), nullptr, &out); });
  EXPECT_EQ(e.Message().rfind("请求错误, ", 0), 0u) << e.Message();
}

TEST_F(FacadeProjectWarning, Checks) {
  ExpectChecks(p, {
                      {"id为空", [&] { (void)c.GetProject(Bg(), "", &out); }},
                      {"id为空", [&] { c.UpdateProject(Bg(), "", nullptr, &out); }},
                      {"更新数据为空", [&] { c.ReplaceProject(Bg(), "x", nullptr, &out); }},
                      {"序列化更新数据为空", [&] { c.UpdateProject(Bg(), "x", kNaN, &out); }},
                      {"插入数据为空", [&] { c.CreateProject(Bg(), nullptr, &out); }},
                      {"序列化插入数据为空", [&] { c.BatchCreateWarn(Bg(), "p", kNaN, &out); }},
                      {"序列化插入数据为空", [&] { c.BatchCreateRule(Bg(), "p", kNaN, &out); }},
                      {"id为空", [&] { (void)c.GetWarn(Bg(), "p", "", "", &out); }},
                      {"marshal 更新数据为空", [&] { c.UpdateRule(Bg(), "p", "r", kNaN, &out); }},
                      {"序列化查询参数为空, json: unsupported value: NaN",
                       [&] { (void)c.QueryWarn(Bg(), "p", "", "", kNaN, &out); }},
                      {"序列化查询参数为空, json: unsupported value: NaN",
                       [&] { c.QueryPmSetting(Bg(), kNaN, &out); }},
                      {"序列化查询参数为空, json: unsupported value: NaN",
                       [&] { c.RestQueryProject(Bg(), kNaN, &out); }},
                  });
  // The REST query with a NaN query was refused before any HTTP request was made.
  EXPECT_TRUE(p.http.Requests().empty());
}

// The query is sent as a GET to /spm/project, with its JSON URL-encoded in the query parameter and
// a space encoded as "+". A null query leaves the parameter out. The request has no project
// header, request-type "service", a Bearer service token and the body "{}".
TEST_F(FacadeProjectWarning, RestQueryOfProjects) {
  p.httpAnswer = [](const SeenRequest&) { return HttpAnswer(200, R"([{"id":"p1"}])"); };
  c.RestQueryProject(Bg(), json{{"name", "a b"}}, &out);
  EXPECT_EQ(out, json::array({{{"id", "p1"}}}));
  c.RestQueryProject(Bg(), nullptr, &out);
  auto seen = p.http.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/spm/project?query=%7B%22name%22%3A%22a+b%22%7D");
  EXPECT_EQ(seen[0].headers.count("x-request-project"), 0u);
  EXPECT_EQ(seen[0].headers["request-type"], "service");
  EXPECT_EQ(seen[0].headers["authorization"].rfind("Bearer project-", 0), 0u);
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[1].target, "/spm/project");

  // On a 404 with a JSON body, the failure takes the HTTP status, plus the code and message from
  // that body.
  p.httpAnswer = [](const SeenRequest&) { return HttpAnswer(404, R"({"code":7,"message":"无此项目"})"); };
  auto e = Failure([&] { c.RestQueryProject(Bg(), nullptr, &out); });
  EXPECT_EQ(e.StatusCode(), 404);
  EXPECT_EQ(e.Code(), 7);
  EXPECT_EQ(e.Message(), "无此项目");
}

// Both project queries fail at the stub step even with a NaN query, so the stub is fetched before
// the query is serialized; their message has a blank after the comma. GetWarn's stub message has
// none, and QueryWarn fails at serialization first.
TEST(FacadeProjectWarningStubs, StubFailuresAndTheStepsBeforeThem) {
  auto f = FacadeWithClosedEtcd();
  auto& c = *f.client;
  json out;
  // The project queries take the stub before they write the query, with a blank after the comma.
  for (const auto& run : std::vector<std::function<void()>>{[&] { c.QueryProject(Bg(), kNaN, &out); },
                                                            [&] { c.QueryPmSetting(Bg(), kNaN, &out); }}) {
    auto e = Failure(run);
    EXPECT_EQ(e.Message().rfind("获取客户端错误, grpc.Dial error: ", 0), 0u) << e.Message();
  }
  auto e = Failure([&] { (void)c.GetWarn(Bg(), "p", "", "w", &out); });
  EXPECT_EQ(e.Message().rfind("获取客户端错误,grpc.Dial error: ", 0), 0u) << e.Message();
  ExpectPlain(Failure([&] { (void)c.QueryWarn(Bg(), "p", "", "", kNaN, &out); }),
              "序列化查询参数为空, json: unsupported value: NaN");
  f.cleanup();
}

}  // namespace
