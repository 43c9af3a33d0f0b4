// The data-acquisition client over a facade whose platform services are played in-process: which
// facade operation each (operation, table name) reaches, the error around a facade failure, the
// names that reach nothing, counts, raw bytes and targets.
#include <gtest/gtest.h>

#include "facade.h"
#include "flow/interfaces/interfaces.h"
#include "kit/errors/errors.h"
#include "kit/gofmt/gofmt.h"
#include "kit/logger/logger.h"

namespace {

using namespace apitest;
using nlohmann::json;

// An answer with status true, the given result and count.
Answer Answering(std::string result, int64_t count = 0) {
  // The lambda copies result and count so they outlive Answering. Status true marks the facade
  // answer as successful, and count fills the total that some queries report.
  return [result, count](const std::string&, grpc::ServerContext*, ::api::Response* r) {
    r->set_status(true);
    r->set_result(result);
    r->set_count(count);
    return grpc::Status::OK;
  };
}

// A well-formed RPC whose facade status is false; the client's error text uses the detail, not the
// info.
grpc::Status FailedAnswer(const std::string&, grpc::ServerContext*, ::api::Response* r) {
  r->set_status(false);
  r->set_code(kFailCode);
  r->set_info("信息");
  r->set_detail("细节");
  return grpc::Status::OK;
}


class DataAquisition : public ::testing::Test {
 protected:
  FacadePlatform p;
  // The client talks to the in-process facade, whose platform calls p.rec records and answers.
  std::shared_ptr<interfaces::DataAquisitionClient> dac = interfaces::NewDataAquisitionClient(p.facade.client);
  // The target each operation decodes its result into; it is reset before every case.
  json out;
};

// One operation with a table name, the platform method it must reach, and the format its failure
// must be wrapped in.
struct Case {
  std::string label;
  std::function<void()> run;
  const char* method;  // the facade's platform method
  const char* format;  // the error around a failure
};

TEST_F(DataAquisition, EachNameReachesItsOperationAndWrapsItsFailure) {
  auto& d = *dac;
  const json q = {{"limit", 1}};
  const json data = {{"a", 1}};
  const std::string P = "p1";
  // get captures name by value because the lambda it returns runs after get has returned; d, P and
  // this outlive the loop.
  auto get = [&](const char* name) { return [&d, &P, this, name] { (void)d.Get(Bg(), name, P, "id-7", &out); }; };
  auto query = [&](const char* name) { return [&, name] { (void)d.Query(Bg(), name, P, q, &out); }; };
  auto post = [&](const char* name) { return [&, name] { d.Post(Bg(), name, P, data, &out); }; };
  // Every name each operation accepts, plus the fixed-table operations. A failure's message is the
  // format with "%s" replaced by the failure text.
  std::vector<Case> cases = {
      {"Get user", get("user"), "/core.UserService/Get", "调用用户详情grpc错误,%s"},
      {"Get role", get("role"), "/core.RoleService/Get", "调用角色详情grpc错误,%s"},
      {"Get dept", get("dept"), "/core.DeptService/Get", "调用部门详情grpc错误,%s"},
      {"Get flow", get("flow"), "/flow.FlowService/Get", "调用流程详情grpc错误,%s"},
      {"Get table", get("table"), "/core.TableSchemaService/Get", "调用工作表详情grpc错误,%s"},
      {"Get report", get("report"), "/report.ReportService/Get", "调用报表详情grpc错误,%s"},
      {"Get warning", get("warning"), "/warning.WarnService/Get", "调用报警详情grpc错误,%s"},
      {"Get flowTask", get("flowTask"), "/flow.FlowTaskService/Get", "调用流程任务存储grpc错误,%s"},
      {"Get taskManager", get("taskManager"), "/core.TaskManagerService/Get", "调用任务管理详情grpc错误,%s"},
      {"Get systemVariable", get("systemVariable"), "/core.SystemVariableService/Get", "调用系统变量详情grpc错误,%s"},
      {"Query log", query("log"), "/core.LogService/Query", "调用日志grpc错误,%s"},
      {"Query flow", query("flow"), "/flow.FlowService/Query", "调用流程grpc错误,%s"},
      {"Query rule", query("rule"), "/warning.RuleService/Query", "调用报警规则grpc错误,%s"},
      {"Query user", query("user"), "/core.UserService/Query", "调用用户grpc错误,%s"},
      {"Query table", query("table"), "/core.TableSchemaService/Query", "调用工作表grpc错误,%s"},
      {"Query report", query("report"), "/report.ReportService/Query", "调用报表grpc错误,%s"},
      {"Query reportCopy", query("reportCopy"), "/report.ReportCopyService/Query", "调用报表副本grpc错误,%s"},
      {"Query message", query("message"), "/core.MessageService/Query", "调用站内信grpc错误,%s"},
      {"Query setting", query("setting"), "/core.SettingService/Query", "调用系统配置grpc错误,%s"},
      {"Query warning", query("warning"), "/warning.WarnService/Query", "调用报警 grpc错误,%s"},
      {"Query flowTask", query("flowTask"), "/flow.FlowTaskService/Query", "调用流程任务 grpc错误,%s"},
      {"Query statsQuery", query("statsQuery"), "/core.TableSchemaService/StatsQuery", "调用在线设备统计grpc错误,%s"},
      {"Query taskManager", query("taskManager"), "/core.TaskManagerService/Query", "调用任务管理grpc错误,%s"},
      {"Query systemVariable", query("systemVariable"), "/core.SystemVariableService/Query",
       "调用系统变量grpc错误,%s"},
      {"Post table", post("table"), "/core.TableSchemaService/Create", "调用工作表存储grpc错误,%s"},
      {"Post report", post("report"), "/report.ReportService/Create", "调用报表存储grpc错误,%s"},
      {"Post reportBatch", post("reportBatch"), "/report.ReportService/BatchCreate", "调用报表批量存储grpc错误,%s"},
      {"Post reportCopyBatch", post("reportCopyBatch"), "/report.ReportCopyService/BatchCreate",
       "调用报表副本存储grpc错误,%s"},
      {"Post message", post("message"), "/core.MessageService/Create", "调用站内信存储grpc错误,%s"},
      {"Post warning", post("warning"), "/warning.WarnService/Create", "调用报警存储grpc错误,%s"},
      {"Post flowTask", post("flowTask"), "/flow.FlowTaskService/Create", "调用流程任务存储grpc错误,%s"},
      {"Post dataQuery", post("dataQuery"), "/core.DataQueryService/PostQuery", "调用历史数据查询grpc错误,%s"},
      {"Post flowBatch", post("flowBatch"), "/flow.FlowService/BatchCreate", "调用流程批量存储grpc错误,%s"},
      {"Post ruleBatch", post("ruleBatch"), "/warning.RuleService/BatchCreate", "调用报警规则批量grpc错误,%s"},
      {"Post dataLatest", post("dataLatest"), "/core.DataQueryService/PostLatest", "调用最新数据查询grpc错误,%s"},
      {"Post taskManager", post("taskManager"), "/core.TaskManagerService/Create", "调用任务管理存储grpc错误,%s"},
      {"Post warningBatch", post("warningBatch"), "/warning.WarnService/BatchCreate", "调用报警批量grpc错误,%s"},
      {"Post flowTaskBatch", post("flowTaskBatch"), "/flow.FlowTaskService/BatchCreate",
       "调用流程任务批量grpc错误,%s"},
      {"Post systemVariable", post("systemVariable"), "/core.SystemVariableService/Create",
       "调用系统变量存储grpc错误,%s"},
      {"Post flowTriggerRecord", post("flowTriggerRecord"), "/flow.FlowTriggerRecordService/Create",
       "调用流程触发记录存储grpc错误,%s"},
      {"Update flow", [&] { d.Update(Bg(), "flow", P, "id-7", data, &out); }, "/flow.FlowService/Update",
       "调用流程修改grpc错误,%s"},
      {"Update taskManager", [&] { d.Update(Bg(), "taskManager", P, "id-7", data, &out); },
       "/core.TaskManagerService/Update", "调用任务管理修改grpc错误,%s"},
      {"Update systemVariable", [&] { d.Update(Bg(), "systemVariable", P, "id-7", data, &out); },
       "/core.SystemVariableService/Update", "调用系统变量修改grpc错误,%s"},
      {"Delete table", [&] { d.Delete(Bg(), "table", P, "id-7", &out); }, "/core.TableSchemaService/Delete",
       "调用工作表删除grpc错误,%s"},
      {"Delete taskManager", [&] { d.Delete(Bg(), "taskManager", P, "id-7", &out); },
       "/core.TaskManagerService/Delete", "调用任务管理删除grpc错误,%s"},
      {"Replace taskManager", [&] { d.Replace(Bg(), "taskManager", P, "id-7", data, &out); },
       "/core.TaskManagerService/Replace", "调用任务管理替换grpc错误,%s"},
      {"Delete systemVariable", [&] { d.Delete(Bg(), "systemVariable", P, "id-7", &out); },
       "/core.SystemVariableService/Delete", "调用系统变量删除grpc错误,%s"},
      {"GetData", [&] { (void)d.GetData(Bg(), P, "t1", "id-7", &out); }, "/core.TableDataService/Get",
       "调用工作表记录详情grpc错误,%s"},
      {"QueryData", [&] { d.QueryData(Bg(), P, "t1", q, &out); }, "/core.TableDataService/Query",
       "调用工作表记录grpc错误,%s"},
      {"PostData", [&] { d.PostData(Bg(), P, "t1", data, &out); }, "/core.TableDataService/Create",
       "调用工作表记录存储grpc错误,%s"},
      {"UpdateData", [&] { d.UpdateData(Bg(), P, "t1", "id-7", data, &out); }, "/core.TableDataService/Update",
       "调用工作表记录修改grpc错误,%s"},
      {"ReplaceData", [&] { d.ReplaceData(Bg(), P, "t1", "id-7", data, &out); }, "/core.TableDataService/Replace",
       "调用工作表记录替换grpc错误,%s"},
      {"DeleteData", [&] { d.DeleteData(Bg(), P, "t1", "id-7", &out); }, "/core.TableDataService/Delete",
       "调用工作表记录删除grpc错误,%s"},
      {"UpdateManyData", [&] { d.UpdateManyData(Bg(), P, "t1", q, data, &out); },
       "/core.TableDataService/UpdateMany", "调用工作表批量修改 grpc错误,%s"},
      {"SaveManyData", [&] { d.SaveManyData(Bg(), P, "t1", json::array({data}), &out); },
       "/core.TableDataService/CreateMany", "调用工作表批量增加 grpc错误,%s"},
      {"DeleteManyData", [&] { d.DeleteManyData(Bg(), P, "t1", q, &out); }, "/core.TableDataService/DeleteMany",
       "调用工作表批量删除 grpc错误,%s"},
      {"GetWarn", [&] { (void)d.GetWarn(Bg(), P, "1", "id-7", &out); }, "/warning.WarnService/Get",
       "调用报警详情grpc错误,%s"},
      {"QueryWarn", [&] { (void)d.QueryWarn(Bg(), P, "tk", "1", q, &out); }, "/warning.WarnService/Query",
       "调用报警grpc错误,%s"},
      {"GetPermissionFilter warningFilter",
       [&] { d.GetPermissionFilter(Bg(), "warningFilter", P, "user-token", &out); },
       "/core.TableDataService/GetWarningFilterIDs", "调用查询当前登录用户报警权限数据详情grpc错误,%s"},
      {"GetPermissionFilter adminRoleCheck",
       [&] { d.GetPermissionFilter(Bg(), "adminRoleCheck", P, "user-token", &out); },
       "/core.RoleService/AdminRoleCheck", "调用超管权限检测grpc错误,%s"},
      {"BatchCommand", [&] { d.BatchCommand(Bg(), P, data, &out); }, "/driver.DriverService/BatchCommand",
       "调用BatchCommand grpc错误,%s"},
      {"ChangeCommand", [&] { d.ChangeCommand(Bg(), P, "id-7", data, &out); }, "/driver.DriverService/ChangeCommand",
       "调用ChangeCommand grpc错误,%s"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    // The answer's result names the method, so the decoded out shows which call answered.
    p.rec.SetAnswer(Answering(std::string(R"({"from":")") + k.method + "\"}"));
    // Cleared so that a case which decodes nothing would show up.
    out = nullptr;
    k.run();
    auto seen = p.rec.Last();
    EXPECT_EQ(seen.method, k.method);
    // The project travels in the x-request-project metadata.
    EXPECT_EQ(seen.metadata["x-request-project"], "p1");
    EXPECT_EQ(out, json({{"from", k.method}}));

    p.rec.SetAnswer(FailedAnswer);
    // A false facade status becomes "响应不成功, 细节" (not successful, followed by the detail) inside
    // each operation's own format.
    EXPECT_EQ(PlainFailure(k.run), kit::gofmt::Sprintf(k.format, "响应不成功, 细节"));
  }
}

// Names outside an operation's table send nothing, return empty text or zero, leave the target
// untouched and do not fail. This covers plural or capitalised names and names listed only for
// other operations, such as Post "user".
TEST_F(DataAquisition, NamesOutsideTheTablesReachNothingAndSucceed) {
  auto& d = *dac;
  out = "untouched";
  LogCapture log;
  const auto level = kit::logger::GetLevel();
  // Level 5 is debug, so the unknown-name message reaches the capture; the previous level is
  // restored afterwards.
  kit::logger::SetLevel(5);  // debug
  EXPECT_EQ(d.Get(Bg(), "users", "p1", "id-7", &out), "");
  EXPECT_EQ(d.Get(Bg(), "User", "p1", "id-7", &out), "");
  EXPECT_EQ(d.Query(Bg(), "Flow", "p1", nullptr, &out), 0);
  d.Post(Bg(), "user", "p1", json::object(), &out);
  d.Update(Bg(), "table", "p1", "id-7", json::object(), &out);
  d.Delete(Bg(), "flow", "p1", "id-7", &out);
  d.Replace(Bg(), "flow", "p1", "id-7", json::object(), &out);
  d.GetPermissionFilter(Bg(), "other", "p1", "tk", &out);
  kit::logger::SetLevel(level);
  EXPECT_TRUE(p.rec.Calls().empty());
  EXPECT_EQ(out, "untouched");
  EXPECT_NE(log.Text().find("users"), std::string::npos) << "an unknown name is logged at debug level";
}

TEST_F(DataAquisition, CountsAreThePlatformsTotalWhereTheOperationReportsOne) {
  auto& d = *dac;
  // The platform reports a total of 7 for every query.
  p.rec.SetAnswer(Answering(R"([{"id":"u1"}])", 7));
  // The user query reports no total and returns 0, though it still decodes the list.
  EXPECT_EQ(d.Query(Bg(), "user", "p1", nullptr, &out), 0);
  EXPECT_EQ(out, json::parse(R"([{"id":"u1"}])")) << "the list is decoded all the same";
  // The flow query passes the total on.
  EXPECT_EQ(d.Query(Bg(), "flow", "p1", nullptr, &out), 7);

  // "warning" through Query and QueryWarn with an empty token and archive: the same call.
  EXPECT_EQ(d.Query(Bg(), "warning", "p1", nullptr, &out), 7);
  auto viaQuery = p.rec.Last();
  EXPECT_EQ(d.QueryWarn(Bg(), "p1", "", "", nullptr, &out), 7);
  auto viaQueryWarn = p.rec.Last();
  EXPECT_EQ(viaQuery.method, viaQueryWarn.method);
  // Query "warning" and QueryWarn with empty token and archive send the same method, the same
  // serialised request and the same authorization metadata.
  EXPECT_TRUE(viaQuery.request->SerializeAsString() == viaQueryWarn.request->SerializeAsString());
  EXPECT_EQ(viaQuery.metadata["authorization"], viaQueryWarn.metadata["authorization"]);
}

TEST_F(DataAquisition, GetsReturnThePlatformsBytesAndDecodeOnlyIntoAGivenTarget) {
  auto& d = *dac;
  const std::string raw = R"({"id": "w1",  "n": 1})";
  p.rec.SetAnswer(Answering(raw));
  // With no target, Get returns the bytes untouched, blanks included; Get "warning" sends an empty
  // archive, while GetWarn passes its own.
  EXPECT_EQ(d.Get(Bg(), "warning", "p1", "w1", nullptr), raw);
  EXPECT_EQ(p.rec.Last().Request<::warning::GetOrDeleteWarningRequest>().archive(), "");
  EXPECT_EQ(d.GetWarn(Bg(), "p1", "arch", "w1", &out), raw);
  EXPECT_EQ(p.rec.Last().Request<::warning::GetOrDeleteWarningRequest>().archive(), "arch");
  // With a target, the same bytes are also decoded.
  EXPECT_EQ(out, json({{"id", "w1"}, {"n", 1.0}}));

  // Not JSON: a Get without a target still answers the bytes; every other operation decodes
  // the answer even without a target, and fails.
  p.rec.SetAnswer(Answering("not json"));
  // A Get without a target returns non-JSON bytes without trying to decode them.
  EXPECT_EQ(d.GetData(Bg(), "p1", "t1", "r1", nullptr), "not json");
  auto text = PlainFailure([&] { d.Post(Bg(), "table", "p1", json::object(), nullptr); });
  // Post decodes even without a target, so the non-JSON answer fails with a parse error inside its
  // format.
  EXPECT_EQ(text.rfind("调用工作表存储grpc错误,解析请求结果错误, ", 0), 0u) << text;
}

TEST_F(DataAquisition, TheDataSourceProxyRelaysTheInterfacesAnswerOrNothing) {
  p.rec.SetAnswer(Answering("body"));
  // The HTTP code and headers come from the data proxy play, while the body comes from the
  // recorded answer's result.
  p.dataProxy.SetHttp(201, R"({"X-A":["1"]})");
  const std::map<std::string, json> data = {{"a", 1}};
  // DataSourceProxy returns code, headers and body as bytes.
  auto r = dac->DataSourceProxy(Bg(), "p1", "op-1", &data);
  EXPECT_EQ(r.Code, 201);
  EXPECT_EQ(std::string(r.Headers.begin(), r.Headers.end()), R"({"X-A":["1"]})");
  EXPECT_EQ(std::string(r.Body.begin(), r.Body.end()), "body");
  auto seen = p.rec.Last();
  EXPECT_EQ(seen.method, "/dataService.DataService/Proxy");
  EXPECT_EQ(seen.metadata["x-request-project"], "p1");
  EXPECT_EQ(seen.Request<::dataService::Request>().key(), "op-1");
  // The key carries the operation id, and the data is the map as JSON text.
  EXPECT_EQ(seen.Request<::dataService::Request>().data(), R"({"a":1})");

  p.rec.SetAnswer(FailedAnswer);
  // A false status is wrapped as a data-interface error.
  EXPECT_EQ(PlainFailure([&] { (void)dac->DataSourceProxy(Bg(), "p1", "op-1", &data); }),
            "调用数据接口grpc错误,响应不成功, 细节");
}

TEST_F(DataAquisition, AFacadeInputCheckIsWrappedAndSendsNothing) {
  // The facade's input checks refuse an empty id, an empty token and null data, each with its own
  // text inside the operation's format.
  EXPECT_EQ(PlainFailure([&] { (void)dac->Get(Bg(), "user", "p1", "", &out); }), "调用用户详情grpc错误,id为空");
  EXPECT_EQ(PlainFailure([&] { dac->GetPermissionFilter(Bg(), "adminRoleCheck", "p1", "", &out); }),
            "调用超管权限检测grpc错误,无Token认证信息");
  EXPECT_EQ(PlainFailure([&] { (void)dac->DataSourceProxy(Bg(), "p1", "op-1", nullptr); }),
            "调用数据接口grpc错误,请求数据为空");
  // None of these reached the platform.
  EXPECT_TRUE(p.rec.Calls().empty());
}

}  // namespace
