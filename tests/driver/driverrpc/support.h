// What the driver-protocol tests share: a Driver over driver instances stored in SQLite, with the
// platform played in process behind a real API client.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "driver/bll/driver.h"
#include "driver/bll/driver_instance.h"
#include "driver/model/driver_instance.h"
#include "facade.h"
#include "kit/contextx/context.h"
#include "store/gormdb/gormdb.h"
#include "store/gormdb/support.h"

namespace driverrpc_test {

using namespace std::chrono_literals;

class StoredDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    opened_ = gormdb::NewDB(gormdb::testing::StoreSettings(Dialect(), dir_));
    instances_ = std::make_shared<drvsvc::model::DriverInstance>(opened_.client, platform_.facade.client);
    base_ = std::make_shared<drvsvc::bll::DriverInstanceBase>(instances_, drvsvc::bll::OperationService({}));
    drv_.DriverInstanceBaseBll = base_.get();
    drv_.ApiClient = &platform_.client();
  }
  void TearDown() override {
    if (opened_.cleanup) opened_.cleanup();
  }
  // SQLite keeps every project in one set of tables; what tells projects apart needs a server.
  virtual gormdb::driver::Dialect Dialect() const { return gormdb::driver::Dialect::kSQLite; }

  // A stored instance of group g and driver type modbus.
  void Store(std::string id, std::string runMode, bool disable = false, std::string project = "p",
             std::string group = "g") {
    drvsvc::entity::DriverInstance row;
    row.ID = std::move(id);
    row.Name = "name-" + row.ID;
    row.GroupID = std::move(group);
    row.DriverType = "modbus";
    row.RunMode = std::move(runMode);
    row.Distributed = "all";
    row.Disable = disable;
    instances_->Create(ctx_, project, &row);
  }

  // The whole test's bound: a sanitizer build on a busy machine runs many times slower.
  kit::contextx::Context ctx_ = kit::contextx::WithTimeout(kit::contextx::Context(), 60s).ctx;
  gormdb::testing::TempDir dir_;
  gormdb::NewDBResult opened_;
  apitest::FacadePlatform platform_;
  std::shared_ptr<drvsvc::model::DriverInstance> instances_;
  std::shared_ptr<drvsvc::bll::DriverInstanceBase> base_;
  drvsvc::bll::Driver drv_;
};

}  // namespace driverrpc_test
