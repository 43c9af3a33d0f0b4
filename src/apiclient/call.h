// The call conventions every operation of the platform API facade follows, built on the
// sub-clients' stubs. Only the family sources (core.cc, spm.cc, ...) and their tests include it;
// callers of the facade need only apiclient/client.h.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "api/api.pb.h"
#include "apiclient/apicontext/apicontext.h"
#include "apiclient/auth/auth.h"
#include "apiclient/client.h"
#include "apiclient/config/config.h"
#include "apiclient/errors/errors.h"
#include "apiclient/subclient/core.h"
#include "apiclient/subclient/dataservice.h"
#include "apiclient/subclient/driver.h"
#include "apiclient/subclient/engine.h"
#include "apiclient/subclient/flow.h"
#include "apiclient/subclient/live.h"
#include "apiclient/subclient/report.h"
#include "apiclient/subclient/spm.h"
#include "apiclient/subclient/warning.h"
#include "engine/engine.pb.h"
#include "kit/etcd/client.h"

namespace apiclient {

// ---- the call conventions every operation follows ------------------------------------------------
namespace call {

// {x-request-project: projectId, or "default" when it is empty}.
std::map<std::string, std::string> ProjectMetadata(const std::string& projectId);

// The call's context: outgoing metadata exactly {x-request-project: projectId or "default"}, plus
// {authorization: token} when a caller's token is given; ctx's own outgoing metadata is dropped.
Context ProjectContext(const Context& ctx, const std::string& projectId, const std::string* token = nullptr);

// "id为空" for an empty id.
void CheckId(const std::string& id);
// msg for an empty text argument (a table, a token, ...).
void CheckText(const std::string& value, std::string_view msg);
// msg ("插入数据为空", "更新数据为空") when the value is absent.
void CheckPresent(const JsonArg& value, std::string_view msg);
// The value's JSON text ("null" when absent); prefix followed by the encoder's error when it
// cannot be written.
std::string EncodeWithCause(const JsonArg& value, std::string_view prefix);
// The query's JSON text ("null" when absent); "序列化查询参数为空, <encoder's error>".
std::string EncodeQuery(const JsonArg& query);
// The value's JSON text; the fixed msg (without the encoder's error) when it cannot be written.
std::string EncodeData(const JsonArg& data, std::string_view msg);
// Nothing for a successful answer; else the error in the given form.
void CheckAnswer(const ::api::Response& resp, FailForm form);
void CheckAnswer(const ::dataService::ProxyResponse& resp, FailForm form);
// Decodes the answer's result; "解析请求结果错误, <decoder's error>".
void Decode(const std::string& bytes, const JsonResult& result);

inline constexpr std::string_view kCoreCreateData = "marshal 插入数据为空";
inline constexpr std::string_view kCoreUpdateData = "marshal 更新数据为空";
inline constexpr std::string_view kCreateData = "序列化插入数据为空";
inline constexpr std::string_view kUpdateData = "序列化更新数据为空";

// A query over a service's HTTP interface: GET path, with the JSON text of query (when present) as
// the URL query value "query", the body {} and the given request headers; the reply body decoded
// into result. The query is written before the REST client is had; the REST client's errors come
// as they are.
void RestQuery(const Context& ctx, const std::function<std::shared_ptr<conn::RestClient>()>& rest,
               std::string path, const JsonArg& query, const std::map<std::string, std::string>& headers,
               const JsonResult& result);

template <class Sub, class Svc>
using Getter = std::shared_ptr<conn::ServiceClient<Svc>> (Sub::*)();

template <class Svc, class Req, class Resp = ::api::Response>
using Rpc = grpc::Status (Svc::Stub::*)(grpc::ClientContext*, const Req&, Resp*);

inline constexpr std::string_view kStubFailure = "获取客户端错误,";
inline constexpr std::string_view kCallFailure = "请求错误, ";

// The stub from the sub-client (opening its connection on first use); "获取客户端错误,<cause>",
// or another prefix where a service's operations use one.
template <class Sub, class Svc>
std::shared_ptr<conn::ServiceClient<Svc>> Stub(Sub& sub, Getter<Sub, Svc> getter,
                                               std::string_view failure = kStubFailure) {
  std::shared_ptr<conn::ServiceClient<Svc>> stub;
  try {
    stub = (sub.*getter)();
  } catch (const std::exception& e) {
    throw errors::NewMsg("%s%s", failure, e.what());
  }
  if (!stub) throw errors::NewMsg("%s%s", failure, "客户端是空");
  return stub;
}

// One call with the call context; "请求错误, <call error>" (or the given prefix) when it fails.
template <class Svc, class Req, class Resp>
Resp Invoke(const conn::ServiceClient<Svc>& stub, Rpc<Svc, Req, Resp> rpc, const Context& callCtx, const Req& req,
            std::string_view failure = kCallFailure) {
  Resp resp;
  grpc::Status st = stub.Invoke(callCtx, rpc, req, &resp);
  if (!st.ok()) throw errors::NewMsg("%s%s", failure, conn::StatusText(st));
  return resp;
}

// Call, answer check and decoding of an api::Response operation; the answer for what else the
// caller needs (count, raw result).
template <class Svc, class Req>
::api::Response Finish(const conn::ServiceClient<Svc>& stub, Rpc<Svc, Req> rpc, const Context& callCtx,
                       const Req& req, FailForm form, const JsonResult& result,
                       std::string_view callFailure = kCallFailure) {
  ::api::Response resp = Invoke(stub, rpc, callCtx, req, callFailure);
  CheckAnswer(resp, form);
  Decode(resp.result(), result);
  return resp;
}

// Whom a call is for: a project (the project metadata of ProjectContext), or, for the services
// that stand above the projects, nobody (the caller's context goes to the call unchanged).
struct AsIs {};
class Scope {
 public:
  Scope(std::string projectId) : project_(std::move(projectId)) {}  // NOLINT: the usual case
  Scope(const char* projectId) : project_(projectId) {}             // NOLINT
  Scope(AsIs) {}                                                    // NOLINT
  Context For(const Context& ctx) const { return project_ ? ProjectContext(ctx, *project_) : ctx; }

 private:
  std::optional<std::string> project_;
};

// ---- the families: one function per row of the convention table ----

// encode query, stub, metadata, call, answer check, decode.
template <class Sub, class Svc>
::api::Response Query(Sub& sub, Getter<Sub, Svc> getter, Rpc<Svc, ::api::QueryRequest> rpc, const Context& ctx,
                      const Scope& scope, const JsonArg& query, const JsonResult& result,
                      FailForm form = FailForm::kInfo) {
  ::api::QueryRequest req;
  req.set_query(EncodeQuery(query));
  auto stub = Stub(sub, getter);
  return Finish(*stub, rpc, scope.For(ctx), req, form, result);
}

// As Query; the answer's count.
template <class Sub, class Svc>
int64_t CountedQuery(Sub& sub, Getter<Sub, Svc> getter, Rpc<Svc, ::api::QueryRequest> rpc, const Context& ctx,
                     const Scope& scope, const JsonArg& query, const JsonResult& result,
                     FailForm form = FailForm::kInfo) {
  return Query(sub, getter, rpc, ctx, scope, query, result, form).count();
}

// check id, stub, metadata, call, answer check, decode; the answer.
template <class Sub, class Svc>
::api::Response Delete(Sub& sub, Getter<Sub, Svc> getter, Rpc<Svc, ::api::GetOrDeleteRequest> rpc, const Context& ctx,
            const Scope& scope, const std::string& id, const JsonResult& result,
            FailForm form = FailForm::kInfo) {
  CheckId(id);
  auto stub = Stub(sub, getter);
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  return Finish(*stub, rpc, scope.For(ctx), req, form, result);
}

// As Delete (the call by id is the same); the raw bytes of the answer's result.
template <class Sub, class Svc>
std::string Get(Sub& sub, Getter<Sub, Svc> getter, Rpc<Svc, ::api::GetOrDeleteRequest> rpc, const Context& ctx,
                const Scope& scope, const std::string& id, const JsonResult& result,
                FailForm form = FailForm::kInfo) {
  ::api::Response resp = Delete(sub, getter, rpc, ctx, scope, id, result, form);
  return std::move(*resp.mutable_result());
}

// check id, check updateData, stub, encode, metadata, call, answer check, decode; the answer.
template <class Sub, class Svc>
::api::Response Update(Sub& sub, Getter<Sub, Svc> getter, Rpc<Svc, ::api::UpdateRequest> rpc, const Context& ctx,
            const Scope& scope, const std::string& id, const JsonArg& updateData, const JsonResult& result,
            std::string_view encodeFailure, FailForm form = FailForm::kInfo) {
  CheckId(id);
  CheckPresent(updateData, "更新数据为空");
  auto stub = Stub(sub, getter);
  ::api::UpdateRequest req;
  req.set_id(id);
  req.set_data(EncodeData(updateData, encodeFailure));
  return Finish(*stub, rpc, scope.For(ctx), req, form, result);
}

// check createData, stub, encode, metadata, call, answer check, decode; the answer.
template <class Sub, class Svc>
::api::Response Create(Sub& sub, Getter<Sub, Svc> getter, Rpc<Svc, ::api::CreateRequest> rpc, const Context& ctx,
            const Scope& scope, const JsonArg& createData, const JsonResult& result,
            std::string_view encodeFailure, FailForm form = FailForm::kInfo) {
  CheckPresent(createData, "插入数据为空");
  auto stub = Stub(sub, getter);
  ::api::CreateRequest req;
  req.set_data(EncodeData(createData, encodeFailure));
  return Finish(*stub, rpc, scope.For(ctx), req, form, result);
}

// stub, metadata, call, answer check, decode; req is the operation's argument-free message.
template <class Sub, class Svc, class Req>
void NoArgument(Sub& sub, Getter<Sub, Svc> getter, Rpc<Svc, Req> rpc, const Context& ctx,
                const Scope& scope, const Req& req, const JsonResult& result,
                FailForm form = FailForm::kInfo) {
  auto stub = Stub(sub, getter);
  Finish(*stub, rpc, scope.For(ctx), req, form, result);
}

// The text in the encoding of URL query values: every byte but ASCII letters, digits and
// - _ . ~ as %XX, a blank as '+'.
std::string QueryEscape(std::string_view text);

}  // namespace call

// The two answer forms by their short names, as the family sources write them.
inline constexpr auto kInfo = call::FailForm::kInfo;
inline constexpr auto kCode = call::FailForm::kCode;

}  // namespace apiclient
