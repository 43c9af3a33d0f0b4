// The calls to the platform's operation service: the driver catalogue, the state of an install,
// the install itself, the driver containers' states and the removal of a driver.
//
//   bll::OperationService ops(config::C.Operation);
//   std::vector<bll::DriverInfo> list = ops.QueryDrivers(project);
//
// Every call signs a fixed text with the configured PKCS#1 key (RSA PKCS#1 v1.5 over SHA-512) and
// sends the text and the raw signature bytes as the query values "plainText" and "signature". It
// is bounded by the service's own time-out (60 seconds) only, and never retried. A status from
// 200 to 204 is a success; a JSON body (not with 204) is decoded into the call's answer record.
// Any other status carries an ErrorResult.
//
// Failures are ResponseErrors of status 400 whose codes depend on the call (OperationCodes):
// signing, the transport (no answer, an unreadable success answer), an error answer that does
// not decode, and the remote failure whose message is the operation service's own text. Where a
// table names no transport code the plain cause is thrown.
//
// Path values (install id, driver removal name) are escaped as one path segment, so they cannot
// change which resource a signed request reaches. The key and the signature are never written
// to a log or an error text.
//
// The calls share no state; any number may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "driver/config/config.h"
#include "kit/json/fields.h"

namespace drvsvc::bll {

// ---- records of the operation service ------------------------------------------------------------

// The error of an error answer (not the HTTP error body of the service kit).
struct ErrorItem {
  int64_t code = 0;  // the operation service's own code; not used
  std::string message;

  KIT_FIELDS(ErrorItem,
             KIT_FIELD(code, "code"),
             KIT_FIELD(message, "message"))
};

struct ErrorResult {
  ErrorItem error;

  KIT_FIELDS(ErrorResult,
             KIT_FIELD(error, "error"))
};

// One driver container.
struct ServiceJson {
  std::string name;  // the container's name, see ContainerName
  std::string state;
  std::string version;

  KIT_FIELDS(ServiceJson,
             KIT_FIELD(name, "name"),
             KIT_FIELD(state, "state"),
             KIT_FIELD(version, "version"))
};

// The answer of the container-state call.
struct ServiceInfo {
  std::string runEnv;  // "docker", "k3s", "windows" or something else
  std::vector<ServiceJson> services;

  KIT_FIELDS(ServiceInfo,
             KIT_FIELD(runEnv, "runEnv"),
             KIT_FIELD(services, "services"))
};

// One entry of the driver catalogue.
struct DriverInfo {
  std::string name;
  std::string driverId;
  std::string driverType;
  std::string description;
  std::string version;
  std::string localVersion;
  std::string url;

  KIT_FIELDS(DriverInfo,
             KIT_FIELD(name, "name"),
             KIT_FIELD(driverId, "driverId"),
             KIT_FIELD(driverType, "driverType"),
             KIT_FIELD(description, "description"),
             KIT_FIELD(version, "version"),
             KIT_FIELD(localVersion, "localVersion"),
             KIT_FIELD(url, "url"))
};

struct DownloadStage {
  double progress = 0;
  std::string url;
  std::string err;

  KIT_FIELDS(DownloadStage,
             KIT_FIELD(progress, "progress"),
             KIT_FIELD(url, "url"),
             KIT_FIELD(err, "err", kit::json::omitempty))
};

struct InstallStage {
  double progress = 0;
  std::string name;
  std::string err;

  KIT_FIELDS(InstallStage,
             KIT_FIELD(progress, "progress"),
             KIT_FIELD(name, "name"),
             KIT_FIELD(err, "err", kit::json::omitempty))
};

struct RunStage {
  double progress = 0;
  std::string name;
  std::string outInfo;
  std::string err;

  KIT_FIELDS(RunStage,
             KIT_FIELD(progress, "progress"),
             KIT_FIELD(name, "name"),
             KIT_FIELD(outInfo, "outInfo"),
             KIT_FIELD(err, "err", kit::json::omitempty))
};

// The state of one install.
struct InstallInfo {
  std::string id;
  std::string err;
  std::optional<DownloadStage> download;
  std::optional<InstallStage> install;
  std::optional<RunStage> run;

  KIT_FIELDS(InstallInfo,
             KIT_FIELD(id, "id"),
             KIT_FIELD(err, "err", kit::json::omitempty),
             KIT_FIELD(download, "download", kit::json::omitempty),
             KIT_FIELD(install, "install", kit::json::omitempty),
             KIT_FIELD(run, "run", kit::json::omitempty))
};

// The body of an install request.
struct DriverInstallParam {
  std::string id;  // the driver's id in the catalogue (a driverId)
  std::string projectId;
  std::string url;
  std::string instanceId;

  KIT_FIELDS(DriverInstallParam,
             KIT_FIELD(id, "id"),
             KIT_FIELD(projectId, "projectId"),
             KIT_FIELD(url, "url"),
             KIT_FIELD(instanceId, "instanceId"))
};

// The answer of an install request.
struct IDResult {
  std::string id;

  KIT_FIELDS(IDResult,
             KIT_FIELD(id, "id"))
};

// ---- failures ------------------------------------------------------------------------------------

// The error codes one caller gives the failures of a call. Without a transport code, a transport
// failure is thrown as the plain cause (an OperationTransportError).
struct OperationCodes {
  int64_t sign;
  std::optional<int64_t> transport;
  int64_t decode;
  int64_t remote;
};

// The catalogue, the install state and the install.
inline constexpr OperationCodes kDriverOperationCodes{130010045, 130010048, 130010046, 130010047};
// The container states shown by the instance list.
inline constexpr OperationCodes kInstanceQueryCodes{130030021, std::nullopt, 130030022, 130030023};
// The driver removal when an instance is deleted.
inline constexpr OperationCodes kInstanceDeleteCodes{130030024, std::nullopt, 130030025, 130030026};

// No answer: no connection, the time-out, a bad address, or a success answer that does not
// decode. The text names the method and the address without its query (which holds the
// signature).
class OperationTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- the calls -----------------------------------------------------------------------------------

// The text that is signed and sent as plainText in every call.
inline constexpr std::string_view kOperationPlainText = "driver-service";
inline constexpr std::chrono::milliseconds kOperationTimeout = std::chrono::seconds(60);

// The container name of a driver instance as the operation service words it for run_env:
// "docker" and "k3s": project-instance-type; "windows": instance-type; else the instance's name.
std::string ContainerName(std::string_view run_env, std::string_view project_id,
                          std::string_view instance_id, std::string_view driver_type,
                          std::string_view instance_name);

// value escaped as one URL path segment: every byte but ASCII letters, digits and - . _ ~ as %XX,
// and the dots of a segment made of dots only as well ("." and ".." would climb the path).
std::string EscapePathSegment(std::string_view value);

class OperationService {
 public:
  // The settings are copied; timeout bounds each whole exchange.
  explicit OperationService(config::Operation settings,
                            std::chrono::milliseconds timeout = kOperationTimeout);

  // GET /api/backend/driver?projectId=: the catalogue (codes: kDriverOperationCodes).
  std::vector<DriverInfo> QueryDrivers(const std::string& project_id) const;
  // GET /api/backend/installInfo/<id> (kDriverOperationCodes).
  InstallInfo GetInstallInfo(const std::string& install_id) const;
  // POST /api/backend/driver/install with param as the JSON body (kDriverOperationCodes).
  IDResult InstallDriver(const DriverInstallParam& param) const;
  // GET /api/backend/service: the containers' states (kInstanceQueryCodes).
  ServiceInfo QueryServices() const;
  // DELETE /api/backend/driver/<project>-<instance>-<type>, whatever the run environment
  // (kInstanceDeleteCodes).
  void DeleteDriver(const std::string& project_id, const std::string& instance_id,
                    const std::string& driver_type) const;

  // "scheme://host" of the calls.
  std::string BaseURL() const;

 private:
  struct Request;
  struct Answer;
  Answer Send(const Request& req, const OperationCodes& codes) const;
  template <class T>
  T Call(const Request& req, const OperationCodes& codes) const;

  config::Operation settings_;
  std::chrono::milliseconds timeout_;
};

}  // namespace drvsvc::bll
