// Event and instruction rows through the store and back on every dialect: event data keeps its
// kind, an empty record-id list stays apart from none, times keep their instant.
#include <gtest/gtest.h>


#include "driver/entity/driver_event.h"
#include "driver/entity/driver_instruct.h"
#include "driver/entity/driver_instruct_log.h"
#include "kit/errors/errors.h"
#include "kit/json/json.h"
#include "store_fixture.h"

namespace drvsvc::entity {
namespace {

using instancetest::Dialect;
using nlohmann::json;

// Form parses any schema type from its JSON text, the way an API request would fill it.
class DriverRecordsTest : public instancetest::ProjectStoreTest {
 protected:
  template <class Schema>
  static Schema Form(const std::string& text) {
    Schema f;
    kit::json::Unmarshal(text, f);
    return f;
  }
};

// Each case saves an event whose data has one JSON kind, reads it back by id, and checks the kind
// tag stored beside the data.
TEST_P(DriverRecordsTest, EventDataReadsBackAsSent) {
  struct Case {
    std::string data;
    std::optional<std::string> type;
    std::string readBack;  // JSON of the form's data; empty: absent
  };
  // An empty string and null leave the kind unset and read back as absent data; 1e-7 reads back as
  // 0; integers are tagged float64.
  const Case cases[] = {
      {"true", "bool", "true"},
      {R"("")", std::nullopt, ""},
      {"25", "float64", "25"},
      {"25.5", "float64", "25.5"},
      {"1e-7", "float64", "0"},
      {R"([1,"a"])", "array", R"([1,"a"])"},
      {R"({"k":{"n":null}})", "object", R"({"k":{"n":null}})"},
      {"null", std::nullopt, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    // The ids e1, e2 and so on keep each case's row apart in the one table.
    std::string id = "e" + std::to_string(++n);
    DriverEvent row = Form<DriverEventSchema>(R"({"id":")" + id +
                                              R"(","event":"ev","table":{"id":"t"},"tableData":{"id":"r"},)"
                                              R"("time":"2024-05-01 08:30:00","data":)" +
                                              c.data + "}")
                          .ToEntity();
    store_->Save(ctx_, project_, std::string(DriverEventTable), &row);
    DriverEvent stored;
    store_->FindByID(ctx_, project_, std::string(DriverEventTable), id, &stored);
    EXPECT_EQ(stored.DataType, c.type);
    // The data column must come back byte for byte as it was saved.
    EXPECT_EQ(stored.Data, row.Data);
    DriverEventSchema back;
    back.FromEntity(&stored);
    // The saved time had no zone; it reads back at +08:00 in RFC 3339 form.
    EXPECT_EQ(back.time, "2024-05-01T08:30:00+08:00");
    if (c.readBack.empty())
      EXPECT_FALSE(back.data.has_value());
    else
      EXPECT_EQ(kit::json::Marshal(back.data), c.readBack);
  }
}

TEST_P(DriverRecordsTest, InstructionRecordListsAndTimes) {
  const std::string table(DriverInstructTable);
  // An empty "tableData" list is kept as "[]", while c2, which gives none, reads back with no
  // value at all.
  DriverInstruct empty = Form<DriverInstructSchema>(
                             R"({"id":"c1","user":{"id":"u"},"tableData":[],"time":"2024-05-01T08:30:00.5+08:00"})")
                             .ToEntity();
  DriverInstruct none = Form<DriverInstructSchema>(R"({"id":"c2","user":{"id":"u"},"time":"2024-05-01 08:30:00",)"
                                                   R"("command":{"name":"start","params":{"v":1.5}}})")
                            .ToEntity();
  store_->Save(ctx_, project_, table, &empty);
  store_->Save(ctx_, project_, table, &none);

  DriverInstruct a, b;
  store_->FindByID(ctx_, project_, table, "c1", &a);
  store_->FindByID(ctx_, project_, table, "c2", &b);
  EXPECT_EQ(a.TableData, "[]");
  EXPECT_FALSE(b.TableData.has_value());
  EXPECT_FALSE(b.Table.has_value());
  DriverInstructSchema fa, fb;
  fa.FromEntity(&a);
  fb.FromEntity(&b);
  // c1's half second is gone on the way back, so the time shows whole seconds.
  EXPECT_EQ(fa.time, "2024-05-01T08:30:00+08:00");
  // The marshalled form writes the user's other fields as empty values and table as null.
  EXPECT_EQ(kit::json::Marshal(fa), R"({"id":"c1","user":{"id":"u","old_password":"","new_password":"","password2":"",)"
                                    R"("sleepTimeouttime":"","examineType":"","examineStatus":"","examineObj":null,)"
                                    R"("examineFinal":""},"table":null,"time":"2024-05-01T08:30:00+08:00"})");
  ASSERT_TRUE(fb.command.has_value());
  // The command's params object survives the store as JSON.
  EXPECT_EQ(fb.command->Params, json({{"v", 1.5}}));

  // A status report whose time does not read has none, and the store refuses a row without its
  // time (the column is NOT NULL) instead of keeping the year 1.
  const std::string logs(DriverInstructLogTable);
  // The time text "never" does not parse, so the entity's time is the zero value.
  DriverInstructLog log = DriverInstructLogSchema{"l1", "驱动", "sn", "成功", "", "never"}.ToEntity();
  EXPECT_TRUE(log.Time.IsZero());
  try {
    // Save must throw; reaching the next line means the row went in.
    store_->Save(ctx_, project_, logs, &log);
    ADD_FAILURE() << "a row without time was stored";
  } catch (const kit::errors::ResponseError& e) {
    EXPECT_EQ(e.Code(), 100030001) << e.Error();
  }
  // A count of zero shows the refused save left no row behind.
  EXPECT_EQ(store_->Count(ctx_, project_, logs, gormdb::QueryOption{}, DriverInstructLog{}), 0);
}

// Every record test runs on the same three dialects as the instance tests.
INSTANTIATE_TEST_SUITE_P(Dialects, DriverRecordsTest,
                         ::testing::Values(Dialect::kSQLite, Dialect::kPostgres, Dialect::kMySQL),
                         gormdb::testing::DialectName());

}  // namespace
}  // namespace drvsvc::entity
