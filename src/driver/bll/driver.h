// Driver: the driver-operations object, one per process, on which every operation that reaches
// a connected driver works.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/model/registry.h"
#include "kit/contextx/context.h"

namespace drvsvc::bll {

class Driver {
 public:
  Driver() = default;  // an empty registry
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The registry of connected drivers.
  model::DriverService Service;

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

}  // namespace drvsvc::bll
