// The smaller object families of the core service: in-site messages, operation logs, data queries,
// roles, catalogues, departments, system settings, apps and system variables. Every failed answer
// here is reported in the info form.
#include "apiclient/call.h"
#include "core/core.grpc.pb.h"

namespace apiclient {

namespace {

using ::core::AppService;
using ::core::CatalogService;
using ::core::DataQueryService;
using ::core::DeptService;
using ::core::LogService;
using ::core::MessageService;
using ::core::RoleService;
using ::core::SettingService;
using ::core::SystemVariableService;
using C = core::Client;

}  // namespace

// ---- messages and logs ----

void Client::CreateMessage(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                           const JsonResult& result) {
  // Creation through the shared helper; the data is encoded with the core create-data setting.
  call::Create(*CoreClient, &C::GetMessageServiceClient, &MessageService::Stub::Create, ctx, projectId, createData,
               result, call::kCoreCreateData);
}

int64_t Client::QueryMessage(const Context& ctx, const std::string& projectId, const JsonArg& query,
                             const JsonResult& result) {
  // CountedQuery decodes into result and also returns the count the service reports.
  return call::CountedQuery(*CoreClient, &C::GetMessageServiceClient, &MessageService::Stub::Query, ctx, projectId,
                            query, result);
}

std::string Client::GetLog(const Context& ctx, const std::string& projectId, const std::string& id,
                           const JsonResult& result) {
  // Returns the raw result text; result is decoded too when given.
  return call::Get(*CoreClient, &C::GetLogServiceClient, &LogService::Stub::Get, ctx, projectId, id, result);
}

int64_t Client::QueryLog(const Context& ctx, const std::string& projectId, const JsonArg& query,
                         const JsonResult& result) {
  // Same counted path as QueryMessage, on the log service.
  return call::CountedQuery(*CoreClient, &C::GetLogServiceClient, &LogService::Stub::Query, ctx, projectId, query,
                            result);
}

// ---- data queries ----

void Client::PostLatest(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                        const JsonResult& result) {
  // PostLatest is sent through the create helper, so its body is encoded like a creation.
  call::Create(*CoreClient, &C::GetDataQueryServiceClient, &DataQueryService::Stub::PostLatest, ctx, projectId,
               createData, result, call::kCoreCreateData);
}

void Client::GetQuery(const Context& ctx, const std::string& projectId, const JsonArg& query,
                      const JsonResult& result) {
  // GetQuery goes through the query helper and returns no count, unlike the message and log
  // queries.
  call::Query(*CoreClient, &C::GetDataQueryServiceClient, &DataQueryService::Stub::GetQuery, ctx, projectId, query,
              result);
}

void Client::PostQuery(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                       const JsonResult& result) {
  // Same create path as PostLatest, with the PostQuery method.
  call::Create(*CoreClient, &C::GetDataQueryServiceClient, &DataQueryService::Stub::PostQuery, ctx, projectId,
               createData, result, call::kCoreCreateData);
}

// ---- roles ----

void Client::QueryRole(const Context& ctx, const std::string& projectId, const JsonArg& query,
                       const JsonResult& result) {
  // Plain query; nothing is returned besides result.
  call::Query(*CoreClient, &C::GetRoleServiceClient, &RoleService::Stub::Query, ctx, projectId, query, result);
}

void Client::AdminRoleCheck(const Context& ctx, const std::string& projectId, const std::string& token,
                            const JsonResult& result) {
  // The token is checked before the stub is fetched, so a missing token never touches the
  // connection.
  call::CheckText(token, "无Token认证信息");
  // This is the one operation in this file that builds its call by hand, because of the token.
  auto stub = call::Stub(*CoreClient, &C::GetRoleServiceClient);
  // The service judges the caller's own token, not the service's.
  call::Finish(*stub, &RoleService::Stub::AdminRoleCheck, call::ProjectContext(ctx, projectId, &token),
               ::api::EmptyRequest{}, call::FailForm::kInfo, result);
}

std::string Client::GetRole(const Context& ctx, const std::string& projectId, const std::string& id,
                            const JsonResult& result) {
  // Get through the shared helper, returning the raw text.
  return call::Get(*CoreClient, &C::GetRoleServiceClient, &RoleService::Stub::Get, ctx, projectId, id, result);
}

// ---- catalogues, departments, settings, apps ----

void Client::QueryCatalog(const Context& ctx, const std::string& projectId, const JsonArg& query,
                          const JsonResult& result) {
  // Catalogues offer query and get only.
  call::Query(*CoreClient, &C::GetCatalogServiceClient, &CatalogService::Stub::Query, ctx, projectId, query, result);
}

std::string Client::GetCatalog(const Context& ctx, const std::string& projectId, const std::string& id,
                               const JsonResult& result) {
  // Returns the raw result text; result is decoded too when given.
  return call::Get(*CoreClient, &C::GetCatalogServiceClient, &CatalogService::Stub::Get, ctx, projectId, id, result);
}

void Client::QueryDept(const Context& ctx, const std::string& projectId, const JsonArg& query,
                       const JsonResult& result) {
  // Departments mirror catalogues: query plus get.
  call::Query(*CoreClient, &C::GetDeptServiceClient, &DeptService::Stub::Query, ctx, projectId, query, result);
}

std::string Client::GetDept(const Context& ctx, const std::string& projectId, const std::string& id,
                            const JsonResult& result) {
  // Same Get path, on the department service.
  return call::Get(*CoreClient, &C::GetDeptServiceClient, &DeptService::Stub::Get, ctx, projectId, id, result);
}

void Client::QuerySetting(const Context& ctx, const std::string& projectId, const JsonArg& query,
                          const JsonResult& result) {
  // Settings offer only a query here.
  call::Query(*CoreClient, &C::GetSettingServiceClient, &SettingService::Stub::Query, ctx, projectId, query, result);
}

void Client::QueryApp(const Context& ctx, const std::string& projectId, const JsonArg& query,
                      const JsonResult& result) {
  // Apps offer query and get.
  call::Query(*CoreClient, &C::GetAppServiceClient, &AppService::Stub::Query, ctx, projectId, query, result);
}

std::string Client::GetApp(const Context& ctx, const std::string& projectId, const std::string& id,
                           const JsonResult& result) {
  // Same Get path, on the app service.
  return call::Get(*CoreClient, &C::GetAppServiceClient, &AppService::Stub::Get, ctx, projectId, id, result);
}

// ---- system variables ----

void Client::QuerySystemVariable(const Context& ctx, const std::string& projectId, const JsonArg& query,
                                 const JsonResult& result) {
  // System variables are the only family in this file with the full set of query, get, delete,
  // update, replace and create.
  call::Query(*CoreClient, &C::GetSystemVariableServiceClient, &SystemVariableService::Stub::Query, ctx, projectId,
              query, result);
}

std::string Client::GetSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id,
                                      const JsonResult& result) {
  // Returns the raw result text.
  return call::Get(*CoreClient, &C::GetSystemVariableServiceClient, &SystemVariableService::Stub::Get, ctx, projectId,
                   id, result);
}

void Client::DeleteSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id,
                                  const JsonResult& result) {
  // Delete through the shared helper.
  call::Delete(*CoreClient, &C::GetSystemVariableServiceClient, &SystemVariableService::Stub::Delete, ctx, projectId,
               id, result);
}

void Client::UpdateSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id,
                                  const JsonArg& updateData, const JsonResult& result) {
  // Update and Replace both use the core update-data setting and differ only in the service
  // method.
  call::Update(*CoreClient, &C::GetSystemVariableServiceClient, &SystemVariableService::Stub::Update, ctx, projectId,
               id, updateData, result, call::kCoreUpdateData);
}

void Client::ReplaceSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id,
                                   const JsonArg& updateData, const JsonResult& result) {
  // Same path as UpdateSystemVariable, with Replace.
  call::Update(*CoreClient, &C::GetSystemVariableServiceClient, &SystemVariableService::Stub::Replace, ctx, projectId,
               id, updateData, result, call::kCoreUpdateData);
}

void Client::CreateSystemVariable(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                                  const JsonResult& result) {
  // Creation with the core create-data setting.
  call::Create(*CoreClient, &C::GetSystemVariableServiceClient, &SystemVariableService::Stub::Create, ctx, projectId,
               createData, result, call::kCoreCreateData);
}

}  // namespace apiclient
