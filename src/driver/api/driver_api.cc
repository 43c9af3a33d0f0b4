#include "driver/api/driver_api.h"

#include <stdexcept>
#include <string>

#include "driver/api/driver_api_request.h"
#include "kit/ginx/ginx.h"

namespace drvsvc::api {

namespace ginx = kit::ginx;

Driver::Driver(std::shared_ptr<kit::auth::Auther> Auth, bll::Driver& DriverBll)
    : auth_(std::move(Auth)), driver_(&DriverBll) {
  if (!auth_) throw std::invalid_argument("driver handlers: no token service");
}

void Driver::Reload(Context& c) const {
  Serve(c, [&] {
    std::string project = ginx::GetProjectID(c);
    driver_->Reload(c.Ctx(), "", project, c.Param("id"));
    ginx::ResOK(c);
  });
}

void Driver::Query(Context& c) const {
  Serve(c, [&] {
    auto [total, list] = driver_->Query(ginx::GetProjectID(c));
    ginx::SetCount(c, total);
    ginx::ResSuccess(c, list);
  });
}

void Driver::GetInstallInfo(Context& c) const {
  Serve(c, [&] { ginx::ResSuccess(c, driver_->GetInstallInfo(c.Ctx(), c.Param("id"))); });
}

void Driver::Install(Context& c) const {
  Serve(c, [&] {
    bll::DriverInstallParam param;
    ginx::ParseJSON(c, param);
    // Set after decoding, so a project named in the body never reaches the operation service.
    param.projectId = ginx::GetProjectID(c);
    // The install is not bounded by the request: the operation service's own time-out bounds it.
    std::string id = driver_->Install(kit::contextx::Context::Background(), param);
    ginx::ResSuccess(c, kit::schema::NewIDResult(std::move(id)));
  });
}

}  // namespace drvsvc::api
