/*
 * Forwards driver catalogue requests to the operation client: the listing comes back with its
 * count, install info passes through, and an install returns the new id.
 */
#include "driver/bll/driver_catalogue.h"

#include "kit/errors/errors.h"

namespace drvsvc::bll {

std::pair<int64_t, std::vector<DriverInfo>> DriverCatalogue::Query(
    const std::string& project_id) const {
  std::vector<DriverInfo> list = operation_.QueryDrivers(project_id);
  auto count = static_cast<int64_t>(list.size());
  return {count, std::move(list)};
}

InstallInfo DriverCatalogue::GetInstallInfo(const kit::contextx::Context& /*ctx*/,
                                            const std::string& id) const {
  return operation_.GetInstallInfo(id);
}

std::string DriverCatalogue::Install(const kit::contextx::Context& /*ctx*/,
                                     const DriverInstallParam& param) const {
  // An empty instanceId is refused with a 400 before the install call is made.
  if (param.instanceId.empty()) throw kit::errors::New400Response(130010049, "实例id为空");
  return operation_.InstallDriver(param).id;
}

}  // namespace drvsvc::bll
