#pragma once
// Lookup tables of the driver protocol's two enumerations, under the names peers know them by.

#include "driver/driver.pb.h"
#include "kit/protox/enums.h"

namespace kit::protox {

inline const std::map<std::string, int32_t>& HealthCheckResponse_ServingStatus_value() {
  return EnumValues<driver::HealthCheckResponse_ServingStatus>();
}
inline const std::map<int32_t, std::string>& HealthCheckResponse_ServingStatus_name() {
  return EnumNames<driver::HealthCheckResponse_ServingStatus>();
}
inline const std::map<std::string, int32_t>& Error_ErrorCode_value() {
  return EnumValues<driver::Error_ErrorCode>();
}
inline const std::map<int32_t, std::string>& Error_ErrorCode_name() {
  return EnumNames<driver::Error_ErrorCode>();
}

}  // namespace kit::protox
