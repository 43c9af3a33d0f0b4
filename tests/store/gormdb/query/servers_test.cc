// The generated SQL run against SQLite, PostgreSQL and MariaDB on a small fixture table: the
// conditions select the right rows, grouping and paging work, and hostile names and values stay
// harmless.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "../support.h"
#include "kit/util/timex/time.h"
#include "store/formatx/time_value.h"
#include "store/gormdb/driver.h"
#include "store/gormdb/query/query.h"

namespace gormdb {
namespace {

using driver::Dialect;
using driver::Value;
using nlohmann::json;

// Base name only; Table() appends the test's own name and quotes the result.
constexpr const char* kTable = "query_fixture";

// Each test runs once per dialect against a freshly built four-row table. For a server dialect
// whose environment variables are unset, SetUp returns before connecting. conn_ then stays null,
// so each test's ASSERT_TRUE(conn_) stops it and TearDown drops nothing.
class QueryServerTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    const Dialect d = GetParam();
    if (d == Dialect::kSQLite) {
      // The SQLite file lives in the fixture's temporary directory, so each test starts from a new
      // database file.
      conn_ = driver::OpenSQLite({}, (dir_.path() / "query.db").string());
    } else if (d == Dialect::kPostgres) {
      // Returning here leaves conn_ null.
      if (!testing::HaveEnv({"TEST_PG_HOST", "TEST_PG_PORT", "TEST_PG_USER", "TEST_PG_PASSWORD"})) return;
      conn_ = driver::OpenPostgres({}, testing::PostgresConninfo());
    } else {
      if (!testing::HaveEnv({"TEST_MYSQL_HOST", "TEST_MYSQL_PORT", "TEST_MYSQL_USER", "TEST_MYSQL_PASSWORD"})) return;
      conn_ = driver::OpenMySQL({}, driver::ParseMySQLDSN(testing::MySQLDSN()));
    }
    const std::string t = Table();
    // Column types differ per dialect: only PostgreSQL gets a zoned timestamp type. MySQL gets
    // VARCHAR(64) for id and name, while info stays TEXT everywhere.
    const char* time_type = d == Dialect::kPostgres ? "TIMESTAMPTZ" : "DATETIME";
    const char* text_type = d == Dialect::kMySQL ? "VARCHAR(64)" : "TEXT";
    // Dropping first keeps a table left behind by an interrupted run from making CREATE TABLE
    // fail.
    conn_->Exec({}, "DROP TABLE IF EXISTS " + t);
    // Every column name goes through Q, so mixed-case createTime keeps its case on PostgreSQL,
    // which folds unquoted names to lower case.
    conn_->Exec({}, "CREATE TABLE " + t + " (" + Q("id") + " " + text_type + ", " + Q("name") + " " + text_type +
                        ", " + Q("age") + " BIGINT, " + Q("info") + " TEXT, " + Q("createTime") + " " + time_type + ")");
    // The rows are chosen for edge cases. r3 has a null age and info without n or b. r4's name
    // holds both quote kinds and its info is an empty object. r3 and r4 fall on the same day, with
    // r3 at its last second.
    struct Row {
      const char* id;
      const char* name;
      std::optional<std::int64_t> age;
      const char* info;
      const char* time;
    } rows[] = {
        {"r1", "alpha", 10, R"({"k":"x","n":1,"b":true})", "2024-05-15 08:00:00"},
        {"r2", "beta", 20, R"({"k":"y","n":2,"b":false})", "2024-05-16 12:30:00"},
        {"r3", "a_c", std::nullopt, R"({"k":"x"})", "2024-05-17 23:59:59"},
        {"r4", "it's \"q\"", 40, R"({})", "2024-05-17 10:00:00"},
    };
    // A missing age is bound as an empty Value, that is NULL. Times are bound as parsed time
    // values, not as text.
    for (const auto& r : rows) {
      std::vector<Value> args{std::string(r.id), std::string(r.name),
                              r.age ? Value{*r.age} : Value{}, std::string(r.info),
                              kit::timex::ParseDateTime(r.time)};
      conn_->Exec({}, "INSERT INTO " + t + " VALUES (?,?,?,?,?)", args);
    }
  }
  void TearDown() override {
    if (conn_) conn_->Exec({}, "DROP TABLE IF EXISTS " + Table());
  }

  // Quotes a name the way the current dialect does, the same rule the statements under test use.
  std::string Q(std::string_view name) const { return driver::QuoteIdentifier(GetParam(), name); }
  // The fixture table named after the test, so that tests running side by side keep apart.
  std::string Table() const {
    // For a parameterized test, name() has the form test name, slash, dialect name. Cutting at the
    // slash drops the dialect suffix.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    name = std::string(kTable) + "_" + name.substr(0, name.find('/'));
    // Lower-casing gives one stored table name on every server, whatever each does with case in
    // quoted names.
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The result is quoted; the hostile-name test strips the first and last character to get the
    // bare name back.
    return Q(name);
  }

  // The ids of the rows the filter selects, in id order.
  std::string Ids(QueryOption q) {
    // A fresh Statement per call keeps earlier arguments from piling up. Selecting only id,
    // ordered by id, makes the joined string deterministic.
    Statement st(GetParam());
    queryOptionFilter(st, q);
    st.Select({Q("id")});
    st.OrderBy(Q("id") + " asc");
    driver::Result r = conn_->Exec({}, st.SelectSQL(Table()), st.Args());
    std::string out;
    // Joins ids with commas, so no matching row gives an empty string. The id column must come
    // back as a std::string, or std::get throws.
    for (const auto& row : r.rows) out += (out.empty() ? "" : ",") + std::get<std::string>(row.at(0));
    return out;
  }
  // Wraps the filter text as the value of a "filter" key and parses the whole record.
  std::string Ids(const std::string& filter) { return Ids(ParseQueryOption(R"({"filter":)" + filter + "}")); }

  // Owns the directory that holds the SQLite database file.
  testing::TempDir dir_;
  // Null when a server dialect lacks its environment.
  std::unique_ptr<driver::Connection> conn_;
};

TEST_P(QueryServerTest, ConditionsSelectTheRightRows) {
  ASSERT_TRUE(conn_);
  struct Case {
    const char* filter;
    const char* ids;
  } cases[] = {
      {R"({"name":"alpha"})", "r1"},
      {R"({"age":{"$gte":20}})", "r2,r4"},
      {R"({"age":null})", "r3"},
      {R"({"age":{"$ne":null}})", "r1,r2,r4"},
      {R"({"age":{"$exists":false}})", "r3"},
      {R"({"age":{"$gt":10,"$lte":40}})", "r2,r4"},
      {R"({"id":{"$in":[]}})", ""},
      {R"({"id":{"$nin":[]}})", ""},
      {R"({"id":{"$in":["r1","r3"]}})", "r1,r3"},
      {R"({"id":{"$nin":["r1"]}})", "r2,r3,r4"},
      {R"({"id":["r2","r9"]})", "r2"},
      {R"({"name":{"$regex":"^a"}})", "r1,r3"},
      {R"({"name":{"$regex":"a$"}})", "r1,r2"},
      {R"({"name":{"$regex":"ph"}})", "r1"},
      {R"({"id":{"$not":{"$in":["r1","r2"]}}})", "r3,r4"},
      {R"({"id":{"$not":"r1"}})", "r2,r3,r4"},
      {R"({"name":{"$not":{"$regex":"a"}}})", "r4"},
      {R"({"$or":[{"name":"alpha"},{"age":{"$gt":30}}]})", "r1,r4"},
      {R"({"$and":[{"age":{"$gte":10}},{"$or":[{"id":"r1"},{"id":"r4"}]}]})", "r1,r4"},
      {R"({"info.k":"x"})", "r1,r3"},
      {R"({"info.k":["y"]})", "r2"},
      {R"({"info.n":2})", "r2"},
      {R"({"info.b":true})", "r1"},
  };
  // Worked cases: {"age":null} and $exists:false match only r3, whose age was bound as NULL. Both
  // $in:[] and $nin:[] become a test against (NULL), which is never true, so both give "". A regex
  // is translated to LIKE: "a$" becomes a suffix match, giving alpha and beta but not a_c. $not
  // $regex "a" keeps only r4, the one name without an a.
  for (const auto& c : cases) EXPECT_EQ(Ids(c.filter), c.ids) << c.filter;
}

TEST_P(QueryServerTest, TimesCompareAtSecondsInLocalTime) {
  ASSERT_TRUE(conn_);
  // Wrapping the parsed time in formatx::TimeValue marks it as a time, so the comparison uses
  // formatted texts rather than the raw column.
  auto at = [](const char* text) { return formatx::TimeValue(kit::timex::ParseDateTime(text)); };
  QueryOption q;
  q.Filter["createTime"] = json{{"$gte", at("2024-05-16 00:00:00")}, {"$lt", at("2024-05-17 23:59:59")}};
  EXPECT_EQ(Ids(q), "r2,r4");
  q.Filter["createTime"] = json{{"$gte", at("2024-05-16 00:00:00")}, {"$lte", at("2024-05-17 23:59:59")}};
  EXPECT_EQ(Ids(q), "r2,r3,r4");
  q.Filter["createTime"] = json{{"$eq", at("2024-05-15 08:00:00")}};
  EXPECT_EQ(Ids(q), "r1");
}

// A relative time as the operand of a comparison becomes a range; the comparison then takes
// the range's bounds, and nothing fails to bind.
TEST_P(QueryServerTest, RelativeTimesAsComparisonOperands) {
  ASSERT_TRUE(conn_);
  // Fixes "now" at a morning on r2's day, so relative words resolve against a known instant.
  kit::timex::ScopedClock clock(kit::timex::ParseDateTime("2024-05-16 10:00:00").TimePoint());
  struct Case {
    const char* filter;
    const char* ids;
  } cases[] = {
      {R"({"createTime":{"$gte":"今天"}})", "r2,r3,r4"},
      {R"({"createTime":{"$gt":"今天"}})", "r3,r4"},
      {R"({"createTime":{"$lt":"今天"}})", "r1"},
      {R"({"createTime":{"$lte":"今天"}})", "r1,r2"},
      {R"({"createTime":{"$eq":"今天"}})", "r2"},
      {R"({"createTime":{"$ne":"今天"}})", "r1,r3,r4"},
      {R"({"createTime":{"$gte":"昨天","$lt":"明天"}})", "r1,r2"},
      {R"({"createTime":"今天"})", "r2"},
      {R"({"$or":[{"createTime":{"$lt":"昨天"}},{"createTime":{"$gt":"今天"}}]})", "r3,r4"},
      {R"({"createTime":{"$gte":"前3小时"}})", ""},  // an unknown unit: no bounds, no row
  };
  // The expected rows show how the range is used. $gte and $lt take its start, midnight of r2's
  // day. $gt and $lte take its end, the next midnight. $eq and a bare value select inside the
  // range, and $ne selects outside it. The last case resolves to no bounds and so matches nothing.
  for (const auto& c : cases) EXPECT_EQ(Ids(c.filter), c.ids) << c.filter;
}

TEST_P(QueryServerTest, GroupingAndPaging) {
  ASSERT_TRUE(conn_);
  // Groups rows by the calendar day of createTime and counts and sums age per day.
  QueryOption g = ParseQueryOption(
      R"({"groupFields":{"n":{"$count":1},"s":{"$sum":"$age"}},)"
      R"("groupBy":{"day":{"$dateToString":{"format":"%Y-%m-%d","date":"$createTime"}}}})");
  Statement st(GetParam());
  queryOptionFilter(st, g);
  queryOptionPage(st, g);
  driver::Result r = conn_->Exec({}, st.SelectSQL(Table()), st.Args());
  // Columns are looked up by name, so the test does not depend on where the grouping puts the key
  // and the aggregates.
  std::map<std::string, size_t> col;
  for (size_t i = 0; i < r.columns.size(); ++i) col[r.columns[i].name] = i;
  // There are three distinct days; r3 and r4 share the last one, which is why that day's count is
  // 2.
  ASSERT_EQ(r.rows.size(), 3u) << st.SelectSQL(Table());
  std::string days;
  for (const auto& row : r.rows) {
    // Describe renders the count as text, whatever integer type the driver returns.
    days += std::get<std::string>(row.at(col.at("day"))) + "=" + driver::Describe(row.at(col.at("n"))) + " ";
  }
  // The expected text relies on the rows coming back in ascending day order.
  EXPECT_EQ(days, "2024-05-15=1 2024-05-16=1 2024-05-17=2 ");

  // Sorting ids descending gives r4, r3, r2, r1. Skipping 1 and taking 2 leaves r3 then r2.
  // Projection leaves id as column 0.
  QueryOption p = ParseQueryOption(R"({"sort":{"id":-1},"skip":1,"limit":2,"project":{"id":1}})");
  Statement ps(GetParam());
  queryOptionFilter(ps, p);
  queryOptionPage(ps, p);
  r = conn_->Exec({}, ps.SelectSQL(Table()), ps.Args());
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(std::get<std::string>(r.rows[0][0]), "r3");
  EXPECT_EQ(std::get<std::string>(r.rows[1][0]), "r2");
}

TEST_P(QueryServerTest, HostileNamesAndValuesStayHarmless) {
  ASSERT_TRUE(conn_);
  // Values are data, never SQL.
  EXPECT_EQ(Ids(R"({"name":"x' OR '1'='1"})"), "");
  EXPECT_EQ(Ids(R"({"name":"it's \"q\""})"), "r4");
  EXPECT_EQ(Ids(R"({"name":{"$regex":"' OR 1=1 --"}})"), "");
  // The hostile text after the dot becomes part of a JSON path bound as a parameter. It matches no
  // row and raises no error.
  EXPECT_EQ(Ids(R"({"info.k') OR 1=1 --":"x"})"), "");
  EXPECT_EQ(Ids(R"({"info.k\" OR 1=1 --":"x"})"), "");

  // Names are identifiers: a hostile one is an unknown column, never a changed statement.
  auto refused = [&](auto&& run) {
    try {
      run();
      return false;
    } catch (const driver::DriverError&) {
      return true;
    }
  };
  const std::string bare = Table().substr(1, Table().size() - 2);  // the unquoted name
  // Covers double-quote and backquote breakouts, a bare placeholder character, a dollar-quoted
  // string, and stacked statements that would drop the fixture table.
  const std::string names[] = {
      R"(name" = "name" OR "1)", "name` = `name` OR `1", "id\") OR 1=1 --", "a?b", "$x$ ? $x$",
      "id\"; DROP TABLE " + bare + "; --", "id`; DROP TABLE " + bare + "; --",
  };
  for (const std::string& n : names) {
    // Each name is tried as plain equality, as a comparison, under $not, and as a regex.
    for (const char* form : {R"("x")", R"({"$gt":"x"})", R"({"$not":"x"})", R"({"$regex":"x"})"}) {
      QueryOption q;
      q.Filter[n] = json::parse(form);
      EXPECT_TRUE(refused([&] { Ids(q); })) << n << " " << form;
    }
    // The same name goes in as a sort key, a group key and an aggregate operand in one statement,
    // covering the paging and grouping paths.
    QueryOption s;
    s.Sort[n] = 1;
    s.GroupBy[n] = "";
    s.GroupFields["n"] = json{{"$max", "$" + n}};
    Statement st(GetParam());
    queryOptionFilter(st, s);
    queryOptionPage(st, s);
    EXPECT_TRUE(refused([&] { conn_->Exec({}, st.SelectSQL(Table()), st.Args()); })) << n;
  }
  // The count of 4 shows the table still exists and no statement changed its rows.
  driver::Result r = conn_->Exec({}, "SELECT count(*) FROM " + Table());
  EXPECT_EQ(driver::Describe(r.rows.at(0).at(0)), "4");
}

// DialectName supplies the parameter suffix that Table() cuts off after the slash.
INSTANTIATE_TEST_SUITE_P(Dialects, QueryServerTest,
                         ::testing::Values(Dialect::kSQLite, Dialect::kPostgres, Dialect::kMySQL),
                         testing::DialectName());

}  // namespace
}  // namespace gormdb
