#include "kit/httpserver/init.h"

#include <stdexcept>

#include "kit/ginx/ginx.h"
#include "kit/httpserver/pprof.h"
#include "kit/httpserver/swagger.h"
#include "kit/i18n/catalogue.h"
#include "kit/middleware/middleware.h"

namespace kit::httpserver {

HttpServer::HttpServer(std::shared_ptr<Engine> engine, ServerOptions options)
    : engine_(std::move(engine)),
      server_(std::move(options), [e = engine_.get()](Context& c) { e->ServeHTTP(c); }) {}

ServerOptions OptionsFromConfig(const config::HTTP& settings) {
  if (settings.Port < 0 || settings.Port > 65535) {
    throw std::invalid_argument("HTTP 端口 " + std::to_string(settings.Port) + " 无效");
  }
  ServerOptions o;
  o.Host = settings.Host;
  o.Port = static_cast<std::uint16_t>(settings.Port);
  o.RequestTimeout = std::chrono::seconds(static_cast<std::int64_t>(settings.Timeout));
  if (settings.MaxContentLength > 0) o.BodyLimit = static_cast<std::size_t>(settings.MaxContentLength);
  if (settings.MaxHeaderLength > 0) o.HeaderLimit = static_cast<std::size_t>(settings.MaxHeaderLength);
  if (settings.MaxHeaderFieldLength > 0) {
    o.HeaderFieldLimit = static_cast<std::size_t>(settings.MaxHeaderFieldLength);
  }
  return o;
}

std::unique_ptr<HttpServer> InitHttpServer(const config::Config& cfg, const Http& h) {
  if (!h.Router) throw std::invalid_argument("InitHttpServer: no router");
  auto engine = std::make_shared<Engine>();
  // 1-3. Mode, bare engine (trailing-slash redirection, no 405), the no-route answer, and
  // errors thrown by handlers answered by the reply writer.
  engine->SetMode(cfg.RunMode);
  engine->NoRoute({middleware::NoRouteHandler()});
  ginx::InstallErrorHandler(*engine);

  // 4. Profiling, before the chain; the caller's middlewares (the token check) guard it.
  const std::string prefix = h.Router->Prefixes();
  RegisterPprof(engine->Group(JoinPaths(prefix, "/pprof"), h.Middlewares));

  // 5-10. The chain.
  engine->Use(middleware::TraceMiddleware({middleware::AllowPathPrefixNoSkipper({prefix})}));
  engine->Use(middleware::RecoveryMiddleware());
  if (i18n::PathExists(cfg.LocaleDir)) engine->Use(middleware::GinI18nLocalize(cfg.LocaleDir));
  if (cfg.CORS.Enable) engine->Use(middleware::CORSMiddleware(cfg.CORS));
  for (const auto& m : h.Middlewares) engine->Use(m);
  if (cfg.GZIP.Enable) engine->Use(middleware::GzipMiddleware(cfg.GZIP));

  // 11. The service's routes; a failure fails start-up.
  h.Router->Register(*engine);

  // 12. The documentation page; the token check lets it through without a token.
  if (cfg.Swagger) {
    engine->Handle("GET", JoinPaths(prefix, "/swagger/*any"), {swagger::Handler()},
                   RouteOptions{.Public = true});
  }

  // 13. The transport.
  return std::make_unique<HttpServer>(std::move(engine), OptionsFromConfig(cfg.Server.HTTP));
}

std::shared_ptr<Engine> NewPprofEngine(const std::string& prefix) {
  auto engine = std::make_shared<Engine>();
  engine->NoRoute({middleware::NoRouteHandler()});
  ginx::InstallErrorHandler(*engine);
  RegisterPprof(engine->Group(JoinPaths(prefix, "/pprof")));
  engine->Use(middleware::RecoveryMiddleware());
  return engine;
}

}  // namespace kit::httpserver
