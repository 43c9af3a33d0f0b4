// The service's HTTP route table and its registration of the gRPC driver protocol.
//
//   auto r = std::make_shared<router::Router>(...handler objects...);
//   r->Prefixes();         // "/driver"
//   r->Register(engine);   // every route, in table order, behind the middlewares already on engine
//
// The routers hold references to the objects the injector built and keep no state of their own.
#pragma once

#include <string>

#include "kit/app/app.h"
#include "kit/httpserver/init.h"
#include "kit/httpserver/router.h"

namespace drvsvc::router {

class Router final : public kit::httpserver::IRouter {
 public:
  Router() = default;

  std::string Prefixes() override { return "/driver"; }
  // Adds the route table; nothing else.
  void Register(kit::httpserver::Engine& engine) override { RegisterAPI(engine); }
  void RegisterAPI(kit::httpserver::Engine& engine);
};

}  // namespace drvsvc::router
