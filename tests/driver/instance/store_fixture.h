// A store per dialect with a project of the test's own, dropped before and after the test.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "store/gormdb/gormdb.h"
#include "store/gormdb/support.h"

namespace drvsvc::instancetest {

using gormdb::driver::Dialect;

// Each test gets its own store connection and a project database named after the test.
class ProjectStoreTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    opened_ = gormdb::NewDB(gormdb::testing::StoreSettings(GetParam(), dir_));
    // The client must be a gormdb so that DropDB is reachable; otherwise SetUp stops here.
    store_ = std::dynamic_pointer_cast<gormdb::gormdb>(opened_.client);
    ASSERT_TRUE(store_);
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The dialect suffix is cut off, e.g. "GroupQueries/MySQL" gives "drv_groupqueries", then
    // lowercased and kept to 60 characters.
    project_ = "drv_" + name.substr(0, name.find('/'));
    for (char& c : project_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    project_ = project_.substr(0, 60);
    // Dropping first clears anything left from an earlier run.
    store_->DropDB(project_);
  }
  void TearDown() override {
    // store_ is null when the cast in SetUp failed, so nothing is dropped.
    if (store_) store_->DropDB(project_);
    if (opened_.cleanup) opened_.cleanup();
  }

  kit::contextx::Context ctx_;
  gormdb::testing::TempDir dir_;
  gormdb::NewDBResult opened_;
  std::shared_ptr<gormdb::gormdb> store_;
  std::string project_;
};

}  // namespace drvsvc::instancetest
