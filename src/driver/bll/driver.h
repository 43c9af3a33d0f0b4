// Driver: the driver-operations object, one per process, on which every operation that reaches
// a connected driver works.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/bll/driver_auto_reload.h"
#include "driver/bll/driver_batch.h"
#include "driver/bll/driver_catalogue.h"
#include "driver/bll/driver_command_close.h"
#include "driver/bll/driver_reload_flight.h"
#include "driver/bll/driver_reload_map.h"
#include "driver/bll/driver_write_tag.h"
#include "driver/entity/connected_driver.h"
#include "driver/entity/driver_command.h"
#include "driver/entity/driver_instance.h"
#include "driver/entity/driver_instance_config.h"
#include "driver/model/registry.h"
#include "kit/contextx/context.h"
#include "kit/entitys/oplog.h"
#include "kit/gofmt/gofmt.h"
#include "kit/json/copy.h"

namespace apiclient {
class Client;
}
namespace interfaces {
class DataAquisitionClient;
}
namespace kit::cron {
class CustomCron;
}
namespace kit::redisdb {
class Client;
}
namespace kit::sync {
class Executor;
class TimerEngine;
}  // namespace kit::sync

namespace drvsvc::bll {

class DriverInstanceBase;
class DriverInstruct;
class DriverInstructLog;

// A command's definition as found and prepared for one try, with the table and record it names.
struct CommandDefinition {
  std::string tableId;
  std::string recordId;
  nlohmann::json definition;  // the map the driver receives, with a parameter map of its own
};

// An HTTP header map: each name with the list of its values.
using HttpHeaders = std::map<std::string, std::vector<std::string>>;

// The format of the table-to-instance map's keys: project id and table id.
inline constexpr const char* keyFormat = "%s_%s";

class Driver {
 public:
  Driver() = default;  // an empty registry and maps, no collaborators
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Table-to-instance map: key project and table id (keyFormat), value the serving instance id.
  // Only ever set, never cleared.
  SyncMap<std::string, std::string> srvIdConfig;
  // The logs of batch runs by batch id.
  BatchRunLog::Table batchRunLog;
  // The registry of connected drivers.
  model::DriverService Service;
  // Errors waiting for each service's next health check.
  model::DriverError Error;
  // The automatic reload of each group, keyed by project and group id ("project/group").
  SyncMap<std::string, std::shared_ptr<AutoReloadRunning>> AutoReloadConfig;
  // One reload in flight per project and group, so that two pushes of one group never
  // interleave; the reloads asked for meanwhile merge into one that runs after it, and nothing
  // waits on a thread for a group.
  ReloadFlights reloadFlights;
  // Collaborators, owned by the caller of NewDriver and living as long as the Driver.
  DriverInstanceBase* DriverInstanceBaseBll = nullptr;
  interfaces::DataAquisitionClient* CacheCli = nullptr;
  apiclient::Client* ApiClient = nullptr;
  kit::cron::CustomCron* Cron = nullptr;
  DriverCatalogue* Catalogue = nullptr;
  // Instruction records with their relations, and status reports, of commands, tag writes and
  // batch runs.
  DriverInstruct* DriverInstructBll = nullptr;
  DriverInstructLog* DriverInstructLogBll = nullptr;
  // The Redis client of the instruction-event flow triggers (the record and table caches).
  kit::redisdb::Client* RedisCli = nullptr;
  // The background executor and the timer engine of the process: batch tasks, final flow
  // triggers that come too late for their caller, and the removals of batch logs. Declared after the maps they use, so that a Driver holding the last references
  // stops them first. Otherwise they must be stopped before the Driver goes.
  std::shared_ptr<kit::sync::Executor> Executor;
  // The push lane: where a group's merged reload reads and sends once the group's flight ended
  // (null: the executor above).
  std::shared_ptr<kit::sync::Executor> Pushes;
  std::shared_ptr<kit::sync::TimerEngine> Timers;
  // The parent of the contexts of work that outlives its caller (closing records and log
  // entries, batch attempts, automatic reloads): the service's own, which ends when a stop has
  // taken its bound, so that no such work holds the stop up for a platform call's whole time-out.
  kit::contextx::Context Lifetime;
  // How long a batch log stays after its batch call returned (tests shorten it).
  std::chrono::steady_clock::duration batchRunLogLifetime = kBatchRunLogLifetime;

  // The serving instance of a project's table, if a push assigned one.
  std::optional<std::string> ServingInstance(const std::string& projectId,
                                             const std::string& tableId) const;

  // Recomputes the group's distribution and pushes every connected instance of the group its
  // configuration. With loc "grpc" a failure after the group's instances were read is also
  // recorded as a Start error of each connected service of the group's driver type in project.
  void Reload(const kit::contextx::Context& ctx, const std::string& loc,
              const std::string& projectId, const std::string& groupId);
  // Reload without a thread waiting for the drivers' answers: the steps up to the pushes run on
  // the caller's thread, then the pushes are sent and done gets Reload's outcome (null on
  // success) once every push is answered or has failed, on the thread that brought the last one
  // (a stream's receive callback, the end of ctx or of a stream), so done must not wait. Same
  // failures and Start errors as Reload; done runs once. While a reload of the group is in
  // flight, the request is merged into the group's next reload instead and this returns at once:
  // that reload runs on the push lane once the flight ends, reads the group afresh, is bounded
  // by Service.Timeout, and done gets its outcome, or ctx's error when ctx ends first.
  using ReloadDone = std::function<void(std::exception_ptr)>;
  void ReloadThen(const kit::contextx::Context& ctx, const std::string& loc, const std::string& projectId,
                  const std::string& groupId, ReloadDone done);

  // The steps of Reload, also used by the automatic reload.
  // The group's tables, with disabled and switched-off records left out (130010019).
  std::vector<entity::TableSchema> query(const kit::contextx::Context& ctx,
                                         const std::string& projectId, const std::string& driverType,
                                         const std::string& groupId);
  // Splits the connected instances, distributes the tables and pushes (130010014, 130010031), as
  // the group's flight; while one is in flight, merged into the group's next reload as
  // ReloadThen's requests are.
  void reload(const kit::contextx::Context& ctx, const std::string& projectId,
              std::vector<entity::DriverInstanceSchema> instances, const nlohmann::json& device,
              const std::vector<entity::TableSchema>& tables);
  std::map<std::string, entity::DriverInstanceConfig> all(
      const std::string& projectId, const std::vector<entity::DriverInstanceSchema>& enabled,
      const std::vector<entity::TableSchema>& tables);
  std::map<std::string, entity::DriverInstanceConfig> loadBalance(
      const std::string& projectId, const std::vector<entity::DriverInstanceSchema>& enabled,
      const std::vector<entity::TableSchema>& tables);
  // Replaces the group's automatic-reload job (130010050).
  void autoReload(const std::string& projectId, const std::string& groupId,
                  const std::vector<entity::DriverInstanceSchema>& instances,
                  const std::vector<entity::TableSchema>& tables);
  // The pushes side by side; the first failure ends the others' waits (130010031, data {id}).
  void reloadData(const kit::contextx::Context& ctx, const std::string& projectId,
                  const std::map<std::string, entity::DriverInstanceConfig>& configs);
  // The connected instances' configurations of reload, in the group's flight (130010014).
  std::map<std::string, entity::DriverInstanceConfig> distribute(
      const std::string& projectId, std::vector<entity::DriverInstanceSchema> instances,
      const nlohmann::json& device, const std::vector<entity::TableSchema>& tables);
  // The steps of Reload from the group's instances to the pushes' outcome, which done gets.
  void reloadGroup(const kit::contextx::Context& ctx, const std::string& loc, const std::string& projectId,
                   const std::string& groupId, ReloadDone done);
  // How a merged reload of the group starts: reloadGroup on the push lane, under a Context of its
  // own bounded by Service.Timeout and the service's lifetime.
  ReloadFlights::Later mergedReload(const std::string& projectId, const std::string& groupId);
  // With loc "grpc": err becomes a Start error of every connected service of driverType in project.
  void recordStartFailure(const std::string& loc, const std::string& projectId, const std::string& driverType,
                          const std::exception_ptr& err);

  // Batch runs. In this order: the effective command (the config's command with the config's
  // signatures and authorizers), the table id (130010015), a negative retry (130010056 on field
  // "retry"), the records: the listed ids, else those the query selects (a query that does not
  // decode: 130010016; the platform's failure unchanged), none at all (130010017), then the
  // batch id and the type: "all" runs its attempts here, "sync" and "async" on the executor;
  // another type is 130010018. A failure is also written as an operation-log entry
  // "批量发送指令". Each attempt runs under a context of its own bounded by Service.Timeout, on
  // its own copy of the command; the outcomes go only into the batch's log, which goes
  // batchRunLogLifetime after the call returned.
  std::string BatchRun(const kit::contextx::Context& ctx, const std::string& triggerType,
                       const std::string& clientIp, const std::string& userId,
                       const std::string& projectId, const BatchRunConfig& config);
  // A copy of the batch's log; empty when there is none (never made, or removed).
  BatchRunLog::Outcomes GetBatchRunLog(const kit::contextx::Context& ctx, const std::string& batchId);
  // One attempt of an "all" batch, closed as a command try but with no flows: the instruction
  // record, the table definition (130010034), the definition (command) with its parameter
  // script, its JSON (130010036), the serving instance (130010037) and GrpcBatchRun.
  nlohmann::json batchRun(const kit::contextx::Context& ctx, const std::string& triggerType,
                          const std::string& clientIp, const std::string& userId,
                          const std::string& projectId, const std::string& tableId,
                          const std::vector<std::string>& ids, const entity::Command& command);

  // The driver catalogue and installation, forwarded to Catalogue.
  std::pair<int64_t, std::vector<DriverInfo>> Query(const std::string& project) const {
    return Catalogue->Query(project);
  }
  InstallInfo GetInstallInfo(const kit::contextx::Context& ctx, const std::string& id) const {
    return Catalogue->GetInstallInfo(ctx, id);
  }
  std::string Install(const kit::contextx::Context& ctx, const DriverInstallParam& param) const {
    return Catalogue->Install(ctx, param);
  }

  // ---- Command runs ----

  // Up to retry + 1 tries of the command, none after ctx has ended; the driver's result of the
  // first success, or the last try's error. A negative retry: 130010056 on field "retry".
  nlohmann::json Run(const kit::contextx::Context& ctx, const std::string& triggerType, const std::string& clientAddr,
                     const std::string& project, const std::string& userId, const entity::Command& cmd);
  // One try (the user id comes before the project here): 130010052 empty table, 130010053 empty
  // record, then the trail is opened and, in order, the instruction record, the definition
  // (command), its parameter script (130010035), its JSON (130010036), the "send" flows, the
  // serving instance (130010037) and GrpcRun; closed by closeTrail on every way out. The request
  // is never changed.
  nlohmann::json run(const kit::contextx::Context& ctx, const std::string& triggerType, const std::string& clientAddr,
                     const std::string& userId, const std::string& project, const entity::Command& cmd);
  // The definition from the table's commands (tableId and tableDataId set: 130010054) or the
  // record's (130010055), matched by name (130010041 "未找到指令"), with its parameters: under a
  // number form each request value converted (a null one: 130010020), else the request's params
  // when it has any.
  CommandDefinition command(const kit::contextx::Context& ctx, const std::string& project,
                            const entity::Command& cmd) const;
  // Replaces each value of the definition's params map by the result of its paramsScript
  // (130010035 when the script fails); nothing without a script text or a params map.
  void applyParamsScript(const kit::contextx::Context& ctx, nlohmann::json& definition) const;

  // ---- Tag writes ----

  // One write, no retries: forwards to writeTag.
  nlohmann::json WriteTag(const kit::contextx::Context& ctx, const std::string& triggerType,
                          const std::string& clientAddr, const std::string& project, const std::string& userId,
                          const entity::WriteTag& req);
  // In order: the trail, the table schema (130010034), the instruction record, the record (a
  // plain error "查询表[%s]数据[%s]错误, %s"; none: 130010040), the tag (tag), the "send" flows,
  // its JSON (130010042), the serving instance (130010037) and GrpcWriteTag; closed as a command
  // try, its report's success desc "数据点写入执行成功".
  nlohmann::json writeTag(const kit::contextx::Context& ctx, const std::string& triggerType,
                          const std::string& clientAddr, const std::string& project, const std::string& userId,
                          const entity::WriteTag& req);
  // The first tag with the request's id in the table's device settings, else in the record's
  // (130010043 "未找到数据点"), with its params set to the request's.
  nlohmann::json tag(const TableStruct& table, const TableDataSchema& record, const entity::WriteTag& req) const;

  // ---- The trail of a command try, tag write or "all" batch attempt ----

  // A trail with a new serial number and start time, the status report prepared (its id,
  // "驱动管理", "失败", empty desc, time = start) and the operation-log entry as given. Not yet armed.
  TryTrail openTrail(const std::string& triggerType, const std::string& project, const std::string& userId,
                     kit::entitys::LogSchema entry) const;
  // Unless CloseDriverInstruct is set: stores the instruction record (130010032 around the cause;
  // record.id and record.time are filled here), then its relation to the trail's serial number
  // (130010033), then arms the status report.
  void storeInstruct(const kit::contextx::Context& ctx, TryTrail& trail, entity::DriverInstructSchema& record) const;
  // The closing steps; err is null for a success. First the status report when armed (desc the
  // error's text or successDesc, time now); then the entry's message (red with the error's text,
  // or green), the final flow trigger ("fail" or "success", see runFinalTrigger) and writeLog.
  // The report and the log entry are each written under a context no caller can end (Lifetime
  // with ctx's trace id, bounded by Service.Timeout), so that a caller who leaves does not cost
  // the audit of a try that may have reached the device. A report whose store cannot be reached,
  // or whose outcome is unknown, is written again within that bound after a short growing pause,
  // looked up by its id first, so that it is stored once. Failures are logged only; nothing
  // throws.
  void closeTrail(const kit::contextx::Context& ctx, TryTrail& trail, const std::exception_ptr& err) const noexcept;
  // The final flow trigger, which never holds the answer past the caller's deadline: while the
  // caller has TriggerTimeout left (or no deadline) it runs here, under a context of its own
  // bounded by TriggerTimeout; otherwise it is handed to Executor and runs after the answer under
  // such a context (dropped with an error line when the executor refuses it). Without an
  // Executor it always runs here.
  void runFinalTrigger(const kit::contextx::Context& caller, FinalTrigger trigger, const std::string& status) const;
  // Runs body, then the closing steps with its outcome; returns body's result or rethrows its
  // error unchanged.
  nlohmann::json runClosed(const kit::contextx::Context& ctx, TryTrail& trail,
                           const std::function<nlohmann::json()>& body) const;
  // The serving instance of the table under keyFormat: 130010037 "未找到运行设备采集的驱动服务"
  // when no push assigned one.
  std::string servingService(const std::string& project, const std::string& tableId) const;

  // The "send" flows of a try: trigger under the caller's context bounded by BoundContext::ForSend,
  // so that a hung flow service never costs the try its device send.
  template <class R>
  void sendTrigger(const kit::contextx::Context& ctx, const std::string& triggerType, const std::string& project,
                   const std::string& userId, const std::string& tableId, const std::string& recordId,
                   const R& record) const {
    const BoundContext bounded = BoundContext::ForSend(ctx);
    trigger(bounded.ctx(), triggerType, project, userId, tableId, recordId, "send", record);
  }
  // The final trigger of a try for its trail: trigger with copies of everything it names, since it
  // may run after the try has returned.
  template <class R>
  FinalTrigger finalTrigger(std::string triggerType, std::string project, std::string userId, std::string tableId,
                            std::string recordId, R record) const {
    return [this, triggerType = std::move(triggerType), project = std::move(project), userId = std::move(userId),
            tableId = std::move(tableId), recordId = std::move(recordId),
            record = std::move(record)](const kit::contextx::Context& ctx, const std::string& status) {
      trigger(ctx, triggerType, project, userId, tableId, recordId, status, record);
    };
  }
  // The instruction-event flows of one command status ("send", "success", "fail") for a
  // command record of any kind: the record, copied through JSON, goes to the flows as "command".
  // Never throws; failures are logged.
  template <class R>
  void trigger(const kit::contextx::Context& ctx, const std::string& triggerType, const std::string& project,
               const std::string& userId, const std::string& tableId, const std::string& recordId,
               const std::string& status, const R& record) const {
    triggerFlows(ctx, triggerType, project, userId, tableId, recordId, status,
                 [&record] {
                   nlohmann::json copy;
                   kit::json::CopyByJson(&copy, &record);
                   return copy;
                 },
                 [&record] { return kit::gofmt::Sprintf("%+v", record); });
  }
  // Writes the operation-log entry through CreateLog (130010044 around the cause), except for
  // "service" calls while CloseLogWithService is set.
  void writeLog(const kit::contextx::Context& ctx, const std::string& triggerType, const std::string& project,
                const kit::entitys::LogSchema& entry) const;

  // The stream request senders. Each finds the service by the caller's project and the service
  // id, sends one request on the service's stream of its kind under a fresh request id and waits
  // for the answer with that id, bounded by ctx; a stream that ends meanwhile fails the wait at
  // once. Failures are ResponseErrors of status 400: 130010012 no such service, 130010026 no
  // stream of the kind, 130010027 the send failed or the stream ended before the answer,
  // 130010028 ctx ended first, 130010029 the answer is no result document, 130010030 the
  // driver's failure (its text as message). Byte arguments pass through as they are.

  // The driver's configuration schema from some connected service of that driver type. Besides
  // 130010012, failures are plain errors ("服务为空", "请求错误, %s", "请求超时",
  // "序列化返回值错误, %s", "返回数据格式非字符串", or the driver's own text).
  std::string GrpcSchema(const kit::contextx::Context& ctx, const std::string& projectId,
                         const std::string& driverId);
  // Pushes a configuration; a result in the answer is ignored.
  void GrpcStart(const kit::contextx::Context& ctx, const std::string& projectId,
                 const std::string& serviceId, std::string config);
  // GrpcStart that does not wait: done gets its outcome (null on success) on the thread that
  // brings the answer, the stream's end or ctx's end; it must not wait.
  void GrpcStartThen(const kit::contextx::Context& ctx, const std::string& projectId,
                     const std::string& serviceId, std::string config, std::function<void(std::exception_ptr)> done);
  nlohmann::json GrpcRun(const kit::contextx::Context& ctx, const std::string& projectId,
                         const std::string& serviceId, const std::string& tableId,
                         const std::string& id, const std::string& serialNo, std::string command);
  nlohmann::json GrpcWriteTag(const kit::contextx::Context& ctx, const std::string& projectId,
                              const std::string& serviceId, const std::string& tableId,
                              const std::string& id, const std::string& serialNo,
                              std::string command);
  nlohmann::json GrpcBatchRun(const kit::contextx::Context& ctx, const std::string& projectId,
                              const std::string& serviceId, const std::string& tableId,
                              const std::vector<std::string>& ids, const std::string& serialNo,
                              std::string command);
  nlohmann::json GrpcDebug(const kit::contextx::Context& ctx, const std::string& projectId,
                           const std::string& serviceId, std::string data);
  nlohmann::json GrpcHttpProxy(const kit::contextx::Context& ctx, const std::string& projectId,
                               const std::string& serviceId, const std::string& type,
                               std::string headers, std::string body);

  // The relays: no records, logs, flows or retries; one look-up and one request each.

  // The connected services of the project, one entry each, in no fixed order.
  std::vector<entity::Driver> FindDrivers(const std::string& projectId) const;
  // The schema text of some connected service of that driver type; any failure is 130010013
  // with the sender's error as cause.
  std::string Schema(const kit::contextx::Context& ctx, const std::string& projectId,
                     const std::string& driverId);
  // Relays data to the group's first enabled "one" or "cluster" instance (only that one is
  // tried): 130030027 when the group has none of those, 130010012 when all are disabled, any
  // failure of the sender 130010013 with its error as cause.
  nlohmann::json Debug(const kit::contextx::Context& ctx, const std::string& projectId,
                       const std::string& groupId, std::string data);
  // Relays an HTTP request to the instance Debug would choose (same errors for the choice); the
  // sender's errors pass unchanged. Headers go as the JSON of the map, without the caller's
  // credentials and hop-by-hop headers; no map sends an empty header field.
  nlohmann::json HttpProxy(const kit::contextx::Context& ctx, const std::string& projectId,
                           const std::string& groupId, const std::string& type,
                           const std::optional<HttpHeaders>& headers, std::string body);

 private:
  void triggerFlows(const kit::contextx::Context& ctx, const std::string& triggerType, const std::string& project,
                    const std::string& userId, const std::string& tableId, const std::string& recordId,
                    const std::string& status, const std::function<nlohmann::json()>& copy,
                    const std::function<std::string()>& describe) const;
};

// The Driver with its collaborators, which must outlive it.
std::unique_ptr<Driver> NewDriver(DriverInstanceBase& instances,
                                  interfaces::DataAquisitionClient* cacheCli,
                                  apiclient::Client& apiClient, kit::cron::CustomCron& cron,
                                  DriverCatalogue* catalogue = nullptr,
                                  DriverInstruct* instructs = nullptr,
                                  DriverInstructLog* reports = nullptr,
                                  kit::redisdb::Client* redis = nullptr);

}  // namespace drvsvc::bll
