// Message, log, data-query, role, catalogue, department, setting, app and system-variable
// operations: methods, requests, counts, the admin-role check with the caller's token.
#include <gtest/gtest.h>

#include <limits>

#include "apiclient/call.h"
#include "facade.h"

namespace {

using namespace apitest;
using apiclient::Client;
using nlohmann::json;

using FacadeCoreObjects = FacadeTest;

// Each row gives the method the call must reach, the call itself, the check of the request it
// sent, and kInfo. kInfo tells RunOperations which form a failed answer of that operation takes.
TEST_F(FacadeCoreObjects, EveryOperationSendsItsRequestToItsMethod) {
  const json query = {{"limit", 1}};
  const json data = {{"name", "v"}};
  // The checks compare request fields against the serialized texts of query and data, so those
  // texts must match the two JSON values above exactly.
  const RequestChecks checks = CommonChecks(R"({"limit":1})", R"({"name":"v"})");
  const auto &isQuery = checks.query, &isId = checks.id, &isUpdate = checks.update, &isCreate = checks.create;
  // The project each call must carry in the x-request-project header.
  const std::string P = "p1";
  std::vector<OpCase> cases = {
      {"/core.MessageService/Create", [&] { c.CreateMessage(Bg(), P, data, &out); }, isCreate, kInfo},
      {"/core.MessageService/Query", [&] { (void)c.QueryMessage(Bg(), P, query, &out); }, isQuery, kInfo},
      {"/core.LogService/Get", [&] { (void)c.GetLog(Bg(), P, "id-7", &out); }, isId, kInfo},
      {"/core.LogService/Query", [&] { (void)c.QueryLog(Bg(), P, query, &out); }, isQuery, kInfo},
      {"/core.DataQueryService/PostLatest", [&] { c.PostLatest(Bg(), P, data, &out); }, isCreate, kInfo},
      {"/core.DataQueryService/GetQuery", [&] { c.GetQuery(Bg(), P, query, &out); }, isQuery, kInfo},
      {"/core.DataQueryService/PostQuery", [&] { c.PostQuery(Bg(), P, data, &out); }, isCreate, kInfo},
      {"/core.RoleService/Query", [&] { c.QueryRole(Bg(), P, query, &out); }, isQuery, kInfo},
      {"/core.RoleService/Get", [&] { (void)c.GetRole(Bg(), P, "id-7", &out); }, isId, kInfo},
      {"/core.CatalogService/Query", [&] { c.QueryCatalog(Bg(), P, query, &out); }, isQuery, kInfo},
      {"/core.CatalogService/Get", [&] { (void)c.GetCatalog(Bg(), P, "id-7", &out); }, isId, kInfo},
      {"/core.DeptService/Query", [&] { c.QueryDept(Bg(), P, query, &out); }, isQuery, kInfo},
      {"/core.DeptService/Get", [&] { (void)c.GetDept(Bg(), P, "id-7", &out); }, isId, kInfo},
      {"/core.SettingService/Query", [&] { c.QuerySetting(Bg(), P, query, &out); }, isQuery, kInfo},
      {"/core.AppService/Query", [&] { c.QueryApp(Bg(), P, query, &out); }, isQuery, kInfo},
      {"/core.AppService/Get", [&] { (void)c.GetApp(Bg(), P, "id-7", &out); }, isId, kInfo},
      {"/core.SystemVariableService/Query", [&] { c.QuerySystemVariable(Bg(), P, query, &out); }, isQuery, kInfo},
      {"/core.SystemVariableService/Get", [&] { (void)c.GetSystemVariable(Bg(), P, "id-7", &out); }, isId, kInfo},
      {"/core.SystemVariableService/Delete", [&] { c.DeleteSystemVariable(Bg(), P, "id-7", &out); }, isId, kInfo},
      {"/core.SystemVariableService/Update", [&] { c.UpdateSystemVariable(Bg(), P, "id-7", data, &out); }, isUpdate,
       kInfo},
      {"/core.SystemVariableService/Replace", [&] { c.ReplaceSystemVariable(Bg(), P, "id-7", data, &out); },
       isUpdate, kInfo},
      {"/core.SystemVariableService/Create", [&] { c.CreateSystemVariable(Bg(), P, data, &out); }, isCreate, kInfo},
  };
  RunOperations(p, out, cases);
}

// The factory builds a successful answer with count 42 and the given result. With "[1]", both
// queries return 42. With "{", decoding fails, so QueryMessage throws and returns no count.
TEST_F(FacadeCoreObjects, CountedQueriesReturnTheCountOnlyWhenTheResultDecodes) {
  auto answer = [](std::string result) {
    return [result](const std::string&, grpc::ServerContext*, ::api::Response* r) {
      r->set_status(true);
      r->set_count(42);
      r->set_result(result);
      return grpc::Status::OK;
    };
  };
  p.rec.SetAnswer(answer("[1]"));
  EXPECT_EQ(c.QueryMessage(Bg(), "p", nullptr, &out), 42);
  EXPECT_EQ(c.QueryLog(Bg(), "p", nullptr, &out), 42);
  p.rec.SetAnswer(answer("{"));
  int64_t count = -1;
  // Failure runs the call and returns the error it threw. Because the throw happens before the
  // assignment, count keeps -1.
  auto e = Failure([&] { count = c.QueryMessage(Bg(), "p", nullptr, &out); });
  EXPECT_EQ(e.Message().rfind("解析请求结果错误, ", 0), 0u) << e.Message();
  EXPECT_EQ(count, -1) << "no count with a failure";
  // A Get without a destination gives the bytes undecoded.
  EXPECT_EQ(c.GetDept(Bg(), "p", "d1", nullptr), "{");
}

// The caller's token is sent exactly as given, "Bearer " included, as the only authorization
// header. The fake app's zero count shows no service token was requested.
TEST_F(FacadeCoreObjects, TheAdminRoleCheckSendsTheCallersToken) {
  c.AdminRoleCheck(Bg(), "p1", "Bearer user-1", &out);
  auto seen = p.rec.Last();
  EXPECT_EQ(seen.method, "/core.RoleService/AdminRoleCheck");
  EXPECT_EQ(seen.metadata["authorization"], "Bearer user-1");
  EXPECT_EQ(seen.authorizations, 1u);
  EXPECT_EQ(seen.metadata["x-request-project"], "p1");
  EXPECT_EQ(p.app.Count(), 0u) << "no service token was fetched";
}

// Each row pairs a rejection message with a call that must be refused before any request. A null
// value and an unserializable NaN give different messages, and the query message ends with the
// serializer's own text.
TEST_F(FacadeCoreObjects, Checks) {
  ExpectChecks(p, {
                      {"无Token认证信息", [&] { c.AdminRoleCheck(Bg(), "p", "", &out); }},
                      {"插入数据为空", [&] { c.CreateMessage(Bg(), "p", nullptr, &out); }},
                      {"marshal 插入数据为空", [&] { c.PostQuery(Bg(), "p", kNaN, &out); }},
                      {"id为空", [&] { c.UpdateSystemVariable(Bg(), "p", "", nullptr, &out); }},
                      {"更新数据为空", [&] { c.UpdateSystemVariable(Bg(), "p", "v", nullptr, &out); }},
                      {"marshal 更新数据为空", [&] { c.ReplaceSystemVariable(Bg(), "p", "v", kNaN, &out); }},
                      {"id为空", [&] { (void)c.GetRole(Bg(), "p", "", &out); }},
                      {"序列化查询参数为空, json: unsupported value: NaN",
                       [&] { (void)c.QueryLog(Bg(), "p", kNaN, &out); }},
                  });
  // No rejected call fetched a service token.
  EXPECT_EQ(p.app.Count(), 0u);
}

}  // namespace
