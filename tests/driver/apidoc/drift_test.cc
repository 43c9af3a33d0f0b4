// The document and the route table name the same operations, method for method.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "driver/apidoc/support.h"

namespace drvsvc::router::testing {
namespace {

// The service's route table.
std::set<Route> RouteTable() {
  std::set<Route> routes = {
      {"POST", "/driver/driver/:id/change/config"},
      {"GET", "/driver/driver/list"},
      {"POST", "/driver/driver/command"},
      {"POST", "/driver/driver/batchRun"},
      {"GET", "/driver/driver/batchRunLog/:id"},
      {"POST", "/driver/driver/:id/tag"},
      {"GET", "/driver/driver/:id/schema"},
      {"POST", "/driver/driver/:id/debug"},
      {"GET", "/driver/driver"},
      {"GET", "/driver/installInfo/:id"},
      {"POST", "/driver/driver/install"},
      {"POST", "/driver/driver/httpProxy"},
  };
  for (const char* kind : {"/driver/driverInstance", "/driver/instruct", "/driver/instructLog", "/driver/event"}) {
    const std::string base = kind;
    routes.insert({{"GET", base}, {"GET", base + "/:id"}, {"POST", base}, {"PATCH", base + "/:id"},
                   {"PUT", base + "/:id"}, {"DELETE", base + "/:id"}});
  }
  for (const auto& [base, once] : {std::pair{"/driver/cleancycle", "/cleanonce"}, {"/driver/archivecycle", "/archiveonce"}}) {
    const std::string b = base;
    routes.insert({{"GET", b}, {"GET", b + "/:name"}, {"POST", b}, {"PATCH", b + "/:name"},
                   {"DELETE", b + "/:name"}, {"DELETE", b}, {"POST", b + once}});
  }
  routes.insert({{"GET", "/driver/archivedlog"}, {"GET", "/driver/archivedlog/:id"},
                 {"POST", "/driver/archivedlog/restore/:id"}, {"DELETE", "/driver/archivedlog/:id"},
                 {"DELETE", "/driver/archivedlog"}});
  return routes;
}

TEST(ApiDocDrift, DocumentNamesEveryRouteAndNoOther) {
  const std::set<Route> table = RouteTable();
  const std::set<Route> doc = DocumentRoutes(Doc());
  ASSERT_EQ(table.size(), 55u);
  for (const auto& r : table) EXPECT_TRUE(doc.count(r)) << "not in the document: " << r.first << " " << r.second;
  for (const auto& r : doc) EXPECT_TRUE(table.count(r)) << "no such route: " << r.first << " " << r.second;
}

}  // namespace
}  // namespace drvsvc::router::testing
