// Records of the flow service: flow tasks, flows and flow trigger records. Reads, creations and
// the flow update answer failures in the code form; deletions, replacements and the flow-task
// updates in the info form.
#include "apiclient/call.h"
#include "flow/flow.grpc.pb.h"

namespace apiclient {

namespace {

using ::flow::FlowService;
using ::flow::FlowTaskService;
using ::flow::FlowTriggerRecordService;
// Member pointers to FlowClient's getters. Each helper call below pairs one of them with a stub
// method of the same service, so flow tasks and flows reach their own service clients through one
// FlowClient.
constexpr auto kFlowTasks = &flow::Client::GetFlowTaskServiceClient;
constexpr auto kFlows = &flow::Client::GetFlowServiceClient;

}  // namespace

// ---- flow tasks ----

void Client::CreateFlowTask(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                            const JsonResult& result) {
  // Single and batch creation of flow tasks both go through call::Create with call::kCreateData
  // and kCode; they differ only in the stub method.
  call::Create(*FlowClient, kFlowTasks, &FlowTaskService::Stub::Create, ctx, projectId, createData, result,
               call::kCreateData, kCode);
}

// Returns the string that call::Get yields; the id goes to the helper unchecked, since this method
// does no validation of its own.
std::string Client::GetFlowTask(const Context& ctx, const std::string& projectId, const std::string& id,
                                const JsonResult& result) {
  return call::Get(*FlowClient, kFlowTasks, &FlowTaskService::Stub::Get, ctx, projectId, id, result, kCode);
}

// Returns the int64_t that call::CountedQuery gives for FlowTaskService::Query; the query JSON
// passes through this method unchanged.
int64_t Client::QueryFlowTask(const Context& ctx, const std::string& projectId, const JsonArg& query,
                              const JsonResult& result) {
  return call::CountedQuery(*FlowClient, kFlowTasks, &FlowTaskService::Stub::Query, ctx, projectId, query, result, kCode);
}

void Client::BatchCreateFlowTask(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                                 const JsonResult& result) {
  call::Create(*FlowClient, kFlowTasks, &FlowTaskService::Stub::BatchCreate, ctx, projectId, createData, result,
               call::kCreateData, kCode);
}

// No id check happens in this method. This differs from ChangeCommand in the driver code, which
// calls call::CheckId itself before any request is built.
void Client::DeleteFlowTask(const Context& ctx, const std::string& projectId, const std::string& id,
                            const JsonResult& result) {
  call::Delete(*FlowClient, kFlowTasks, &FlowTaskService::Stub::Delete, ctx, projectId, id, result, kInfo);
}

// Update and Replace of flow tasks differ only in the stub method; both encode with
// call::kCoreUpdateData and pass kInfo.
void Client::UpdateFlowTask(const Context& ctx, const std::string& projectId, const std::string& id,
                            const JsonArg& updateData, const JsonResult& result) {
  call::Update(*FlowClient, kFlowTasks, &FlowTaskService::Stub::Update, ctx, projectId, id, updateData, result,
               call::kCoreUpdateData, kInfo);
}

void Client::ReplaceFlowTask(const Context& ctx, const std::string& projectId, const std::string& id,
                             const JsonArg& updateData, const JsonResult& result) {
  call::Update(*FlowClient, kFlowTasks, &FlowTaskService::Stub::Replace, ctx, projectId, id, updateData, result,
               call::kCoreUpdateData, kInfo);
}

// ---- flows ----

int64_t Client::QueryFlow(const Context& ctx, const std::string& projectId, const JsonArg& query,
                          const JsonResult& result) {
  // Same helper and failure form as QueryFlowTask; only the getter and the stub method change.
  return call::CountedQuery(*FlowClient, kFlows, &FlowService::Stub::Query, ctx, projectId, query, result, kCode);
}

std::string Client::GetFlow(const Context& ctx, const std::string& projectId, const std::string& id,
                            const JsonResult& result) {
  return call::Get(*FlowClient, kFlows, &FlowService::Stub::Get, ctx, projectId, id, result, kCode);
}

// This is the only update or replacement in this file that encodes with call::kUpdateData instead
// of call::kCoreUpdateData, and the only one that passes kCode.
void Client::UpdateFlow(const Context& ctx, const std::string& projectId, const std::string& id,
                        const JsonArg& updateData, const JsonResult& result) {
  call::Update(*FlowClient, kFlows, &FlowService::Stub::Update, ctx, projectId, id, updateData, result,
               call::kUpdateData, kCode);
}

// Flows have only a batch creation here; there is no single CreateFlow, unlike flow tasks.
void Client::BatchCreateFlow(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                             const JsonResult& result) {
  call::Create(*FlowClient, kFlows, &FlowService::Stub::BatchCreate, ctx, projectId, createData, result,
               call::kCreateData, kCode);
}

void Client::DeleteFlow(const Context& ctx, const std::string& projectId, const std::string& id,
                        const JsonResult& result) {
  call::Delete(*FlowClient, kFlows, &FlowService::Stub::Delete, ctx, projectId, id, result, kInfo);
}

// ReplaceFlow keeps call::kCoreUpdateData and kInfo, so UpdateFlow and ReplaceFlow differ in both
// encoding constant and failure form. Changing one of them leaves the other as it is.
void Client::ReplaceFlow(const Context& ctx, const std::string& projectId, const std::string& id,
                         const JsonArg& updateData, const JsonResult& result) {
  call::Update(*FlowClient, kFlows, &FlowService::Stub::Replace, ctx, projectId, id, updateData, result,
               call::kCoreUpdateData, kInfo);
}

// ---- flow trigger records ----

void Client::CreateFlowTriggerRecord(const Context& ctx, const std::string& projectId, const JsonArg& createData,
                                     const JsonResult& result) {
  // The trigger-record getter is passed inline rather than through a named constant, because
  // creation is the only operation on that service here.
  call::Create(*FlowClient, &flow::Client::GetFlowTriggerRecordServiceClient, &FlowTriggerRecordService::Stub::Create,
               ctx, projectId, createData, result, call::kCreateData, kCode);
}

}  // namespace apiclient
