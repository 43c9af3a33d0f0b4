// Projects and the settings above the projects (the spm service). These calls are for no project:
// the caller's context goes to the call unchanged, with no project metadata. Failed answers come
// in the code form.
#include "apiclient/call.h"
#include "spm/spm.grpc.pb.h"

namespace apiclient {

namespace {

using ::spm::ProjectService;
constexpr auto kProjects = &spm::Client::GetProjectServiceClient;
// The two query operations have texts of their own for a stub that cannot be had.
constexpr std::string_view kQueryStubFailure = "获取客户端错误, ";

}  // namespace

void Client::QueryProject(const Context& ctx, const JsonArg& query, const JsonResult& result) {
  auto stub = call::Stub(*SpmClient, kProjects, kQueryStubFailure);
  ::api::QueryRequest req;
  req.set_query(call::EncodeQuery(query));
  call::Finish(*stub, &ProjectService::Stub::Query, ctx, req, kCode, result, ", ");
}

void Client::RestQueryProject(const Context& ctx, const JsonArg& query, const JsonResult& result) {
  call::RestQuery(ctx, [this] { return SpmClient->GetRestClient(); }, "/spm/project", query, {}, result);
}

std::string Client::GetProject(const Context& ctx, const std::string& id, const JsonResult& result) {
  return call::Get(*SpmClient, kProjects, &ProjectService::Stub::Get, ctx, call::AsIs{}, id, result, kCode);
}

void Client::DeleteProject(const Context& ctx, const std::string& id, const JsonResult& result) {
  call::Delete(*SpmClient, kProjects, &ProjectService::Stub::Delete, ctx, call::AsIs{}, id, result, kCode);
}

void Client::UpdateProject(const Context& ctx, const std::string& id, const JsonArg& updateData,
                           const JsonResult& result) {
  call::Update(*SpmClient, kProjects, &ProjectService::Stub::Update, ctx, call::AsIs{}, id, updateData, result,
               call::kUpdateData, kCode);
}

void Client::ReplaceProject(const Context& ctx, const std::string& id, const JsonArg& updateData,
                            const JsonResult& result) {
  call::Update(*SpmClient, kProjects, &ProjectService::Stub::Replace, ctx, call::AsIs{}, id, updateData, result,
               call::kUpdateData, kCode);
}

void Client::CreateProject(const Context& ctx, const JsonArg& createData, const JsonResult& result) {
  call::Create(*SpmClient, kProjects, &ProjectService::Stub::Create, ctx, call::AsIs{}, createData, result,
               call::kCreateData, kCode);
}

void Client::QueryPmSetting(const Context& ctx, const JsonArg& query, const JsonResult& result) {
  auto stub = call::Stub(*SpmClient, &spm::Client::GetSettingServiceClient, kQueryStubFailure);
  ::api::QueryRequest req;
  req.set_query(call::EncodeQuery(query));
  call::Finish(*stub, &::spm::SettingService::Stub::Query, ctx, req, kCode, result);
}

}  // namespace apiclient
