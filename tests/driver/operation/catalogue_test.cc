// The driver catalogue and installation over the operation service player.
#include "driver/bll/driver_catalogue.h"

#include <gtest/gtest.h>

#include "driver/operation/failure.h"
#include "driver/operation/player.h"

namespace drvsvc::bll {
namespace {

using testsupport::Failure;
using testsupport::OperationPlayer;

// Content type given to every JSON answer the player returns.
constexpr const char* kJSONType = "application/json";

class CatalogueTest : public testing::Test {
 protected:
  OperationPlayer player_;
  // Built from the player's settings, so each request reaches the local player.
  DriverCatalogue catalogue_{OperationService(player_.Settings())};
  kit::contextx::Context ctx_ = kit::contextx::Context::Background();
};

// count must equal the list length, and entries missing fields still decode. An empty array gives
// zero, and an error answer surfaces the remote message under the catalogue code.
TEST_F(CatalogueTest, QueryCountsTheList) {
  player_.Answer(200, kJSONType, R"([
    {"name":"modbus驱动","driverId":"modbus","driverType":"通用驱动","description":"d",
     "version":"v2.1.1","localVersion":"v2.1.0","url":"http://x/modbus.tgz"},
    {"driverId":"opcua"},{"driverId":"bacnet"}])");
  auto [count, list] = catalogue_.Query("proj");
  EXPECT_EQ(count, 3);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "modbus驱动");
  EXPECT_EQ(list[0].driverType, "通用驱动");
  EXPECT_EQ(list[0].localVersion, "v2.1.0");
  EXPECT_EQ(list[0].url, "http://x/modbus.tgz");
  EXPECT_EQ(list[1].driverId, "opcua");
  EXPECT_EQ(list[2].driverId, "bacnet");
  EXPECT_EQ(player_.Requests().back().Query("projectId"), "proj");

  player_.Answer(200, kJSONType, "[]");
  auto [none, empty] = catalogue_.Query("proj");
  EXPECT_EQ(none, 0);
  EXPECT_TRUE(empty.empty());

  player_.Answer(404, kJSONType, R"({"error":{"code":404,"message":"找不到驱动"}})");
  auto err = Failure([&] { catalogue_.Query("proj"); });
  EXPECT_EQ(err.Code(), 130010047);
  EXPECT_EQ(err.Message(), "找不到驱动");
}

// Stages absent from the answer, here run, stay nullopt; a fractional progress is kept as is.
TEST_F(CatalogueTest, InstallInfoStages) {
  player_.Answer(200, kJSONType, R"({"id":"job-1","download":{"progress":100,"url":"http://x"},
    "install":{"progress":50.5,"name":"modbus","err":"disk full"}})");
  InstallInfo info = catalogue_.GetInstallInfo(ctx_, "job-1");
  EXPECT_EQ(info.id, "job-1");
  ASSERT_TRUE(info.download.has_value());
  EXPECT_EQ(info.download->progress, 100);
  ASSERT_TRUE(info.install.has_value());
  EXPECT_EQ(info.install->progress, 50.5);
  EXPECT_EQ(info.install->err, "disk full");
  EXPECT_FALSE(info.run.has_value());
  EXPECT_EQ(player_.Requests().back().path, "/api/backend/installInfo/job-1");
}

// An empty fourth field, the instance id, fails before any request is sent. A 201 with an id
// returns it, a 204 without body returns an empty string, and only those two reach the player.
TEST_F(CatalogueTest, InstallNeedsAnInstance) {
  auto err = Failure([&] { catalogue_.Install(ctx_, {"modbus", "proj", "http://x", ""}); });
  EXPECT_EQ(err.Code(), 130010049);
  EXPECT_EQ(err.StatusCode(), 400);
  EXPECT_EQ(err.Message(), "实例id为空");
  EXPECT_TRUE(player_.Requests().empty());

  player_.Answer(201, kJSONType, R"({"id":"job-7"})");
  EXPECT_EQ(catalogue_.Install(ctx_, {"modbus", "proj", "http://x", "inst"}), "job-7");
  player_.Answer(204, "", "");
  EXPECT_EQ(catalogue_.Install(ctx_, {"modbus", "proj", "http://x", "inst"}), "");
  EXPECT_EQ(player_.Requests().size(), 2u);
}

}  // namespace
}  // namespace drvsvc::bll
