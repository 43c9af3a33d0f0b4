// A program that links the router finds the API document registered under "swagger" before
// main runs, without calling anything of the document itself.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/httpserver/swagger.h"

namespace {

TEST(ApiDocRegistration, RegisteredWhenTheRouterIsLinked) {
  auto doc = kit::httpserver::swagger::ReadDoc(kit::httpserver::swagger::kDefaultInstance);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(nlohmann::json::parse(*doc).value("basePath", ""), "/driver");
}

}  // namespace
