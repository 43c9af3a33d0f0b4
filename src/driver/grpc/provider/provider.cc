// The provider's construction, the stream admission and the pushes of a start stream, and the
// seven unary calls.
#include "driver/grpc/provider/provider.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "apiclient/apicontext/apicontext.h"
#include "apiclient/client.h"
#include "apiclient/metadata/metadata.h"
#include "driver/bll/driver_batch.h"
#include "driver/bll/driver_instance.h"
#include "driver/entity/driver_command.h"
#include "kit/errors/errors.h"
#include "kit/errors/stack.h"
#include "kit/gofmt/gofmt.h"
#include "kit/grpcserver/status.h"
#include "kit/json/codec.h"
#include "kit/logger/logger.h"
#include "kit/util/ids/encoding.h"

namespace drvsvc::provider {

using kit::contextx::Context;
using kit::errors::PlainError;
using kit::grpcserver::StatusError;

namespace {

// The caller of a service-facing call: its project and the user its token names.
struct Caller {
  std::string projectId;
  std::string userId;
};

// Checked here as well as by the token middleware in front, which may let a call through.
Caller CallerOf(kit::auth::Auther& auth, const Context& ctx) {
  // The token is checked before it is parsed, and the project only after the user parse, so a bad
  // token is reported ahead of a missing project.
  auto md = apiclient::metadata::GetMetaData(ctx);
  if (md.Token.empty()) throw PlainError("无Token认证信息");
  auto user = auth.ParseUserID(ctx, md.Token);
  if (md.ProjectId.empty()) throw PlainError("无项目信息");
  return {md.ProjectId, user.userID};
}

// A payload that does not parse becomes a PlainError whose text is failure with the parser's
// message in place of %s.
template <class T>
T Decode(const std::string& data, const char* failure) {
  T v;
  try {
    kit::json::Unmarshal(data, v);
  } catch (const std::exception& e) {
    throw PlainError(kit::gofmt::Sprintf(failure, e.what()));
  }
  return v;
}

template <class T>
std::string Encode(const T& v) {
  try {
    return kit::json::Marshal(v);
  } catch (const std::exception& e) {
    throw PlainError(kit::gofmt::Sprintf("marshal run result err,%s", e.what()));
  }
}

// The result is set only when it is non-empty, so an empty text leaves the response's result field
// unset.
template <class Resp>
void Succeed(Resp& out, std::string result = {}) {
  out.set_status(true);
  out.set_code(200);
  if (!result.empty()) out.set_result(std::move(result));
}

// The project a health check names in its metadata: the driver's own hex-encoded key, else the
// platform's; none when neither is there (or the driver's does not decode).
std::optional<std::string> HealthProject(const Context& ctx) {
  auto md = apiclient::apicontext::FromIncomingContext(ctx);
  if (!md) return std::nullopt;
  // The driver's key wins; if it is present but does not decode, the answer is none, with no
  // fallback to the platform's key.
  if (auto it = md->find("projectid"); it != md->end()) {
    try {
      return kit::ids::HexDecode(it->second);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // An empty platform project counts as absent.
  if (auto it = md->find("x-request-project"); it != md->end() && !it->second.empty()) return it->second;
  return std::nullopt;
}

}  // namespace

void ServerKeepalive(grpc::ServerBuilder& builder) {
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Streams idle for hours carry no data; the pings must go on all the same.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
}

// pushes_ can fall back to executor_ only because executor_ is declared, and so initialized,
// before it.
DriverProvider::DriverProvider(std::shared_ptr<kit::auth::Auther> auth, bll::Driver& driverBll,
                               bll::DriverEvent* driverEventBll, bll::DriverInstructLog* driverInstructLogBll,
                               kit::cron::CustomCron* cron, std::shared_ptr<kit::sync::Executor> executor,
                               std::chrono::seconds pushTimeout, std::shared_ptr<kit::sync::Executor> pushes)
    : Auth(std::move(auth)),
      DriverBll(driverBll),
      DriverEventBll(driverEventBll),
      DriverInstructLogBll(driverInstructLogBll),
      Cron(cron),
      executor_(std::move(executor)),
      pushes_(pushes ? std::move(pushes) : executor_),
      pushTimeout_(pushTimeout) {}

std::unique_ptr<DriverProvider> NewDriverProvider(std::shared_ptr<kit::auth::Auther> auth, bll::Driver& driverBll,
                                                  bll::DriverEvent* driverEventBll,
                                                  bll::DriverInstructLog* driverInstructLogBll,
                                                  kit::cron::CustomCron* cron,
                                                  std::shared_ptr<kit::sync::Executor> executor,
                                                  std::chrono::seconds pushTimeout,
                                                  std::shared_ptr<kit::sync::Executor> pushes) {
  return std::make_unique<DriverProvider>(std::move(auth), driverBll, driverEventBll, driverInstructLogBll, cron,
                                          std::move(executor), pushTimeout, std::move(pushes));
}

// The stored server is what Unary and StreamLimits consult; until this runs, every unary call
// fails and the limits stay at their defaults.
void DriverProvider::Register(kit::grpcserver::Server& server) {
  server_ = &server;
  server.RegisterService(this);
  server.Configure(ServerKeepalive);
  server.OnStop([this] { EndStreams(); });
}

// Example: MaxMessageBytes of 4194304 gives a message limit of 4194304, and 2^40 is clamped to
// INT_MAX. Zero, a negative value or no server leaves the default limit.
model::QueueLimits DriverProvider::StreamLimits() const {
  model::QueueLimits limits;
  if (server_ && server_->Options().MaxMessageBytes > 0)
    limits.message = static_cast<std::size_t>(std::min<std::int64_t>(server_->Options().MaxMessageBytes, INT_MAX));
  return limits;
}

// The stopping check and the insert share EndStreams' lock, so a stream is either in its snapshot
// or refused, never missed. A stream already present keeps its first end function, yet true is
// still returned.
bool DriverProvider::Track(const void* stream, EndStream end) {
  std::lock_guard lk(streams_mu_);
  if (stopping_) return false;
  streams_.emplace(stream, std::move(end));
  return true;
}

// Erasing a stream that was never tracked, or was refused, does nothing.
void DriverProvider::Untrack(const void* stream) {
  std::lock_guard lk(streams_mu_);
  streams_.erase(stream);
}

bool DriverProvider::Stopping() const {
  std::lock_guard lk(streams_mu_);
  return stopping_;
}

void DriverProvider::EndStreams() {
  std::vector<EndStream> ends;
  {
    std::lock_guard lk(streams_mu_);
    // Set under the same lock as the snapshot, so any Track after this point returns false.
    stopping_ = true;
    ends.reserve(streams_.size());
    for (const auto& [stream, end] : streams_) ends.push_back(end);
  }
  // Cancelled before the streams are ended, so admissions and pushes still waiting on the platform
  // stop at once rather than at pushTimeout.
  stop_.cancel();
  // Outside the lock: an ended stream leaves the table from its own callbacks.
  const grpc::Status status(grpc::StatusCode::UNAVAILABLE, "服务正在停止");
  for (const auto& end : ends) end(status);
  if (!ends.empty()) kit::logger::Infof("[gRPC] ended %d driver streams", static_cast<std::int64_t>(ends.size()));
}

std::string DriverProvider::Admit(const metadata::MetaData& meta, bool start) {
  // Each lookup is bounded both by the stop and by pushTimeout.
  auto [ctx, cancel] = kit::contextx::WithTimeout(stop_.ctx, pushTimeout_);
  entity::DriverInstance row;
  try {
    try {
      row = DriverBll.DriverInstanceBaseBll->DriverInstanceModel->Get(ctx, meta.ProjectId, meta.ServiceId);
    } catch (const kit::errors::ResponseError& e) {
      // A project without the table holds no instance.
      if (start || e.Code() != kit::errors::ErrNotFound.Code()) throw;
    }
    // A start stream whose lookup returns an empty row is reported like a failed lookup.
    if (start && row.ID.empty()) throw kit::errors::ErrNotFound;
  } catch (...) {
    // The timeout context is cancelled on both the failing and the succeeding path.
    cancel();
    throw StatusError(grpc::Status(grpc::StatusCode::UNKNOWN,
                                   "查询实例错误," + kit::errors::Text(std::current_exception())));
  }
  cancel();
  if (row.ID.empty())
    throw StatusError(grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                                   kit::gofmt::Sprintf("驱动实例 %s 不属于项目 %s", meta.ServiceId, meta.ProjectId)));
  return row.GroupID;
}

void DriverProvider::PushGroup(const std::string& projectId, const std::string& groupId,
                               const std::string& serviceId, const char* failFormat) {
  // Counted before queueing, so PushesInFlight covers queued pushes. It drops either in the reload
  // callback or at once when the lane refuses the task.
  pushesInFlight_.fetch_add(1);
  // The lane's thread reads the group and its tables and sends the pushes; the drivers' answers
  // end the push from their receive callbacks, so no thread waits for a driver.
  bool queued = pushes_->Submit([this, projectId, groupId, serviceId, failFormat] {
    auto [ctx, cancel] = kit::contextx::WithTimeout(stop_.ctx, pushTimeout_);
    DriverBll.ReloadThen(ctx, "grpc", projectId, groupId,
                         [this, cancel = cancel, serviceId, failFormat](std::exception_ptr err) {
                           cancel();
                           if (err) kit::logger::Errorf(failFormat, serviceId, kit::errors::Text(err));
                           pushesInFlight_.fetch_sub(1);
                         });
  });
  if (!queued) {
    // The error text is the lane's name followed by whether it is stopped or full.
    kit::logger::Errorf(failFormat, serviceId, pushes_->Name() + (pushes_->Stopped() ? " is stopped" : " is full"));
    pushesInFlight_.fetch_sub(1);
  }
}

template <class Req, class Resp, class Fn>
grpc::Status DriverProvider::Unary(grpc::ServerContext* sc, const Req* req, Resp* resp, Fn&& fn) {
  // Without Register, every unary call answers FAILED_PRECONDITION instead of passing the server's
  // chain.
  if (!server_) return {grpc::StatusCode::FAILED_PRECONDITION, "driver provider is not registered with a server"};
  return server_->Unary(sc, req, resp, std::forward<Fn>(fn));
}

grpc::Status DriverProvider::HealthCheck(grpc::ServerContext* sc, const driver::HealthCheckRequest* req,
                                         driver::HealthCheckResponse* resp) {
  return Unary(sc, req, resp, [this](const Context& ctx, const driver::HealthCheckRequest& r,
                                     driver::HealthCheckResponse& out) {
    // Lookup failures are answered rather than thrown: the reply carries SERVICE_UNKNOWN and one
    // Health error with the exception text.
    const std::string& id = r.service();
    kit::logger::Debugf("收到服务 %s 健康检查心跳", id);
    std::shared_ptr<model::Service> svc;
    try {
      auto project = HealthProject(ctx);
      // With a project from the metadata, the lookup is limited to that project; without one, it
      // searches every project.
      svc = project ? DriverBll.Service.GetServiceById(*project, id) : DriverBll.Service.GetServiceByIdInAnyProject(id);
    } catch (const std::exception& e) {
      kit::logger::Errorf("健康检查服务 %s 错误 %s", id, e.what());
      out.set_status(driver::HealthCheckResponse::SERVICE_UNKNOWN);
      auto* err = out.add_errors();
      err->set_code(driver::Error_ErrorCode_Health);
      err->set_message(e.what());
      return;
    }
    out.set_status(driver::HealthCheckResponse::SERVING);
    // The recorded errors are taken from the found service's own project, not from the project
    // named in the metadata.
    for (auto& e : DriverBll.Error.Get(svc->Meta.ProjectId, id)) *out.add_errors() = std::move(e);
  });
}

grpc::Status DriverProvider::Event(grpc::ServerContext* sc, const driver::Request* req, driver::Response* resp) {
  return Unary(sc, req, resp, [this](const Context& ctx, const driver::Request& r, driver::Response& out) {
    kit::entitys::DriverEvent ev;
    // A payload that does not parse throws here, before the handler runs, so nothing is recorded;
    // the project comes from the request, not from metadata.
    kit::json::Unmarshal(r.data(), ev);
    DriverEventBll->Handler(ctx, r.project(), ev);
    Succeed(out);
  });
}

grpc::Status DriverProvider::CommandLog(grpc::ServerContext* sc, const driver::Request* req,
                                        driver::Response* resp) {
  return Unary(sc, req, resp, [this](const Context& ctx, const driver::Request& r, driver::Response& out) {
    bll::Log log;
    // As in Event, a report that does not parse throws before the instruction-log handler sees it.
    kit::json::Unmarshal(r.data(), log);
    DriverInstructLogBll->Handler(ctx, r.project(), log);
    Succeed(out);
  });
}

grpc::Status DriverProvider::UpdateTableData(grpc::ServerContext* sc, const driver::Request* req,
                                             driver::Response* resp) {
  return Unary(sc, req, resp, [this](const Context& ctx, const driver::Request& r, driver::Response& out) {
    entity::DriverTableData d;
    kit::json::Unmarshal(r.data(), d);
    // Starts as an empty object, so the returned result is a JSON object even when the client adds
    // nothing to it.
    nlohmann::json updated = nlohmann::json::object();
    DriverBll.ApiClient->UpdateTableData(ctx, r.project(), d.table, d.id, d.data, &updated);
    Succeed(out, kit::json::Marshal(updated));
  });
}

grpc::Status DriverProvider::ChangeCommand(grpc::ServerContext* sc, const api::UpdateRequest* req,
                                           api::Response* resp) {
  return Unary(sc, req, resp, [this](const Context& ctx, const api::UpdateRequest& r, api::Response& out) {
    // The caller is checked before the data is parsed, so a call without a token or project fails
    // before its payload is read.
    Caller caller = CallerOf(*Auth, ctx);
    auto cmd = Decode<entity::Command>(r.data(), "unmarshal req data err,%s");
    auto result = DriverBll.Run(ctx, "service", "", caller.projectId, caller.userId, cmd);
    Succeed(out, Encode(result));
  });
}

grpc::Status DriverProvider::BatchCommand(grpc::ServerContext* sc, const api::CreateRequest* req,
                                          api::Response* resp) {
  return Unary(sc, req, resp, [this](const Context& ctx, const api::CreateRequest& r, api::Response& out) {
    Caller caller = CallerOf(*Auth, ctx);
    auto config = Decode<bll::BatchRunConfig>(r.data(), "unmarshal req data err,%s");
    // The user comes before the project here, unlike Run.
    auto id = DriverBll.BatchRun(ctx, "service", "", caller.userId, caller.projectId, config);
    Succeed(out, Encode(id));
  });
}

grpc::Status DriverProvider::HttpProxy(grpc::ServerContext* sc, const driver::ClientHttpProxyRequest* req,
                                       api::Response* resp) {
  return Unary(sc, req, resp, [this](const Context& ctx, const driver::ClientHttpProxyRequest& r,
                                     api::Response& out) {
    Caller caller = CallerOf(*Auth, ctx);
    std::optional<bll::HttpHeaders> headers;
    // Empty header text means no headers; only non-empty text is parsed, and a failure reports
    // "不能解析请求头," with the parser's message.
    if (!r.headers().empty()) headers = Decode<bll::HttpHeaders>(r.headers(), "不能解析请求头,%s");
    auto result = DriverBll.HttpProxy(ctx, caller.projectId, r.groupid(), r.type(), headers, r.data());
    Succeed(out, Encode(result));
  });
}

}  // namespace drvsvc::provider
