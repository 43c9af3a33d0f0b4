// The operation logs of plan changes as the platform's log service receives them, and plan
// changes that succeed while that service fails.
#include <gtest/gtest.h>

#include "cycle_test_util.h"
#include "facade.h"
#include "store_fixture.h"

namespace cycletest {
namespace {

using drvsvc::entity::CycleConfig;
using drvsvc::entity::UserInfo;

// The operation log the last call carried.
nlohmann::json LastLog(apitest::FacadePlatform& p, const std::string& project) {
  // Reads the last call the platform's recorder captured, checks that it went to the log service's
  // Create method under the project's header, and parses its payload as JSON, so each check sees
  // only the log of the change just made.
  auto seen = p.rec.Last();
  EXPECT_EQ(seen.method, "/core.LogService/Create");
  EXPECT_EQ(seen.metadata["x-request-project"], project);
  return nlohmann::json::parse(seen.Request<::api::CreateRequest>().data());
}

class PlanLogTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The store is rebuilt on the recording platform's client, so its operation logs reach
    // platform_.rec.
    store_ = std::make_unique<drvsvc::model::InstructCycle>(platform_.facade.client, db_, executor_);
  }
  apitest::FacadePlatform platform_;
};

TEST_P(PlanLogTest, EveryChangeSendsItsLogAndSucceedsWhenTheLogCannotBeSent) {
  const UserInfo user{"u1", "10.0.0.9"};
  CycleConfig plan;
  plan.CycleInput.PlanName = "a";
  plan.CycleInput.Cycle = 1;
  plan.CycleInput.CycleType = "day";
  plan.CycleInput.TimeConfig.HMS = "01:00:00";
  store_->InsertCycleConfig(ctx_, project_, &plan, "clean", user);
  nlohmann::json log = LastLog(platform_, project_);
  EXPECT_EQ(log["type"], "添加指令状态清除配置");
  EXPECT_EQ(log["message"], "添加指令状态清除配置");
  EXPECT_EQ(log["diff"], "添加指令状态清除配置: " + plan.JSONString());
  EXPECT_EQ(log["data"]["name"], "a");
  EXPECT_EQ(log["data"]["taskType"], "clean");
  EXPECT_EQ(log["data"]["user"], nlohmann::json({{"user", "u1"}, {"remoteAddr", "10.0.0.9"}}));
  EXPECT_EQ(log["remoteAddr"], "10.0.0.9");
  EXPECT_EQ(log["user"], nlohmann::json({{"id", "u1"}, {"name", ""}}));

  CycleConfig archive = plan;
  // With the id cleared, the insert makes a new one; the name "a" may repeat because it is now
  // under the archive task type.
  archive.CycleInput.Id.clear();
  store_->InsertCycleConfig(ctx_, project_, &archive, "archive", user);
  EXPECT_EQ(LastLog(platform_, project_)["type"], "添加指令状态归档配置");

  auto row = archive.ToEntity();
  store_->UpdateCycleConfig(ctx_, project_, "a", &row, "archive", user);
  log = LastLog(platform_, project_);
  EXPECT_EQ(log["type"], "更新指令状态归档配置");
  // rfind at position 0 checks only that the diff starts with this prefix, since the rest is the
  // row's JSON.
  EXPECT_EQ(log["diff"].get<std::string>().rfind("更新指令状态归档配置: {", 0), 0u);
  EXPECT_EQ(log["data"]["name"], "a");

  // "x" has no plan, so only "a" is deleted and the count is 1.
  EXPECT_EQ(store_->DeleteCycleConfigByNames(ctx_, project_, {"a", "x"}, "clean", user), 1);
  log = LastLog(platform_, project_);
  EXPECT_EQ(log["type"], "删除指令状态清除配置");
  EXPECT_EQ(log["diff"], "删除指令状态清除配置: [a x]");
  EXPECT_TRUE(log["data"].is_null());

  // ConfigLog is called directly and takes its user from the plan, which the first insert stamped
  // with u1.
  store_->ConfigLog(project_, "启用计划", archive);
  log = LastLog(platform_, project_);
  EXPECT_EQ(log["message"], "启用计划: a");
  EXPECT_EQ(log["diff"], "启用计划, 目标计划:a, 最终配置:" + archive.JSONString());
  EXPECT_EQ(log["user"], nlohmann::json({{"id", "u1"}, {"name", "u1"}}));

  // The log service refuses: the change succeeds, with one warning.
  platform_.rec.SetAnswer([](const std::string&, grpc::ServerContext*, ::api::Response* r) {
    r->set_status(false);
    r->set_info("拒绝");
    r->set_detail("down");
    return grpc::Status::OK;
  });
  LogCapture logs;
  CycleConfig b = plan;
  b.CycleInput.Id.clear();
  b.CycleInput.PlanName = "b";
  // A non-empty id means the insert still succeeded.
  EXPECT_FALSE(store_->InsertCycleConfig(ctx_, project_, &b, "clean", user).empty());
  EXPECT_TRUE(store_->ConfigExists(ctx_, project_, "b", "clean"));
  EXPECT_EQ(logs.Count("保存项目 [" + project_ + "] 日志失败: "), 1) << logs.Text();
  // Called directly, InsertLog throws on the refusal, while the change methods only log a warning.
  EXPECT_THROW(store_->InsertLog(project_, b.GenerateLog(1, 0)), std::exception);
}

// This suite runs on SQLite only.
INSTANTIATE_TEST_SUITE_P(Dialects, PlanLogTest, ::testing::Values(Dialect::kSQLite), gormdb::testing::DialectName());

}  // namespace
}  // namespace cycletest
