// The mover's transactions on every dialect, with idle connections kept, their context ended
// after each statement in turn (a caller that leaves, or the service that stops): every record
// stays whole in one place, a caller told "done" finds it done, and a write acknowledged
// afterwards is stored.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "driver/model/archive_rows.h"
#include "kit/sync/executor.h"
#include "store/gormdb/gormdb.h"
#include "store/gormdb/support.h"
#include "store_fixture.h"

namespace cycletest {
namespace {

using drvsvc::entity::Condition;
using drvsvc::model::ArcInstruct;
using drvsvc::model::ArcLog;
using drvsvc::model::ArcRelation;
using kit::timex::Time;

Time Hour(int day, int hour) { return Time::Date(2024, 1, day, hour, 0, 0, 0, kit::timex::Location::Local()); }

const std::string kLiveTables[] = {"driver_instruct", "driver_instruct_relations", "driver_instruct_log"};
const std::string kArchivedTables[] = {"driver_instruct_archive", "driver_instruct_relations_archive",
                                 "driver_instruct_log_archive"};
const std::vector<std::string> kMovedIds = {"a", "b", "c"};

class MoverLeavingTest : public ::testing::TestWithParam<Dialect> {
 public:
  void SetUp() override {
    auto c = gormdb::testing::StoreSettings(GetParam(), dir_);
    c.MaxIdleConns = 16;
    c.LogLevel = static_cast<std::int64_t>(gormdb::LogLevel::kInfo);
    auto r = gormdb::NewDB(c, stopper_.Writer());
    db_ = r.client;
    cleanups_.push_back(r.cleanup);
    auto o = gormdb::testing::StoreSettings(GetParam(), dir_);
    o.MaxIdleConns = 2;
    o.LogLevel = static_cast<std::int64_t>(gormdb::LogLevel::kSilent);
    auto v = gormdb::NewDB(o);
    observer_ = v.client;
    cleanups_.push_back(v.cleanup);
    executor_ = std::make_shared<kit::sync::Executor>();
  }
  void TearDown() override {
    executor_->Stop();
    try {
      observer_->DropDB(project_);
    } catch (...) {
    }
    for (auto& c : cleanups_) c();
  }

  // A mover whose moves end with lifetime.
  std::unique_ptr<drvsvc::model::InstructCycle> Mover(Context lifetime = Context()) {
    return std::make_unique<drvsvc::model::InstructCycle>(nullptr, db_, executor_, std::move(lifetime));
  }
  // The three records live (archived: moved to the archive), nothing else in the six tables.
  void Seed(bool archived) {
    for (const auto* tables : {kLiveTables, kArchivedTables})
      for (int i = 0; i < 3; ++i) {
        try {
          observer_->DeleteFilter(ctx_, project_, tables[i], Where({{"id", nlohmann::json{{"$ne", ""}}}}));
        } catch (...) {
          // not made yet
        }
      }
    for (const std::string& id : kMovedIds) SaveLive(ctx_, id);
    if (!archived) return;
    auto mover = Mover();
    ASSERT_EQ(mover->TransferArcLogs(ctx_, project_, "archive", Hour(1, 0), Hour(2, 0), Condition{}), 3);
    ASSERT_TRUE(mover->WaitMoves(std::chrono::seconds(120)));
    ASSERT_EQ(Where(kMovedIds[0]), std::make_pair(0, 3));
  }
  // An instruction with its relation and status report, as a command stores them.
  void SaveLive(const Context& ctx, const std::string& id) {
    ArcInstruct instruct{id, "u1", "t1", "[\"r1\"]", R"({"id":"c1","name":"open"})", std::nullopt, Hour(1, 1)};
    ArcRelation relation{"rel-" + id, id, "sn-" + id};
    ArcLog log{"log-" + id, "驱动", "sn-" + id, "成功", "", Hour(1, 1)};
    const gormdb::Insertion both[] = {{kLiveTables[0], &instruct}, {kLiveTables[1], &relation}};
    db_->SaveAll(ctx, project_, both);
    db_->Save(ctx, project_, kLiveTables[2], &log);
  }
  static gormdb::QueryOption Where(gormdb::Map filter) {
    gormdb::QueryOption q;
    q.Filter = std::move(filter);
    return q;
  }
  // How many of the record's three rows the observer finds live and archived.
  std::pair<int, int> Where(const std::string& id) {
    const std::pair<const char*, std::string> keys[] = {{"id", id}, {"instructid", id}, {"serialNo", "sn-" + id}};
    std::pair<int, int> found{0, 0};
    for (int i = 0; i < 3; ++i) {
      found.first += static_cast<int>(observer_->Count(ctx_, project_, kLiveTables[i], Where({{keys[i].first, keys[i].second}}),
                                                       gormdb::RecordType()));
      found.second += static_cast<int>(observer_->Count(ctx_, project_, kArchivedTables[i],
                                                        Where({{keys[i].first, keys[i].second}}), gormdb::RecordType()));
    }
    return found;
  }

  gormdb::testing::TempDir dir_;
  std::string project_ = UniqueProject();
  gormdb::testing::StatementStopper stopper_;
  std::shared_ptr<gormdb::Client> db_;
  std::shared_ptr<gormdb::Client> observer_;
  std::vector<gormdb::CleanUp> cleanups_;
  std::shared_ptr<kit::sync::Executor> executor_;
  Context ctx_;
};

// A move of the task type in the background, which runs until the service stops: ctx is the
// service's lifetime. True when it ran to its end.
std::function<bool(MoverLeavingTest&, const Context&)> Move(std::string taskType) {
  return [taskType](MoverLeavingTest& t, const Context& ctx) {
    auto mover = t.Mover(ctx);
    try {
      mover->TransferArcLogs(t.ctx_, t.project_, taskType, Hour(1, 0), Hour(2, 0), Condition{});
    } catch (...) {
      return false;
    }
    EXPECT_TRUE(mover->WaitMoves(std::chrono::seconds(120)));
    return !ctx.Done();
  };
}

TEST_P(MoverLeavingTest, EveryTransactionEndedAtEachStatementLeavesEveryRecordWhole) {
  using Places = std::set<std::pair<int, int>>;
  const Places live{{3, 0}}, archived{{0, 3}}, gone{{0, 0}};
  struct Case {
    const char* name;
    bool archived;  // the records start in the archive
    // Runs with ctx; true when the caller was told it is done.
    std::function<bool(MoverLeavingTest&, const Context&)> run;
    Places done;  // where each record is when it was done
    Places any;   // where it may be otherwise
  };
  const Case cases[] = {
      // The batches run in the background until the service stops: ctx is its lifetime.
      {"archive batch", false, Move("archive"), archived, {{3, 0}, {0, 3}}},
      {"one-time clean", false, Move("clean"), gone, {{3, 0}, {0, 0}}},
      {"restore", true,
       [](MoverLeavingTest& t, const Context& ctx) {
         try {
           t.Mover()->RestoreLogByIDs(ctx, t.project_, kMovedIds);
           return true;
         } catch (...) {
           return false;
         }
       },
       live, {{0, 3}}},
      {"delete by ids", true,
       [](MoverLeavingTest& t, const Context& ctx) {
         try {
           return t.Mover()->DeleteArcLogs(ctx, t.project_, kMovedIds) == 3;
         } catch (...) {
           return false;
         }
       },
       gone, {{0, 3}}},
      {"delete archived by range", true,
       [](MoverLeavingTest& t, const Context& ctx) {
         try {
           return t.Mover()->DeleteArcLogByConfigs(ctx, t.project_, Hour(1, 0), Hour(2, 0), Condition{}) == 3;
         } catch (...) {
           return false;
         }
       },
       gone, {{0, 3}}},
  };
  int run = 0;
  for (const Case& c : cases) {
    Seed(c.archived);
    stopper_.Arm(0);
    ASSERT_TRUE(c.run(*this, Context())) << c.name;
    const int statements = stopper_.Seen();
    for (const std::string& id : kMovedIds) EXPECT_TRUE(c.done.count(Where(id))) << c.name << " " << id;
    for (int after = -1; after <= statements; ++after) {
      SCOPED_TRACE(std::string(c.name) + ", context ended after statement " + std::to_string(after));
      Seed(c.archived);
      const bool done = c.run(*this, stopper_.Arm(after));
      stopper_.Arm(0);
      // A write acknowledged now is stored, whichever connection it gets.
      const std::string after_id = "after" + std::to_string(++run);
      ASSERT_NO_THROW(SaveLive(ctx_, after_id));
      EXPECT_EQ(Where(after_id), std::make_pair(3, 0));
      std::set<std::pair<int, int>> places;
      for (const std::string& id : kMovedIds) places.insert(Where(id));
      EXPECT_EQ(places.size(), 1u) << "the records of one transaction went different ways";
      for (const auto& p : places) {
        EXPECT_TRUE(done ? c.done.count(p) : c.done.count(p) || c.any.count(p))
            << (done ? "told done" : "told failed") << ", found " << p.first << " live, " << p.second << " archived";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, MoverLeavingTest, kDialects, gormdb::testing::DialectName());

}  // namespace
}  // namespace cycletest
