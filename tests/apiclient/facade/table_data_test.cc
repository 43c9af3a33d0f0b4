// Table-data, tag and command operations: the method and request of each, its checks in its own
// order, the info form of a failed answer.
#include <gtest/gtest.h>

#include <limits>

#include "apiclient/call.h"
#include "facade.h"

namespace {

using namespace apitest;
using apiclient::Client;
using nlohmann::json;

using FacadeTableData = FacadeTest;

// All table-data, tag and command operations use the info failure form. Their requests are core
// messages that carry the table "t1" next to the query, id or data, rather than the common api
// messages.
TEST_F(FacadeTableData, EveryOperationSendsItsRequestToItsMethod) {
  const json query = {{"filter", {{"a", 1}}}};
  const json data = {{"name", "n1"}};
  // These are compared as strings with what the client sends, so key order and the absence of
  // spaces matter.
  const std::string queryText = R"({"filter":{"a":1}})";
  const std::string dataText = R"({"name":"n1"})";
  // Query, QueryByTableId and DeleteMany all send a QueryDataRequest, so they share this check.
  auto isQuery = [&](const SeenCall& s) {
    EXPECT_EQ(s.Request<::core::QueryDataRequest>().table(), "t1");
    EXPECT_EQ(s.Request<::core::QueryDataRequest>().query(), queryText);
  };
  // Get, Delete, FindTagByID and FindCommandByID send a GetOrDeleteDataRequest holding table and
  // record id.
  auto isRecord = [](const SeenCall& s) {
    EXPECT_EQ(s.Request<::core::GetOrDeleteDataRequest>().table(), "t1");
    EXPECT_EQ(s.Request<::core::GetOrDeleteDataRequest>().id(), "r1");
  };
  auto isUpdate = [&](const SeenCall& s) {
    const auto& r = s.Request<::core::UpdateDataRequest>();
    EXPECT_EQ(r.table(), "t1");
    EXPECT_EQ(r.id(), "r1");
    EXPECT_EQ(r.data(), dataText);
  };
  auto isCreate = [&](const SeenCall& s) {
    EXPECT_EQ(s.Request<::core::CreateDataRequest>().table(), "t1");
    EXPECT_EQ(s.Request<::core::CreateDataRequest>().data(), dataText);
  };
  const std::string P = "p1";
  // raw takes the bytes that Get and FindTagByID return; this table checks only the request and
  // the decoded out.
  std::string raw;
  std::vector<OpCase> cases = {
      {"/core.TableDataService/Query", [&] { c.QueryTableData(Bg(), P, "t1", query, &out); }, isQuery, kInfo},
      {"/core.TableDataService/QueryByTableId", [&] { c.QueryTableDataByTableId(Bg(), P, "t1", query, &out); },
       isQuery, kInfo},
      {"/core.TableDataService/Get", [&] { raw = c.GetTableData(Bg(), P, "t1", "r1", &out); }, isRecord, kInfo},
      {"/core.TableDataService/Delete", [&] { c.DeleteTableData(Bg(), P, "t1", "r1", &out); }, isRecord, kInfo},
      {"/core.TableDataService/DeleteMany", [&] { c.DeleteManyTableData(Bg(), P, "t1", query, &out); }, isQuery,
       kInfo},
      {"/core.TableDataService/Update", [&] { c.UpdateTableData(Bg(), P, "t1", "r1", data, &out); }, isUpdate, kInfo},
      {"/core.TableDataService/Replace", [&] { c.ReplaceTableData(Bg(), P, "t1", "r1", data, &out); }, isUpdate,
       kInfo},
      {"/core.TableDataService/Create", [&] { c.CreateTableData(Bg(), P, "t1", data, &out); }, isCreate, kInfo},
      {"/core.TableDataService/CreateMany", [&] { c.CreateManyTableData(Bg(), P, "t1", data, &out); }, isCreate,
       kInfo},
      {"/core.TableDataService/UpdateMany", [&] { c.UpdateManyTableData(Bg(), P, "t1", query, data, &out); },
       [&](const SeenCall& s) {
         // UpdateMany carries both the query text and the data text in one MultiUpdateDataRequest.
         const auto& r = s.Request<::core::MultiUpdateDataRequest>();
         EXPECT_EQ(r.table(), "t1");
         EXPECT_EQ(r.query(), queryText);
         EXPECT_EQ(r.data(), dataText);
       },
       kInfo},
      {"/core.TableDataService/FindTableDataDeptByDeptIDs",
       [&] { c.FindTableDataDeptByDeptIDs(Bg(), P, {{"d1", 1}, {"d2", "x"}}, &out); },
       [](const SeenCall& s) { EXPECT_EQ(s.Request<::api::CreateRequest>().data(), R"({"d1":1,"d2":"x"})"); },
       kInfo},
      {"/core.TableDataService/FindTagByID", [&] { raw = c.FindTagByID(Bg(), P, "t1", "r1", &out); }, isRecord,
       kInfo},
      {"/core.TableDataService/FindCommandByID", [&] { c.FindTableDataCommandById(Bg(), P, "t1", "r1", &out); },
       isRecord, kInfo},
      {"/core.TableSchemaService/FindCommandByID", [&] { c.FindTableCommandById(Bg(), P, "t1", &out); },
       [](const SeenCall& s) { EXPECT_EQ(s.Request<::api::GetOrDeleteRequest>().id(), "t1"); }, kInfo},
  };
  // Among the rows, FindTableCommandById goes to TableSchemaService with only the id "t1".
  // FindTableDataDeptByDeptIDs marshals its mixed-type object into a generic CreateRequest, giving
  // {"d1":1,"d2":"x"}.
  RunOperations(p, out, cases);
}

// GetWarningFilterIDs authorizes with the caller's token instead of the service's own "project-"
// token that the other operations use.
TEST_F(FacadeTableData, TheCallersTokenFindsTheWarningFilter) {
  c.GetWarningFilterIDs(Bg(), "", "user-token", &out);
  auto seen = p.rec.Last();
  EXPECT_EQ(seen.method, "/core.TableDataService/GetWarningFilterIDs");
  EXPECT_EQ(seen.metadata["authorization"], "user-token");
  // A count of 2 would mean the service's token was sent alongside the caller's.
  EXPECT_EQ(seen.authorizations, 1u) << "not the service's token besides";
  EXPECT_EQ(seen.metadata["x-request-project"], "default");
  // The default answer's result is "{}", so out decodes to an empty object.
  EXPECT_EQ(out, json::object());
}

// Each operation validates its arguments in its own order, so when several are bad, the first one
// checked decides the message. QueryTableData with an empty table and a NaN query fails on the
// table. DeleteManyTableData with the same pair fails on the query first, and only with a null
// query does the empty table show. UpdateTableData checks table, then data, then id, then
// marshalling. ReplaceTableData checks data before table, and QueryTableDataByTableId reports its
// empty table as 记录id为空.
TEST_F(FacadeTableData, ChecksRunInEachOperationsOwnOrder) {
  // data is valid and non-null, so the cases that use it isolate the id or table check.
  const json data = {{"a", 1}};
  ExpectChecks(p, {
                      {"表为空", [&] { c.QueryTableData(Bg(), "p", "", kNaN, &out); }},
                      {"记录id为空", [&] { c.QueryTableDataByTableId(Bg(), "p", "", nullptr, &out); }},
                      {"表为空", [&] { c.GetTableData(Bg(), "p", "", "", &out); }},
                      {"id为空", [&] { c.DeleteTableData(Bg(), "p", "t", "", &out); }},
                      {"序列化查询参数为空, json: unsupported value: NaN",
                       [&] { c.DeleteManyTableData(Bg(), "p", "", kNaN, &out); }},
                      {"表为空", [&] { c.DeleteManyTableData(Bg(), "p", "", nullptr, &out); }},
                      {"表为空", [&] { c.UpdateTableData(Bg(), "p", "", "r", nullptr, &out); }},
                      {"更新数据为空", [&] { c.UpdateTableData(Bg(), "p", "t", "", nullptr, &out); }},
                      {"id为空", [&] { c.UpdateTableData(Bg(), "p", "t", "", data, &out); }},
                      {"marshal 更新数据为空", [&] { c.UpdateTableData(Bg(), "p", "t", "r", kNaN, &out); }},
                      {"更新数据为空", [&] { c.ReplaceTableData(Bg(), "p", "", "r", nullptr, &out); }},
                      {"表为空", [&] { c.ReplaceTableData(Bg(), "p", "", "", data, &out); }},
                      {"表为空", [&] { c.CreateTableData(Bg(), "p", "", nullptr, &out); }},
                      {"插入数据为空", [&] { c.CreateManyTableData(Bg(), "p", "t", nullptr, &out); }},
                      {"marshal 插入数据为空", [&] { c.CreateTableData(Bg(), "p", "t", kNaN, &out); }},
                      {"序列化查询参数为空, json: unsupported value: NaN",
                       [&] { c.UpdateManyTableData(Bg(), "p", "", kNaN, data, &out); }},
                      {"序列化查询参数为空, json: unsupported value: NaN",
                       [&] { c.FindTableDataDeptByDeptIDs(Bg(), "p", {{"d", kNaN}}, &out); }},
                      {"无Token认证信息", [&] { c.GetWarningFilterIDs(Bg(), "p", "", &out); }},
                      {"表为空", [&] { c.FindTagByID(Bg(), "p", "", "", &out); }},
                      {"资产id为空", [&] { c.FindTagByID(Bg(), "p", "t", "", &out); }},
                      {"表或记录id为空", [&] { c.FindTableDataCommandById(Bg(), "p", "t", "", &out); }},
                      {"表或记录id为空", [&] { c.FindTableDataCommandById(Bg(), "p", "", "r", &out); }},
                      {"id为空", [&] { c.FindTableCommandById(Bg(), "p", "", &out); }},
                  });
}

// UpdateMany rejects neither a null query nor null data; each is marshalled to the text "null" and
// sent.
TEST_F(FacadeTableData, AnAbsentChangeOfManyRecordsGoesOutAsNull) {
  c.UpdateManyTableData(Bg(), "p", "t", nullptr, nullptr, &out);
  EXPECT_EQ(p.rec.Last().Request<::core::MultiUpdateDataRequest>().data(), "null");
  EXPECT_EQ(p.rec.Last().Request<::core::MultiUpdateDataRequest>().query(), "null");
}

// With a destination, a result that does not decode throws before GetTableData returns. The
// assignment to raw therefore never runs, and raw keeps "unset".
TEST_F(FacadeTableData, GetReturnsTheRawBytesOrNoneWhenTheyDoNotDecode) {
  p.rec.SetAnswer(Succeed("not json"));
  EXPECT_EQ(c.GetTableData(Bg(), "p", "t", "r", nullptr), "not json");
  std::string raw = "unset";
  auto e = Failure([&] { raw = c.GetTableData(Bg(), "p", "t", "r", &out); });
  EXPECT_EQ(e.Message().rfind("解析请求结果错误, ", 0), 0u) << e.Message();
  EXPECT_EQ(raw, "unset");
}

}  // namespace
