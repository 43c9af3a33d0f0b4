// The route table: every route reaches its handler with its method and path parameters, in the
// table's order, and what is not in the table is answered as no route.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/verb.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver/router/router.h"
#include "kit/middleware/middleware.h"

namespace {

using kit::httpserver::Context;
using kit::httpserver::Engine;
using kit::httpserver::HandlerFunc;
using Params = std::vector<std::pair<std::string, std::string>>;

struct Row {
  const char* method;
  const char* pattern;  // as registered
  const char* path;     // a request that matches it
  const char* handler;  // "" for a request that matches no route
  // The path parameters the handler should receive, in order and already decoded.
  Params params;
};

// The table in registration order, then requests that must not match.
const std::vector<Row>& Table() {
  // Fifty-five rows in registration order, which the last test compares position by position. Some
  // rows pin down matching details: the tag route's :id takes any segment text, the query string
  // is ignored when matching, and "p%201" reaches the handler as "p 1", so parameters arrive
  // percent-decoded.
  static const std::vector<Row> rows = {
      {"POST", "/driver/driver/:id/change/config", "/driver/driver/g1/change/config", "DriverAPI.Reload", {{"id", "g1"}}},
      {"GET", "/driver/driver/list", "/driver/driver/list?driverId=modbus", "DriverAPI.FindDrivers", {}},
      {"POST", "/driver/driver/command", "/driver/driver/command", "DriverAPI.Run", {}},
      {"POST", "/driver/driver/batchRun", "/driver/driver/batchRun", "DriverAPI.BatchRun", {}},
      {"GET", "/driver/driver/batchRunLog/:id", "/driver/driver/batchRunLog/b1", "DriverAPI.GetBatchRunLog", {{"id", "b1"}}},
      {"POST", "/driver/driver/:id/tag", "/driver/driver/any-text/tag", "DriverAPI.WriteTag", {{"id", "any-text"}}},
      {"GET", "/driver/driver/:id/schema", "/driver/driver/modbus/schema", "DriverAPI.Schema", {{"id", "modbus"}}},
      {"POST", "/driver/driver/:id/debug", "/driver/driver/s1/debug", "DriverAPI.Debug", {{"id", "s1"}}},
      {"GET", "/driver/driver", "/driver/driver", "DriverAPI.Query", {}},
      {"GET", "/driver/installInfo/:id", "/driver/installInfo/i1", "DriverAPI.GetInstallInfo", {{"id", "i1"}}},
      {"POST", "/driver/driver/install", "/driver/driver/install", "DriverAPI.Install", {}},
      {"POST", "/driver/driver/httpProxy", "/driver/driver/httpProxy", "DriverAPI.HttpProxy", {}},
      {"GET", "/driver/driverInstance", "/driver/driverInstance?limit=1", "DriverInstanceAPI.Query", {}},
      {"GET", "/driver/driverInstance/:id", "/driver/driverInstance/x1", "DriverInstanceAPI.Get", {{"id", "x1"}}},
      {"POST", "/driver/driverInstance", "/driver/driverInstance", "DriverInstanceAPI.Create", {}},
      {"PATCH", "/driver/driverInstance/:id", "/driver/driverInstance/x1", "DriverInstanceAPI.Update", {{"id", "x1"}}},
      {"PUT", "/driver/driverInstance/:id", "/driver/driverInstance/x1", "DriverInstanceAPI.Replace", {{"id", "x1"}}},
      {"DELETE", "/driver/driverInstance/:id", "/driver/driverInstance/x1", "DriverInstanceAPI.Delete", {{"id", "x1"}}},
      {"GET", "/driver/instruct", "/driver/instruct?limit=1", "DriverInstructAPI.Query", {}},
      {"GET", "/driver/instruct/:id", "/driver/instruct/x1", "DriverInstructAPI.Get", {{"id", "x1"}}},
      {"POST", "/driver/instruct", "/driver/instruct", "DriverInstructAPI.Create", {}},
      {"PATCH", "/driver/instruct/:id", "/driver/instruct/x1", "DriverInstructAPI.Update", {{"id", "x1"}}},
      {"PUT", "/driver/instruct/:id", "/driver/instruct/x1", "DriverInstructAPI.Replace", {{"id", "x1"}}},
      {"DELETE", "/driver/instruct/:id", "/driver/instruct/x1", "DriverInstructAPI.Delete", {{"id", "x1"}}},
      {"GET", "/driver/instructLog", "/driver/instructLog?limit=1", "DriverInstructLogAPI.Query", {}},
      {"GET", "/driver/instructLog/:id", "/driver/instructLog/x1", "DriverInstructLogAPI.Get", {{"id", "x1"}}},
      {"POST", "/driver/instructLog", "/driver/instructLog", "DriverInstructLogAPI.Create", {}},
      {"PATCH", "/driver/instructLog/:id", "/driver/instructLog/x1", "DriverInstructLogAPI.Update", {{"id", "x1"}}},
      {"PUT", "/driver/instructLog/:id", "/driver/instructLog/x1", "DriverInstructLogAPI.Replace", {{"id", "x1"}}},
      {"DELETE", "/driver/instructLog/:id", "/driver/instructLog/x1", "DriverInstructLogAPI.Delete", {{"id", "x1"}}},
      {"GET", "/driver/event", "/driver/event?limit=1", "DriveEventAPI.Query", {}},
      {"GET", "/driver/event/:id", "/driver/event/x1", "DriveEventAPI.Get", {{"id", "x1"}}},
      {"POST", "/driver/event", "/driver/event", "DriveEventAPI.Create", {}},
      {"PATCH", "/driver/event/:id", "/driver/event/x1", "DriveEventAPI.Update", {{"id", "x1"}}},
      {"PUT", "/driver/event/:id", "/driver/event/x1", "DriveEventAPI.Replace", {{"id", "x1"}}},
      {"DELETE", "/driver/event/:id", "/driver/event/x1", "DriveEventAPI.Delete", {{"id", "x1"}}},
      {"GET", "/driver/cleancycle", "/driver/cleancycle?query=x", "InstructCycleApi.CycleConfigs", {}},
      {"GET", "/driver/cleancycle/:name", "/driver/cleancycle/p%201", "InstructCycleApi.CycleConfig", {{"name", "p 1"}}},
      {"POST", "/driver/cleancycle", "/driver/cleancycle", "InstructCycleApi.SaveCycle", {}},
      {"PATCH", "/driver/cleancycle/:name", "/driver/cleancycle/p1", "InstructCycleApi.UpdateCycle", {{"name", "p1"}}},
      {"DELETE", "/driver/cleancycle/:name", "/driver/cleancycle/p1", "InstructCycleApi.DeleteCycle", {{"name", "p1"}}},
      {"DELETE", "/driver/cleancycle", "/driver/cleancycle", "InstructCycleApi.DeleteMulti", {}},
      {"POST", "/driver/cleancycle/cleanonce", "/driver/cleancycle/cleanonce", "InstructCycleApi.SaveOnetime", {}},
      {"GET", "/driver/archivecycle", "/driver/archivecycle", "InstructCycleApi.QueryACCs", {}},
      {"GET", "/driver/archivecycle/:name", "/driver/archivecycle/a1", "InstructCycleApi.QueryACCByName", {{"name", "a1"}}},
      {"POST", "/driver/archivecycle", "/driver/archivecycle", "InstructCycleApi.SaveACC", {}},
      {"PATCH", "/driver/archivecycle/:name", "/driver/archivecycle/a1", "InstructCycleApi.UpdateACC", {{"name", "a1"}}},
      {"DELETE", "/driver/archivecycle/:name", "/driver/archivecycle/a1", "InstructCycleApi.DeleteACCByName", {{"name", "a1"}}},
      {"DELETE", "/driver/archivecycle", "/driver/archivecycle", "InstructCycleApi.DeleteACCs", {}},
      {"POST", "/driver/archivecycle/archiveonce", "/driver/archivecycle/archiveonce", "InstructCycleApi.ArchiveSaveOneTime", {}},
      {"GET", "/driver/archivedlog", "/driver/archivedlog", "InstructCycleApi.Logs", {}},
      {"GET", "/driver/archivedlog/:id", "/driver/archivedlog/r1", "InstructCycleApi.LogById", {{"id", "r1"}}},
      {"POST", "/driver/archivedlog/restore/:id", "/driver/archivedlog/restore/r1", "InstructCycleApi.RestoreLogByID", {{"id", "r1"}}},
      {"DELETE", "/driver/archivedlog/:id", "/driver/archivedlog/r1", "InstructCycleApi.DeleteLogById", {{"id", "r1"}}},
      {"DELETE", "/driver/archivedlog", "/driver/archivedlog", "InstructCycleApi.DeleteLogs", {}},
  };
  return rows;
}

const std::vector<Row>& NotRoutes() {
  // Each row is a method the path does not have, or a path no pattern matches. The rows cover PUT
  // where only PATCH is registered, GET on the restore path that takes POST, paths without the
  // /driver prefix or with a segment missing or extra, and POST on an id path. All must get 404
  // from the no-route handler.
  static const std::vector<Row> rows = {
      {"PUT", "", "/driver/cleancycle/p1", "", {}},
      {"PUT", "", "/driver/archivecycle/a1", "", {}},
      {"GET", "", "/driver/archivedlog/restore/r1", "", {}},
      {"GET", "", "/cleancycle", "", {}},
      {"GET", "", "/driver/installInfo", "", {}},
      {"POST", "", "/driver/command", "", {}},
      {"GET", "", "/driver/driver/installInfo/i1", "", {}},
      {"POST", "", "/driver/driverInstance/x1", "", {}},
      {"GET", "", "/driver/driverInstance/x1/y", "", {}},
  };
  return rows;
}

struct Hit {
  // The name the recording handler was registered under, the request method, the matched pattern
  // as FullPath reports it, and the path parameters.
  std::string handler;
  std::string method;
  std::string pattern;
  Params params;
};

// The table registered with every handler replaced by one that records what reached it.
struct Recorded {
  Engine engine;
  std::vector<Hit> hits;

  // NoRouteHandler answers unmatched requests with the JSON body that the no-route checks parse.
  // RegisterAPI passes each handler with its name through the wrapper, and the wrapper drops the
  // real handler and returns a recorder, so no API code runs. The recorder copies the name into a
  // string, so it does not depend on the view outliving registration. It also captures this, so a
  // Recorded must not be copied or moved after construction.
  Recorded() {
    engine.SetMode("test");
    engine.NoRoute({kit::middleware::NoRouteHandler()});
    drvsvc::router::Router r;
    r.RegisterAPI(engine, [this](std::string_view name, HandlerFunc) -> HandlerFunc {
      return [this, name = std::string(name)](Context& c) {
        Params ps;
        for (const auto& p : c.Params()) ps.emplace_back(p.Key, p.Value);
        hits.push_back({name, std::string(c.Method()), c.FullPath(), ps});
        // 204 marks that a recorder ran, which tells a hit apart from the 404 of an unmatched
        // route.
        c.Status(204);
      };
    });
  }

  // Serves one request; the status answered.
  int Serve(const std::string& method, const std::string& target) {
    // Builds an HTTP/1.1 request (version 11) with the method parsed by Beast and a background
    // context.
    Context::Request req(boost::beast::http::string_to_verb(method), target, 11);
    Context c(std::move(req), kit::contextx::Context::Background());
    engine.ServeHTTP(c);
    // The body is kept for failure messages and for the no-route code check.
    last_body = c.Res().body();
    return c.StatusCode();
  }
  std::string last_body;
};

TEST(Router, EveryRouteReachesItsHandlerWithItsMethodAndParameters) {
  Recorded rec;
  for (const auto& row : Table()) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    // Hits are cleared for each row, so a single recorded call shows that the request reached
    // exactly one handler.
    rec.hits.clear();
    EXPECT_EQ(rec.Serve(row.method, row.path), 204) << rec.last_body;
    ASSERT_EQ(rec.hits.size(), 1u);
    EXPECT_EQ(rec.hits[0].handler, row.handler);
    EXPECT_EQ(rec.hits[0].method, row.method);
    EXPECT_EQ(rec.hits[0].pattern, row.pattern);
    EXPECT_EQ(rec.hits[0].params, row.params);
  }
  for (const auto& row : NotRoutes()) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    rec.hits.clear();
    // An unmatched request gets 404 and the code 100030003 in its JSON body, and no recorder runs.
    EXPECT_EQ(rec.Serve(row.method, row.path), 404);
    EXPECT_EQ(nlohmann::json::parse(rec.last_body)["code"], 100030003) << rec.last_body;
    EXPECT_TRUE(rec.hits.empty());
  }
}

TEST(Router, RegisterAddsTheTableInOrderUnderItsPrefix) {
  drvsvc::router::Router r;
  // The router's prefix is /driver, the first segment of every pattern in the table.
  EXPECT_EQ(r.Prefixes(), "/driver");
  Engine engine;
  engine.SetMode("test");
  // Register, unlike RegisterAPI, keeps the real handlers; only the route list is inspected here.
  r.Register(engine);
  const auto routes = engine.Routes();
  // The table's size is pinned at 55, so adding or removing a route fails here until the table
  // gets the matching row. Each route must also match its row in method, pattern and position, and
  // must not be public.
  ASSERT_EQ(Table().size(), 55u);
  ASSERT_EQ(routes.size(), Table().size());
  for (std::size_t i = 0; i < routes.size(); ++i) {
    EXPECT_EQ(routes[i].Method, Table()[i].method) << i;
    EXPECT_EQ(routes[i].Path, Table()[i].pattern) << i;
    EXPECT_FALSE(routes[i].Public) << i;
  }
}

}  // namespace
