/*
 * Exercises instruction records and driver reports over a per-dialect store and a map-backed
 * platform. Records and reports live in separate model stores. Relations tie a record id to report
 * serial numbers, and Query collects each record's reports through those serials. Fixture has to
 * run before the query tests; it stores two records, three relations and five reports. TearDown
 * resets the global CloseDriverInstruct flag because the Handler test changes it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/bll/driver_instruct.h"
#include "driver/config/config.h"
#include "driver/entity/driver_record.h"
#include "kit/util/timex/time.h"
#include "support.h"

namespace drvsvc::instructtest {
namespace {

class InstructTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // The record logic gets the report store too, so it can gather each record's reports.
    recordStore_ = std::make_shared<model::DriverInstruct>(opened_.client, platform_.facade.client);
    reportStore_ = std::make_shared<model::DriverInstructLog>(opened_.client);
    instructs_ = std::make_shared<bll::DriverInstruct>(recordStore_, reportStore_);
    reports_ = std::make_shared<bll::DriverInstructLog>(reportStore_);
  }
  void TearDown() override {
    // config::C is global, so the flag would otherwise carry into later tests.
    config::C.Service.CloseDriverInstruct = false;
    PlatformTest::TearDown();
  }

  // The JSON has no id, so returning f.id relies on Create filling it in through the reference.
  std::string Record(const std::string& text) {
    entity::DriverInstructSchema f;
    kit::json::Unmarshal(text, f);
    instructs_->Create(ctx_, project_, f);
    return f.id;
  }
  // An empty first field leaves the relation's own id to the store.
  void Relate(const std::string& instruct, const std::string& serial) {
    entity::DriverInstructRelation rel{"", instruct, serial};
    reportStore_->CreateInstructLogRelation(ctx_, project_, &rel);
  }
  void Report(const std::string& serial, const std::string& desc, const std::string& time) {
    entity::DriverInstructLogSchema f{"", "驱动管理", serial, "ok", desc, time};
    reports_->Create(ctx_, project_, f);
  }
  // Two records, three relations (s1 named twice) and five reports stored out of time order.
  void Fixture() {
    r1_ = Record(R"({"user":{"id":"u1"},"table":{"id":"t1"},"tableData":[{"id":"a"},{"id":"b"}],
                     "time":"2024-05-01T10:00:00Z"})");
    r2_ = Record(R"({"user":{"id":"u2"},"table":{"id":"t2"},"tableData":[{"id":"c"}],
                     "time":"2024-05-03T10:00:00Z"})");
    Relate(r1_, "s1");
    Relate(r1_, "s2");
    Relate(r2_, "s1");
    Report("s1", "A", "2024-05-01T10:03:00Z");
    Report("s2", "B", "2024-05-01T10:01:00Z");
    Report("s1", "C", "2024-05-01T10:01:00Z");
    Report("s2", "D", "2024-05-01T10:02:00Z");
    Report("s9", "E", "2024-05-01T10:00:00Z");
    users_ = json::parse(R"([{"id":"u1","name":"张三"}])");
    schemas_["t1"] = json::parse(R"({"id":"t1","title":"T1"})");
    records_["t1"]["a"] = json::parse(R"({"id":"a","name":"A"})");
  }
  static gormdb::QueryOption PageQuery() {
    gormdb::QueryOption q;
    // Sorting by time ascending puts r1 before r2.
    q.Project = {{"user", 1}, {"table", 1}, {"tableData", 1}, {"time", 1}};
    q.Sort = {{"time", 1}};
    return q;
  }
  // Joins the descs in order, so one string comparison checks both membership and order.
  static std::string Descs(const std::vector<entity::DriverInstructLogSchema>& logs) {
    std::string s;
    for (const auto& l : logs) s += l.desc;
    return s;
  }

  std::shared_ptr<model::DriverInstruct> recordStore_;
  std::shared_ptr<model::DriverInstructLog> reportStore_;
  std::shared_ptr<bll::DriverInstruct> instructs_;
  std::shared_ptr<bll::DriverInstructLog> reports_;
  std::string r1_, r2_;
};

// r1 relates to s1 and s2. s1 holds C then A by time, and s2 holds B then D, giving CABD. r2
// relates only to s1, giving CA. Report E appears in neither.
TEST_P(InstructTest, QueryJoinsUsersTablesRecordsAndReportsWithFixedCalls) {
  Fixture();
  auto [count, forms] = instructs_->Query(ctx_, project_, PageQuery());
  (void)count;
  ASSERT_EQ(forms.size(), 2u);

  EXPECT_EQ(forms[0].id, r1_);
  ASSERT_TRUE(forms[0].user);
  EXPECT_EQ(forms[0].user->name, "张三");
  ASSERT_TRUE(forms[0].table);
  EXPECT_EQ(forms[0].table->title, "T1");
  ASSERT_TRUE(forms[0].tableData);
  EXPECT_EQ(json(*forms[0].tableData), json::parse(R"([{"id":"a","name":"A"}])")) << "b has no record";
  EXPECT_EQ(Descs(forms[0].logs), "CABD") << "s1 then s2, each oldest first";

  EXPECT_EQ(forms[1].id, r2_);
  ASSERT_TRUE(forms[1].user);
  EXPECT_EQ(forms[1].user->id, "u2");
  EXPECT_EQ(forms[1].user->name, "") << "a user the platform lacks stays bare";
  ASSERT_TRUE(forms[1].table);
  EXPECT_EQ(forms[1].table->id, "t2") << "a table whose schema failed keeps its bare id";
  EXPECT_EQ(forms[1].table->title, "");
  EXPECT_EQ(json(*forms[1].tableData), json::parse(R"([{"id":"c"}])"));
  EXPECT_EQ(Descs(forms[1].logs), "CA");

  // One user query serves both records, and each table gets one schema Get. Only t1 gets a record
  // query.
  EXPECT_EQ(CallsOf("/core.UserService/Query"), 1);
  EXPECT_EQ(CallsOf("/core.TableSchemaService/Get"), 2);
  EXPECT_EQ(CallsOf("/core.TableDataService/Query"), 1) << "no record query for a table without schema";

  // A record of a table whose schema cannot be fetched cannot be read alone.
  ExpectCode(Failure([&] { instructs_->Get(ctx_, project_, r2_); }), 130040013);
}

TEST_P(InstructTest, QueryFailsOnUsersAndUnreadableTimes) {
  Fixture();
  // With no users answer the platform call fails, and the whole Query fails with it; an empty
  // array afterwards means found nobody, which is not an error.
  users_.reset();
  ExpectCode(Failure([&] { instructs_->Query(ctx_, project_, PageQuery()); }), 130040016);
  users_ = json::array();

  auto q = PageQuery();
  // A bound with date and clock parses and keeps only r2. The date-only bound below is rejected by
  // both the record and the report Query, each with its own code.
  q.Filter = {{"time", {{"$gte", "2024-05-02 00:00:00"}}}};
  auto [count, forms] = instructs_->Query(ctx_, project_, q);
  (void)count;
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0].id, r2_);

  q.Filter = {{"time", {{"$gte", "2024-05-02"}}}};
  ExpectCode(Failure([&] { instructs_->Query(ctx_, project_, q); }), 130040017);
  ExpectCode(Failure([&] { reports_->Query(ctx_, project_, q); }), 130050009);
}

// With CloseDriverInstruct set, nothing is stored. A positive millisecond time is stored truncated
// to seconds. A zero or absent time falls back to the current time.
TEST_P(InstructTest, HandlerStoresDriverReports) {
  const std::int64_t ms = 1714557723456;  // 2024-05-01T10:02:03.456Z
  struct Case {
    const char* name;
    bool closed;
    std::optional<std::int64_t> time;
  } cases[] = {{"closed", true, ms}, {"milliseconds", false, ms}, {"zero", false, 0}, {"absent", false, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::C.Service.CloseDriverInstruct = c.closed;
    bll::Log log{std::string("sn-") + c.name, "done", c.time, "描述"};
    // Reading the clock in whole seconds before and after Handler brackets the fallback time
    // whatever the sub-second part.
    auto before = kit::timex::Time::Now().Unix();
    reports_->Handler(ctx_, project_, log);
    auto after = kit::timex::Time::Now().Unix();

    gormdb::QueryOption q;
    q.Filter = {{"serialNo", log.serialNo}};
    q.Project = {{"type", 1}, {"serialNo", 1}, {"status", 1}, {"desc", 1}, {"time", 1}};
    auto [count, forms] = reports_->Query(ctx_, project_, q);
    (void)count;
    if (c.closed) {
      EXPECT_TRUE(forms.empty());
      continue;
    }
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0].type, "驱动");
    EXPECT_EQ(forms[0].status, "done");
    EXPECT_EQ(forms[0].desc, "描述");
    // The form carries time as text, so it is parsed back before comparing seconds.
    auto stored = entity::ReadFormTime(forms[0].time).Unix();
    if (c.time && *c.time > 0) {
      EXPECT_EQ(stored, ms / 1000) << forms[0].time;
    } else {
      EXPECT_GE(stored, before);
      EXPECT_LE(stored, after);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, InstructTest, kDialects, gormdb::testing::DialectName());

}  // namespace
}  // namespace drvsvc::instructtest
