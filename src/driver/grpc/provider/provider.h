// DriverProvider: the server of driver.DriverService.
//
// The seven streams run on the callback API: a connected driver costs no thread. Each stream is
// admitted on the executor (its identity's instance must be stored in its project), registered
// in the registry, and from then on every message the driver sends is handed to the waiting
// sender without blocking; its end removes the driver's service (compare-and-delete). The start
// stream also pushes its group's configuration, on the executor, when it connects and when it
// ends. The unary calls run on the synchronous API through the server's middleware chain.
//
//   auto provider = provider::NewDriverProvider(auther, driverBll, events, reports, &cron, executor);
//   provider->Register(grpcServer);   // before Start: the service and the server's keepalive
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "driver/bll/driver.h"
#include "driver/bll/driver_event.h"
#include "driver/bll/driver_instruct.h"
#include "kit/auth/auth.h"
#include "kit/grpcserver/server.h"
#include "kit/json/fields.h"
#include "kit/protox/driver_service.h"
#include "kit/sync/executor.h"

namespace kit::cron {
class CustomCron;
}

namespace drvsvc::entity {

// What a driver sends in UpdateTableData: the table, the record and the fields to update.
struct DriverTableData {
  std::string table;
  std::string id;
  nlohmann::json data;

  KIT_FIELDS(DriverTableData, KIT_FIELD(table, "table"), KIT_FIELD(id, "id"), KIT_FIELD(data, "data"))
};

}  // namespace drvsvc::entity

namespace drvsvc::provider {

// The server's keepalive, so that a dead driver connection ends its streams: a ping after 30 s
// without traffic, 10 s to answer it, also on connections without calls.
void ServerKeepalive(grpc::ServerBuilder& builder);

class DriverProvider : public kit::protox::UnimplementedDriverServiceServer {
 public:
  // The collaborators must outlive the provider. The executor runs stream admissions, pushes
  // the configuration pushes up to their sending (null: the executor as well; a lane of their
  // own keeps a push held up by the platform from holding up admissions); the wait for the
  // drivers' answers holds no thread, and a push asked for while its group's is in flight is
  // merged into the group's next one (bll::Driver::ReloadThen), which runs on driverBll.Pushes,
  // meant to be this lane. Each is bounded by pushTimeout. Neither lane should run anything
  // else, so that no other work delays a connecting driver.
  DriverProvider(std::shared_ptr<kit::auth::Auther> auth, bll::Driver& driverBll,
                 bll::DriverEvent* driverEventBll, bll::DriverInstructLog* driverInstructLogBll,
                 kit::cron::CustomCron* cron, std::shared_ptr<kit::sync::Executor> executor,
                 std::chrono::seconds pushTimeout, std::shared_ptr<kit::sync::Executor> pushes = nullptr);

  // Registers the service and the keepalive with the server, whose middleware chain the unary
  // calls pass. Before the server starts; the server must not outlive the provider.
  void Register(kit::grpcserver::Server& server);

  const std::shared_ptr<kit::auth::Auther> Auth;
  bll::Driver& DriverBll;
  bll::DriverEvent* const DriverEventBll;
  bll::DriverInstructLog* const DriverInstructLogBll;
  kit::cron::CustomCron* const Cron;

  // Driver-facing, no token: the heartbeat (never fails) and the three reports.
  grpc::Status HealthCheck(grpc::ServerContext* sc, const driver::HealthCheckRequest* req,
                           driver::HealthCheckResponse* resp) override;
  grpc::Status Event(grpc::ServerContext* sc, const driver::Request* req, driver::Response* resp) override;
  grpc::Status CommandLog(grpc::ServerContext* sc, const driver::Request* req, driver::Response* resp) override;
  grpc::Status UpdateTableData(grpc::ServerContext* sc, const driver::Request* req,
                               driver::Response* resp) override;
  // Service-facing, behind the token check; each needs a token and a project of its own too.
  grpc::Status ChangeCommand(grpc::ServerContext* sc, const ::api::UpdateRequest* req, ::api::Response* resp) override;
  grpc::Status BatchCommand(grpc::ServerContext* sc, const ::api::CreateRequest* req, ::api::Response* resp) override;
  grpc::Status HttpProxy(grpc::ServerContext* sc, const driver::ClientHttpProxyRequest* req,
                         ::api::Response* resp) override;

  grpc::ServerBidiReactor<driver::SchemaResult, driver::SchemaRequest>* SchemaStream(
      grpc::CallbackServerContext* sc) override;
  grpc::ServerBidiReactor<driver::StartResult, driver::StartRequest>* StartStream(
      grpc::CallbackServerContext* sc) override;
  grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest>* RunStream(
      grpc::CallbackServerContext* sc) override;
  grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest>* WriteTagStream(
      grpc::CallbackServerContext* sc) override;
  grpc::ServerBidiReactor<driver::BatchRunResult, driver::BatchRunRequest>* BatchRunStream(
      grpc::CallbackServerContext* sc) override;
  grpc::ServerBidiReactor<driver::Debug, driver::Debug>* DebugStream(grpc::CallbackServerContext* sc) override;
  grpc::ServerBidiReactor<driver::HttpProxyResult, driver::HttpProxyRequest>* HttpProxyStream(
      grpc::CallbackServerContext* sc) override;

  // The stream reactors' side of the provider.
  kit::sync::Executor& Executor() { return *executor_; }
  // The group of the instance the stream names; throws StatusError when it is not stored in the
  // project (the start stream's "查询实例错误,%s" with code 2, the others PERMISSION_DENIED).
  std::string Admit(const metadata::MetaData& meta, bool start);
  // Queues the group's configuration push; a failure is logged with failFormat (service id, error).
  void PushGroup(const std::string& projectId, const std::string& groupId, const std::string& serviceId,
                 const char* failFormat);
  // The bounds of each stream's queue, and its send limit: the server's message size limit, so
  // that a larger request is refused before it is queued instead of ending the stream.
  model::QueueLimits StreamLimits() const;
  // Pushes queued or waiting for their drivers' answers.
  std::size_t PushesInFlight() const { return pushesInFlight_.load(); }

  // The admitted streams, so that a stop ends them at once (drivers connect elsewhere) instead of
  // waiting the whole grace for streams that never end by themselves. Track is false, and keeps
  // nothing, once the stop has begun.
  using EndStream = std::function<void(const grpc::Status&)>;
  bool Track(const void* stream, EndStream end);
  void Untrack(const void* stream);
  // Refuses new streams, ends the admitted ones and ends the waits of admissions and pushes.
  void EndStreams();
  bool Stopping() const;

 private:
  template <class Req, class Resp, class Fn>
  grpc::Status Unary(grpc::ServerContext* sc, const Req* req, Resp* resp, Fn&& fn);

  std::shared_ptr<kit::sync::Executor> executor_;
  std::shared_ptr<kit::sync::Executor> pushes_;
  std::chrono::seconds pushTimeout_;
  std::atomic<std::size_t> pushesInFlight_{0};
  kit::grpcserver::Server* server_ = nullptr;
  // Ends with the stop: the bound of admissions and pushes besides pushTimeout.
  kit::contextx::WithCancelResult stop_ = kit::contextx::WithCancel(kit::contextx::Context());
  mutable std::mutex streams_mu_;
  std::unordered_map<const void*, EndStream> streams_;
  bool stopping_ = false;
};

std::unique_ptr<DriverProvider> NewDriverProvider(std::shared_ptr<kit::auth::Auther> auth, bll::Driver& driverBll,
                                                  bll::DriverEvent* driverEventBll,
                                                  bll::DriverInstructLog* driverInstructLogBll,
                                                  kit::cron::CustomCron* cron,
                                                  std::shared_ptr<kit::sync::Executor> executor,
                                                  std::chrono::seconds pushTimeout,
                                                  std::shared_ptr<kit::sync::Executor> pushes = nullptr);

}  // namespace drvsvc::provider
