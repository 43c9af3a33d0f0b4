// Operations on the records of the platform's user-defined tables (core TableDataService) and the
// commands of a table. Every failed answer here is reported in the info form. The checks of each
// operation run in the order its callers know, which differs from one operation to the next.
#include "apiclient/call.h"
#include "core/core.grpc.pb.h"

namespace apiclient {

namespace {

using ::core::TableDataService;

// Fetches the table data client's stub anew for each operation through the shared getter.
std::shared_ptr<core::TableDataServiceClient> DataStub(core::Client& sub) {
  return call::Stub(sub, &core::Client::GetTableDataServiceClient);
}

::core::QueryDataRequest QueryOf(const std::string& table, std::string query) {
  ::core::QueryDataRequest req;
  req.set_table(table);
  // The encoded query is taken by value and moved into the request.
  req.set_query(std::move(query));
  return req;
}

::core::GetOrDeleteDataRequest RecordOf(const std::string& table, const std::string& id) {
  ::core::GetOrDeleteDataRequest req;
  req.set_table(table);
  // Builds the table-plus-id request used by Get, Delete, FindTagByID and FindCommandByID.
  req.set_id(id);
  return req;
}

}  // namespace

void Client::QueryTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                            const JsonArg& query, const JsonResult& result) {
  // An empty table name fails here, before the stub is fetched or the query is encoded.
  call::CheckText(tableName, "表为空");
  auto stub = DataStub(*CoreClient);
  call::Finish(*stub, &TableDataService::Stub::Query, call::ProjectContext(ctx, projectId),
               QueryOf(tableName, call::EncodeQuery(query)), kInfo, result);
}

void Client::QueryTableDataByTableId(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                     const JsonArg& query, const JsonResult& result) {
  // Only the table id is checked; QueryOf then puts it into the request's table field.
  call::CheckText(tableId, "记录id为空");
  auto stub = DataStub(*CoreClient);
  // QueryByTableId gets the same request type as Query, with the id in place of the name.
  call::Finish(*stub, &TableDataService::Stub::QueryByTableId, call::ProjectContext(ctx, projectId),
               QueryOf(tableId, call::EncodeQuery(query)), kInfo, result);
}

std::string Client::GetTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                 const std::string& id, const JsonResult& result) {
  // Table name first, then the id, so a call with both empty reports the table.
  call::CheckText(tableName, "表为空");
  call::CheckId(id);
  auto stub = DataStub(*CoreClient);
  auto resp = call::Finish(*stub, &TableDataService::Stub::Get, call::ProjectContext(ctx, projectId),
                           RecordOf(tableName, id), kInfo, result);
  // Finish decodes into result; the raw result text is returned as well.
  return std::move(*resp.mutable_result());
}

void Client::DeleteTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                             const std::string& id, const JsonResult& result) {
  call::CheckText(tableName, "表为空");
  call::CheckId(id);
  auto stub = DataStub(*CoreClient);
  // The delete uses the same table-and-id request as Get.
  call::Finish(*stub, &TableDataService::Stub::Delete, call::ProjectContext(ctx, projectId), RecordOf(tableName, id),
               kInfo, result);
}

void Client::DeleteManyTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                 const JsonArg& query, const JsonResult& result) {
  // The query is encoded before the table name is checked, so a query that cannot be encoded is
  // reported even when the name is empty.
  std::string text = call::EncodeQuery(query);
  call::CheckText(tableName, "表为空");
  auto stub = DataStub(*CoreClient);
  // The encoded text was built once above and is moved into the request.
  call::Finish(*stub, &TableDataService::Stub::DeleteMany, call::ProjectContext(ctx, projectId),
               QueryOf(tableName, std::move(text)), kInfo, result);
}

namespace {

// Runs no checks of its own; each caller checks table, data and id in its own order before
// calling.
void SendUpdate(core::Client& sub, call::Rpc<TableDataService, ::core::UpdateDataRequest> rpc, const Context& ctx,
                const std::string& projectId, const std::string& tableName, const std::string& id,
                const JsonArg& updateData, const JsonResult& result) {
  auto stub = DataStub(sub);
  ::core::UpdateDataRequest req;
  req.set_table(tableName);
  req.set_id(id);
  // The change is encoded with the core update-data setting; the id is sent as given.
  req.set_data(call::EncodeData(updateData, call::kCoreUpdateData));
  call::Finish(*stub, rpc, call::ProjectContext(ctx, projectId), req, kInfo, result);
}

void SendCreate(core::Client& sub, call::Rpc<TableDataService, ::core::CreateDataRequest> rpc, const Context& ctx,
                const std::string& projectId, const std::string& tableName, const JsonArg& createData,
                const JsonResult& result) {
  // Checks table name, then data, so Create and CreateMany both report an empty table before empty
  // data.
  call::CheckText(tableName, "表为空");
  call::CheckPresent(createData, "插入数据为空");
  auto stub = DataStub(sub);
  ::core::CreateDataRequest req;
  req.set_table(tableName);
  // Create and CreateMany send the same request shape and differ only in the service method.
  req.set_data(call::EncodeData(createData, call::kCoreCreateData));
  call::Finish(*stub, rpc, call::ProjectContext(ctx, projectId), req, kInfo, result);
}

}  // namespace

void Client::UpdateTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                             const std::string& id, const JsonArg& updateData, const JsonResult& result) {
  // Order here is table, data, id; ReplaceTableData checks the data first.
  call::CheckText(tableName, "表为空");
  call::CheckPresent(updateData, "更新数据为空");
  call::CheckId(id);
  SendUpdate(*CoreClient, &TableDataService::Stub::Update, ctx, projectId, tableName, id, updateData, result);
}

void Client::ReplaceTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                              const std::string& id, const JsonArg& updateData, const JsonResult& result) {
  // Data before table name, so a call with both missing reports the data.
  call::CheckPresent(updateData, "更新数据为空");
  call::CheckText(tableName, "表为空");
  call::CheckId(id);
  SendUpdate(*CoreClient, &TableDataService::Stub::Replace, ctx, projectId, tableName, id, updateData, result);
}

void Client::CreateTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                             const JsonArg& createData, const JsonResult& result) {
  // All checks live in SendCreate.
  SendCreate(*CoreClient, &TableDataService::Stub::Create, ctx, projectId, tableName, createData, result);
}

void Client::CreateManyTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                 const JsonArg& createData, const JsonResult& result) {
  // Same checks and request as CreateTableData, with the CreateMany method.
  SendCreate(*CoreClient, &TableDataService::Stub::CreateMany, ctx, projectId, tableName, createData, result);
}

void Client::UpdateManyTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                 const JsonArg& query, const JsonArg& updateData, const JsonResult& result) {
  // As in DeleteManyTableData, the query is encoded before the table name is checked.
  std::string text = call::EncodeQuery(query);
  call::CheckText(tableName, "表为空");
  auto stub = DataStub(*CoreClient);
  ::core::MultiUpdateDataRequest req;
  req.set_table(tableName);
  req.set_query(std::move(text));
  // No presence check: an absent change goes out as null and the service judges it.
  req.set_data(call::EncodeData(updateData, call::kCoreUpdateData));
  call::Finish(*stub, &TableDataService::Stub::UpdateMany, call::ProjectContext(ctx, projectId), req, kInfo, result);
}

// The ids are encoded with the query encoder and sent as the data of a generic create request.
// Nothing is checked first.
void Client::FindTableDataDeptByDeptIDs(const Context& ctx, const std::string& projectId, const Ids& ids,
                                        const JsonResult& result) {
  auto stub = DataStub(*CoreClient);
  ::api::CreateRequest req;
  req.set_data(call::EncodeQuery(ids));
  call::Finish(*stub, &TableDataService::Stub::FindTableDataDeptByDeptIDs, call::ProjectContext(ctx, projectId), req,
               kInfo, result);
}

void Client::GetWarningFilterIDs(const Context& ctx, const std::string& projectId, const std::string& token,
                                 const JsonResult& result) {
  // The stub is fetched before the token is checked, the reverse of AdminRoleCheck.
  auto stub = DataStub(*CoreClient);
  call::CheckText(token, "无Token认证信息");
  // The caller's token is passed to ProjectContext, and the request itself is empty.
  call::Finish(*stub, &TableDataService::Stub::GetWarningFilterIDs, call::ProjectContext(ctx, projectId, &token),
               ::api::EmptyRequest{}, kInfo, result);
}

std::string Client::FindTagByID(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                const std::string& id, const JsonResult& result) {
  // Table id first, then the record id, each with its own message.
  call::CheckText(tableId, "表为空");
  call::CheckText(id, "资产id为空");
  auto stub = DataStub(*CoreClient);
  auto resp = call::Finish(*stub, &TableDataService::Stub::FindTagByID, call::ProjectContext(ctx, projectId),
                           RecordOf(tableId, id), kInfo, result);
  // The raw result is returned as well as decoded.
  return std::move(*resp.mutable_result());
}

void Client::FindTableDataCommandById(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                      const std::string& id, const JsonResult& result) {
  // One check covers both values, so the message does not say which one was empty.
  if (tableId.empty() || id.empty()) throw errors::NewMsg("表或记录id为空");
  auto stub = DataStub(*CoreClient);
  call::Finish(*stub, &TableDataService::Stub::FindCommandByID, call::ProjectContext(ctx, projectId),
               RecordOf(tableId, id), kInfo, result);
}

void Client::FindTableCommandById(const Context& ctx, const std::string& projectId, const std::string& id,
                                  const JsonResult& result) {
  // Goes through the shared delete helper, which sends only the id, but calls the schema service's
  // FindCommandByID.
  call::Delete(*CoreClient, &core::Client::GetTableSchemaServiceClient, &::core::TableSchemaService::Stub::FindCommandByID,
               ctx, projectId, id, result);
}

}  // namespace apiclient
