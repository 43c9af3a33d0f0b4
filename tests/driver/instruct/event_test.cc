/*
 * Exercises the driver event logic over a per-dialect store and a platform answered from maps.
 * SetUp wires a model::DriverEvent store to both the database client and the platform client, and
 * hands it to bll::DriverEvent with an executor and a trigger that records each started flow.
 * Handler both stores an event and queues its flow task. Query and Get then join each stored row
 * with its table's schema and record from the platform. Rows reads the store directly, so it shows
 * what was written without any joining.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "driver/bll/driver_event.h"
#include "support.h"

namespace drvsvc::instructtest {
namespace {

// Only table t1 has a schema and a record at start; tests that need a second table add it to
// schemas_ or records_ themselves.
class EventTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    store_ = std::make_shared<model::DriverEvent>(opened_.client, platform_.facade.client);
    executor_ = std::make_shared<kit::sync::Executor>();
    // The trigger runs on executor threads, so every push to triggered_ is taken under mu_.
    auto trigger = [this](const kit::contextx::Context&, const std::string& project,
                          const kit::entitys::DriverEvent& e) {
      std::lock_guard lock(mu_);
      triggered_.push_back({project, e});
    };
    events_ = std::make_shared<bll::DriverEvent>(store_, executor_, trigger, std::chrono::seconds(5));
    schemas_["t1"] = json::parse(R"({"id":"t1","title":"T1"})");
    records_["t1"]["a"] = json::parse(R"({"id":"a","name":"A"})");
  }
  // The flow tasks started so far, once all have run.
  std::vector<std::pair<std::string, kit::entitys::DriverEvent>> Triggered() {
    executor_->Stop();
    std::lock_guard lock(mu_);
    return triggered_;
  }
  // Goes straight to the model store, so the rows come back without the platform joins or failures
  // that bll Query adds.
  std::vector<entity::DriverEvent> Rows() {
    return store_->Query(ctx_, project_, gormdb::QueryOption{}).second;
  }
  // Builds a form through JSON with a fixed event name and time, so only the table and record ids
  // vary between calls.
  void Stored(const std::string& table, const std::string& record) {
    entity::DriverEventSchema f;
    kit::json::Unmarshal(R"({"event":"e1","table":{"id":")" + table + R"("},"tableData":{"id":")" + record +
                             R"("},"time":"2024-05-01T10:00:00Z"})",
                         f);
    events_->Create(ctx_, project_, f);
  }

  std::shared_ptr<model::DriverEvent> store_;
  std::shared_ptr<kit::sync::Executor> executor_;
  std::shared_ptr<bll::DriverEvent> events_;
  std::mutex mu_;
  std::vector<std::pair<std::string, kit::entitys::DriverEvent>> triggered_;
};

// Both an empty table id and an unknown one (tx has no schema) must fail before anything is
// written or queued.
TEST_P(EventTest, UnknownTableStoresNothingAndStartsNoFlow) {
  for (const char* table : {"", "tx"}) {
    SCOPED_TRACE(table);
    // The trailing 1 is the event's data; no time is given.
    kit::entitys::DriverEvent e{table, "a", "e1", std::nullopt, 1};
    ExpectCode(Failure([&] { events_->Handler(ctx_, project_, e); }), 130020009);
  }
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(Triggered().empty());
}

TEST_P(EventTest, StoredEventStartsOneFlowAndReadsBackJoined) {
  // The 21.5 data should be stored as the text 21.500000 with type float64, and the millisecond
  // time 1714557723456 truncates to 1714557723 seconds.
  kit::entitys::DriverEvent e{"t1", "a", "e1", 1714557723456, 21.5};
  events_->Handler(ctx_, project_, e);
  // The same event handled twice yields two rows with different IDs, so Handler does not
  // deduplicate.
  events_->Handler(ctx_, project_, e);

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].ID, rows[1].ID);
  EXPECT_EQ(rows[0].Data.value_or(""), "21.500000");
  EXPECT_EQ(rows[0].DataType.value_or(""), "float64");
  EXPECT_EQ(rows[0].Time.Unix(), 1714557723);

  // Get turns the stored text back into the JSON number and fills table and tableData from the
  // platform maps.
  auto got = events_->Get(ctx_, project_, rows[0].ID);
  EXPECT_EQ(got.event, "e1");
  ASSERT_TRUE(got.data);
  EXPECT_EQ(*got.data, json(21.5));
  ASSERT_TRUE(got.table);
  EXPECT_EQ(got.table->title, "T1");
  EXPECT_EQ(got.tableData, json::parse(R"({"id":"a","name":"A"})"));

  auto triggered = Triggered();
  ASSERT_EQ(triggered.size(), 2u) << "one flow task per stored event";
  EXPECT_EQ(triggered[0].first, project_);
  EXPECT_EQ(triggered[0].second, e);
}

// With the executor stopped before Handler, the row must still be written and no flow recorded; a
// null data leaves Data empty.
TEST_P(EventTest, StoppedExecutorKeepsTheEvent) {
  executor_->Stop();
  events_->Handler(ctx_, project_, kit::entitys::DriverEvent{"t1", "a", "e1", std::nullopt, nullptr});
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].Data);
  EXPECT_TRUE(Triggered().empty());
}

// The three events cover two tables, so the four platform calls counted below show lookups grouped
// per table, not per event. The first Query fails with no schema for t2, the second with no
// records for t2.
TEST_P(EventTest, QueryJoinsPerTableAndFailsWithEitherTable) {
  Stored("t1", "a");
  Stored("t2", "b");
  Stored("t1", "a");
  ExpectCode(Failure([&] { events_->Query(ctx_, project_, gormdb::QueryOption{}); }), 130020013);

  schemas_["t2"] = json::parse(R"({"id":"t2","title":"T2"})");
  ExpectCode(Failure([&] { events_->Query(ctx_, project_, gormdb::QueryOption{}); }), 130020014);

  records_["t2"]["b"] = json::parse(R"({"id":"b","name":"B"})");
  auto before = platform_.rec.Calls().size();
  gormdb::QueryOption q;
  // Sorting on tableData must still give every row its joined table and record.
  q.Sort = {{"tableData", 1}};
  auto [count, forms] = events_->Query(ctx_, project_, q);
  (void)count;
  ASSERT_EQ(forms.size(), 3u);
  for (const auto& f : forms) {
    ASSERT_TRUE(f.table);
    EXPECT_EQ(f.table->title, f.table->id == "t1" ? "T1" : "T2");
    EXPECT_EQ(f.tableData["name"], f.table->id == "t1" ? "A" : "B");
  }
  EXPECT_EQ(platform_.rec.Calls().size() - before, 4u) << "one schema and one record query per table";

  // A date-only bound must fail as a plain std::exception; rfind at position 0 checks the message
  // starts with the expected prefix.
  q.Filter = {{"time", {{"$gte", "2024-05-01"}}}};
  try {
    events_->Query(ctx_, project_, q);
    ADD_FAILURE() << "no failure";
  } catch (const kit::errors::ResponseError& e) {
    ADD_FAILURE() << "a plain error expected: " << e.what();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("时间范围字段格式错误:", 0), 0u) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, EventTest, kDialects, gormdb::testing::DialectName());

}  // namespace
}  // namespace drvsvc::instructtest
