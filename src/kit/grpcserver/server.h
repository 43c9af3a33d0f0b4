// The gRPC server transport.
//
// Unary methods use the synchronous API and pass the server's middleware chain through Unary():
// each method of a service body hands its work to it,
//
//   grpc::Status Provider::ChangeCommand(grpc::ServerContext* sc, const api::UpdateRequest* req,
//                                        api::Response* res) {
//     return server_->Unary(sc, req, res, [&](const Context& ctx, const api::UpdateRequest& r,
//                                             api::Response& out) { ... });
//   }
//
// and the body runs with the call's Context: the call's deadline (and the server's unary
// time-out), cancelled when the client gives up on the call, the incoming metadata (apiclient::apicontext), the transport information
// (FromServerContext). Errors the body throws leave the call as statuses (status.h), unless a
// middleware answers them. Streams (callback API) are registered with the same service and pass
// no middleware.
//
// Besides the registered services the server answers the standard health-checking service
// "grpc.health.v1.Health" and server reflection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "kit/grpcserver/middleware.h"
#include "kit/httpserver/server.h"

namespace kit::grpcserver {

struct ServerOptions {
  std::string Host;  // "" or "0.0.0.0" or "::": all interfaces
  std::int64_t Port = 0;  // 0: a port chosen by the system
  std::int64_t MaxMessageBytes = 16 * 1024 * 1024;  // received and sent messages alike
  std::chrono::seconds Timeout{0};  // deadline of every unary call; 0: none
  std::vector<Middleware> Middlewares;  // unary calls only, the first outermost
  Context BaseContext;  // the values every call's Context starts from
};

// The address "host:port" (host in square brackets when it holds a colon), and the error of an
// address that cannot be bound: the HTTP transport's, so that both transports fail alike.
using httpserver::JoinHostPort;
using httpserver::ListenError;

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a service; before Start only. The service must outlive the server.
  void RegisterService(grpc::Service* service);
  // Extra settings of the builder (before Start), for services that need them.
  void Configure(std::function<void(grpc::ServerBuilder&)> fn);
  // Runs fn at the start of Stop, before the grace of the running calls: a service ends its
  // long-lived streams there, which would otherwise hold the stop up for the whole grace. Before
  // Start only.
  void OnStop(std::function<void()> fn);

  // Binds and starts serving. Throws ListenError when the address cannot be bound, and
  // std::logic_error when called twice.
  void Start();
  // Lets running calls finish within grace (then cancels them), stops serving and waits for the
  // server's threads. Idempotent and safe from any thread; a second caller waits for the first.
  void Stop(std::chrono::steady_clock::duration grace = std::chrono::seconds(10));

  // The address as configured ("[::]:9000"), the host as configured and the port bound (after
  // Start; the configured one before).
  std::string Address() const;
  const std::string& Host() const { return opts_.Host; }
  int Port() const;

  const ServerOptions& Options() const { return opts_; }

  // Runs one unary call of a synchronous method through the middleware chain; see above. fn is
  // called as fn(const Context&, const Req&, Resp&) and throws to fail the call. A middleware
  // that answers with a reply of another type (the error translation's api.Response) is written
  // as that message's wire form, which is how peers receive it.
  template <class Req, class Resp, class Fn>
  grpc::Status Unary(grpc::ServerContext* sc, const Req* req, Resp* resp, Fn&& fn) const {
    static_assert(std::is_base_of_v<Message, Req> && std::is_base_of_v<Message, Resp>);
    UnaryHandler body = [&fn](const Context& ctx, const Message& m) -> Reply {
      auto out = std::make_shared<Resp>();
      if (const Req* r = dynamic_cast<const Req*>(&m)) {
        fn(ctx, *r, *out);
      } else {
        Req copy;
        copy.ParseFromString(m.SerializeAsString());
        fn(ctx, copy, *out);
      }
      return out;
    };
    return Invoke(sc, *req, resp, std::move(body));
  }

  // The non-template part of Unary.
  grpc::Status Invoke(grpc::ServerContext* sc, const Message& req, Message* resp,
                      UnaryHandler body) const;

  // The full method name of a call in progress on this server ("" when unknown).
  std::string MethodOf(const grpc::ServerContextBase* sc) const;

  struct MethodTable;
  class CancelWatcher;

 private:
  ServerOptions opts_;
  std::shared_ptr<MethodTable> methods_;
  std::unique_ptr<CancelWatcher> cancels_;  // from Start until Stop
  std::vector<grpc::Service*> services_;
  std::vector<std::function<void(grpc::ServerBuilder&)>> configure_;
  std::vector<std::function<void()>> on_stop_;

  mutable std::mutex mu_;  // started_, stopped_, server_, port_
  std::mutex stop_mu_;     // held by the one Stop() that runs
  bool started_ = false;
  bool stopped_ = false;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace kit::grpcserver
