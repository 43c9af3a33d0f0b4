// Operations of the core service: users, operation logs, statistics, table schemas and table
// records. Every failed answer here is reported in the info form.
#include "apiclient/call.h"
#include "core/core.grpc.pb.h"

namespace apiclient {

namespace {

using ::core::LogService;
using ::core::TableRecordService;
using ::core::TableSchemaService;
using ::core::UserService;

}  // namespace

// ---- users ----

void Client::GetCurrentUserInfo(const Context& ctx, const std::string& projectId, const std::string& token,
                                const JsonResult& result) {
  // The token is checked before any stub is made; an empty one fails with a message-only error.
  if (token.empty()) throw errors::NewMsg("token is empty");
  // Fetches the user service stub through the core client's getter. The three-argument
  // ProjectContext below is the only call here that passes a token.
  auto stub = call::Stub(*CoreClient, &core::Client::GetUserServiceClient);
  // The token goes only into the metadata, as given; the request stays empty.
  call::Finish(*stub, &UserService::Stub::GetCurrentUserInfo, call::ProjectContext(ctx, projectId, &token),
               ::core::LoginUserRequest{}, kInfo, result);
}

void Client::QueryUser(const Context& ctx, const std::string& projectId, const JsonArg& query,
                       const JsonResult& result) {
  // Each operation passes the core client, the getter for its service's stub and the stub method;
  // the helper does the rest.
  call::Query(*CoreClient, &core::Client::GetUserServiceClient, &UserService::Stub::Query, ctx, projectId, query,
              result);
}

// Returns the string that call::Get gives back, and fills result.
std::string Client::GetUser(const Context& ctx, const std::string& projectId, const std::string& id,
                            const JsonResult& result) {
  return call::Get(*CoreClient, &core::Client::GetUserServiceClient, &UserService::Stub::Get, ctx, projectId, id,
                   result);
}

// Same pattern as the other user operations: getter for the user stub, stub method Delete.
void Client::DeleteUser(const Context& ctx, const std::string& projectId, const std::string& id,
                        const JsonResult& result) {
  call::Delete(*CoreClient, &core::Client::GetUserServiceClient, &UserService::Stub::Delete, ctx, projectId, id,
               result);
}

void Client::UpdateUser(const Context& ctx, const std::string& projectId, const std::string& id,
                        const JsonArg& updateData, const JsonResult& result) {
  // Update and Replace differ only in the stub method; both pass kCoreUpdateData.
  call::Update(*CoreClient, &core::Client::GetUserServiceClient, &UserService::Stub::Update, ctx, projectId, id,
               updateData, result, call::kCoreUpdateData);
}

void Client::ReplaceUser(const Context& ctx, const std::string& projectId, const std::string& id,
                         const JsonArg& updateData, const JsonResult& result) {
  // Stub method Replace, with the same kCoreUpdateData argument as UpdateUser.
  call::Update(*CoreClient, &core::Client::GetUserServiceClient, &UserService::Stub::Replace, ctx, projectId, id,
               updateData, result, call::kCoreUpdateData);
}

void Client::CreateUser(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                        const JsonResult& result) {
  // Creation passes kCoreCreateData alongside the data.
  call::Create(*CoreClient, &core::Client::GetUserServiceClient, &UserService::Stub::Create, ctx, projectId,
               createData, result, call::kCoreCreateData);
}

// ---- operation logs ----

void Client::CreateLog(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                       const JsonResult& result) {
  // The log service offers only Create here, with the same kCoreCreateData argument as the other
  // creates.
  call::Create(*CoreClient, &core::Client::GetLogServiceClient, &LogService::Stub::Create, ctx, projectId,
               createData, result, call::kCoreCreateData);
}

// ---- statistics and table schemas ----

void Client::StatsQuery(const Context& ctx, const std::string& projectId, const JsonArg& query,
                        const JsonResult& result) {
  // Statistics go through the table schema service's StatsQuery, not a service of their own.
  call::Query(*CoreClient, &core::Client::GetTableSchemaServiceClient, &TableSchemaService::Stub::StatsQuery, ctx,
              projectId, query, result);
}

void Client::QueryTableSchema(const Context& ctx, const std::string& projectId, const JsonArg& query,
                              const JsonResult& result) {
  // The gRPC form of the schema query; RestQueryTableSchema below does the same query over HTTP.
  call::Query(*CoreClient, &core::Client::GetTableSchemaServiceClient, &TableSchemaService::Stub::Query, ctx,
              projectId, query, result);
}

void Client::RestQueryTableSchema(const Context& ctx, const std::string& projectId, const JsonArg& query,
                                  const JsonResult& result) {
  // The REST client is passed as a getter rather than fetched here. The project goes in as
  // metadata, and the path "/core/t/schema" is fixed.
  call::RestQuery(
      ctx, [this] { return CoreClient->GetRestClient(); }, "/core/t/schema", query,
      call::ProjectMetadata(projectId), result);
}

void Client::QueryTableSchemaDeviceByDriverAndGroup(const Context& ctx, const std::string& projectId,
                                                    const std::string& driverId, const std::string& groupId,
                                                    const JsonResult& result) {
  // Only groupId is checked; an empty driverId is sent as given.
  if (groupId.empty()) throw errors::NewMsg("groupId is empty");
  auto stub = call::Stub(*CoreClient, &core::Client::GetTableSchemaServiceClient);
  ::core::GetDeviceRequest req;
  req.set_driver(driverId);
  req.set_group(groupId);
  // The request is built here and sent through Finish with the info form, the same way as
  // GetCurrentUserInfo.
  call::Finish(*stub, &TableSchemaService::Stub::QueryDeviceByDriverAndGroup, call::ProjectContext(ctx, projectId),
               req, kInfo, result);
}

void Client::QueryEmulator(const Context& ctx, const std::string& projectId, const JsonResult& result) {
  // No query at all: the field stays empty rather than holding "null".
  call::NoArgument(*CoreClient, &core::Client::GetTableSchemaServiceClient, &TableSchemaService::Stub::QueryEmulator,
                   ctx, projectId, ::api::QueryRequest{}, result);
}

// Like GetUser, returns call::Get's string, here from the table schema service.
std::string Client::GetTableSchema(const Context& ctx, const std::string& projectId, const std::string& id,
                                   const JsonResult& result) {
  return call::Get(*CoreClient, &core::Client::GetTableSchemaServiceClient, &TableSchemaService::Stub::Get, ctx,
                   projectId, id, result);
}

// Table schema delete, with the same helper as DeleteUser.
void Client::DeleteTableSchema(const Context& ctx, const std::string& projectId, const std::string& id,
                               const JsonResult& result) {
  call::Delete(*CoreClient, &core::Client::GetTableSchemaServiceClient, &TableSchemaService::Stub::Delete, ctx,
               projectId, id, result);
}

// Update and Replace for schemas mirror the user pair: same kCoreUpdateData, different stub
// method.
void Client::UpdateTableSchema(const Context& ctx, const std::string& projectId, const std::string& id,
                               const JsonArg& updateData, const JsonResult& result) {
  call::Update(*CoreClient, &core::Client::GetTableSchemaServiceClient, &TableSchemaService::Stub::Update, ctx,
               projectId, id, updateData, result, call::kCoreUpdateData);
}

void Client::ReplaceTableSchema(const Context& ctx, const std::string& projectId, const std::string& id,
                                const JsonArg& updateData, const JsonResult& result) {
  call::Update(*CoreClient, &core::Client::GetTableSchemaServiceClient, &TableSchemaService::Stub::Replace, ctx,
               projectId, id, updateData, result, call::kCoreUpdateData);
}

// Creates a schema through the schema service's Create.
void Client::CreateTableSchema(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                               const JsonResult& result) {
  call::Create(*CoreClient, &core::Client::GetTableSchemaServiceClient, &TableSchemaService::Stub::Create, ctx,
               projectId, createData, result, call::kCoreCreateData);
}

// ---- table records ----

void Client::QueryTableRecord(const Context& ctx, const std::string& projectId, const JsonArg& query,
                              const JsonResult& result) {
  // Table records use their own service getter with the same helpers as users and schemas.
  call::Query(*CoreClient, &core::Client::GetTableRecordServiceClient, &TableRecordService::Stub::Query, ctx,
              projectId, query, result);
}

// Returns call::Get's string from the table record service.
std::string Client::GetTableRecord(const Context& ctx, const std::string& projectId, const std::string& id,
                                   const JsonResult& result) {
  return call::Get(*CoreClient, &core::Client::GetTableRecordServiceClient, &TableRecordService::Stub::Get, ctx,
                   projectId, id, result);
}

// Deletes the record with the given id through the record service.
void Client::DeleteTableRecord(const Context& ctx, const std::string& projectId, const std::string& id,
                               const JsonResult& result) {
  call::Delete(*CoreClient, &core::Client::GetTableRecordServiceClient, &TableRecordService::Stub::Delete, ctx,
               projectId, id, result);
}

// Record update passes kCoreUpdateData like the other updates.
void Client::UpdateTableRecord(const Context& ctx, const std::string& projectId, const std::string& id,
                               const JsonArg& updateData, const JsonResult& result) {
  call::Update(*CoreClient, &core::Client::GetTableRecordServiceClient, &TableRecordService::Stub::Update, ctx,
               projectId, id, updateData, result, call::kCoreUpdateData);
}

// Record replace differs from UpdateTableRecord only in the stub method Replace.
void Client::ReplaceTableRecord(const Context& ctx, const std::string& projectId, const std::string& id,
                                const JsonArg& updateData, const JsonResult& result) {
  call::Update(*CoreClient, &core::Client::GetTableRecordServiceClient, &TableRecordService::Stub::Replace, ctx,
               projectId, id, updateData, result, call::kCoreUpdateData);
}

// Record creation passes kCoreCreateData, matching the user, log and schema creates.
void Client::CreateTableRecord(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                               const JsonResult& result) {
  call::Create(*CoreClient, &core::Client::GetTableRecordServiceClient, &TableRecordService::Stub::Create, ctx,
               projectId, createData, result, call::kCoreCreateData);
}

}  // namespace apiclient
