// The plan store on every dialect: creation (enabled, stamped, id made or kept, names unique per
// task type even when two requests race), lists with their default projection and filters,
// look-ups by id and name, updates and deletions, and their failure forms. Operation logs are
// sent to a platform that is not there: every change still succeeds.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "kit/errors/errors.h"
#include "kit/util/ids/ids.h"
#include "cycle_test_util.h"
#include "store_fixture.h"

namespace cycletest {
namespace {

using drvsvc::entity::CycleConfig;
using drvsvc::entity::CycleEntity;
using drvsvc::entity::IdName;
using drvsvc::entity::UserInfo;

CycleConfig NewPlan(const std::string& name, std::string cycleType = "day") {
  CycleConfig c;
  c.CycleInput.PlanName = name;
  c.CycleInput.Cycle = 2;
  c.CycleInput.CycleType = std::move(cycleType);
  c.CycleInput.TimeConfig.HMS = "10:30:00";
  c.CycleInput.Condition.Tables = {IdName{"t1", "T1"}};
  return c;
}

const UserInfo kUser{"u1", "10.0.0.9"};

using PlanStoreTest = StoreFixture;

TEST_P(PlanStoreTest, InsertStoresAnEnabledStampedPlanAndKeepsAGivenId) {
  LogCapture logs;
  CycleConfig plan = NewPlan("a");
  plan.CycleInput.Disabled = true;
  std::string id = store_->InsertCycleConfig(ctx_, project_, &plan, "clean", kUser);
  EXPECT_TRUE(kit::ids::ObjectID::IsValidHex(id));
  EXPECT_EQ(id, plan.CycleInput.Id);
  EXPECT_EQ(plan.User, kUser);

  CycleEntity row = store_->QueryCycleConfigById(ctx_, project_, id, "clean");
  EXPECT_EQ(row.PlanName, "a");
  EXPECT_EQ(row.Disabled, std::optional<bool>(false));
  EXPECT_EQ(row.TaskType, "clean");
  ASSERT_TRUE(row.CreateTime && row.LastEdit);
  EXPECT_EQ(row.CreateTime->Unix(), row.LastEdit->Unix());
  CycleConfig back;
  back.FromEntity(&row);
  EXPECT_EQ(back.User, kUser);
  EXPECT_EQ(back.CycleInput.Condition.Tables->at(0).Id, "t1");

  CycleConfig given = NewPlan("b");
  given.CycleInput.Id = "0123456789abcdef01234567";
  EXPECT_EQ(store_->InsertCycleConfig(ctx_, project_, &given, "clean", kUser), "0123456789abcdef01234567");

  // The platform's log service is not there: a warning each, the plans are stored.
  EXPECT_EQ(logs.Count("保存项目 [" + project_ + "] 日志失败: "), 2);

  auto err = FailureOf([&] { store_->InsertCycleConfig(ctx_, project_, nullptr, "clean", kUser); });
  EXPECT_EQ(err, "插入数据无效");
}

TEST_P(PlanStoreTest, NamesAreUniquePerTaskTypeEvenWhenTwoCreationsRace) {
  CycleConfig first = NewPlan("same");
  store_->InsertCycleConfig(ctx_, project_, &first, "clean", kUser);
  CycleConfig again = NewPlan("same");
  EXPECT_EQ(FailureOf([&] { store_->InsertCycleConfig(ctx_, project_, &again, "clean", kUser); }),
            "新增指令状态周期任务失败: 配置名称 [same] 已经存在");
  // The other task type has a name space of its own.
  CycleConfig archive = NewPlan("same");
  store_->InsertCycleConfig(ctx_, project_, &archive, "archive", kUser);

  std::barrier start(2);
  std::string errors[2];
  std::thread racers[2];
  for (int i = 0; i < 2; ++i) {
    racers[i] = std::thread([&, i] {
      CycleConfig p = NewPlan("raced");
      start.arrive_and_wait();
      errors[i] = FailureOf([&] { store_->InsertCycleConfig(ctx_, project_, &p, "clean", kUser); });
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_TRUE(errors[0].empty() != errors[1].empty()) << errors[0] << " / " << errors[1];
  EXPECT_EQ(errors[0] + errors[1], "新增指令状态周期任务失败: 配置名称 [raced] 已经存在");
  std::vector<CycleEntity> rows;
  gormdb::QueryOption q;
  q.Filter["name"] = "raced";
  EXPECT_EQ(store_->QueryCycleConfig(ctx_, project_, q, "clean", rows), 0);
  EXPECT_EQ(rows.size(), 1u);
}

TEST_P(PlanStoreTest, ListsCarryTheListColumnsOfTheCallsTaskTypeOnly) {
  CycleConfig a = NewPlan("a");
  CycleConfig b = NewPlan("b", "week");
  CycleConfig other = NewPlan("c");
  store_->InsertCycleConfig(ctx_, project_, &a, "clean", kUser);
  store_->InsertCycleConfig(ctx_, project_, &b, "clean", kUser);
  store_->InsertCycleConfig(ctx_, project_, &other, "archive", kUser);

  std::vector<CycleEntity> rows;
  gormdb::QueryOption q;
  q.Filter["task_type"] = "archive";  // the call's task type wins
  q.Sort["name"] = 1;
  EXPECT_EQ(store_->QueryCycleConfig(ctx_, project_, q, "clean", rows), 0);  // no withCount
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].PlanName, "a");
  EXPECT_EQ(rows[0].ID, a.CycleInput.Id);
  EXPECT_EQ(rows[1].CycleType, "week");
  EXPECT_EQ(rows[0].Cycle, 2);
  EXPECT_TRUE(rows[0].TimeConfig.has_value());
  EXPECT_EQ(rows[0].Disabled, std::optional<bool>(false));
  // No condition, user or times without the caller's projection.
  EXPECT_FALSE(rows[0].Tables || rows[0].User || rows[0].CreateTime || rows[0].LastEdit);
  CycleConfig form;
  form.FromEntity(&rows[0]);
  EXPECT_TRUE(form.CreateTime.IsZero());

  // A caller's projection, a count, and creation times given as local date texts.
  q = {};
  q.Project["user"] = 1;
  q.WithCount = true;
  q.Filter["createTime"] = nlohmann::json{{"$gte", "2000-01-01"}, {"$lt", "2999-01-01 00:00:00"}};
  rows.clear();
  EXPECT_EQ(store_->QueryCycleConfig(ctx_, project_, q, "clean", rows), 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].User.has_value());
  EXPECT_FALSE(rows[0].TimeConfig.has_value());
  q.Filter["createTime"] = nlohmann::json{{"$gte", "2999-01-01"}};
  EXPECT_EQ(store_->QueryCycleConfig(ctx_, project_, q, "clean", rows), 0);

  q.Filter["createTime"] = nlohmann::json{{"$gte", "not a date"}};
  try {
    store_->QueryCycleConfig(ctx_, project_, q, "clean", rows);
    ADD_FAILURE() << "no failure";
  } catch (const kit::errors::ResponseError& e) {
    EXPECT_EQ(e.StatusCode(), 400);
    EXPECT_EQ(e.Code(), 120050006);
    EXPECT_TRUE(e.Cause());
  }
}

TEST_P(PlanStoreTest, LookUpsByIdAndName) {
  // No plan table yet: the store's not-found error by id, nothing by name.
  try {
    store_->QueryCycleConfigById(ctx_, project_, "x", "clean");
    ADD_FAILURE() << "no failure";
  } catch (const kit::errors::ResponseError& e) {
    EXPECT_EQ(e.StatusCode(), 404);
    EXPECT_EQ(e.Code(), 100030002);
  }
  EXPECT_FALSE(store_->ConfigExists(ctx_, project_, "a", "clean"));

  CycleConfig a = NewPlan("a");
  store_->InsertCycleConfig(ctx_, project_, &a, "clean", kUser);
  // The id alone selects, whatever the task type.
  EXPECT_EQ(store_->QueryCycleConfigById(ctx_, project_, a.CycleInput.Id, "archive").PlanName, "a");
  CycleEntity none = store_->QueryCycleConfigById(ctx_, project_, "missing", "clean");
  EXPECT_EQ(kit::json::Marshal(none), kit::json::Marshal(CycleEntity{}));
  auto byName = store_->QueryCycleConfigByName(ctx_, project_, "a", "clean");
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->ID, a.CycleInput.Id);
  EXPECT_TRUE(byName->User.has_value());  // whole rows
  EXPECT_FALSE(store_->QueryCycleConfigByName(ctx_, project_, "a", "archive"));
  EXPECT_TRUE(store_->ConfigExists(ctx_, project_, "a", "clean"));
  EXPECT_FALSE(store_->ConfigExists(ctx_, project_, "b", "clean"));
}

TEST_P(PlanStoreTest, UpdatesAndDeletionsByNameAndTaskType) {
  CycleConfig a = NewPlan("a");
  store_->InsertCycleConfig(ctx_, project_, &a, "clean", kUser);
  CycleConfig sameNameArchive = NewPlan("a");
  store_->InsertCycleConfig(ctx_, project_, &sameNameArchive, "archive", kUser);
  CycleEntity stored = store_->QueryCycleConfigById(ctx_, project_, a.CycleInput.Id, "clean");

  // A change as the plan logic sends it: no times of its own.
  CycleConfig change = NewPlan("a", "month");
  change.CycleInput.Cycle = 3;
  change.CycleInput.Disabled = true;
  change.TaskType = "clean";
  CycleEntity row = change.ToEntity();
  store_->UpdateCycleConfig(ctx_, project_, "a", &row, "clean", UserInfo{"u2", "1.1.1.1"});
  CycleEntity updated = store_->QueryCycleConfigById(ctx_, project_, a.CycleInput.Id, "clean");
  EXPECT_EQ(updated.CycleType, "month");
  EXPECT_EQ(updated.Cycle, 3);
  EXPECT_EQ(updated.Disabled, std::optional<bool>(true));
  ASSERT_TRUE(updated.CreateTime && updated.LastEdit);
  EXPECT_EQ(updated.CreateTime->Unix(), stored.CreateTime->Unix());  // the creation time stays
  EXPECT_FALSE(updated.LastEdit->Before(*stored.LastEdit));
  // The archiving plan of the same name is untouched.
  EXPECT_EQ(store_->QueryCycleConfigById(ctx_, project_, sameNameArchive.CycleInput.Id, "archive").CycleType, "day");
  // A name without plan is no error.
  store_->UpdateCycleConfig(ctx_, project_, "nobody", &row, "clean", kUser);
  EXPECT_EQ(FailureOf([&] { store_->UpdateCycleConfig(ctx_, project_, "a", nullptr, "clean", kUser); }),
            "插入数据不能为空");

  EXPECT_EQ(store_->DeleteCycleConfigByNames(ctx_, project_, {}, "clean", kUser), 0);
  EXPECT_EQ(store_->DeleteCycleConfigByNames(ctx_, project_, {"x", "y"}, "clean", kUser), 0);
  EXPECT_EQ(store_->DeleteCycleConfigByNames(ctx_, project_, {"a", "x"}, "clean", kUser), 1);
  EXPECT_FALSE(store_->ConfigExists(ctx_, project_, "a", "clean"));
  EXPECT_TRUE(store_->ConfigExists(ctx_, project_, "a", "archive"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, PlanStoreTest, kDialects, gormdb::testing::DialectName());

}  // namespace
}  // namespace cycletest
