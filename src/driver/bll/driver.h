// Driver: the driver-operations object, one per process, on which every operation that reaches
// a connected driver works.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/bll/driver_auto_reload.h"
#include "driver/bll/driver_catalogue.h"
#include "driver/bll/driver_reload_map.h"
#include "driver/entity/driver_instance.h"
#include "driver/entity/driver_instance_config.h"
#include "driver/model/registry.h"
#include "kit/contextx/context.h"

namespace apiclient {
class Client;
}
namespace interfaces {
class DataAquisitionClient;
}
namespace kit::cron {
class CustomCron;
}

namespace drvsvc::bll {

class DriverInstanceBase;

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
  // The registry of connected drivers.
  model::DriverService Service;
  // Errors waiting for each service's next health check.
  model::DriverError Error;
  // The automatic reload of each group, keyed by project and group id ("project/group").
  SyncMap<std::string, std::shared_ptr<AutoReloadRunning>> AutoReloadConfig;
  // One lock per project and group, so that two pushes of one group never interleave.
  SyncMap<std::string, std::shared_ptr<std::mutex>> groupPushLock;
  // Collaborators, owned by the caller of NewDriver and living as long as the Driver.
  DriverInstanceBase* DriverInstanceBaseBll = nullptr;
  interfaces::DataAquisitionClient* CacheCli = nullptr;
  apiclient::Client* ApiClient = nullptr;
  kit::cron::CustomCron* Cron = nullptr;
  DriverCatalogue* Catalogue = nullptr;

  // The serving instance of a project's table, if a push assigned one.
  std::optional<std::string> ServingInstance(const std::string& projectId,
                                             const std::string& tableId) const;

  // Recomputes the group's distribution and pushes every connected instance of the group its
  // configuration. With loc "grpc" a failure after the group's instances were read is also
  // recorded as a Start error of each connected service of the group's driver type in project.
  void Reload(const kit::contextx::Context& ctx, const std::string& loc,
              const std::string& projectId, const std::string& groupId);

  // The steps of Reload, also used by the automatic reload.
  // The group's tables, with disabled and switched-off records left out (130010019).
  std::vector<entity::TableSchema> query(const kit::contextx::Context& ctx,
                                         const std::string& projectId, const std::string& driverType,
                                         const std::string& groupId);
  // Splits the connected instances, distributes the tables and pushes (130010014, 130010031).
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
};

// The Driver with its collaborators, which must outlive it.
std::unique_ptr<Driver> NewDriver(DriverInstanceBase& instances,
                                  interfaces::DataAquisitionClient* cacheCli,
                                  apiclient::Client& apiClient, kit::cron::CustomCron& cron,
                                  DriverCatalogue* catalogue = nullptr);

}  // namespace drvsvc::bll
