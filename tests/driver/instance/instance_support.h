// What the instance tests share: a store per dialect with a project of the test's own, the
// platform's user service played in process behind a real API client, and the operation service
// played over HTTP.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/bll/driver_instance.h"
#include "driver/model/driver_instance.h"
#include "driver/operation/player.h"
#include "facade.h"
#include "kit/errors/errors.h"
#include "store_fixture.h"

namespace drvsvc::instancetest {

class InstanceTest : public ProjectStoreTest {
 protected:
  void SetUp() override {
    ProjectStoreTest::SetUp();
    model_ = std::make_shared<model::DriverInstance>(opened_.client, platform_.facade.client);
    base_ = std::make_shared<bll::DriverInstanceBase>(model_, bll::OperationService(ops_.Settings()));
  }

  // A form from its JSON text.
  static entity::DriverInstanceSchema Form(const std::string& text) {
    entity::DriverInstanceSchema f;
    kit::json::Unmarshal(text, f);
    return f;
  }
  // Creates an instance and returns its id.
  std::string Create(const std::string& text, const std::string& user = "u1") {
    auto f = Form(text);
    base_->Create(ctx_, project_, user, f);
    return f.id;
  }

  apitest::FacadePlatform platform_;
  testsupport::OperationPlayer ops_;
  std::shared_ptr<model::DriverInstance> model_;
  std::shared_ptr<bll::DriverInstanceBase> base_;
};

inline void ExpectCode(const kit::errors::ResponseError& e, int64_t code, const std::string& field = "") {
  EXPECT_EQ(e.StatusCode(), 400) << e.what();
  EXPECT_EQ(e.Code(), code) << e.what();
  EXPECT_EQ(e.Field(), field) << e.what();
}

}  // namespace drvsvc::instancetest
