// The service's HTTP server as the runner builds it: the router engine with the kit's middleware
// chain, the service's routes, the profiling routes and the documentation page, on the server
// transport of the configured address.
//
//   auto srv = httpserver::InitHttpServer(cfg, {router, {tokenMiddleware}});  // throws on bad settings
//   srv->Start();   // throws ListenError when the port is taken
//   ...
//   srv->Stop();    // graceful
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kit/config/config.h"
#include "kit/httpserver/router.h"
#include "kit/httpserver/server.h"

namespace kit::httpserver {

// What a service supplies for its HTTP side.
class IRouter {
 public:
  virtual ~IRouter() = default;
  // The common path prefix of the service's routes ("/driver"): the profiling and documentation
  // routes lie below it, and only requests below it get a trace id.
  virtual std::string Prefixes() = 0;
  // Adds the service's routes. A route that cannot be registered throws, and start-up fails.
  virtual void Register(Engine& engine) = 0;
};

struct Http {
  std::shared_ptr<IRouter> Router;
  HandlersChain Middlewares;  // the caller's middlewares (the token check), in order
};

// An engine served by a server transport.
class HttpServer {
 public:
  HttpServer(std::shared_ptr<Engine> engine, ServerOptions options);
  void Start() { server_.Start(); }
  void Stop() { server_.Stop(); }
  Engine& GetEngine() { return *engine_; }
  // The configured address, and the host and bound port (after Start) for the registry.
  std::string Address() const { return server_.Address(); }
  const std::string& Host() const { return server_.Host(); }
  std::uint16_t Port() const { return server_.Port(); }

 private:
  std::shared_ptr<Engine> engine_;
  Server server_;
};

// The transport options of the HTTP settings of Server: Host, Port (0 to 65535), Timeout as the
// request deadline; the bounds of the body, the head and a header field from MaxContentLength,
// MaxHeaderLength and MaxHeaderFieldLength when above 0 (bytes), else the defaults.
ServerOptions OptionsFromConfig(const config::HTTP& settings);

// Builds the engine in the kit's order (see the file comment of middleware.h) and its server.
// Throws std::invalid_argument / std::runtime_error for a run mode other than "debug", "release"
// and "test", unusable localisation or CORS settings, or a route that cannot be registered.
std::unique_ptr<HttpServer> InitHttpServer(const config::Config& cfg, const Http& h);

// The separate profiling engine of a service without an HTTP router: the no-route answer, the
// profiling routes under prefix followed by "/pprof", then the recovery middleware (which thus
// covers the no-route answer only).
std::shared_ptr<Engine> NewPprofEngine(const std::string& prefix);

}  // namespace kit::httpserver
