#include "driver/router/router.h"

namespace drvsvc::router {
namespace {

using kit::httpserver::Context;
using kit::httpserver::HandlerFunc;
using kit::httpserver::RouterGroup;

HandlerFunc Bound(const Binder& bind, std::string_view name, HandlerFunc handler) {
  return bind ? bind(name, std::move(handler)) : std::move(handler);
}

}  // namespace

// One route: the handler's name and its call come from the same tokens, so they cannot differ.
#define DRIVER_ROUTE(group, method, path, field, handler)                                          \
  (group).Handle(method, path,                                                                      \
                 {Bound(bind, #field "." #handler, [h = field](Context& c) { h->handler(c); })})

void Router::RegisterAPI(RouterGroup& root, const Binder& bind) const {
  RouterGroup g = root.Group("/driver");

  RouterGroup clean = g.Group("/cleancycle");
  DRIVER_ROUTE(clean, "GET", "", InstructCycleApi, CycleConfigs);
  DRIVER_ROUTE(clean, "GET", "/:name", InstructCycleApi, CycleConfig);
  DRIVER_ROUTE(clean, "POST", "", InstructCycleApi, SaveCycle);
  DRIVER_ROUTE(clean, "PATCH", "/:name", InstructCycleApi, UpdateCycle);
  DRIVER_ROUTE(clean, "DELETE", "/:name", InstructCycleApi, DeleteCycle);
  DRIVER_ROUTE(clean, "DELETE", "", InstructCycleApi, DeleteMulti);
  DRIVER_ROUTE(clean, "POST", "/cleanonce", InstructCycleApi, SaveOnetime);

  RouterGroup archive = g.Group("/archivecycle");
  DRIVER_ROUTE(archive, "GET", "", InstructCycleApi, QueryACCs);
  DRIVER_ROUTE(archive, "GET", "/:name", InstructCycleApi, QueryACCByName);
  DRIVER_ROUTE(archive, "POST", "", InstructCycleApi, SaveACC);
  DRIVER_ROUTE(archive, "PATCH", "/:name", InstructCycleApi, UpdateACC);
  DRIVER_ROUTE(archive, "DELETE", "/:name", InstructCycleApi, DeleteACCByName);
  DRIVER_ROUTE(archive, "DELETE", "", InstructCycleApi, DeleteACCs);
  DRIVER_ROUTE(archive, "POST", "/archiveonce", InstructCycleApi, ArchiveSaveOneTime);

  RouterGroup archived = g.Group("/archivedlog");
  DRIVER_ROUTE(archived, "GET", "", InstructCycleApi, Logs);
  DRIVER_ROUTE(archived, "GET", "/:id", InstructCycleApi, LogById);
  DRIVER_ROUTE(archived, "POST", "/restore/:id", InstructCycleApi, RestoreLogByID);
  DRIVER_ROUTE(archived, "DELETE", "/:id", InstructCycleApi, DeleteLogById);
  DRIVER_ROUTE(archived, "DELETE", "", InstructCycleApi, DeleteLogs);
}

#undef DRIVER_ROUTE

}  // namespace drvsvc::router
