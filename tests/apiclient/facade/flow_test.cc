// Flow-task, flow and flow-trigger-record operations: methods, requests, counts, checks, and the
// failure form of each.
#include <gtest/gtest.h>

#include <limits>

#include "apiclient/call.h"
#include "facade.h"

namespace {

using namespace apitest;
using apiclient::Client;
using nlohmann::json;

using FacadeFlow = FacadeTest;

// The failure form is chosen per operation: deletes, the flow-task update and replace, and the
// flow replace expect kInfo, while the rest expect kCode.
TEST_F(FacadeFlow, EveryOperationSendsItsRequestToItsMethod) {
  const json query = {{"limit", 1}};
  const json data = {{"name", "f"}};
  const RequestChecks checks = CommonChecks(R"({"limit":1})", R"({"name":"f"})");
  const auto &isQuery = checks.query, &isId = checks.id, &isUpdate = checks.update, &isCreate = checks.create;
  const std::string P = "p1";
  std::vector<OpCase> cases = {
      {"/flow.FlowTaskService/Create", [&] { c.CreateFlowTask(Bg(), P, data, &out); }, isCreate, kCode},
      {"/flow.FlowTaskService/Get", [&] { (void)c.GetFlowTask(Bg(), P, "id-7", &out); }, isId, kCode},
      {"/flow.FlowTaskService/Query", [&] { (void)c.QueryFlowTask(Bg(), P, query, &out); }, isQuery, kCode},
      {"/flow.FlowTaskService/BatchCreate", [&] { c.BatchCreateFlowTask(Bg(), P, data, &out); }, isCreate, kCode},
      {"/flow.FlowTaskService/Delete", [&] { c.DeleteFlowTask(Bg(), P, "id-7", &out); }, isId, kInfo},
      {"/flow.FlowTaskService/Update", [&] { c.UpdateFlowTask(Bg(), P, "id-7", data, &out); }, isUpdate, kInfo},
      {"/flow.FlowTaskService/Replace", [&] { c.ReplaceFlowTask(Bg(), P, "id-7", data, &out); }, isUpdate, kInfo},
      {"/flow.FlowService/Query", [&] { (void)c.QueryFlow(Bg(), P, query, &out); }, isQuery, kCode},
      {"/flow.FlowService/Get", [&] { (void)c.GetFlow(Bg(), P, "id-7", &out); }, isId, kCode},
      {"/flow.FlowService/Update", [&] { c.UpdateFlow(Bg(), P, "id-7", data, &out); }, isUpdate, kCode},
      {"/flow.FlowService/BatchCreate", [&] { c.BatchCreateFlow(Bg(), P, data, &out); }, isCreate, kCode},
      {"/flow.FlowService/Delete", [&] { c.DeleteFlow(Bg(), P, "id-7", &out); }, isId, kInfo},
      {"/flow.FlowService/Replace", [&] { c.ReplaceFlow(Bg(), P, "id-7", data, &out); }, isUpdate, kInfo},
      {"/flow.FlowTriggerRecordService/Create", [&] { c.CreateFlowTriggerRecord(Bg(), P, data, &out); }, isCreate,
       kCode},
  };
  RunOperations(p, out, cases);
}

// Queries return the answer's count, and an empty project becomes "default". GetFlow without a
// destination returns "no json" unchanged; with one, decoding it fails.
TEST_F(FacadeFlow, QueriesReturnTheCountAndGetsTheRawBytes) {
  p.rec.SetAnswer([](const std::string&, grpc::ServerContext*, ::api::Response* r) {
    r->set_status(true);
    r->set_count(42);
    r->set_result("[]");
    return grpc::Status::OK;
  });
  EXPECT_EQ(c.QueryFlow(Bg(), "", nullptr, &out), 42);
  EXPECT_EQ(p.rec.Last().metadata["x-request-project"], "default");
  EXPECT_EQ(c.QueryFlowTask(Bg(), "p", nullptr, &out), 42);
  p.rec.SetAnswer(Succeed("no json"));
  EXPECT_EQ(c.GetFlow(Bg(), "p", "f1", nullptr), "no json");
  auto e = Failure([&] { (void)c.GetFlow(Bg(), "p", "f1", &out); });
  EXPECT_EQ(e.Message().rfind("解析请求结果错误, ", 0), 0u) << e.Message();
  // A successful delete with an empty result cannot be decoded.
  p.rec.SetAnswer(Succeed(""));
  e = Failure([&] { c.DeleteFlow(Bg(), "p", "f1", &out); });
  EXPECT_EQ(e.Message().rfind("解析请求结果错误, ", 0), 0u) << e.Message();
}

// Each method has its own message for the same fault, for example a serialize prefix for
// BatchCreateFlow and a marshal prefix for UpdateFlowTask. UpdateFlow with an empty id and null
// data reports the id, so the id is checked before the data.
TEST_F(FacadeFlow, Checks) {
  ExpectChecks(p, {
                      {"插入数据为空", [&] { c.CreateFlowTask(Bg(), "p", nullptr, &out); }},
                      {"序列化插入数据为空", [&] { c.BatchCreateFlow(Bg(), "p", kNaN, &out); }},
                      {"序列化插入数据为空", [&] { c.CreateFlowTriggerRecord(Bg(), "p", kNaN, &out); }},
                      {"id为空", [&] { (void)c.GetFlowTask(Bg(), "p", "", &out); }},
                      {"id为空", [&] { c.DeleteFlow(Bg(), "p", "", &out); }},
                      {"id为空", [&] { c.UpdateFlow(Bg(), "p", "", nullptr, &out); }},
                      {"更新数据为空", [&] { c.UpdateFlow(Bg(), "p", "f", nullptr, &out); }},
                      {"序列化更新数据为空", [&] { c.UpdateFlow(Bg(), "p", "f", kNaN, &out); }},
                      {"marshal 更新数据为空", [&] { c.UpdateFlowTask(Bg(), "p", "f", kNaN, &out); }},
                      {"marshal 更新数据为空", [&] { c.ReplaceFlow(Bg(), "p", "f", kNaN, &out); }},
                      {"序列化查询参数为空, json: unsupported value: NaN",
                       [&] { (void)c.QueryFlow(Bg(), "p", kNaN, &out); }},
                  });
}

}  // namespace
