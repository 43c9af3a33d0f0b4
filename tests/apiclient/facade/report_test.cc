// Report and report-copy operations: methods, requests, counts, and the two failure forms (code
// for reads and creations, info for deletions and changes).
#include <gtest/gtest.h>

#include <limits>

#include "apiclient/call.h"
#include "facade.h"

namespace {

using namespace apitest;
using apiclient::Client;
using nlohmann::json;

using FacadeReport = FacadeTest;

// Each row names the method path the call must reach, the call itself, the request check and the
// failure form. RunOperations answers every row twice: first with success, then with a failed
// answer. Reads, queries and creations must raise the code form, with status 400 and the answer's
// code. Deletions, updates and replaces must raise the info form, with the answer's info as
// message and the detail in a plain cause.
TEST_F(FacadeReport, EveryOperationSendsItsRequestToItsMethod) {
  const json query = {{"limit", 1}};
  const json data = {{"name", "r"}};
  // The texts given to CommonChecks are the compact encodings of query and data above, so the
  // client must send {"limit":1} and {"name":"r"} byte for byte; the id and update checks expect
  // "id-7", which is why every id-taking call passes it.
  const RequestChecks checks = CommonChecks(R"({"limit":1})", R"({"name":"r"})");
  const auto &isQuery = checks.query, &isId = checks.id, &isUpdate = checks.update, &isCreate = checks.create;
  // "p1" matches OpCase's default project, so RunOperations expects x-request-project to be "p1"
  // on every row.
  const std::string P = "p1";
  std::vector<OpCase> cases = {
      {"/report.ReportService/Query", [&] { (void)c.QueryReport(Bg(), P, query, &out); }, isQuery, kCode},
      {"/report.ReportService/Get", [&] { (void)c.GetReport(Bg(), P, "id-7", &out); }, isId, kCode},
      {"/report.ReportService/Create", [&] { c.CreateReport(Bg(), P, data, &out); }, isCreate, kCode},
      {"/report.ReportService/BatchCreate", [&] { c.BatchCreateReport(Bg(), P, data, &out); }, isCreate, kCode},
      {"/report.ReportService/Delete", [&] { c.DeleteReport(Bg(), P, "id-7", &out); }, isId, kInfo},
      {"/report.ReportService/Update", [&] { c.UpdateReport(Bg(), P, "id-7", data, &out); }, isUpdate, kInfo},
      {"/report.ReportService/Replace", [&] { c.ReplaceReport(Bg(), P, "id-7", data, &out); }, isUpdate, kInfo},
      {"/report.ReportCopyService/Query", [&] { (void)c.QueryReportCopy(Bg(), P, query, &out); }, isQuery, kCode},
      {"/report.ReportCopyService/BatchCreate", [&] { c.BatchCreateReportCopy(Bg(), P, data, &out); }, isCreate,
       kCode},
      {"/report.ReportCopyService/Delete", [&] { c.DeleteReportCopy(Bg(), P, "id-7", &out); }, isId, kInfo},
      {"/report.ReportCopyService/Update", [&] { c.UpdateReportCopy(Bg(), P, "id-7", data, &out); }, isUpdate,
       kInfo},
      {"/report.ReportCopyService/Replace", [&] { c.ReplaceReportCopy(Bg(), P, "id-7", data, &out); }, isUpdate,
       kInfo},
  };
  // RunOperations resets out to null before each successful run, so a row that failed to decode
  // cannot pass on a value left by the row before.
  RunOperations(p, out, cases);
}

// One answer with count 12 and result "[]" serves both queries: each returns the count and decodes
// the result into out.
TEST_F(FacadeReport, QueriesReturnTheCountAndGetsTheRawBytes) {
  p.rec.SetAnswer([](const std::string&, grpc::ServerContext*, ::api::Response* r) {
    r->set_status(true);
    r->set_count(12);
    r->set_result("[]");
    return grpc::Status::OK;
  });
  // An empty project goes out as x-request-project "default".
  EXPECT_EQ(c.QueryReportCopy(Bg(), "", nullptr, &out), 12);
  EXPECT_EQ(out, json::array());
  EXPECT_EQ(p.rec.Last().metadata["x-request-project"], "default");
  EXPECT_EQ(c.QueryReport(Bg(), "p", nullptr, &out), 12);

  // Without a destination the bytes come back as they are, JSON or not.
  p.rec.SetAnswer(Succeed("not json"));
  // Without a destination GetReport returns the result bytes undecoded, so "not json" comes back
  // unchanged.
  EXPECT_EQ(c.GetReport(Bg(), "p", "r1", nullptr), "not json");
  // With a destination the same bytes must decode; they cannot, so the call fails with a message
  // starting "解析请求结果错误, " (rfind at 0 is a prefix test).
  auto e = Failure([&] { (void)c.GetReport(Bg(), "p", "r1", &out); });
  EXPECT_EQ(e.Message().rfind("解析请求结果错误, ", 0), 0u) << e.Message();
}

// Each call breaks one precondition and must fail with exactly the listed plain message before any
// request leaves; ExpectChecks then asserts the recorder saw no call. kNaN cannot be encoded as
// JSON, so it reaches the marshalling messages, while an empty id or null data reaches the
// emptiness ones.
TEST_F(FacadeReport, Checks) {
  ExpectChecks(p, {
                      {"id为空", [&] { (void)c.GetReport(Bg(), "p", "", &out); }},
                      {"id为空", [&] { c.DeleteReportCopy(Bg(), "p", "", &out); }},
                      {"id为空", [&] { c.UpdateReport(Bg(), "p", "", nullptr, &out); }},
                      {"更新数据为空", [&] { c.ReplaceReportCopy(Bg(), "p", "r", nullptr, &out); }},
                      {"marshal 更新数据为空", [&] { c.UpdateReportCopy(Bg(), "p", "r", kNaN, &out); }},
                      {"插入数据为空", [&] { c.CreateReport(Bg(), "p", nullptr, &out); }},
                      {"插入数据为空", [&] { c.BatchCreateReportCopy(Bg(), "p", nullptr, &out); }},
                      {"序列化插入数据为空", [&] { c.BatchCreateReport(Bg(), "p", kNaN, &out); }},
                      {"序列化查询参数为空, json: unsupported value: NaN",
                       [&] { (void)c.QueryReportCopy(Bg(), "p", kNaN, &out); }},
                  });
}

// FacadeWithClosedEtcd closes the etcd client right after construction, so no stub can be had. One
// query, one delete and one create must all fail with the same "获取客户端错误,grpc.Dial error: " prefix,
// whatever answer form their family uses.
TEST(FacadeReportStubs, AStubThatCannotBeHadFailsEveryFamily) {
  auto f = FacadeWithClosedEtcd();
  auto& c = *f.client;
  json out;
  for (const auto& run : std::vector<std::function<void()>>{
           [&] { (void)c.QueryReport(Bg(), "p", nullptr, &out); },
           [&] { c.DeleteReportCopy(Bg(), "p", "r", &out); },
           [&] { c.CreateReport(Bg(), "p", json(1), &out); },
       }) {
    auto e = Failure(run);
    EXPECT_EQ(e.Message().rfind("获取客户端错误,grpc.Dial error: ", 0), 0u) << e.Message();
  }
  // This test builds its own facade outside the fixture, so it must release it itself.
  f.cleanup();
}

}  // namespace
