// The document and the route table name the same operations, method for method. The table is
// the service's own Router, registered on an engine.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "driver/apidoc/support.h"
#include "driver/router/router.h"

namespace drvsvc::router::testing {
namespace {

// Routes of the document whose handlers are not built yet, so the router does not register
// them. Each leaves this list when its route is registered (the test below says so).
const std::set<Route> kNotYetRouted = {};

std::set<Route> RouteTable() {
  Router r;  // registration only binds, so the handler objects may stay null
  kit::httpserver::Engine engine;
  engine.SetMode("test");
  r.Register(engine);
  std::set<Route> out;
  for (const auto& info : engine.Routes()) out.emplace(info.Method, info.Path);
  return out;
}

TEST(ApiDocDrift, DocumentNamesEveryRouteAndNoOther) {
  const std::set<Route> table = RouteTable();
  const std::set<Route> doc = DocumentRoutes(Doc());
  ASSERT_FALSE(table.empty());
  for (const auto& r : table) EXPECT_TRUE(doc.count(r)) << "not in the document: " << r.first << " " << r.second;
  for (const auto& r : doc) {
    if (kNotYetRouted.count(r)) continue;
    EXPECT_TRUE(table.count(r)) << "no such route: " << r.first << " " << r.second;
  }
  for (const auto& r : kNotYetRouted) {
    EXPECT_TRUE(doc.count(r)) << "not in the document: " << r.first << " " << r.second;
    EXPECT_FALSE(table.count(r)) << "routed now, take it off kNotYetRouted: " << r.first << " " << r.second;
  }
  EXPECT_EQ(table.size() + kNotYetRouted.size(), 55u);
}

}  // namespace
}  // namespace drvsvc::router::testing
