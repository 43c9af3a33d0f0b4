// The service's HTTP route table and its registration of the gRPC driver protocol.
//
//   router::Router r{driverApi, instanceApi, instructApi, instructLogApi, eventApi, cycleApi};
//   r.Prefixes();         // "/driver"
//   r.Register(engine);   // every route, in table order, behind the middlewares already on engine
//   engine.Routes();      // the table as registered (the API document is checked against it)
//
// The routers hold references to the objects the injector built and keep no state of their own.
// Registration only binds: a router whose handler objects are still null registers the same
// table (the API document's check does so).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "driver/api/driver_api.h"
#include "driver/api/driver_records.h"
#include "driver/api/instruct_cycle.h"
#include "driver/grpc/provider/provider.h"
#include "kit/app/app.h"
#include "kit/httpserver/init.h"
#include "kit/httpserver/router.h"

namespace drvsvc::router {

// Turns a route's handler into what is registered; name is "<field>.<method>" of the handler
// ("InstructCycleApi.SaveCycle"). Register binds the handler itself; tests observe the table
// through a binder of their own.
using Binder = std::function<kit::httpserver::HandlerFunc(std::string_view name, kit::httpserver::HandlerFunc handler)>;

class Router final : public kit::httpserver::IRouter {
 public:
  std::shared_ptr<api::Driver> DriverAPI;
  std::shared_ptr<api::DriverInstance> DriverInstanceAPI;
  std::shared_ptr<api::DriverInstruct> DriverInstructAPI;
  std::shared_ptr<api::DriverInstructLog> DriverInstructLogAPI;
  std::shared_ptr<api::DriverEvent> DriveEventAPI;
  std::shared_ptr<api::InstructCycleApi> InstructCycleApi;

  std::string Prefixes() override { return "/driver"; }
  // Adds the route table; nothing else.
  void Register(kit::httpserver::Engine& engine) override { RegisterAPI(engine); }
  // The route group "/driver" below root, its sub-groups and every route in table order, each
  // handler passed through bind when one is given.
  void RegisterAPI(kit::httpserver::RouterGroup& root, const Binder& bind = {}) const;
};

// Registers the driver protocol's service, driver.DriverService, with DriverProvider as its
// handler (and the server's keepalive, so that dead driver connections end their streams).
class GrpcRouter final : public kit::app::GrpcIRouter {
 public:
  explicit GrpcRouter(std::shared_ptr<provider::DriverProvider> p) : DriverProvider(std::move(p)) {}

  void Register(kit::grpcserver::Server& server) override { DriverProvider->Register(server); }

  const std::shared_ptr<provider::DriverProvider> DriverProvider;
};

}  // namespace drvsvc::router
