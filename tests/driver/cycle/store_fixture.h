// What the plan store and mover tests share: one store per dialect (SQLite file in a temporary
// folder, the PostgreSQL and MariaDB test servers), a project of the test's own, and the plan
// store over it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <unistd.h>

#include "driver/model/cycle.h"
#include "kit/sync/executor.h"
#include "store/gormdb/gormdb.h"
#include "store/gormdb/support.h"

namespace cycletest {

using gormdb::driver::Dialect;
using kit::contextx::Context;

inline std::string UniqueProject() {
  static std::atomic<int> n{0};
  return "cyc" + std::to_string(::getpid()) + "x" + std::to_string(++n) + "x" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
}

class StoreFixture : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    auto r = gormdb::NewDB(gormdb::testing::StoreSettings(GetParam(), dir_));
    db_ = r.client;
    cleanup_ = r.cleanup;
    executor_ = std::make_shared<kit::sync::Executor>();
    store_ = std::make_unique<drvsvc::model::InstructCycle>(nullptr, db_, executor_);
  }
  void TearDown() override {
    store_.reset();
    executor_->Stop();
    try {
      db_->DropDB(project_);
    } catch (...) {
    }
    if (cleanup_) cleanup_();
  }

  // Runs a statement of the test's own (triggers and the like) on the store's database.
  void Exec(const std::string& sql) {
    auto* store = dynamic_cast<gormdb::gormdb*>(db_.get());
    ASSERT_NE(store, nullptr);
    store->DB()->Exec(Context{}, sql);
  }
  // The quoted physical name of a table of the test's project.
  std::string Quoted(const std::string& table) {
    return gormdb::PhysicalTable::Of(GetParam(), project_, table).Quoted();
  }

  gormdb::testing::TempDir dir_;
  std::string project_ = UniqueProject();
  std::shared_ptr<gormdb::Client> db_;
  gormdb::CleanUp cleanup_;
  std::shared_ptr<kit::sync::Executor> executor_;
  std::unique_ptr<drvsvc::model::InstructCycle> store_;
  Context ctx_;
};

inline const auto kDialects = ::testing::Values(Dialect::kSQLite, Dialect::kPostgres, Dialect::kMySQL);

}  // namespace cycletest
