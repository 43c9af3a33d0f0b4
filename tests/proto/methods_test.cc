// Every RPC of every schema, checked against the generated descriptors: full method name, request
// and answer types, streaming flags, and the declaration order of services and RPCs.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/protox/descriptors.h"

namespace {

// Derived from the descriptor's two streaming flags: both set gives kBidi, only client gives
// kClientStream, only server gives kServerStream, neither gives kUnary. PrintTo shows the value as
// its number, 0 to 3.
enum Kind { kUnary, kClientStream, kServerStream, kBidi };

// One row per RPC. full_name is the "/package.Service/Method" path that gRPC routes calls by, the
// same form the generic call in the driver test uses.
struct Method {
  std::string full_name;
  // The input type's full name. For the driver's bidi streams this is the Result message, because
  // the driver is the client that sends results while the server sends requests.
  std::string request;
  std::string response;
  Kind kind;

  // The defaulted comparison checks all four members, so any differing field makes the whole row
  // unequal.
  bool operator==(const Method&) const = default;
};

// googletest finds this overload by argument-dependent lookup, so a failing row is printed as text
// rather than as raw bytes.
void PrintTo(const Method& m, std::ostream* os) {
  *os << m.full_name << " (" << m.request << ") -> (" << m.response << ") kind " << m.kind;
}

// In schema order: files as SchemaFiles lists them, then services and RPCs as declared.
const std::vector<Method> kMethods = {
    {"/driver.DriverService/HealthCheck", "driver.HealthCheckRequest", "driver.HealthCheckResponse", kUnary},
    {"/driver.DriverService/Event", "driver.Request", "driver.Response", kUnary},
    {"/driver.DriverService/CommandLog", "driver.Request", "driver.Response", kUnary},
    {"/driver.DriverService/UpdateTableData", "driver.Request", "driver.Response", kUnary},
    {"/driver.DriverService/SchemaStream", "driver.SchemaResult", "driver.SchemaRequest", kBidi},
    {"/driver.DriverService/StartStream", "driver.StartResult", "driver.StartRequest", kBidi},
    {"/driver.DriverService/RunStream", "driver.RunResult", "driver.RunRequest", kBidi},
    {"/driver.DriverService/WriteTagStream", "driver.RunResult", "driver.RunRequest", kBidi},
    {"/driver.DriverService/BatchRunStream", "driver.BatchRunResult", "driver.BatchRunRequest", kBidi},
    {"/driver.DriverService/DebugStream", "driver.Debug", "driver.Debug", kBidi},
    {"/driver.DriverService/HttpProxyStream", "driver.HttpProxyResult", "driver.HttpProxyRequest", kBidi},
    {"/driver.DriverService/BatchCommand", "api.CreateRequest", "api.Response", kUnary},
    {"/driver.DriverService/ChangeCommand", "api.UpdateRequest", "api.Response", kUnary},
    {"/driver.DriverService/HttpProxy", "driver.ClientHttpProxyRequest", "api.Response", kUnary},
    {"/core.AppService/GetToken", "api.TokenRequest", "api.Response", kUnary},
    {"/core.AppService/Query", "api.QueryRequest", "api.Response", kUnary},
    {"/core.AppService/Get", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/core.LogService/Create", "api.CreateRequest", "api.Response", kUnary},
    {"/core.LogService/Get", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/core.LogService/Query", "api.QueryRequest", "api.Response", kUnary},
    {"/core.UserService/Query", "api.QueryRequest", "api.Response", kUnary},
    {"/core.UserService/Get", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/core.UserService/Delete", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/core.UserService/Update", "api.UpdateRequest", "api.Response", kUnary},
    {"/core.UserService/Replace", "api.UpdateRequest", "api.Response", kUnary},
    {"/core.UserService/Create", "api.CreateRequest", "api.Response", kUnary},
    {"/core.UserService/GetCurrentUserInfo", "core.LoginUserRequest", "api.Response", kUnary},
    {"/core.TableSchemaService/Query", "api.QueryRequest", "api.Response", kUnary},
    {"/core.TableSchemaService/QueryDeviceByDriverAndGroup", "core.GetDeviceRequest", "api.Response", kUnary},
    {"/core.TableSchemaService/QueryEmulator", "api.QueryRequest", "api.Response", kUnary},
    {"/core.TableSchemaService/Get", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/core.TableSchemaService/Delete", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/core.TableSchemaService/Update", "api.UpdateRequest", "api.Response", kUnary},
    {"/core.TableSchemaService/Replace", "api.UpdateRequest", "api.Response", kUnary},
    {"/core.TableSchemaService/Create", "api.CreateRequest", "api.Response", kUnary},
    {"/core.TableSchemaService/StatsQuery", "api.QueryRequest", "api.Response", kUnary},
    {"/core.TableSchemaService/FindCommandByID", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/core.TableDataService/Query", "core.QueryDataRequest", "api.Response", kUnary},
    {"/core.TableDataService/QueryByTableId", "core.QueryDataRequest", "api.Response", kUnary},
    {"/core.TableDataService/Get", "core.GetOrDeleteDataRequest", "api.Response", kUnary},
    {"/core.TableDataService/Delete", "core.GetOrDeleteDataRequest", "api.Response", kUnary},
    {"/core.TableDataService/DeleteMany", "core.QueryDataRequest", "api.Response", kUnary},
    {"/core.TableDataService/Update", "core.UpdateDataRequest", "api.Response", kUnary},
    {"/core.TableDataService/Replace", "core.UpdateDataRequest", "api.Response", kUnary},
    {"/core.TableDataService/Create", "core.CreateDataRequest", "api.Response", kUnary},
    {"/core.TableDataService/CreateMany", "core.CreateDataRequest", "api.Response", kUnary},
    {"/core.TableDataService/FindTableDataDeptByDeptIDs", "api.CreateRequest", "api.Response", kUnary},
    {"/core.TableDataService/UpdateMany", "core.MultiUpdateDataRequest", "api.Response", kUnary},
    {"/core.TableDataService/GetWarningFilterIDs", "api.EmptyRequest", "api.Response", kUnary},
    {"/core.TableDataService/FindTagByID", "core.GetOrDeleteDataRequest", "api.Response", kUnary},
    {"/core.TableDataService/FindCommandByID", "core.GetOrDeleteDataRequest", "api.Response", kUnary},
    {"/core.TableRecordService/Query", "api.QueryRequest", "api.Response", kUnary},
    {"/core.TableRecordService/Get", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/core.TableRecordService/Delete", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/core.TableRecordService/Update", "api.UpdateRequest", "api.Response", kUnary},
    {"/core.TableRecordService/Replace", "api.UpdateRequest", "api.Response", kUnary},
    {"/core.TableRecordService/Create", "api.CreateRequest", "api.Response", kUnary},
    {"/core.MessageService/Create", "api.CreateRequest", "api.Response", kUnary},
    {"/core.MessageService/Query", "api.QueryRequest", "api.Response", kUnary},
    {"/core.DataQueryService/PostLatest", "api.CreateRequest", "api.Response", kUnary},
    {"/core.DataQueryService/GetQuery", "api.QueryRequest", "api.Response", kUnary},
    {"/core.DataQueryService/PostQuery", "api.CreateRequest", "api.Response", kUnary},
    {"/core.RoleService/Query", "api.QueryRequest", "api.Response", kUnary},
    {"/core.RoleService/Get", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/core.RoleService/AdminRoleCheck", "api.EmptyRequest", "api.Response", kUnary},
    {"/core.CatalogService/Query", "api.QueryRequest", "api.Response", kUnary},
    {"/core.CatalogService/Get", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/core.DeptService/Query", "api.QueryRequest", "api.Response", kUnary},
    {"/core.DeptService/Get", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/core.SettingService/Query", "api.QueryRequest", "api.Response", kUnary},
    {"/core.SystemVariableService/Query", "api.QueryRequest", "api.Response", kUnary},
    {"/core.SystemVariableService/Get", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/core.SystemVariableService/Delete", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/core.SystemVariableService/Update", "api.UpdateRequest", "api.Response", kUnary},
    {"/core.SystemVariableService/Replace", "api.UpdateRequest", "api.Response", kUnary},
    {"/core.SystemVariableService/Create", "api.CreateRequest", "api.Response", kUnary},
    {"/core.BackupService/Query", "api.QueryRequest", "api.Response", kUnary},
    {"/core.BackupService/Get", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/core.BackupService/Delete", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/core.BackupService/Update", "api.UpdateRequest", "api.Response", kUnary},
    {"/core.BackupService/Import", "api.QueryRequest", "api.Response", kUnary},
    {"/core.BackupService/Export", "api.QueryRequest", "api.Response", kUnary},
    {"/core.BackupService/Upload", "core.UploadFileRequest", "api.Response", kClientStream},
    {"/core.BackupService/Download", "api.GetOrDeleteRequest", "core.DownloadFileResponse", kServerStream},
    {"/core.TaskManagerService/Query", "api.QueryRequest", "api.Response", kUnary},
    {"/core.TaskManagerService/Get", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/core.TaskManagerService/Delete", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/core.TaskManagerService/Update", "api.UpdateRequest", "api.Response", kUnary},
    {"/core.TaskManagerService/Replace", "api.UpdateRequest", "api.Response", kUnary},
    {"/core.TaskManagerService/Create", "api.CreateRequest", "api.Response", kUnary},
    {"/spm.UserService/GetToken", "api.TokenRequest", "api.Response", kUnary},
    {"/spm.ProjectService/Query", "api.QueryRequest", "api.Response", kUnary},
    {"/spm.ProjectService/Get", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/spm.ProjectService/Delete", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/spm.ProjectService/Update", "api.UpdateRequest", "api.Response", kUnary},
    {"/spm.ProjectService/Replace", "api.UpdateRequest", "api.Response", kUnary},
    {"/spm.ProjectService/Create", "api.CreateRequest", "api.Response", kUnary},
    {"/spm.SettingService/Query", "api.QueryRequest", "api.Response", kUnary},
    {"/engine.EngineService/Run", "engine.RunRequest", "engine.RunResponse", kUnary},
    {"/engine.EngineService/Resume", "engine.ResumeRequest", "google.protobuf.Empty", kUnary},
    {"/engine.EngineService/Fail", "engine.FailRequest", "google.protobuf.Empty", kUnary},
    {"/engine.PluginService/HealthCheck", "engine.HealthCheckRequest", "engine.HealthCheckResponse", kUnary},
    {"/engine.PluginService/Register", "engine.FlowResponse", "engine.FlowRequest", kBidi},
    {"/dataService.DataGroupService/Query", "api.QueryRequest", "api.Response", kUnary},
    {"/dataService.DataGroupService/Get", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/dataService.DataGroupService/Delete", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/dataService.DataGroupService/Update", "api.UpdateRequest", "api.Response", kUnary},
    {"/dataService.DataGroupService/Replace", "api.UpdateRequest", "api.Response", kUnary},
    {"/dataService.DataGroupService/Create", "api.CreateRequest", "api.Response", kUnary},
    {"/dataService.DataGroupService/CreateMany", "api.CreateRequest", "api.Response", kUnary},
    {"/dataService.DataGroupService/DeleteMany", "api.QueryRequest", "api.Response", kUnary},
    {"/dataService.DataInterfaceService/Query", "api.QueryRequest", "api.Response", kUnary},
    {"/dataService.DataInterfaceService/Get", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/dataService.DataInterfaceService/Delete", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/dataService.DataInterfaceService/Update", "api.UpdateRequest", "api.Response", kUnary},
    {"/dataService.DataInterfaceService/Replace", "api.UpdateRequest", "api.Response", kUnary},
    {"/dataService.DataInterfaceService/Create", "api.CreateRequest", "api.Response", kUnary},
    {"/dataService.DataInterfaceService/CreateMany", "api.CreateRequest", "api.Response", kUnary},
    {"/dataService.DataInterfaceService/DeleteMany", "api.QueryRequest", "api.Response", kUnary},
    {"/dataService.DataService/Proxy", "dataService.Request", "dataService.ProxyResponse", kUnary},
    {"/flow.FlowTaskService/Create", "api.CreateRequest", "api.Response", kUnary},
    {"/flow.FlowTaskService/Get", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/flow.FlowTaskService/Query", "api.QueryRequest", "api.Response", kUnary},
    {"/flow.FlowTaskService/BatchCreate", "api.CreateRequest", "api.Response", kUnary},
    {"/flow.FlowTaskService/Update", "api.UpdateRequest", "api.Response", kUnary},
    {"/flow.FlowTaskService/Delete", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/flow.FlowTaskService/Replace", "api.UpdateRequest", "api.Response", kUnary},
    {"/flow.FlowService/Query", "api.QueryRequest", "api.Response", kUnary},
    {"/flow.FlowService/Get", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/flow.FlowService/Update", "api.UpdateRequest", "api.Response", kUnary},
    {"/flow.FlowService/BatchCreate", "api.CreateRequest", "api.Response", kUnary},
    {"/flow.FlowService/Delete", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/flow.FlowService/Replace", "api.UpdateRequest", "api.Response", kUnary},
    {"/flow.FlowTriggerRecordService/Create", "api.CreateRequest", "api.Response", kUnary},
    {"/live.LiveService/Create", "api.CreateRequest", "api.Response", kUnary},
    {"/report.ReportService/Query", "api.QueryRequest", "api.Response", kUnary},
    {"/report.ReportService/Get", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/report.ReportService/Create", "api.CreateRequest", "api.Response", kUnary},
    {"/report.ReportService/BatchCreate", "api.CreateRequest", "api.Response", kUnary},
    {"/report.ReportService/Update", "api.UpdateRequest", "api.Response", kUnary},
    {"/report.ReportService/Delete", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/report.ReportService/Replace", "api.UpdateRequest", "api.Response", kUnary},
    {"/report.ReportCopyService/Query", "api.QueryRequest", "api.Response", kUnary},
    {"/report.ReportCopyService/BatchCreate", "api.CreateRequest", "api.Response", kUnary},
    {"/report.ReportCopyService/Update", "api.UpdateRequest", "api.Response", kUnary},
    {"/report.ReportCopyService/Delete", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/report.ReportCopyService/Replace", "api.UpdateRequest", "api.Response", kUnary},
    {"/warning.WarnService/Query", "warning.QueryWarningRequest", "api.Response", kUnary},
    {"/warning.WarnService/Get", "warning.GetOrDeleteWarningRequest", "api.Response", kUnary},
    {"/warning.WarnService/Create", "api.CreateRequest", "api.Response", kUnary},
    {"/warning.WarnService/BatchCreate", "api.CreateRequest", "api.Response", kUnary},
    {"/warning.RuleService/Query", "api.QueryRequest", "api.Response", kUnary},
    {"/warning.RuleService/BatchCreate", "api.CreateRequest", "api.Response", kUnary},
    {"/warning.RuleService/Update", "api.UpdateRequest", "api.Response", kUnary},
    {"/warning.RuleService/Delete", "api.GetOrDeleteRequest", "api.Response", kUnary},
    {"/warning.RuleService/Replace", "api.UpdateRequest", "api.Response", kUnary},
};

// Walks files in SchemaFiles order, then services and methods by index, which gives declaration
// order. That lets the result be compared with kMethods position by position.
std::vector<Method> FromDescriptors() {
  std::vector<Method> out;
  for (const auto* file : kit::protox::SchemaFiles()) {
    for (int s = 0; s < file->service_count(); ++s) {
      const auto* service = file->service(s);
      for (int m = 0; m < service->method_count(); ++m) {
        const auto* method = service->method(m);
        const bool client = method->client_streaming();
        const bool server = method->server_streaming();
        // The service's full name already carries the package. For example "core.TableDataService"
        // and "QueryByTableId" give "/core.TableDataService/QueryByTableId".
        out.push_back({"/" + service->full_name() + "/" + method->name(),
                       method->input_type()->full_name(), method->output_type()->full_name(),
                       client && server ? kBidi : client ? kClientStream : server ? kServerStream : kUnary});
      }
    }
  }
  return out;
}

TEST(ProtoMethods, EveryFullMethodNameWithTypesAndDirections) {
  const auto actual = FromDescriptors();
  // ASSERT stops the test on a count mismatch, so the loop below never indexes past the end of
  // actual.
  ASSERT_EQ(actual.size(), kMethods.size());
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    // The row index in the message points to the first divergence, which is usually where an RPC
    // was added, removed or reordered.
    EXPECT_EQ(actual[i], kMethods[i]) << "row " << i;
  }
}

TEST(ProtoMethods, NamesAreCaseSensitiveAndPackageSpelledAsDeclared) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // Called only for its effect, before any lookup. The returned list is discarded.
  kit::protox::SchemaFiles();
  // Lookups match the exact string, so the lowercase and hyphenated spellings of the package find
  // nothing.
  EXPECT_NE(pool->FindServiceByName("dataService.DataService"), nullptr);
  EXPECT_EQ(pool->FindServiceByName("dataservice.DataService"), nullptr);
  EXPECT_EQ(pool->FindServiceByName("data-service.DataService"), nullptr);
  // Same service name in two packages: two services.
  EXPECT_NE(pool->FindServiceByName("spm.UserService"), pool->FindServiceByName("core.UserService"));
  const auto* table_data = pool->FindServiceByName("core.TableDataService");
  ASSERT_NE(table_data, nullptr);
  EXPECT_NE(table_data->FindMethodByName("QueryByTableId"), nullptr);
  // "Id" and "ID" are different names. QueryByTableId and FindTableDataDeptByDeptIDs each keep
  // their own spelling.
  EXPECT_EQ(table_data->FindMethodByName("QueryByTableID"), nullptr);
  EXPECT_NE(table_data->FindMethodByName("FindTableDataDeptByDeptIDs"), nullptr);
}

}  // namespace
