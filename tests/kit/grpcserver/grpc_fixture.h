// An in-process driver service on 127.0.0.1 built by InitGrpcServer, whose unary bodies the
// tests set, and a client of it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "kit/app/app.h"
#include "kit/protox/driver_service.h"

namespace grpctest {

using kit::contextx::Context;

// Throws instead of returning empty when the variable is unset or empty, so a test that needs the
// services fails with the hint to start them.
inline std::string RequireEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') throw std::runtime_error(std::string(name) + " is not set; start scripts/services");
  return v;
}

// Each RPC hands its std::function body to server->Unary. The default bodies answer success, so a
// test replaces only the body it checks.
class TestService : public kit::protox::UnimplementedDriverServiceServer {
 public:
  using ChangeFn = std::function<void(const Context&, const api::UpdateRequest&, api::Response&)>;
  using EventFn = std::function<void(const Context&, const driver::Request&, driver::Response&)>;
  using HealthFn =
      std::function<void(const Context&, const driver::HealthCheckRequest&, driver::HealthCheckResponse&)>;

  // Null until TestRouter::Register stores the server.
  const kit::grpcserver::Server* server = nullptr;
  ChangeFn change = [](const Context&, const api::UpdateRequest&, api::Response& out) { out.set_status(true); };
  EventFn event = [](const Context&, const driver::Request&, driver::Response& out) { out.set_status(true); };
  HealthFn health = [](const Context&, const driver::HealthCheckRequest&, driver::HealthCheckResponse& out) {
    out.set_status(driver::HealthCheckResponse::SERVING);
  };

  grpc::Status ChangeCommand(grpc::ServerContext* sc, const api::UpdateRequest* req, api::Response* res) override {
    return server->Unary(sc, req, res, change);
  }
  grpc::Status Event(grpc::ServerContext* sc, const driver::Request* req, driver::Response* res) override {
    return server->Unary(sc, req, res, event);
  }
  grpc::Status HealthCheck(grpc::ServerContext* sc, const driver::HealthCheckRequest* req,
                           driver::HealthCheckResponse* res) override {
    return server->Unary(sc, req, res, health);
  }
};

class TestRouter : public kit::app::GrpcIRouter {
 public:
  TestService svc;
  // The router owns svc, so the registered service lives as long as the router that Started holds.
  void Register(kit::grpcserver::Server& server) override {
    svc.server = &server;
    server.RegisterService(&svc);
  }
};

// A folder removed with the fixture.
class TempDir {
 public:
  // The process id plus a per-process counter gives distinct folders across processes and across
  // fixtures in one process.
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("grpctest-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a removal failure from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  void Write(const std::string& name, const std::string& text) const {
    // The file is created or overwritten.
    std::ofstream(path_ / name) << text;
  }
  std::string Path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// Members are destroyed in reverse order: stub, then channel, then transport, then router.
struct Started {
  std::shared_ptr<TestRouter> router = std::make_shared<TestRouter>();
  std::shared_ptr<kit::app::Transport> transport;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<driver::DriverService::Stub> stub;

  TestService& svc() { return router->svc; }
};

// Builds and starts the server on 127.0.0.1 with a system-chosen port.
inline std::unique_ptr<Started> Start(kit::config::Config cfg, std::vector<kit::grpcserver::Middleware> mws = {}) {
  auto s = std::make_unique<Started>();
  // Port 0 lets the system pick a port. transport->Port() is read after Start to get the real one.
  cfg.Server.GRPC.Host = "127.0.0.1";
  cfg.Server.GRPC.Port = 0;
  s->transport = kit::app::InitGrpcServer(cfg, kit::app::Grpc{s->router, std::move(mws)});
  s->transport->Start();
  grpc::ChannelArguments args;
  // -1 lifts the client's message size limits in both directions.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  s->channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(s->transport->Port()),
                                         grpc::InsecureChannelCredentials(), args);
  s->stub = driver::DriverService::NewStub(s->channel);
  return s;
}

// One unary call with raw bytes: the answer's bytes, or the status when it failed.
inline grpc::Status RawUnary(const std::shared_ptr<grpc::Channel>& ch, const std::string& method,
                             const std::string& request, std::string* reply) {
  // The generic stub sends the request bytes as given, with no message type. A call fails on its
  // own after 10 seconds.
  grpc::GenericStub stub(ch);
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::Slice slice(request);
  grpc::ByteBuffer req(&slice, 1), resp;
  auto call = stub.PrepareUnaryCall(&ctx, method, req, &cq);
  call->StartCall();
  grpc::Status status;
  // The tag only marks the one event that the first Next waits for.
  call->Finish(&resp, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  // After Shutdown, Next is drained until it returns false before the queue goes out of scope.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  // reply is filled only on success; on failure it is left as it was. The answer's slices are
  // joined into one string.
  if (status.ok() && reply != nullptr) {
    std::vector<grpc::Slice> slices;
    (void)resp.Dump(&slices);
    reply->clear();
    for (const auto& s : slices) reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return status;
}

}  // namespace grpctest
