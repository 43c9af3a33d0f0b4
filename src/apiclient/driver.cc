// Commands, batches of commands and proxied HTTP requests carried out by the drivers that a driver
// management service serves. Failed answers come in the code form.
#include "apiclient/call.h"
#include "driver/driver.grpc.pb.h"

namespace apiclient {

namespace {

using ::driver::DriverService;

}  // namespace

void Client::BatchCommand(const Context& ctx, const std::string& projectId, const JsonArg& data,
                          const JsonResult& result) {
  call::Create(*DriverClient, &driver::Client::GetDriverServiceClient, &DriverService::Stub::BatchCommand, ctx,
               projectId, data, result, call::kCoreCreateData, kCode);
}

void Client::ChangeCommand(const Context& ctx, const std::string& projectId, const std::string& id,
                           const JsonArg& data, const JsonResult& result) {
  call::CheckId(id);
  // The stub before the data check, so a driver service out of reach is what the caller hears.
  auto stub = call::Stub(*DriverClient, &driver::Client::GetDriverServiceClient);
  call::CheckPresent(data, "更新数据为空");
  ::api::UpdateRequest req;
  req.set_id(id);
  req.set_data(call::EncodeData(data, call::kCoreUpdateData));
  call::Finish(*stub, &DriverService::Stub::ChangeCommand, call::ProjectContext(ctx, projectId), req, kCode, result);
}

void Client::HttpProxy(const Context& ctx, const std::string& projectId, const std::string& typeId,
                       const std::string& groupId, const JsonArg& headers, const JsonArg& data,
                       const JsonResult& result) {
  auto stub = call::Stub(*DriverClient, &driver::Client::GetDriverServiceClient);
  call::CheckPresent(data, "数据为空");
  const std::string project = projectId.empty() ? "default" : projectId;
  ::driver::ClientHttpProxyRequest req;
  req.set_projectid(project);
  req.set_type(typeId);
  req.set_groupid(groupId);
  if (!headers.Absent()) req.set_headers(call::EncodeData(headers, "headers序列化失败"));
  req.set_data(call::EncodeData(data, "数据为空"));
  call::Finish(*stub, &DriverService::Stub::HttpProxy, call::ProjectContext(ctx, project), req, kCode, result);
}

}  // namespace apiclient
