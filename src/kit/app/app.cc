/*
 * Builds and runs the service's servers and keeps the process alive until a signal arrives.
 * GrpcTransport and HttpTransport put a gRPC server and an HTTP server behind the Transport
 * interface. InitApp gathers these transports, with an optional pprof server and optional etcd
 * registration, into an App. AppTask runs that App on its own thread, and InitApp returns a
 * cleanup closure that stops it. Run drives the whole sequence: it calls init(), then the startup
 * it returns, waits for signals, runs the cleanup and ends the process through Exit.
 */
#include "kit/app/app.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <thread>

#include "kit/app/signals.h"
#include "kit/errors/stack.h"
#include "kit/i18n/catalogue.h"
#include "kit/logger/logger.h"

namespace kit::app {
namespace {

// Holds the router for as long as the server, because InitGrpcServer registers the router's
// services on that server. The destructor body stops the server before either member is destroyed.
class GrpcTransport final : public Transport {
 public:
  GrpcTransport(std::shared_ptr<grpcserver::Server> server, std::shared_ptr<GrpcIRouter> router)
      : server_(std::move(server)), router_(std::move(router)) {}
  ~GrpcTransport() override { server_->Stop(); }  // before the router's services go

  std::string_view Scheme() const override { return "grpc"; }
  void Start() override { server_->Start(); }
  // The grace period is handed on to the gRPC server, unlike HttpTransport, which ignores it.
  void Stop(std::chrono::steady_clock::duration grace) override { server_->Stop(grace); }
  std::string Host() const override { return server_->Host(); }
  int Port() const override { return server_->Port(); }

  // GrpcServerOf uses this to reach the gRPC server behind a Transport.
  const std::shared_ptr<grpcserver::Server>& Server() const { return server_; }

 private:
  std::shared_ptr<grpcserver::Server> server_;
  std::shared_ptr<GrpcIRouter> router_;
};

// The router may be null, as it is for the pprof server that InitApp adds beside the other
// transports.
class HttpTransport final : public Transport {
 public:
  HttpTransport(std::unique_ptr<httpserver::HttpServer> server, std::shared_ptr<IRouter> router)
      : server_(std::move(server)), router_(std::move(router)) {}
  ~HttpTransport() override { server_->Stop(); }

  std::string_view Scheme() const override { return "http"; }
  void Start() override { server_->Start(); }
  // The server's own shutdown bound (10 seconds by default) applies.
  void Stop(std::chrono::steady_clock::duration) override { server_->Stop(); }
  std::string Host() const override { return server_->Host(); }
  int Port() const override { return server_->Port(); }

 private:
  std::unique_ptr<httpserver::HttpServer> server_;
  std::shared_ptr<IRouter> router_;
};

// The application's thread. Destroying it stops the application and joins the thread.
class AppTask {
 public:
  explicit AppTask(std::shared_ptr<App> app) : app_(std::move(app)) {
    // The lambda captures its own copy of the App pointer, so the App stays alive while the thread
    // runs. If Run throws, the failure is logged and printed and the whole process exits with
    // status 1.
    thread_ = std::thread([app = app_] {
      try {
        app->Run();
      } catch (...) {
        const std::string text = "failed to server: " + errors::Text(std::current_exception());
        logger::Fatalf("%s", text);
        PrintError(text);
        Exit(1);
      }
    });
  }
  // Failures from Stop are logged rather than thrown, so destroying an AppTask never throws.
  ~AppTask() {
    try {
      app_->Stop();
    } catch (...) {
      logger::Errorf("%s", errors::Text(std::current_exception()));
    }
    if (thread_.joinable()) thread_.join();
  }
  AppTask(const AppTask&) = delete;
  AppTask& operator=(const AppTask&) = delete;

  // Stops the application (a failure is logged) and waits for its thread.
  void Stop() {
    try {
      app_->Stop();
    } catch (...) {
      logger::Errorf("%s", errors::Text(std::current_exception()));
    }
    // Joining the thread from inside itself would throw. When Stop is called on the app's own
    // thread, the join is skipped.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  std::shared_ptr<App> app_;
  std::thread thread_;
};

// The shutdown bound for the standalone pprof server that InitApp starts when pprof is the only
// thing configured.
constexpr std::chrono::seconds kPprofShutdown{10};

}  // namespace

void PrintError(const std::string& text) { logger::PlainLog(text, logger::Level::kError); }

void Exit(int status) {
  // What is still queued for the log and the standard streams goes out first, within the log's
  // short bound. Nothing of ours writes through the C streams, and a stream's lock held by a
  // blocked write elsewhere must not hold the end: no flush of them, no exit handlers.
  logger::Flush();
  std::_Exit(status);
}

// Never returns. SIGHUP is logged and waited past. The first other listed signal ends the wait. A
// failing cleanup is logged, and after a one-second pause the process exits with status 0.
void Run(const contextx::Context& ctx, const std::function<InitFunc()>& init) {
  SignalQueue signals({SIGHUP, SIGINT, SIGTERM, SIGQUIT});
  InitFunc startup = init();
  // A null startup leaves an empty CleanUp, which the check below skips.
  CleanUp cleanup = startup ? startup() : CleanUp();

  for (;;) {
    const int sig = signals.Wait();
    logger::WithContext(ctx).Infof("接收到信号[%s]", SignalName(sig));
    if (sig != SIGHUP) break;
  }
  if (cleanup) {
    try {
      cleanup();
    } catch (...) {
      logger::WithContext(ctx).Errorf("%s", errors::Text(std::current_exception()));
    }
  }
  logger::WithContext(ctx).Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Exit(0);
}

std::shared_ptr<Transport> InitGrpcServer(const config::Config& cfg, const Grpc& g) {
  grpcserver::ServerOptions opts;
  opts.Host = cfg.Server.GRPC.Host;
  opts.Port = cfg.Server.GRPC.Port;
  opts.MaxMessageBytes = cfg.Server.GRPC.MaxMessageBytes();
  // A timeout of zero or below becomes 0 seconds; for example, -5 becomes 0.
  opts.Timeout = std::chrono::seconds(cfg.Server.GRPC.Timeout > 0 ? cfg.Server.GRPC.Timeout : 0);
  opts.Middlewares = g.Middlewares;
  // Recovery comes after the caller's middlewares. The error-translation middleware is added only
  // when the locale directory exists.
  opts.Middlewares.push_back(grpcserver::Recovery());
  if (i18n::PathExists(cfg.LocaleDir)) opts.Middlewares.push_back(grpcserver::UnaryError(cfg.LocaleDir));

  auto server = std::make_shared<grpcserver::Server>(std::move(opts));
  auto transport = std::make_shared<GrpcTransport>(server, g.Router);
  // Without a router, the server starts with no services registered.
  if (g.Router) g.Router->Register(*server);
  return transport;
}

std::shared_ptr<Transport> InitHttpServer(const config::Config& cfg, const Http& h) {
  return std::make_shared<HttpTransport>(httpserver::InitHttpServer(cfg, h), h.Router);
}

std::shared_ptr<grpcserver::Server> GrpcServerOf(const std::shared_ptr<Transport>& transport) {
  auto* t = dynamic_cast<GrpcTransport*>(transport.get());
  return t ? t->Server() : nullptr;
}

CleanUp InitApp(std::shared_ptr<etcd::Client> etcd_client, config::Config cfg,
                const std::optional<Http>& h, const std::optional<Grpc>& g) {
  if (cfg.ServerName.empty()) throw errors::PlainError("服务名为空");

  std::vector<std::shared_ptr<Transport>> servers;
  std::shared_ptr<httpserver::Engine> pprof_engine;
  // The pprof engine is built only when there is no HTTP router.
  if (h && h->Router) {
    servers.push_back(app::InitHttpServer(cfg, *h));
  } else if (cfg.Pprof.Enable) {
    pprof_engine = httpserver::NewPprofEngine(cfg.Pprof.Prefix);
  }
  if (g && g->Router) servers.push_back(InitGrpcServer(cfg, *g));

  if (!servers.empty()) {
    if (pprof_engine) {
      httpserver::ServerOptions o;
      // With other servers running, pprof listens on a system-chosen port as one more transport,
      // with a 1-second request timeout.
      o.Port = 0;  // chosen by the system
      o.RequestTimeout = std::chrono::seconds(1);
      o.Name = "pprof";
      servers.push_back(std::make_shared<HttpTransport>(
          std::make_unique<httpserver::HttpServer>(pprof_engine, std::move(o)), nullptr));
    }

    std::shared_ptr<Registrar> registrar;
    if (etcd_client) {
      auto registry = std::make_shared<Registry>(
          std::move(etcd_client), RegistryOptions{.MaxRetry = std::numeric_limits<std::int64_t>::max()});
      registrar = std::make_shared<Registrar>(std::move(registry), cfg.Endpoints);
    } else {
      logger::Warnf("未配置etcd, 服务不注册");
    }

    AppOptions opts;
    opts.Name = cfg.ServerName;
    opts.Metadata = cfg.Server.Metadata;
    opts.Servers = std::move(servers);
    opts.Registrar = std::move(registrar);
    opts.Ctx = contextx::Context::Background();
    auto task = std::make_shared<AppTask>(std::make_shared<App>(std::move(opts)));
    // The closure shares ownership of the task. When its last copy goes, AppTask's destructor
    // stops the App and joins its thread.
    return [task] { task->Stop(); };
  }

  // Neither servers nor pprof: nothing to start and nothing to clean up.
  if (!pprof_engine) return [] {};

  // Profiling only: a plain server of its own.
  const std::string address = cfg.Pprof.Host + ":" + std::to_string(cfg.Pprof.Port);
  logger::Infof("Pprof HTTP server is running at %s.", address);
  // The port is checked after the "running" line is logged. For example, port 70000 logs an error
  // and returns a no-op cleanup, so no server is started.
  if (cfg.Pprof.Port < 0 || cfg.Pprof.Port > 65535) {
    logger::Errorf("Pprof HTTP server err %s.", "listen tcp " + address + ": invalid port");
    return [] {};
  }
  httpserver::ServerOptions o;
  o.Host = cfg.Pprof.Host;
  o.Port = static_cast<std::uint16_t>(cfg.Pprof.Port);
  o.ShutdownTimeout = kPprofShutdown;
  o.Name = "pprof";
  auto server = std::make_shared<httpserver::Server>(
      std::move(o), [pprof_engine](httpserver::Context& c) { pprof_engine->ServeHTTP(c); });
  // A failed start is only logged, and the returned cleanup still calls Stop on the server.
  try {
    server->Start();
  } catch (...) {
    logger::Errorf("Pprof HTTP server err %s.", errors::Text(std::current_exception()));
  }
  return [server] {
    try {
      server->Stop();
    } catch (...) {
      logger::Errorf("Pprof HTTP server is close err %s.", errors::Text(std::current_exception()));
    }
  };
}

}  // namespace kit::app
