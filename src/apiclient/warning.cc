// Warnings and warning rules (the warning service). Reads, creations and the warning query answer
// failures in the code form; the rule changes in the info form.
#include "apiclient/call.h"
#include "warning/warning.grpc.pb.h"

namespace apiclient {

namespace {

using ::warning::RuleService;
using ::warning::WarnService;
// Member-function pointers to the sub-client getters; the call helpers invoke them on
// WarningClient, and the getter makes the service connection on its first call.
constexpr auto kWarns = &warning::Client::GetWarnServiceClient;
constexpr auto kRules = &warning::Client::GetRuleServiceClient;

}  // namespace

int64_t Client::QueryWarn(const Context& ctx, const std::string& project, const std::string& token,
                          const std::string& archive, const JsonArg& query, const JsonResult& result) {
  ::warning::QueryWarningRequest req;
  // The query is encoded into the request's query text; the archive goes alongside, and both reach
  // the warning service's Query.
  req.set_query(call::EncodeQuery(query));
  req.set_archive(archive);
  auto stub = call::Stub(*WarningClient, kWarns);
  // A caller's token replaces the service's; without one the service token is the only one sent.
  auto callCtx = call::ProjectContext(ctx, project, token.empty() ? nullptr : &token);
  // kCode picks the code form of failure; the method returns the response's count.
  return call::Finish(*stub, &WarnService::Stub::Query, callCtx, req, kCode, result).count();
}

std::string Client::GetWarn(const Context& ctx, const std::string& project, const std::string& archive,
                            const std::string& id, const JsonResult& result) {
  // The id is checked before the stub is taken, so if the check throws no connection is made.
  call::CheckId(id);
  auto stub = call::Stub(*WarningClient, kWarns);
  ::warning::GetOrDeleteWarningRequest req;
  req.set_id(id);
  req.set_archive(archive);
  // Unlike QueryWarn, no caller token is passed, so only the project context is sent.
  auto resp = call::Finish(*stub, &WarnService::Stub::Get, call::ProjectContext(ctx, project), req, kCode, result);
  // The response is a local, so its result string is moved out rather than copied.
  return std::move(*resp.mutable_result());
}

void Client::CreateWarn(const Context& ctx, const std::string& project, const JsonArg& createData,
                        const JsonResult& result) {
  call::Create(*WarningClient, kWarns, &WarnService::Stub::Create, ctx, project, createData, result,
               call::kCreateData, kCode);
}

void Client::BatchCreateWarn(const Context& ctx, const std::string& project, const JsonArg& createData,
                             const JsonResult& result) {
  // Same path as CreateWarn with BatchCreate as the RPC; both answer failures in the code form.
  call::Create(*WarningClient, kWarns, &WarnService::Stub::BatchCreate, ctx, project, createData, result,
               call::kCreateData, kCode);
}

int64_t Client::QueryRule(const Context& ctx, const std::string& project, const JsonArg& query,
                          const JsonResult& result) {
  // CountedQuery returns the rule count; it takes no archive or caller token, unlike QueryWarn.
  return call::CountedQuery(*WarningClient, kRules, &RuleService::Stub::Query, ctx, project, query, result, kCode);
}

void Client::BatchCreateRule(const Context& ctx, const std::string& project, const JsonArg& createData,
                             const JsonResult& result) {
  call::Create(*WarningClient, kRules, &RuleService::Stub::BatchCreate, ctx, project, createData, result,
               call::kCreateData, kCode);
}

void Client::DeleteRule(const Context& ctx, const std::string& project, const std::string& id,
                        const JsonResult& result) {
  // Rule changes use kInfo, the info form of failure, unlike rule reads and creations.
  call::Delete(*WarningClient, kRules, &RuleService::Stub::Delete, ctx, project, id, result, kInfo);
}

void Client::UpdateRule(const Context& ctx, const std::string& project, const std::string& id,
                        const JsonArg& updateData, const JsonResult& result) {
  call::Update(*WarningClient, kRules, &RuleService::Stub::Update, ctx, project, id, updateData, result,
               call::kCoreUpdateData, kInfo);
}

void Client::ReplaceRule(const Context& ctx, const std::string& project, const std::string& id,
                         const JsonArg& updateData, const JsonResult& result) {
  // Differs from UpdateRule only in calling Replace; both encode the data with kCoreUpdateData.
  call::Update(*WarningClient, kRules, &RuleService::Stub::Replace, ctx, project, id, updateData, result,
               call::kCoreUpdateData, kInfo);
}

}  // namespace apiclient
