/*
 * Builds the service's HTTP route table below root's group "/driver". The driver operations sit on
 * the group itself, each of the four record resources gets six routes, and the cycle API gets
 * three sub-groups. Each handler is a lambda that holds a shared_ptr to its API object. It is
 * passed through the optional binder under the name "<field>.<method>". Routes are added in the
 * order written here.
 */
#include "driver/router/router.h"

namespace drvsvc::router {
namespace {

using kit::httpserver::Context;
using kit::httpserver::HandlerFunc;
using kit::httpserver::RouterGroup;

// An empty binder leaves the handler as it is; otherwise the binder's return value is what gets
// registered, for example under the name "DriverAPI.Run".
HandlerFunc Bound(const Binder& bind, std::string_view name, HandlerFunc handler) {
  return bind ? bind(name, std::move(handler)) : std::move(handler);
}

// A record resource's six routes, in the order query, get, create, update, replace, delete.
template <class H>
void RecordRoutes(RouterGroup g, const std::string& field, const std::shared_ptr<H>& h, const Binder& bind) {
  // A member-function pointer per route lets one loop add all six routes; H must have all six as
  // const handlers taking Context&.
  struct Route {
    const char* method;
    const char* path;
    const char* name;
    void (H::*handler)(Context&) const;
  };
  // Paths are relative to the resource's group: "" is the collection, ":id" one record. The Get of
  // "/driverInstance" is named "DriverInstanceAPI.Get".
  for (const Route& r : {Route{"GET", "", "Query", &H::Query}, Route{"GET", ":id", "Get", &H::Get},
                         Route{"POST", "", "Create", &H::Create}, Route{"PATCH", ":id", "Update", &H::Update},
                         Route{"PUT", ":id", "Replace", &H::Replace}, Route{"DELETE", ":id", "Delete", &H::Delete}}) {
    // The lambda copies h, so the API object lives as long as the route; h is dereferenced only
    // when a request is handled, which lets a table with null objects still register.
    g.Handle(r.method, r.path,
             {Bound(bind, field + "." + r.name, [h, fn = r.handler](Context& c) { ((*h).*fn)(c); })});
  }
}

}  // namespace

// One route: the handler's name and its call come from the same tokens, so they cannot differ.
#define DRIVER_ROUTE(group, method, path, field, handler)                                          \
  (group).Handle(method, path,                                                                      \
                 {Bound(bind, #field "." #handler, [h = field](Context& c) { h->handler(c); })})

void Router::RegisterAPI(RouterGroup& root, const Binder& bind) const {
  // Every path below is relative to this group, including those that start with "/driver" again.
  RouterGroup g = root.Group("/driver");

  // The driver operations, on the group itself.
  DRIVER_ROUTE(g, "POST", "/driver/:id/change/config", DriverAPI, Reload);
  DRIVER_ROUTE(g, "GET", "/driver/list", DriverAPI, FindDrivers);
  DRIVER_ROUTE(g, "POST", "/driver/command", DriverAPI, Run);
  DRIVER_ROUTE(g, "POST", "/driver/batchRun", DriverAPI, BatchRun);
  DRIVER_ROUTE(g, "GET", "/driver/batchRunLog/:id", DriverAPI, GetBatchRunLog);
  DRIVER_ROUTE(g, "POST", "/driver/:id/tag", DriverAPI, WriteTag);
  DRIVER_ROUTE(g, "GET", "/driver/:id/schema", DriverAPI, Schema);
  DRIVER_ROUTE(g, "POST", "/driver/:id/debug", DriverAPI, Debug);
  DRIVER_ROUTE(g, "GET", "/driver", DriverAPI, Query);
  DRIVER_ROUTE(g, "GET", "/installInfo/:id", DriverAPI, GetInstallInfo);
  DRIVER_ROUTE(g, "POST", "/driver/install", DriverAPI, Install);
  DRIVER_ROUTE(g, "POST", "/driver/httpProxy", DriverAPI, HttpProxy);

  // The four record resources.
  RecordRoutes(g.Group("/driverInstance"), "DriverInstanceAPI", DriverInstanceAPI, bind);
  RecordRoutes(g.Group("/instruct"), "DriverInstructAPI", DriverInstructAPI, bind);
  RecordRoutes(g.Group("/instructLog"), "DriverInstructLogAPI", DriverInstructLogAPI, bind);
  // The field name is passed as spelled, so these routes are named "DriveEventAPI.Query" and so
  // on.
  RecordRoutes(g.Group("/event"), "DriveEventAPI", DriveEventAPI, bind);

  // The plan groups: list, get by name, create, update by name, delete by name, delete many,
  // one-time run; then the archived records.

  RouterGroup clean = g.Group("/cleancycle");
  // An empty path is the group's own path: GET lists, POST creates, and DELETE without a name
  // deletes many.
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

  // Archived records are addressed by id, not by name; restoring one is a POST below "/restore".
  RouterGroup archived = g.Group("/archivedlog");
  DRIVER_ROUTE(archived, "GET", "", InstructCycleApi, Logs);
  DRIVER_ROUTE(archived, "GET", "/:id", InstructCycleApi, LogById);
  DRIVER_ROUTE(archived, "POST", "/restore/:id", InstructCycleApi, RestoreLogByID);
  DRIVER_ROUTE(archived, "DELETE", "/:id", InstructCycleApi, DeleteLogById);
  DRIVER_ROUTE(archived, "DELETE", "", InstructCycleApi, DeleteLogs);
}

#undef DRIVER_ROUTE

}  // namespace drvsvc::router
