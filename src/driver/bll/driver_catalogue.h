// The driver catalogue and installation: relays to the operation service (operation.h) for the
// routes of the driver group. The driver-operations object forwards its Query, GetInstallInfo and
// Install here.
//
//   bll::DriverCatalogue catalogue(bll::OperationService(config::C.Operation));
//   auto [count, list] = catalogue.Query(project);
//
// Failures are those of kDriverOperationCodes, and 130010049 for an install without instance id.
// Nothing is stored; any number of calls may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "driver/bll/operation.h"
#include "kit/contextx/context.h"

namespace drvsvc::bll {

class DriverCatalogue {
 public:
  explicit DriverCatalogue(OperationService operation) : operation_(std::move(operation)) {}

  // The catalogue offered to the project, in the operation service's order, and its length.
  std::pair<int64_t, std::vector<DriverInfo>> Query(const std::string& project_id) const;

  // The state of one install. Only the operation service's own time-out bounds the call, not the
  // caller's context.
  InstallInfo GetInstallInfo(const kit::contextx::Context& ctx, const std::string& id) const;

  // Asks for an install and returns its id (empty when the answer carries none). An empty
  // instanceId fails with 130010049 "实例id为空" before anything is sent. The caller sets
  // projectId to the caller's project. Bounded as GetInstallInfo.
  std::string Install(const kit::contextx::Context& ctx, const DriverInstallParam& param) const;

 private:
  OperationService operation_;
};

}  // namespace drvsvc::bll
