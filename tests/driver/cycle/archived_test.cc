// The archived instruction records on every dialect: the joined list over the archive tables,
// the read by id, the restore into the live tables and the deletion, before and after a project
// archived anything.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "driver/bll/instruct_cycle.h"
#include "driver/instruct/support.h"
#include "driver/model/archive_rows.h"
#include "driver/model/cycle.h"
#include "kit/sync/executor.h"
#include "kit/util/timex/timex.h"

namespace drvsvc::instructtest {
namespace {

using namespace std::chrono_literals;
using kit::timex::Location;
using kit::timex::Time;

// Builds a local wall-clock time on a whole hour of a day in May 2024. Fixture times therefore
// compare directly with local filter texts such as "2024-05-02 00:00:00".
Time May(int day, int hour) { return Time::Date(2024, 5, day, hour, 0, 0, 0, Location::Local()); }

// Runs once per dialect in kDialects. It stacks the bll InstructCycle, with a null second
// argument, on a model InstructCycle built from the platform and opened clients and a private
// executor.
class ArchivedTest : public PlatformTest {
 protected:
  void SetUp() override {
    // The base goes first because platform_ and opened_ must exist before the model is built from
    // their clients.
    PlatformTest::SetUp();
    executor_ = std::make_shared<kit::sync::Executor>();
    model_ = std::make_shared<model::InstructCycle>(platform_.facade.client, opened_.client, executor_);
    cycle_ = std::make_unique<bll::InstructCycle>(model_, nullptr);
  }
  void TearDown() override {
    // The order is the reverse of SetUp. The bll object that shares model_ is dropped first. Then
    // the model and its executor stop, and only then does the base tear down the platform.
    cycle_.reset();
    model_->Stop();
    executor_->Stop();
    PlatformTest::TearDown();
  }

  // Two instructions (r1 with serial numbers s1 and s2, r2 with s3), their reports stored out
  // of time order and one report of an unrelated serial number; archived by a one-off move.
  void ArchiveFixture() {
    // r1 carries table data a and b and a command. r2 carries table data c, no command and a tag.
    // Both are created before the May 3 cutoff used below.
    std::vector<model::ArcInstruct> instructs = {
        {"r1", "u1", "t1", R"(["a","b"])", R"({"id":"c1","name":"open"})", std::nullopt, May(1, 10)},
        {"r2", "u2", "t2", R"(["c"])", std::nullopt, R"({"id":"tag"})", May(2, 10)}};
    std::vector<model::ArcRelation> relations = {{"l1", "r1", "s1"}, {"l2", "r1", "s2"}, {"l3", "r2", "s3"}};
    // g5's serial s9 has no relation, so it must stay live. s1's reports are stored 12:00 then
    // 11:00, so sorting by time has to reorder them.
    std::vector<model::ArcLog> logs = {{"g1", "驱动", "s1", "ok", "A", May(1, 12)},
                                       {"g2", "驱动", "s2", "ok", "B", May(1, 11)},
                                       {"g3", "驱动", "s1", "ok", "C", May(1, 11)},
                                       {"g4", "驱动", "s3", "ok", "D", May(2, 11)},
                                       {"g5", "驱动", "s9", "ok", "E", May(1, 11)}};
    store_->Save(ctx_, project_, "driver_instruct", &instructs);
    store_->Save(ctx_, project_, "driver_instruct_relations", &relations);
    store_->Save(ctx_, project_, "driver_instruct_log", &logs);
    // The one-off move runs from a zero start to May 3 and covers both instructions, so it reports
    // 2. WaitMoves blocks up to 60 s until the move has landed in the archive tables.
    ASSERT_EQ(model_->TransferArcLogs(ctx_, project_, "archive", Time{}, May(3, 0), {}), 2);
    ASSERT_TRUE(model_->WaitMoves(60s));
    // These are what the fake platform answers with. There is no u2, no t2 schema and no record b
    // or c, so the fallbacks checked in the Query test appear.
    users_ = json::parse(R"([{"id":"u1","name":"张三"}])");
    schemas_["t1"] = json::parse(R"({"id":"t1","title":"T1"})");
    records_["t1"]["a"] = json::parse(R"({"id":"a","name":"A"})");
  }
  std::int64_t CountOf(const std::string& table) {
    // Counts every row of the table in the project, with an empty filter.
    return store_->Count(ctx_, project_, table, gormdb::QueryOption{}, gormdb::RecordType());
  }
  static std::string Descs(const std::vector<entity::DriverInstructLogSchema>& logs) {
    // Joins the descs in order so a whole report order compares as one string, e.g. "CAB".
    std::string s;
    for (const auto& l : logs) s += l.desc;
    return s;
  }
  static gormdb::QueryOption Sorted() {
    // Sorts ascending by time and asks for the total, so Query's first result is filled.
    gormdb::QueryOption q;
    q.Sort = {{"time", 1}};
    q.WithCount = true;
    return q;
  }

  std::shared_ptr<kit::sync::Executor> executor_;
  std::shared_ptr<model::InstructCycle> model_;
  std::unique_ptr<bll::InstructCycle> cycle_;
};

TEST_P(ArchivedTest, QueryJoinsWholeArchivedRecordsWithTheirArchivedReports) {
  ArchiveFixture();
  auto [count, forms] = cycle_->Query(ctx_, project_, Sorted());
  EXPECT_EQ(count, 2);
  ASSERT_EQ(forms.size(), 2u);

  // r1 comes first because its May 1 time precedes r2's May 2 under Sorted().
  const auto& r1 = forms[0];
  EXPECT_EQ(r1.id, "r1");
  ASSERT_TRUE(r1.user);
  EXPECT_EQ(r1.user->name, "张三");
  ASSERT_TRUE(r1.table);
  EXPECT_EQ(r1.table->title, "T1");
  ASSERT_TRUE(r1.tableData);
  EXPECT_EQ(json(*r1.tableData), json::parse(R"([{"id":"a","name":"A"}])")) << "b has no record";
  ASSERT_TRUE(r1.command);
  EXPECT_EQ(r1.command->Name, "open");
  EXPECT_FALSE(r1.time.empty());
  EXPECT_EQ(Descs(r1.logs), "CAB") << "s1 oldest first, then s2; the unrelated s9 nowhere";

  const auto& r2 = forms[1];
  EXPECT_EQ(r2.user->name, "") << "a user the platform lacks stays bare";
  EXPECT_EQ(r2.table->id, "t2") << "a table whose schema failed keeps its bare id";
  EXPECT_EQ(json(*r2.tableData), json::parse(R"([{"id":"c"}])"));
  ASSERT_TRUE(r2.tag);
  EXPECT_EQ(Descs(r2.logs), "D");
  // One user lookup serves the whole page, not one per record.
  EXPECT_EQ(CallsOf("/core.UserService/Query"), 1);

  // The "time" operator texts are local times; one that does not read is refused.
  gormdb::QueryOption q = Sorted();
  // May 2 00:00 local excludes r1 (May 1 10:00) and keeps r2 (May 2 10:00).
  q.Filter = {{"time", {{"$gte", "2024-05-02 00:00:00"}}}};
  auto [n, later] = cycle_->Query(ctx_, project_, q);
  EXPECT_EQ(n, 1);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].id, "r2");
  q.Filter = {{"time", {{"$gte", "2024/05/02"}}}};
  ExpectCode(Failure([&] { cycle_->Query(ctx_, project_, q); }), 130040017);
  // Without withCount the count is 0.
  EXPECT_EQ(cycle_->Query(ctx_, project_, gormdb::QueryOption{}).first, 0);

  // The row by id, as stored.
  entity::DriverInstruct row = cycle_->Get(ctx_, project_, "r1");
  EXPECT_EQ(row.ID, "r1");
  EXPECT_EQ(row.TableData, R"(["a","b"])");
  EXPECT_EQ(row.Command, R"({"id":"c1","name":"open"})");
  // Once archive tables exist, an unknown id gives an empty row rather than an error.
  EXPECT_EQ(cycle_->Get(ctx_, project_, "nope").ID, "");
}

TEST_P(ArchivedTest, RestoreAndDeleteMoveOrRemoveRecordsWithTheirRelationsAndReports) {
  ArchiveFixture();
  // The move left no instruction in the live table.
  ASSERT_EQ(CountOf("driver_instruct"), 0);

  // "nope" is skipped without error. r1 returns to the live tables with both relations and all
  // three of its reports.
  cycle_->RestoreById(ctx_, project_, {"r1", "nope"});
  EXPECT_EQ(CountOf("driver_instruct"), 1);
  EXPECT_EQ(CountOf("driver_instruct_relations"), 2);
  EXPECT_EQ(CountOf("driver_instruct_log"), 4) << "with the never archived s9";
  // Only r2, its one relation and its one report g4 remain archived.
  EXPECT_EQ(CountOf("driver_instruct_archive"), 1);
  EXPECT_EQ(CountOf("driver_instruct_relations_archive"), 1);
  EXPECT_EQ(CountOf("driver_instruct_log_archive"), 1);

  // A report of r2 that is live as well: the restore fails and changes nothing.
  std::vector<model::ArcLog> twin = {{"g4", "驱动", "s3", "ok", "D", May(2, 11)}};
  store_->Save(ctx_, project_, "driver_instruct_log", &twin);
  // g4 now exists on both sides. The restore throws, and every count below matches the state
  // before it, so nothing of r2 moves.
  EXPECT_THROW(cycle_->RestoreById(ctx_, project_, {"r2"}), std::exception);
  EXPECT_EQ(CountOf("driver_instruct"), 1);
  EXPECT_EQ(CountOf("driver_instruct_relations"), 2);
  EXPECT_EQ(CountOf("driver_instruct_archive"), 1);
  EXPECT_EQ(CountOf("driver_instruct_relations_archive"), 1);
  EXPECT_EQ(CountOf("driver_instruct_log_archive"), 1);

  EXPECT_EQ(cycle_->Delete(ctx_, project_, {"nope"}), 0);
  // Delete counts only archived instructions. r2 is removed; live r1 and its rows are untouched.
  EXPECT_EQ(cycle_->Delete(ctx_, project_, {"r2", "r1"}), 1) << "r1 is live again";
  EXPECT_EQ(CountOf("driver_instruct_archive"), 0);
  EXPECT_EQ(CountOf("driver_instruct_relations_archive"), 0);
  EXPECT_EQ(CountOf("driver_instruct_log_archive"), 0);
  EXPECT_EQ(CountOf("driver_instruct"), 1);
  // The five are s9's report, r1's three reports and the live twin g4.
  EXPECT_EQ(CountOf("driver_instruct_log"), 5);
}

TEST_P(ArchivedTest, AProjectThatNeverArchivedAnything) {
  auto [count, forms] = cycle_->Query(ctx_, project_, Sorted());
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(forms.empty());
  // Without archive tables, Get answers 404, unlike the empty row returned after an archive.
  EXPECT_EQ(Failure([&] { cycle_->Get(ctx_, project_, "r1"); }).StatusCode(), 404);
  // Restore tolerates the missing tables, while Delete throws on them.
  EXPECT_NO_THROW(cycle_->RestoreById(ctx_, project_, {"r1"}));
  EXPECT_THROW(cycle_->Delete(ctx_, project_, {"r1"}), std::exception);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ArchivedTest, kDialects);

}  // namespace
}  // namespace drvsvc::instructtest
