// The life cycle of a service process.
//
//   int main() {
//     try {
//       app::Run(logger::MainContext(), [&] { return startup; });  // returns only on failure
//     } catch (const std::exception& e) { ...report...; return 1; }
//   }
//
// Run listens for HUP, INT, TERM and QUIT, calls the start-up function, and on a stop signal runs
// the clean-up it returned and ends the process with status 0. The start-up function builds the
// service and calls InitApp, which builds the HTTP and gRPC servers, starts them under one
// application on a thread of its own and registers the service in etcd.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/app/application.h"
#include "kit/app/registry.h"
#include "kit/config/config.h"
#include "kit/contextx/context.h"
#include "kit/etcd/client.h"
#include "kit/grpcserver/middleware.h"
#include "kit/grpcserver/server.h"
#include "kit/httpserver/init.h"

namespace kit::app {

using CleanUp = std::function<void()>;
// A start-up function: builds and starts everything and returns the clean-up; throws on failure.
using InitFunc = std::function<CleanUp()>;

// What a service supplies for its HTTP side: the router (Prefixes, Register) and middlewares.
using IRouter = httpserver::IRouter;
using Http = httpserver::Http;

// What a service supplies for its gRPC side.
class GrpcIRouter {
 public:
  virtual ~GrpcIRouter() = default;
  // Registers the service's gRPC services on the server (RegisterService); the services must
  // live as long as the router. A failure throws and start-up fails.
  virtual void Register(grpcserver::Server& server) = 0;
};

struct Grpc {
  std::shared_ptr<GrpcIRouter> Router;
  std::vector<grpcserver::Middleware> Middlewares;  // unary calls, first outermost
};

// Subscribes to HUP, INT, TERM and QUIT (a signal during start-up waits for its end), calls
// init() and the start-up function it returns. A failing start-up function's error is thrown
// at once. Otherwise every signal is logged as "接收到信号[%s]" through ctx; HUP is ignored; INT,
// TERM or QUIT run the clean-up, log "服务退出", wait one second and end the process with status
// 0 (whatever the clean-up reported), logs flushed.
void Run(const contextx::Context& ctx, const std::function<InitFunc()>& init);

// Builds the servers and the application and starts it on a thread of its own; returns its
// clean-up (stops the application; a failure is logged). Throws a plain error "服务名为空" when
// ServerName is empty, and the builders' errors. When the application's run fails (a port is
// taken, a registration fails) the process logs "failed to server: %s" at fatal level, writes it
// to standard error (PrintError) and ends with status 1. Without any server (no routers, profiling off) nothing runs and the clean-up
// does nothing; with only profiling on, a plain profiling server runs on Pprof's address.
CleanUp InitApp(std::shared_ptr<etcd::Client> etcd_client, config::Config cfg,
                const std::optional<Http>& h, const std::optional<Grpc>& g);

// The gRPC server of the GRPC settings of Server, with the unary chain: g's middlewares, then the
// panic recovery, then the error translation when LocaleDir names an existing file or directory;
// messages up to Limit MiB (16 when 0) each way; unary calls with a deadline of Timeout seconds
// when above 0. The router's services are registered on it.
std::shared_ptr<Transport> InitGrpcServer(const config::Config& cfg, const Grpc& g);

// The HTTP transport of the service's router (InitHttpServer of the HTTP kit).
std::shared_ptr<Transport> InitHttpServer(const config::Config& cfg, const Http& h);

// The gRPC server under a transport, for tests and for services that need it after start.
std::shared_ptr<grpcserver::Server> GrpcServerOf(const std::shared_ptr<Transport>& transport);

// Prints one line to standard error with the local date and time in front, as the plain process
// logger of the platform's services writes it: how a failed start-up reports its error whatever
// the log's output. It only queues the line (logger::PlainLog): Exit writes it if the stream
// takes it in time.
void PrintError(const std::string& text);

// Ends the process at once with the status, after flushing the logs and standard streams within
// the log's flush bound; it waits for nothing else. No static destructors run, so threads still
// running cannot race them.
[[noreturn]] void Exit(int status);

}  // namespace kit::app
