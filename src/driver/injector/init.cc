#include <unistd.h>

#include <exception>

#include "driver/config/config.h"
#include "driver/injector/injector.h"
#include "kit/grpcserver/middleware.h"
#include "kit/logger/logger.h"
#include "kit/middleware/middleware.h"

namespace drvsvc::injector {

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

kit::httpserver::HandlerFunc HttpTokenMiddleware(std::shared_ptr<kit::auth::Auther> auth) {
  return kit::middleware::TokenMiddleware(std::move(auth), config::C.App.Root.UserName);
}

kit::grpcserver::Middleware GrpcTokenMiddleware(std::shared_ptr<kit::auth::Auther> auth) {
  return kit::grpcserver::TokenMiddleware(std::move(auth), config::C.App.Root.UserName,
                                          {kit::grpcserver::AllowOperationSkipper(kTokenFreeOperations)});
}

CleanUp Init(const Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const auto& opt : opts) opt(o);

  config::MustLoad(o.ConfigFile);
  config::PrintWithJSON();
  kit::logger::WithContext(ctx).Infof("服务启动，运行模式：%s，版本号：%s，进程号：%d", config::C.App.RunMode,
                                      o.Version, static_cast<long long>(::getpid()));

  CleanUps held;  // what this function opened, run when a later step fails
  CleanUp loggerCleanup = InitLogger();
  held.Add(CleanUps::kResource, "logger", loggerCleanup);

  BuildResult built;
  try {
    built = BuildInjector();
  } catch (...) {
    held.Run();
    throw;
  }
  held.Add(CleanUps::kResource, "injector", built.cleanup);

  const Injector& inj = built.injector;
  kit::app::Http http{inj.HttpRouter, {HttpTokenMiddleware(inj.Auth)}};
  std::optional<kit::app::Grpc> grpc;
  if (inj.GrpcRouter) grpc = kit::app::Grpc{inj.GrpcRouter, {GrpcTokenMiddleware(inj.Auth)}};

  CleanUp appCleanup;
  try {
    appCleanup = kit::app::InitApp(inj.Client, config::C.App, http, grpc);
  } catch (...) {
    held.Run();
    throw;
  }

  // Keeps the injector's objects alive until the clean-up has run. Work that outlives its caller
  // (closing records, operation logs, flows, batch attempts) may go on while the servers stop,
  // up to the stop's bound; then the service's lifetime ends, so that none of it holds the stop
  // up for a platform call's whole time-out.
  return [appCleanup, injectorCleanup = built.cleanup, loggerCleanup, keep = built.injector] {
    const kit::contextx::CancelFunc endLifetime = keep.Built->EndLifetime;
    auto bound = kit::contextx::WithTimeout(Context::Background(), kit::app::AppOptions{}.StopTimeout);
    kit::contextx::Registration atBound = bound.ctx.OnDone(endLifetime);
    if (appCleanup) appCleanup();
    injectorCleanup();
    endLifetime();
    atBound.Reset();
    bound.cancel();
    if (loggerCleanup) loggerCleanup();
  };
}

}  // namespace drvsvc::injector
