// The five driver tables created side by side in one project, on every dialect: each gets its
// own indexes although two pairs of them index the same columns.
#include <gtest/gtest.h>

#include <algorithm>

#include "driver/entity/driver_event.h"
#include "driver/entity/driver_instance.h"
#include "driver/entity/driver_instruct.h"
#include "driver/entity/driver_instruct_log.h"
#include "driver/entity/driver_instruct_relation.h"
#include "store_fixture.h"

namespace drvsvc::entity {
namespace {

using instancetest::Dialect;
using gormdb::driver::Value;

// Parameterized over Dialect via GetParam; store_ and project_ come from ProjectStoreTest.
class DriverTablesTest : public instancetest::ProjectStoreTest {
 protected:
  // Resolves the project's physical table (space and name) and asks the dialect's own catalogue
  // for its index names. MySQL lists one statistics row per indexed column, so DISTINCT folds a
  // multi-column index to one name.
  std::vector<std::string> Indexes(std::string_view table) {
    gormdb::PhysicalTable t = store_->Table(project_, std::string(table));
    std::vector<Value> args{Value{t.space}, Value{t.name}};
    std::string sql;
    switch (GetParam()) {
      case Dialect::kMySQL:
        sql = "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = ? AND table_name = ?";
        break;
      case Dialect::kPostgres:
        sql = "SELECT indexname FROM pg_indexes WHERE schemaname = ? AND tablename = ?";
        break;
      case Dialect::kSQLite:
        sql = "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?";
        // The SQLite query has a single placeholder and no schema filter, so the arguments shrink
        // to the table name.
        args = {Value{t.name}};
        break;
    }
    std::vector<std::string> out;
    // Reads column 0 of each row as a string; std::get throws if the driver returned another type.
    for (const auto& row : store_->executor().Exec({}, sql, args).rows) out.push_back(std::get<std::string>(row.at(0)));
    return out;
  }

};

// All five tables share one project, so the index names are checked per table. Both instruct and
// instruct log index time, for instance, but each under its own table-prefixed name.
TEST_P(DriverTablesTest, EveryTableGetsItsOwnIndexes) {
  const kit::contextx::Context ctx;
  store_->CreateTable(ctx, project_, std::string(DriverInstructTable), DriverInstruct{});
  store_->CreateTable(ctx, project_, std::string(DriverInstructRelationTable), DriverInstructRelation{});
  store_->CreateTable(ctx, project_, std::string(DriverInstructLogTable), DriverInstructLog{});
  store_->CreateTable(ctx, project_, std::string(DriverEventTable), DriverEvent{});
  store_->CreateTable(ctx, project_, std::string(DriverInstanceTable), DriverInstance{});

  // Each call reruns the catalogue query, so a lookup reflects the current state.
  auto has = [&](std::string_view table, const std::string& index) {
    auto names = Indexes(table);
    return std::find(names.begin(), names.end(), index) != names.end();
  };
  EXPECT_TRUE(has(DriverInstructTable, "driver_instruct_idx_time"));
  EXPECT_TRUE(has(DriverInstructLogTable, "driver_instruct_log_idx_time"));
  EXPECT_TRUE(has(DriverInstructLogTable, "driver_instruct_log_idx_serialno"));
  EXPECT_TRUE(has(DriverInstructRelationTable, "driver_instruct_relations_idx_serialno"));
  EXPECT_TRUE(has(DriverInstanceTable, "idx_driver_instance_name"));

  // The unique index on name is the backstop of the name check.
  gormdb::PhysicalTable t = store_->Table(project_, std::string(DriverInstanceTable));
  // The camelCase columns are quoted with double quotes. MySQL needs backticks, so the replace
  // below swaps every double quote in the whole statement.
  const std::string insert = "INSERT INTO " + t.Quoted() +
                             " (id, name, \"groupId\", \"driverType\", \"runMode\", distributed, \"createTime\")"
                             " VALUES (?, ?, 'g', 'modbus', 'one', 'all', ?)";
  std::string sql = insert;
  if (GetParam() == Dialect::kMySQL) std::replace(sql.begin(), sql.end(), '"', '`');
  auto now = kit::timex::Time::Now();
  // The two rows differ only in id, so the second insert can fail only on the repeated name.
  std::vector<Value> a{Value{std::string("i1")}, Value{std::string("泵站")}, Value{now}};
  std::vector<Value> b{Value{std::string("i2")}, Value{std::string("泵站")}, Value{now}};
  store_->executor().Exec(ctx, sql, a);
  EXPECT_ANY_THROW(store_->executor().Exec(ctx, sql, b));
}

// DialectName gives each instantiation a readable suffix per dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, DriverTablesTest,
                         ::testing::Values(Dialect::kSQLite, Dialect::kPostgres, Dialect::kMySQL),
                         gormdb::testing::DialectName());

}  // namespace
}  // namespace drvsvc::entity
