// Data groups, data interfaces and the running of a data interface (the data service). Failed
// answers come in the code form. Unlike the other services, no id is checked, creations return
// the service's count instead of decoding, and changes decode nothing.
#include "apiclient/call.h"
#include "dataService/ds.grpc.pb.h"

namespace apiclient {

namespace {

using ::dataService::DataGroupService;
using ::dataService::DataInterfaceService;
using ::dataService::DataService;
using D = dataservice::Client;
// Getter for the data group client, shared by every data group operation below.
constexpr auto kGroups = &D::GetDataGroupServiceClient;
// Getter for the data interface client.
constexpr auto kInterfaces = &D::GetDataInterfaceServiceClient;

// Creation goes through the shared helper with no result target and the code form. The count from
// the answer is returned instead of decoding.
template <class Svc>
int64_t CreateMany(D& sub, call::Getter<D, Svc> getter, const Context& ctx, const std::string& projectId,
                   const JsonArg& createData) {
  return call::Create(sub, getter, &Svc::Stub::CreateMany, ctx, projectId, createData, nullptr,
                      call::kCoreCreateData, kCode)
      .count();
}

// Replace and Update: "更新数据为空", stub, "marshal 更新数据错误,<cause>", the id as it is.
template <class Svc>
void Change(D& sub, call::Getter<D, Svc> getter, call::Rpc<Svc, ::api::UpdateRequest> rpc, const Context& ctx,
            const std::string& projectId, const std::string& id, const JsonArg& createData) {
  // Only the presence of the data is checked, before the stub; the id is passed on unchecked, even
  // when empty.
  call::CheckPresent(createData, "更新数据为空");
  auto stub = call::Stub(sub, getter);
  ::api::UpdateRequest req;
  req.set_id(id);
  // An encoding failure is reported with this prefix followed by the cause.
  req.set_data(call::EncodeWithCause(createData, "marshal 更新数据错误,"));
  // No result target is given, so the answer is only checked in the code form and nothing is
  // decoded.
  call::Finish(*stub, rpc, call::ProjectContext(ctx, projectId), req, kCode, nullptr);
}

// The id is put into the request unchecked, and the request is sent through NoArgument.
template <class Svc>
void DeleteOne(D& sub, call::Getter<D, Svc> getter, const Context& ctx, const std::string& projectId,
               const std::string& id) {
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  call::NoArgument(sub, getter, &Svc::Stub::Delete, ctx, projectId, req, nullptr, kCode);
}

template <class Svc>
int64_t DeleteMany(D& sub, call::Getter<D, Svc> getter, const Context& ctx, const std::string& projectId,
                   const JsonArg& filter) {
  // The filter goes through the query helper, so it is encoded like a query; the count in the
  // answer is returned.
  return call::Query(sub, getter, &Svc::Stub::DeleteMany, ctx, projectId, filter, nullptr, kCode).count();
}

}  // namespace

// ---- data groups ----

int64_t Client::QueryDataGroup(const Context& ctx, const std::string& projectId, const JsonArg& query,
                               const JsonResult& result) {
  // Counted query in the code form; it returns the count and decodes into result.
  return call::CountedQuery(*DataServiceClient, kGroups, &DataGroupService::Stub::Query, ctx, projectId, query,
                            result, kCode);
}

// The result parameter is unnamed and ignored; only the count comes back.
int64_t Client::CreateDataGroups(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                                 const JsonResult&) {
  return CreateMany(*DataServiceClient, kGroups, ctx, projectId, createData);
}

void Client::ReplaceDataGroup(const Context& ctx, const std::string& projectId, const std::string& id,
                              const JsonArg& createData) {
  // Replace and Update of a group differ only in the service method passed to Change.
  Change(*DataServiceClient, kGroups, &DataGroupService::Stub::Replace, ctx, projectId, id, createData);
}

void Client::UpdateDataGroup(const Context& ctx, const std::string& projectId, const std::string& id,
                             const JsonArg& createData) {
  Change(*DataServiceClient, kGroups, &DataGroupService::Stub::Update, ctx, projectId, id, createData);
}

void Client::DeleteDataGroup(const Context& ctx, const std::string& projectId, const std::string& id) {
  // Id sent as given.
  DeleteOne(*DataServiceClient, kGroups, ctx, projectId, id);
}

int64_t Client::DeleteManyDataGroups(const Context& ctx, const std::string& projectId, const JsonArg& filter) {
  // Returns the count of removed groups that the service reports.
  return DeleteMany(*DataServiceClient, kGroups, ctx, projectId, filter);
}

// ---- data interfaces ----

int64_t Client::QueryDataInterface(const Context& ctx, const std::string& projectId, const JsonArg& query,
                                   const JsonResult& result) {
  // Same counted path as QueryDataGroup, on the interface service.
  return call::CountedQuery(*DataServiceClient, kInterfaces, &DataInterfaceService::Stub::Query, ctx, projectId,
                            query, result, kCode);
}

int64_t Client::CreateDataInterfaces(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                                     const JsonResult&) {
  // As with groups, result is ignored and only the count is returned.
  return CreateMany(*DataServiceClient, kInterfaces, ctx, projectId, createData);
}

void Client::ReplaceDataInterface(const Context& ctx, const std::string& projectId, const std::string& id,
                                  const JsonArg& createData) {
  // Same path as ReplaceDataGroup, on interfaces.
  Change(*DataServiceClient, kInterfaces, &DataInterfaceService::Stub::Replace, ctx, projectId, id, createData);
}

void Client::UpdateDataInterface(const Context& ctx, const std::string& projectId, const std::string& id,
                                 const JsonArg& createData) {
  // Same path as UpdateDataGroup, on interfaces.
  Change(*DataServiceClient, kInterfaces, &DataInterfaceService::Stub::Update, ctx, projectId, id, createData);
}

void Client::DeleteDataInterface(const Context& ctx, const std::string& projectId, const std::string& id) {
  // Id sent as given.
  DeleteOne(*DataServiceClient, kInterfaces, ctx, projectId, id);
}

int64_t Client::DeleteManyDataInterfaces(const Context& ctx, const std::string& projectId, const JsonArg& filter) {
  // Returns the count the service reports.
  return DeleteMany(*DataServiceClient, kInterfaces, ctx, projectId, filter);
}

// ---- running a data interface ----

ProxyResult Client::DataInterfaceProxy(const Context& ctx, const std::string& projectId, const std::string& key,
                                       const JsonArg& data) {
  // The key is checked before the data, so a call with both missing reports the key.
  call::CheckText(key, "key为空");
  call::CheckPresent(data, "请求数据为空");
  auto stub = call::Stub(*DataServiceClient, &D::GetDataServiceClient);
  ::dataService::Request req;
  req.set_key(key);
  // A data encoding failure is reported with this prefix followed by the cause.
  req.set_data(call::EncodeWithCause(data, "序列化请求数据错误,"));
  auto resp = call::Invoke(*stub, &DataService::Stub::Proxy, call::ProjectContext(ctx, projectId), req);
  // A failed answer is raised in the code form before any part of the answer is copied.
  call::CheckAnswer(resp, kCode);
  ProxyResult out;
  // The HTTP status code the service reports is passed through unchanged.
  out.Code = resp.http_code();
  // Each header entry of the answer is copied into Headers, in the answer's order.
  out.Headers.assign(resp.headers().begin(), resp.headers().end());
  // The result text is copied byte for byte into Body, with no decoding.
  out.Body.assign(resp.result().begin(), resp.result().end());
  return out;
}

}  // namespace apiclient
