// The platform API facade: one object through which the service reaches the platform's other
// services, one method per platform operation.
//
//   auto [client, cleanup] = apiclient::NewClient(etcd, cfg.API);   // once, at start-up
//   nlohmann::json users;
//   client->QueryUser(ctx, projectId, query, &users);               // throws ResponseError
//   ...
//   cleanup();                                                      // once, at shutdown
//
// Every operation names the project (metadata "x-request-project", "default" when empty), writes
// its argument as JSON, places one gRPC call on the service's lazily opened connection (bounded by
// the caller's context and the settings' timeout), judges the answer and decodes its result into
// the caller's value. Nothing is retried or cached, and nothing logged but the backup read and the
// chunk sizes of a backup download. Failures are thrown as ResponseError:
//   - plain: only Message set ("id为空", "请求错误, <call error>", ...);
//   - info form: Message = the answer's info, cause = "响应不成功, <detail>" (so what() is that);
//   - code form: status 400, Code = the answer's code, Message "响应不成功, <detail>", no cause.
// (The backup upload alone throws its read, send and close failures as std::runtime_error.)
//
// Each family of operations lives in its own file (core.cc, spm.cc, ...) and is built from the
// call helpers in apiclient::call below, so that every family follows the same steps in the same
// order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/config/source.h"
#include "kit/contextx/context.h"
#include "kit/json/codec.h"

// The sub-clients, the token client and the settings are only named here: a unit that calls the
// facade needs none of the platform's generated stubs. The family sources and tests that reach
// the stubs include apiclient/call.h.
namespace engine {
class RunResponse;
}
namespace kit::etcd {
class Client;
}
namespace kit::config {
struct API;
struct Config;
}  // namespace kit::config
namespace apiclient::config {
using Config = kit::config::API;
}
namespace apiclient::auth {
class Client;
}
namespace apiclient::spm {
class Client;
}
namespace apiclient::core {
class Client;
}
namespace apiclient::flow {
class Client;
}
namespace apiclient::warning {
class Client;
}
namespace apiclient::driver {
class Client;
}
namespace apiclient::dataservice {
class Client;
}
namespace apiclient::engine {
class Client;
}
namespace apiclient::report {
class Client;
}
namespace apiclient::live {
class Client;
}

namespace apiclient {

using kit::contextx::Context;

// A caller's value that an operation writes as JSON (a query, createData, updateData), or none.
// It refers to the caller's value without owning it: build it in the call's argument list.
class JsonArg {
 public:
  JsonArg() = default;
  JsonArg(std::nullptr_t) {}  // NOLINT: absent, as in QueryUser(ctx, p, nullptr, &out)
  template <kit::json::Encodable T>
    requires(!std::is_pointer_v<T>)
  JsonArg(const T& v) : encode_([p = &v] { return kit::json::Marshal(*p); }) {}  // NOLINT
  template <kit::json::Encodable T>
    requires(!std::is_same_v<std::remove_cv_t<T>, char>)
  JsonArg(const T* v) {  // NOLINT: a null pointer is absent
    if (v) encode_ = [v] { return kit::json::Marshal(*v); };
  }

  bool Absent() const noexcept { return !encode_; }
  // The JSON text; "null" when absent. Throws the encoder's error.
  std::string Encode() const { return encode_ ? encode_() : std::string("null"); }

 private:
  std::function<std::string()> encode_;
};

// Where an operation decodes the answer's JSON result, or none (nothing is decoded).
class JsonResult {
 public:
  JsonResult() = default;
  JsonResult(std::nullptr_t) {}  // NOLINT
  template <kit::json::Encodable T>
  JsonResult(T* dst) {  // NOLINT: a null pointer is absent
    if (dst) decode_ = [dst](std::string_view text) { kit::json::Unmarshal(text, *dst); };
  }

  bool Absent() const noexcept { return !decode_; }
  // Decodes text into the destination (nothing when absent). Throws the decoder's error; an
  // empty text fails.
  void Decode(std::string_view text) const {
    if (decode_) decode_(text);
  }

 private:
  std::function<void(std::string_view)> decode_;
};

// What one read of a backup file gave: the bytes it put at the start of the buffer and, when it
// failed, the failure's text. The end of the input is a failure too ("EOF", kEndOfInput); a read
// may report it together with bytes.
struct ReadResult {
  size_t n = 0;
  std::optional<std::string> err;
};
inline constexpr char kEndOfInput[] = "EOF";
// A backup file to send: each call fills up to buf.size() bytes, delivering the file in order.
using BackupReader = std::function<ReadResult(std::span<char> buf)>;
// Where a fetched backup file goes: takes one chunk and returns how many of its bytes it took;
// throws its failure.
using BackupWriter = std::function<size_t(std::string_view chunk)>;

// The answer of a data-interface call relayed by the data service: the HTTP status the interface
// answered with (not judged: an error status is still a successful relay), and its headers (a
// JSON text) and body as received.
struct ProxyResult {
  int32_t Code = 0;
  std::vector<uint8_t> Headers;
  std::vector<uint8_t> Body;

  KIT_FIELDS(ProxyResult,
             KIT_FIELD(Code, "code"),
             KIT_FIELD(Headers, "headers"),
             KIT_FIELD(Body, "body"))
};

class Client {
 public:
  Client(std::shared_ptr<spm::Client> spmClient, std::shared_ptr<core::Client> coreClient,
         std::shared_ptr<flow::Client> flowClient, std::shared_ptr<warning::Client> warningClient,
         std::shared_ptr<driver::Client> driverClient, std::shared_ptr<dataservice::Client> dataServiceClient,
         std::shared_ptr<engine::Client> flowEngineClient, std::shared_ptr<report::Client> reportClient,
         std::shared_ptr<live::Client> liveClient, std::shared_ptr<auth::Client> tokens = nullptr);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The per-service sub-clients; operations only read them.
  const std::shared_ptr<spm::Client> SpmClient;                  // "spm"
  const std::shared_ptr<core::Client> CoreClient;                // "core"
  const std::shared_ptr<flow::Client> FlowClient;                // "flow"
  const std::shared_ptr<warning::Client> WarningClient;          // "warning"
  const std::shared_ptr<driver::Client> DriverClient;            // "driver"
  const std::shared_ptr<dataservice::Client> DataServiceClient;  // "data-service"
  const std::shared_ptr<engine::Client> FlowEngineClient;        // "flow-engine"
  const std::shared_ptr<report::Client> ReportClient;            // "report"
  const std::shared_ptr<live::Client> LiveClient;                // "live"

  // ---- users (core.UserService); failed answers in the info form ----
  // The user whom a caller's access token belongs to; the token travels only as the call's
  // "authorization" metadata, so the service's own token is not added. "token is empty".
  void GetCurrentUserInfo(const Context& ctx, const std::string& projectId, const std::string& token,
                          const JsonResult& result);
  void QueryUser(const Context& ctx, const std::string& projectId, const JsonArg& query, const JsonResult& result);
  // The answer's raw result bytes (also when decoded into result).
  std::string GetUser(const Context& ctx, const std::string& projectId, const std::string& id, const JsonResult& result);
  void DeleteUser(const Context& ctx, const std::string& projectId, const std::string& id, const JsonResult& result);
  void UpdateUser(const Context& ctx, const std::string& projectId, const std::string& id, const JsonArg& updateData,
                  const JsonResult& result);
  void ReplaceUser(const Context& ctx, const std::string& projectId, const std::string& id, const JsonArg& updateData,
                   const JsonResult& result);
  void CreateUser(const Context& ctx, const std::string& projectId, const JsonArg& createData, const JsonResult& result);

  // ---- operation logs (core.LogService) ----
  void CreateLog(const Context& ctx, const std::string& projectId, const JsonArg& createData, const JsonResult& result);

  // ---- statistics and table schemas (core.TableSchemaService) ----
  void StatsQuery(const Context& ctx, const std::string& projectId, const JsonArg& query, const JsonResult& result);
  void QueryTableSchema(const Context& ctx, const std::string& projectId, const JsonArg& query,
                        const JsonResult& result);
  // The same query over HTTP: GET /core/t/schema?query=<JSON>; the REST connection's errors are
  // thrown as they come (no info or code form).
  void RestQueryTableSchema(const Context& ctx, const std::string& projectId, const JsonArg& query,
                            const JsonResult& result);
  // The table schemas of the devices one driver-instance group serves. "groupId is empty".
  void QueryTableSchemaDeviceByDriverAndGroup(const Context& ctx, const std::string& projectId,
                                              const std::string& driverId, const std::string& groupId,
                                              const JsonResult& result);
  void QueryEmulator(const Context& ctx, const std::string& projectId, const JsonResult& result);
  std::string GetTableSchema(const Context& ctx, const std::string& projectId, const std::string& id,
                             const JsonResult& result);
  void DeleteTableSchema(const Context& ctx, const std::string& projectId, const std::string& id,
                         const JsonResult& result);
  void UpdateTableSchema(const Context& ctx, const std::string& projectId, const std::string& id,
                         const JsonArg& updateData, const JsonResult& result);
  void ReplaceTableSchema(const Context& ctx, const std::string& projectId, const std::string& id,
                          const JsonArg& updateData, const JsonResult& result);
  void CreateTableSchema(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                         const JsonResult& result);

  // ---- table records (core.TableRecordService) ----
  void QueryTableRecord(const Context& ctx, const std::string& projectId, const JsonArg& query,
                        const JsonResult& result);
  std::string GetTableRecord(const Context& ctx, const std::string& projectId, const std::string& id,
                             const JsonResult& result);
  void DeleteTableRecord(const Context& ctx, const std::string& projectId, const std::string& id,
                         const JsonResult& result);
  void UpdateTableRecord(const Context& ctx, const std::string& projectId, const std::string& id,
                         const JsonArg& updateData, const JsonResult& result);
  void ReplaceTableRecord(const Context& ctx, const std::string& projectId, const std::string& id,
                          const JsonArg& updateData, const JsonResult& result);
  void CreateTableRecord(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                         const JsonResult& result);

  // ---- table data, tags and commands (core.TableDataService); failed answers in the info form ----
  // The table argument goes out unchanged; callers pass a table's id as tableName too. The checks
  // of each operation run in its own order (see core_data.cc).
  using Ids = std::map<std::string, nlohmann::json>;
  void QueryTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                      const JsonArg& query, const JsonResult& result);  // "表为空"
  void QueryTableDataByTableId(const Context& ctx, const std::string& projectId, const std::string& tableId,
                               const JsonArg& query, const JsonResult& result);  // "记录id为空"
  std::string GetTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                           const std::string& id, const JsonResult& result);
  void DeleteTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                       const std::string& id, const JsonResult& result);
  // The query is written before the table is checked.
  void DeleteManyTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                           const JsonArg& query, const JsonResult& result);
  void UpdateTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                       const std::string& id, const JsonArg& updateData, const JsonResult& result);
  void ReplaceTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                        const std::string& id, const JsonArg& updateData, const JsonResult& result);
  void CreateTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                       const JsonArg& createData, const JsonResult& result);
  // createData holds the list of new records.
  void CreateManyTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                           const JsonArg& createData, const JsonResult& result);
  // An absent updateData is sent as null.
  void UpdateManyTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                           const JsonArg& query, const JsonArg& updateData, const JsonResult& result);
  void FindTableDataDeptByDeptIDs(const Context& ctx, const std::string& projectId, const Ids& ids,
                                  const JsonResult& result);
  // The caller's token as the call's authorization; "无Token认证信息", checked after the stub.
  void GetWarningFilterIDs(const Context& ctx, const std::string& projectId, const std::string& token,
                           const JsonResult& result);
  // A tag of the record id of table tableId; "表为空", "资产id为空".
  std::string FindTagByID(const Context& ctx, const std::string& projectId, const std::string& tableId,
                          const std::string& id, const JsonResult& result);
  // The commands of one record; "表或记录id为空".
  void FindTableDataCommandById(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                const std::string& id, const JsonResult& result);
  // The commands of the table id (core.TableSchemaService).
  void FindTableCommandById(const Context& ctx, const std::string& projectId, const std::string& id,
                            const JsonResult& result);

  // ---- messages, logs, data queries, roles, catalogues, departments, settings, apps, system
  // variables (core); failed answers in the info form ----
  void CreateMessage(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                     const JsonResult& result);
  // The service's count of matching entries; 0 on every failure.
  int64_t QueryMessage(const Context& ctx, const std::string& projectId, const JsonArg& query, const JsonResult& result);
  std::string GetLog(const Context& ctx, const std::string& projectId, const std::string& id, const JsonResult& result);
  int64_t QueryLog(const Context& ctx, const std::string& projectId, const JsonArg& query, const JsonResult& result);
  void PostLatest(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                  const JsonResult& result);
  void GetQuery(const Context& ctx, const std::string& projectId, const JsonArg& query, const JsonResult& result);
  void PostQuery(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                 const JsonResult& result);
  void QueryRole(const Context& ctx, const std::string& projectId, const JsonArg& query, const JsonResult& result);
  // Whether the caller (its own token, as the call's authorization) is a super administrator;
  // "无Token认证信息", checked first.
  void AdminRoleCheck(const Context& ctx, const std::string& projectId, const std::string& token,
                      const JsonResult& result);
  std::string GetRole(const Context& ctx, const std::string& projectId, const std::string& id, const JsonResult& result);
  void QueryCatalog(const Context& ctx, const std::string& projectId, const JsonArg& query, const JsonResult& result);
  std::string GetCatalog(const Context& ctx, const std::string& projectId, const std::string& id,
                         const JsonResult& result);
  void QueryDept(const Context& ctx, const std::string& projectId, const JsonArg& query, const JsonResult& result);
  std::string GetDept(const Context& ctx, const std::string& projectId, const std::string& id, const JsonResult& result);
  void QuerySetting(const Context& ctx, const std::string& projectId, const JsonArg& query, const JsonResult& result);
  void QueryApp(const Context& ctx, const std::string& projectId, const JsonArg& query, const JsonResult& result);
  std::string GetApp(const Context& ctx, const std::string& projectId, const std::string& id, const JsonResult& result);
  void QuerySystemVariable(const Context& ctx, const std::string& projectId, const JsonArg& query,
                           const JsonResult& result);
  std::string GetSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id,
                                const JsonResult& result);
  void DeleteSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id,
                            const JsonResult& result);
  void UpdateSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id,
                            const JsonArg& updateData, const JsonResult& result);
  void ReplaceSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id,
                             const JsonArg& updateData, const JsonResult& result);
  void CreateSystemVariable(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                            const JsonResult& result);

  // ---- backups (core.BackupService); failed answers in the info form ----
  void QueryBackup(const Context& ctx, const std::string& projectId, const JsonArg& query, const JsonResult& result);
  // With a result, the answer's result is logged at info level before it is decoded.
  std::string GetBackup(const Context& ctx, const std::string& projectId, const std::string& id,
                        const JsonResult& result);
  void DeleteBackup(const Context& ctx, const std::string& projectId, const std::string& id,
                    const JsonResult& result);
  void UpdateBackup(const Context& ctx, const std::string& projectId, const std::string& id,
                    const JsonArg& updateData, const JsonResult& result);
  // The answer's result as text; nothing is decoded.
  std::string ExportBackup(const Context& ctx, const std::string& projectId, const JsonArg& query);
  std::string ImportBackup(const Context& ctx, const std::string& projectId, const JsonArg& query);
  // Sends a backup file of size bytes in chunks of at most 1024 bytes, read one after the other
  // until size bytes went out (so at least one read), then ends the upload and waits for the
  // service to take it. The password travels only as the call's "password" metadata. Failures to
  // read, send or end the upload are thrown as std::runtime_error ("读取备份文件错误:<read
  // failure>", "grpc发送备份文件错误:<call error>", "CloseSend错误:<call error>"): a read that
  // fails, the end of the input included, sends none of its bytes and cancels the upload. The stub
  // and the opening of the call fail as ResponseError ("获取客户端错误,...", "请求错误, ..."), and
  // so does an upload the service's end of the call failed ("请求错误, ..."); the answer itself is
  // not examined. Bounded by ctx and the settings' timeout.
  void UploadBackup(const Context& ctx, const std::string& projectId, const std::string& password, int64_t size,
                    const BackupReader& reader);
  // Fetches backup id (metadata "password" and "id") chunk by chunk into writer, as they arrive;
  // every failure a ResponseError: "获取客户端错误,...", "请求错误, ...", "stream.Recv错误, ...",
  // " w.Write错误, <writer's failure>". What was written stays written. Bounded by ctx and the
  // settings' timeout.
  void DownloadBackup(const Context& ctx, const std::string& projectId, const std::string& id,
                      const std::string& password, const BackupWriter& writer);

  // ---- task managers (core.TaskManagerService); failed answers in the info form ----
  void QueryTaskManager(const Context& ctx, const std::string& projectId, const JsonArg& query,
                        const JsonResult& result);
  std::string GetTaskManager(const Context& ctx, const std::string& projectId, const std::string& id,
                             const JsonResult& result);
  void DeleteTaskManager(const Context& ctx, const std::string& projectId, const std::string& id,
                         const JsonResult& result);
  void UpdateTaskManager(const Context& ctx, const std::string& projectId, const std::string& id,
                         const JsonArg& updateData, const JsonResult& result);
  void ReplaceTaskManager(const Context& ctx, const std::string& projectId, const std::string& id,
                          const JsonArg& updateData, const JsonResult& result);
  void CreateTaskManager(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                         const JsonResult& result);

  // ---- reports and report copies (report); reads and creations answer failures in the code
  // form, deletions, updates and replacements in the info form ----
  int64_t QueryReport(const Context& ctx, const std::string& projectId, const JsonArg& query,
                      const JsonResult& result);
  std::string GetReport(const Context& ctx, const std::string& projectId, const std::string& id,
                        const JsonResult& result);
  void CreateReport(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                    const JsonResult& result);
  // createData holds the list of new reports.
  void BatchCreateReport(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                         const JsonResult& result);
  void DeleteReport(const Context& ctx, const std::string& projectId, const std::string& id,
                    const JsonResult& result);
  void UpdateReport(const Context& ctx, const std::string& projectId, const std::string& id,
                    const JsonArg& updateData, const JsonResult& result);
  void ReplaceReport(const Context& ctx, const std::string& projectId, const std::string& id,
                     const JsonArg& updateData, const JsonResult& result);
  int64_t QueryReportCopy(const Context& ctx, const std::string& projectId, const JsonArg& query,
                          const JsonResult& result);
  void BatchCreateReportCopy(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                             const JsonResult& result);
  void DeleteReportCopy(const Context& ctx, const std::string& projectId, const std::string& id,
                        const JsonResult& result);
  void UpdateReportCopy(const Context& ctx, const std::string& projectId, const std::string& id,
                        const JsonArg& updateData, const JsonResult& result);
  void ReplaceReportCopy(const Context& ctx, const std::string& projectId, const std::string& id,
                         const JsonArg& updateData, const JsonResult& result);

  // ---- data groups, data interfaces and the data-interface proxy (data-service); failed answers
  // in the code form. No id is checked: an empty one goes out as it is. ----
  // The answer's count.
  int64_t QueryDataGroup(const Context& ctx, const std::string& projectId, const JsonArg& query,
                         const JsonResult& result);
  // The number of records the service created; result is never written.
  int64_t CreateDataGroups(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                           const JsonResult& result);
  // createData holds the record's new content; "更新数据为空", "marshal 更新数据错误,<cause>".
  void ReplaceDataGroup(const Context& ctx, const std::string& projectId, const std::string& id,
                        const JsonArg& createData);
  void UpdateDataGroup(const Context& ctx, const std::string& projectId, const std::string& id,
                       const JsonArg& createData);
  void DeleteDataGroup(const Context& ctx, const std::string& projectId, const std::string& id);
  // The answer's count of removed records.
  int64_t DeleteManyDataGroups(const Context& ctx, const std::string& projectId, const JsonArg& filter);
  int64_t QueryDataInterface(const Context& ctx, const std::string& projectId, const JsonArg& query,
                             const JsonResult& result);
  int64_t CreateDataInterfaces(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                               const JsonResult& result);
  void ReplaceDataInterface(const Context& ctx, const std::string& projectId, const std::string& id,
                            const JsonArg& createData);
  void UpdateDataInterface(const Context& ctx, const std::string& projectId, const std::string& id,
                           const JsonArg& createData);
  void DeleteDataInterface(const Context& ctx, const std::string& projectId, const std::string& id);
  int64_t DeleteManyDataInterfaces(const Context& ctx, const std::string& projectId, const JsonArg& filter);
  // Runs the data interface key with data (a map of text to any value; an empty one is sent as
  // {}). "key为空", "请求数据为空" (absent data), "序列化请求数据错误,<cause>"; a failed answer in
  // the code form with the answer's code and detail.
  ProxyResult DataInterfaceProxy(const Context& ctx, const std::string& projectId, const std::string& key,
                                 const JsonArg& data);

  // ---- driver commands (driver.DriverService) and live video (live.LiveService); failed answers
  // in the code form ----
  void BatchCommand(const Context& ctx, const std::string& projectId, const JsonArg& data, const JsonResult& result);
  // "id为空" first, then the stub, then "更新数据为空".
  void ChangeCommand(const Context& ctx, const std::string& projectId, const std::string& id, const JsonArg& data,
                     const JsonResult& result);
  // headers (a map from header name to a list of texts) may be absent; "数据为空" for absent data
  // and for data that cannot be written.
  void HttpProxy(const Context& ctx, const std::string& projectId, const std::string& typeId,
                 const std::string& groupId, const JsonArg& headers, const JsonArg& data, const JsonResult& result);
  // The live service's answer as text, "" when it has none.
  std::string RtspPull(const Context& ctx, const std::string& projectId, const JsonArg& createData);

  // ---- the flow engine (engine.EngineService) ----
  // The project goes out exactly as given (an empty one stays empty); the answers carry no status,
  // so only a failed call fails, as "流程执行错误,<call error>". variables (a map of text to any
  // value) may be absent: it is sent as null; "序列化变量错误,<cause>".
  ::engine::RunResponse Run(const Context& ctx, const std::string& projectId, const std::string& flowConfig,
                            const std::string& elementB, const JsonArg& variables);
  void Resume(const Context& ctx, const std::string& projectId, const std::string& jobId, const std::string& elementId,
              const JsonArg& variables);
  void Fail(const Context& ctx, const std::string& projectId, const std::string& jobId, const std::string& elementId,
            const std::string& errMessage);

  // ---- flow tasks, flows, flow trigger records (flow) ----
  // Reads, creations and UpdateFlow answer failures in the code form, the rest in the info form.
  void CreateFlowTask(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                      const JsonResult& result);
  std::string GetFlowTask(const Context& ctx, const std::string& projectId, const std::string& id,
                          const JsonResult& result);
  int64_t QueryFlowTask(const Context& ctx, const std::string& projectId, const JsonArg& query,
                        const JsonResult& result);
  void BatchCreateFlowTask(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                           const JsonResult& result);
  void DeleteFlowTask(const Context& ctx, const std::string& projectId, const std::string& id,
                      const JsonResult& result);
  void UpdateFlowTask(const Context& ctx, const std::string& projectId, const std::string& id,
                      const JsonArg& updateData, const JsonResult& result);
  void ReplaceFlowTask(const Context& ctx, const std::string& projectId, const std::string& id,
                       const JsonArg& updateData, const JsonResult& result);
  int64_t QueryFlow(const Context& ctx, const std::string& projectId, const JsonArg& query, const JsonResult& result);
  std::string GetFlow(const Context& ctx, const std::string& projectId, const std::string& id,
                      const JsonResult& result);
  void UpdateFlow(const Context& ctx, const std::string& projectId, const std::string& id, const JsonArg& updateData,
                  const JsonResult& result);
  void BatchCreateFlow(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                       const JsonResult& result);
  void DeleteFlow(const Context& ctx, const std::string& projectId, const std::string& id, const JsonResult& result);
  void ReplaceFlow(const Context& ctx, const std::string& projectId, const std::string& id, const JsonArg& updateData,
                   const JsonResult& result);
  void CreateFlowTriggerRecord(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                               const JsonResult& result);

  // ---- projects and platform settings (spm): for no project, the caller's context goes to the
  // call unchanged; failed answers in the code form ----
  // No count. "获取客户端错误, <cause>" (with a blank); a failed call ", <call error>".
  void QueryProject(const Context& ctx, const JsonArg& query, const JsonResult& result);
  // GET /spm/project?query=<JSON> with no header of its own; the REST connection's errors as they come.
  void RestQueryProject(const Context& ctx, const JsonArg& query, const JsonResult& result);
  std::string GetProject(const Context& ctx, const std::string& id, const JsonResult& result);
  void DeleteProject(const Context& ctx, const std::string& id, const JsonResult& result);
  void UpdateProject(const Context& ctx, const std::string& id, const JsonArg& updateData, const JsonResult& result);
  void ReplaceProject(const Context& ctx, const std::string& id, const JsonArg& updateData, const JsonResult& result);
  void CreateProject(const Context& ctx, const JsonArg& createData, const JsonResult& result);
  // No count. "获取客户端错误, <cause>" (with a blank).
  void QueryPmSetting(const Context& ctx, const JsonArg& query, const JsonResult& result);

  // ---- warnings and rules (warning); the rule changes answer failures in the info form, the rest
  // in the code form ----
  // A non-empty token replaces the service's own as the call's authorization; archive goes out
  // unchanged.
  int64_t QueryWarn(const Context& ctx, const std::string& project, const std::string& token,
                    const std::string& archive, const JsonArg& query, const JsonResult& result);
  std::string GetWarn(const Context& ctx, const std::string& project, const std::string& archive,
                      const std::string& id, const JsonResult& result);
  void CreateWarn(const Context& ctx, const std::string& project, const JsonArg& createData, const JsonResult& result);
  void BatchCreateWarn(const Context& ctx, const std::string& project, const JsonArg& createData,
                       const JsonResult& result);
  int64_t QueryRule(const Context& ctx, const std::string& project, const JsonArg& query, const JsonResult& result);
  void BatchCreateRule(const Context& ctx, const std::string& project, const JsonArg& createData,
                       const JsonResult& result);
  void DeleteRule(const Context& ctx, const std::string& project, const std::string& id, const JsonResult& result);
  void UpdateRule(const Context& ctx, const std::string& project, const std::string& id, const JsonArg& updateData,
                  const JsonResult& result);
  void ReplaceRule(const Context& ctx, const std::string& project, const std::string& id, const JsonArg& updateData,
                   const JsonResult& result);

 private:
  // Keeps the token client alive: the credential on every connection only refers to it weakly.
  std::shared_ptr<auth::Client> tokens_;
};

namespace call {
// How a failed answer is reported: the info form or the code form (see the top of this file).
enum class FailForm { kInfo, kCode };
}  // namespace call

struct NewClientResult {
  std::shared_ptr<Client> client;
  // Runs the nine sub-clients' clean-ups (spm, core, flow, warning, driver, dataservice, engine,
  // report, live), closing what each opened. Call once, after the last facade call.
  std::function<void()> cleanup;
};

// What NewClient reads besides its arguments; the defaults are the process's own.
struct NewClientOptions {
  // The variables of the environment layer; without them, the process's.
  std::optional<kit::config::Environment> environment;
  // The settings store the start-up loading filled; without it, the process loader's.
  const nlohmann::json* store = nullptr;
  // Where the platform's services register.
  std::string registryPrefix = "/microservices";
  // Bound of the one read of the shared configuration.
  std::chrono::seconds readTimeout{10};
};

inline constexpr const char kDefaultEtcdConfig[] = "/talvor/config/pro.json";
inline constexpr uint64_t kDefaultTimeoutSeconds = 120;

// Builds the facade. The settings (a copy; cfg is not changed) are completed from the platform's
// shared configuration, read once: every etcd key beginning with cfg.EtcdConfig (default
// "/talvor/config/pro.json"), each a document in the format of its key's extension, with the
// environment laid over it. Its App.API section fills only the settings that cfg leaves empty
// (maps entry by entry); then a Timeout of 0 becomes 120 seconds. No connection is opened.
// Throws kit::config::Error with the failing step's message ("加载配置中心错误, <cause>", ...)
// and the cause attached.
NewClientResult NewClient(std::shared_ptr<kit::etcd::Client> cli, const config::Config& cfg,
                          const NewClientOptions& options = {});

// The provider the service's injector calls once at start-up: NewClient over the process's etcd
// client with the API section of the loaded configuration record, the process's environment and
// settings store, and the platform's registry. The result's clean-up goes with the injector's
// other clean-ups; throws what NewClient throws.
NewClientResult InitAPIClient(std::shared_ptr<kit::etcd::Client> cli, const kit::config::Config& app);

// The completed settings as NewClient makes them, without building any client.
config::Config CompleteSettings(const std::shared_ptr<kit::etcd::Client>& cli, const config::Config& cfg,
                                const NewClientOptions& options = {});


}  // namespace apiclient
