// The identity a protocol driver declares in the metadata of each stream it opens: four texts,
// each sent hex-encoded so that any bytes survive the metadata's character rules.
#pragma once

#include <string>

#include "kit/contextx/context.h"
#include "kit/json/fields.h"

namespace drvsvc::metadata {

struct MetaData {
  std::string ProjectId;   // the project the driver serves
  std::string DriverId;    // the driver type
  std::string DriverName;  // display name; may be empty
  std::string ServiceId;   // the driver instance this process runs

  KIT_FIELDS(MetaData,
             KIT_FIELD(ProjectId, "projectId"),
             KIT_FIELD(DriverId, "driverId"),
             KIT_FIELD(DriverName, "driverName"),
             KIT_FIELD(ServiceId, "serviceId"))

  friend bool operator==(const MetaData&, const MetaData&) = default;
};

// Reads the identity from the incoming metadata of a stream's Context (keys "projectid",
// "driverid", "drivername", "serviceid"; first values count). Throws kit::grpcserver::StatusError:
// DATA_LOSS "无法获取元数据" without incoming metadata; NOT_FOUND "项目id为空", "驱动id为空" or
// "服务id为空" for a missing key; UNAVAILABLE "项目id,%s", "服务id,%s", "驱动id,%s" or
// "驱动name,%s" for a value that is not hex text. A missing driver name reads as an empty one.
MetaData GetMetaData(const kit::contextx::Context& ctx);

}  // namespace drvsvc::metadata
