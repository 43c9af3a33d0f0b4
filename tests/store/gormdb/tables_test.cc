// Per-project namespaces, tables from record types, migration, and the failure classes of the
// databases' error texts: classification tables without servers, then one suite for every dialect
// against the real servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "store/gormdb/gormdb.h"
#include "kit/sync/log_capture.h"
#include "store/gormdb/support.h"

namespace gormdb {
namespace {

using driver::Dialect;
using driver::Value;
using kit::contextx::Context;
using kit::entitys::Column;
using kit::entitys::TableDef;
namespace CT = kit::entitys;

// ---- record types of the tests -------------------------------------------------------------------

constexpr Column kWidgetColumns[] = {
    {"ID", "id", CT::ColumnType::kText, 24, CT::kKeyColumn, "标识"},
    {"Name", "name", CT::ColumnType::kText, 0, CT::kNotNull | CT::kUniqueIndex, "名称 'quoted'"},
    {"Count", "count", CT::ColumnType::kInt, 0, CT::kNullable, {}},
    {"At", "at", CT::ColumnType::kTime, 0, CT::kNullable, {}},
    {"Data", "data", CT::ColumnType::kJsonb, 0, CT::kNullable, {}},
    {"Flag", "flag", CT::ColumnType::kBool, 0, CT::kNullable, {}},
    {"Ratio", "ratio", CT::ColumnType::kFloat, 0, CT::kNullable, {}},
    CT::Unstored("Scratch"),
};
// One composite index over flag and then at, carrying a name the server tests look up directly;
// the true and false flags on its two columns and the count 2 are passed through as the index
// declares them.
constexpr CT::Index kWidgetIndexes[] = {
    {"idx_widget_flag_at", {{{"flag", false}, {"at", true}}}, 2, false},
};

// A record type by its two static members: TableName gives the logical table and Columns the
// definition. Columns returns a function-local static, so every call yields the same address; the
// list case of the record-type test compares that address.
struct Widget {
  std::string ID;
  static constexpr std::string_view TableName() { return "widget"; }
  static const TableDef& Columns() {
    static const TableDef t{"widget", kWidgetColumns, kWidgetIndexes};
    return t;
  }
};

// The same table after the record type gained a required, indexed column.
constexpr Column kWidget2Columns[] = {
    kWidgetColumns[0], kWidgetColumns[1], kWidgetColumns[2], kWidgetColumns[3],
    kWidgetColumns[4], kWidgetColumns[5], kWidgetColumns[6], kWidgetColumns[7],
    {"Extra", "extra", CT::ColumnType::kText, 0, CT::kNotNull | CT::kIndex, "附加"},
};
// Widget2 has the same table name and indexes as Widget, plus the required, indexed column extra.
// Creating or updating an existing widget table with it should add extra and idx_widget_extra
// while keeping the rows.
struct Widget2 {
  std::string ID;
  static constexpr std::string_view TableName() { return "widget"; }
  static const TableDef& Columns() {
    static const TableDef t{"widget", kWidget2Columns, kWidgetIndexes};
    return t;
  }
};

// A record type that does not name its table.
struct Unnamed {
  // Columns without TableName: RecordType finds a definition but NamesTable stays false, so
  // operations that need the table's name refuse it.
  static const TableDef& Columns() { return Widget::Columns(); }
};

// The stored column names in declared order. Scratch is missing because it is unstored.
// TableColumns results are compared to this whole vector, so both order and count matter.
const std::vector<std::string> kWidgetNames{"id", "name", "count", "at", "data", "flag", "ratio"};

// Lists, arrays and one pointer level are unwrapped to the element's definition. Only a single
// record (or a pointer to one) names its table. A pointer to a pointer, a list of pointers, JSON,
// text and nullptr give no definition.
TEST(RecordTypes, FollowOnePointerAndListElements) {
  Widget w;
  std::vector<Widget> list;
  std::vector<Widget>* plist = &list;
  std::array<Widget, 2> arr{};
  std::vector<Widget*> pointers;
  Widget* pw = &w;
  // what labels the failure output; record expects a definition to be found, and named expects
  // NamesTable to be true.
  struct Case {
    const char* what;
    RecordType type;
    bool record;
    bool named;
  } cases[] = {
      {"record", w, true, true},
      {"pointer", &w, true, true},
      {"null pointer", static_cast<Widget*>(nullptr), true, true},
      {"list", list, true, false},
      {"pointer to list", plist, true, false},
      {"array", arr, true, false},
      {"pointer to pointer", &pw, false, false},
      {"list of pointers", pointers, false, false},
      {"map", nlohmann::json::object(), false, false},
      {"text", std::string("widget"), false, false},
      {"nothing", nullptr, false, false},
      {"unnamed", Unnamed{}, true, false},
  };
  // A null Widget pointer still counts as a named record, because only its static type is
  // consulted.
  for (const Case& c : cases) {
    EXPECT_EQ(c.type.def() != nullptr, c.record) << c.what;
    EXPECT_EQ(c.type.NamesTable(), c.named) << c.what;
  }
  EXPECT_EQ(RecordType(w).TableName(), "widget");
  // The list's definition is the element type's static TableDef itself, not a copy of it.
  EXPECT_EQ(RecordType(list).def(), &Widget::Columns());
}

// ---- names ---------------------------------------------------------------------------------------

TEST(PhysicalTables, NamesAndQuoting) {
  // PhysicalTableName takes the dialect as text. MySQL and PostgreSQL prefix the project, while
  // SQLite keeps the bare table name, so one file holds every project's tables.
  EXPECT_EQ(PhysicalTableName("mysql", "p1", "driver_event"), "p1.driver_event");
  EXPECT_EQ(PhysicalTableName("postgres", "p1", "driver_event"), "p1.driver_event");
  EXPECT_EQ(PhysicalTableName("sqlite", "p1", "driver_event"), "driver_event");

  // quoted is the full text that Quoted() must return for the project and table pair.
  struct Case {
    Dialect dialect;
    const char* project;
    const char* table;
    const char* quoted;
  } cases[] = {
      {Dialect::kMySQL, "p1", "driver_event", "`p1`.`driver_event`"},
      {Dialect::kPostgres, "p1", "driver_event", "\"p1\".\"driver_event\""},
      {Dialect::kSQLite, "p1", "driver_event", "\"driver_event\""},
      {Dialect::kSQLite, "", "t", "\"t\""},  // the project plays no part under SQLite
      // Quote characters are doubled; a dot stays inside its name.
      {Dialect::kMySQL, "a`b", "t`; DROP", "`a``b`.`t``; DROP`"},
      {Dialect::kPostgres, "a\"b", "t\"x", "\"a\"\"b\".\"t\"\"x\""},
      {Dialect::kMySQL, "a.b", "c.d", "`a.b`.`c.d`"},
      {Dialect::kPostgres, "a.b", "c", "\"a.b\".\"c\""},
  };
  // Each quote character inside a name is doubled, and the result stays a single identifier. For
  // example, project a`b gives `a``b`, and the table text t`; DROP becomes the one name `t``;
  // DROP`.
  for (const Case& c : cases) {
    EXPECT_EQ(PhysicalTable::Of(c.dialect, c.project, c.table).Quoted(), c.quoted) << c.project << " " << c.table;
  }

  // Built with an explicit length of 3 so the embedded NUL byte survives; a plain literal would
  // end at the NUL.
  const std::string nul("p\0x", 3);
  // 64 bytes, one more than PostgreSQL keeps. The 63-byte name further down is accepted, which
  // pins the limit exactly.
  const std::string long_name(64, 'p');
  // Each of these must throw from PhysicalTable::Of: empty parts, a NUL byte, an over-long
  // PostgreSQL name, the servers' system namespaces and SQLite's own catalog table.
  // Information_Schema in mixed case is refused as well, so the MySQL system-name check ignores
  // case.
  struct Refused {
    Dialect dialect;
    std::string project;
    std::string table;
  } refused[] = {
      {Dialect::kMySQL, "", "t"},
      {Dialect::kPostgres, "p", ""},
      {Dialect::kSQLite, "p", ""},
      {Dialect::kMySQL, nul, "t"},
      {Dialect::kSQLite, "p", nul},
      {Dialect::kPostgres, long_name, "t"},  // PostgreSQL would cut it to 63 bytes
      {Dialect::kPostgres, "p", long_name},
      {Dialect::kMySQL, "mysql", "user"},
      {Dialect::kMySQL, "Information_Schema", "tables"},
      {Dialect::kMySQL, "performance_schema", "t"},
      {Dialect::kMySQL, "sys", "t"},
      {Dialect::kPostgres, "pg_catalog", "pg_authid"},
      {Dialect::kPostgres, "information_schema", "t"},
      {Dialect::kSQLite, "p", "sqlite_master"},
  };
  // Of throws for every refused pair, so no statement can be built from such a name.
  for (const Refused& r : refused) {
    EXPECT_ANY_THROW(PhysicalTable::Of(r.dialect, r.project, r.table)) << r.project << " " << r.table;
  }
  // Not system namespaces: MySQL decides on long names itself, public is an ordinary schema.
  EXPECT_NO_THROW(PhysicalTable::Of(Dialect::kMySQL, long_name, "t"));
  // Only the system schemas are refused, not every name the server ships with.
  EXPECT_NO_THROW(PhysicalTable::Of(Dialect::kPostgres, "public", "t"));
  EXPECT_NO_THROW(PhysicalTable::Of(Dialect::kPostgres, std::string(63, 'p'), "t"));
}

// ---- failure classes -----------------------------------------------------------------------------

enum class Class { kNone, kDB, kTable, kColumn, kCache };

// db is the project whose missing-database text counts; text is the raw driver message; want is
// the class it must fall into.
struct ClassCase {
  const char* dialect;
  const char* db;
  const char* text;
  Class want;
};

// A text counts only for its own dialect: MySQL texts under postgres, PostgreSQL texts under
// mysql, and every text under the unknown oracle dialect all give kNone. A MySQL 1054 error counts
// only in select, insert and set lists, not in where or order clauses, and 1049 without a SQLSTATE
// counts only when it names db.
const ClassCase kClassCases[] = {
    {"mysql", "p1", "Error 1049: Unknown database 'p1'", Class::kDB},
    {"mysql", "p1", "Error 1049: Unknown database 'p2'", Class::kNone},  // another database
    {"mysql", "p1", "Error 1049 (42000): Unknown database 'other'", Class::kDB},
    {"mysql", "p1", "Error 1146: Table 'p1.t' doesn't exist", Class::kTable},
    {"mysql", "p1", "Error 1146: Table 'p1.t' is gone", Class::kNone},
    {"mysql", "p1", "Error 1146 (42S02): Table 'p1.t' doesn't exist", Class::kTable},
    {"mysql", "p1", "Error 1054: Unknown column 'x' in 'field list'", Class::kColumn},
    {"mysql", "p1", "Error 1054: Unknown column 'x' in 'where clause'", Class::kNone},
    // MariaDB names the lists by their clauses.
    {"mysql", "p1", "Error 1054: Unknown column 'x' in 'SELECT'", Class::kColumn},
    {"mysql", "p1", "Error 1054: Unknown column 'x' in 'INSERT INTO'", Class::kColumn},
    {"mysql", "p1", "Error 1054: Unknown column 'x' in 'SET'", Class::kColumn},
    {"mysql", "p1", "Error 1054: Unknown column 'x' in 'UPDATE'", Class::kColumn},
    {"mysql", "p1", "Error 1054: Unknown column 'x' in 'WHERE'", Class::kNone},
    {"mysql", "p1", "Error 1054: Unknown column 'x' in 'ORDER BY'", Class::kNone},
    {"mysql", "p1", "ERROR: relation \"t\" does not exist (SQLSTATE 42P01)", Class::kNone},
    {"mysql", "p1", "no such table: t", Class::kNone},
    {"postgres", "p1", "ERROR: schema \"p1\" does not exist (SQLSTATE 3F000)", Class::kDB},
    {"postgres", "p1", "ERROR: relation \"p1.t\" does not exist (SQLSTATE 42P01)", Class::kTable},
    {"postgres", "p1", "ERROR: column \"x\" of relation \"t\" does not exist (SQLSTATE 42703)", Class::kColumn},
    {"postgres", "p1", "ERROR: cached plan must not change result type (SQLSTATE 0A000)", Class::kCache},
    {"postgres", "p1", "(SQLSTATE 42P01) (SQLSTATE 3F000)", Class::kDB},  // the database class first
    {"postgres", "p1", "ERROR: type \"x\" does not exist (SQLSTATE 42704)", Class::kNone},
    {"postgres", "p1", "Error 1146 (42S02)", Class::kNone},
    {"sqlite", "p1", "no such table: t", Class::kTable},
    {"sqlite", "p1", "no such column: x", Class::kColumn},
    {"sqlite", "p1", "table t has no column named x", Class::kColumn},
    {"sqlite", "p1", "Error 1049: Unknown database 'p1'", Class::kNone},  // never the database class
    {"sqlite", "p1", "(SQLSTATE 3F000)", Class::kNone},
    {"sqlite", "p1", "(SQLSTATE 0A000)", Class::kNone},
    {"oracle", "p1", "no such table: t", Class::kNone},
    {"oracle", "p1", "ERROR: (SQLSTATE 42P01)", Class::kNone},
};

// Checks run from database to cache, and the first match wins. A text carrying both 42P01 and
// 3F000 is therefore the database class, as one case requires.
Class TextClass(const ClassCase& c) {
  if (IsDBNotExistText(c.dialect, c.db, c.text)) return Class::kDB;
  if (IsTableNotExistText(c.dialect, c.text)) return Class::kTable;
  if (IsUnknownColumnText(c.dialect, c.text)) return Class::kColumn;
  if (IsCachePlanText(c.dialect, c.text)) return Class::kCache;
  return Class::kNone;
}

// Runs without any server; the output names the dialect and text of each mismatch.
TEST(FailureClasses, FromTheErrorTexts) {
  for (const ClassCase& c : kClassCases) EXPECT_EQ(TextClass(c), c.want) << c.dialect << ": " << c.text;
}

// A store whose pool never connects: the classes need the dialect only.
std::shared_ptr<gormdb> Offline(Dialect d) {
  // The connector always throws "offline", so any statement would fail. The tests use this to show
  // that classification and name refusals happen before the pool is asked.
  auto db = std::make_shared<DB>(
      d, [](const Context&) -> std::unique_ptr<driver::Connection> { throw std::runtime_error("offline"); },
      StatementLog(LogLevel::kSilent, nullptr));
  return std::make_shared<gormdb>(std::move(db), 1000);
}

// CheckErr maps a classified failure to the shared marker exception_ptr and otherwise hands back
// the very same pointer it was given. Identity is what is compared here, so wrapping or copying
// the error would fail the test.
TEST(FailureClasses, CheckErrReturnsTheMarkersOrTheErrorItself) {
  const std::map<std::string, Dialect> dialects{
      {"mysql", Dialect::kMySQL}, {"postgres", Dialect::kPostgres}, {"sqlite", Dialect::kSQLite}};
  for (const ClassCase& c : kClassCases) {
    auto it = dialects.find(c.dialect);
    // The oracle cases have no Dialect and are covered only by the text test above.
    if (it == dialects.end()) continue;
    auto store = Offline(it->second);
    // As the record operations see it: a store failure around the driver's error.
    auto err = std::make_exception_ptr(StoreFailure(std::make_exception_ptr(driver::DriverError(c.text))));
    std::exception_ptr got = store->CheckErr(c.db, err);
    std::exception_ptr want = c.want == Class::kDB       ? ErrDBNotExist
                              : c.want == Class::kTable  ? ErrTableNotExist
                              : c.want == Class::kColumn ? ErrUnknownColumn
                              : c.want == Class::kCache  ? ErrCachePlan
                                                         : err;
    EXPECT_TRUE(got == want) << c.dialect << ": " << c.text << " gave " << kit::errors::Text(got);
    // CheckDBErr is true only for the database class, never for the table, column or cache
    // classes.
    EXPECT_EQ(store->CheckDBErr(c.db, err), c.want == Class::kDB) << c.text;
  }
  // A null error stays null, so callers can pass the result of a successful operation straight
  // through.
  EXPECT_EQ(Offline(Dialect::kSQLite)->CheckErr("p", nullptr), nullptr);
}

// Without a server: SQLite has no namespaces, and a refused name fails before any statement.
TEST(Namespaces, NeedNoServerWhenNothingIsToDo) {
  // On SQLite, CreateDB and DropDB run no statement, so the offline pool is never touched and
  // nothing throws.
  auto sqlite = Offline(Dialect::kSQLite);
  EXPECT_NO_THROW(sqlite->CreateDB("p1"));
  EXPECT_NO_THROW(sqlite->DropDB("p1"));
  for (Dialect d : {Dialect::kMySQL, Dialect::kPostgres}) {
    auto store = Offline(d);
    // An empty name and a system schema are both refused with status 400 and code 100030001,
    // before any connection is attempted.
    for (const char* name : {"", "information_schema"}) {
      try {
        store->CreateDB(name);
        ADD_FAILURE() << "created " << name;
      } catch (const kit::errors::ResponseError& e) {
        EXPECT_EQ(e.StatusCode(), 400);
        EXPECT_EQ(e.Code(), 100030001);
        // If the pool had been asked, the error text would be the connector's "offline".
        EXPECT_NE(e.Error(), "offline");  // refused before the pool was asked
      }
    }
  }
}

// ---- against the servers -------------------------------------------------------------------------

class TablesTest : public ::testing::TestWithParam<Dialect> {
 protected:
  // Opens the store for the current dialect, with its files under dir_ and its statement log going
  // to lines_. The project is dropped first, so leftovers from an earlier run cannot change what a
  // test sees.
  void SetUp() override {
    opened_ = NewDB(testing::StoreSettings(GetParam(), dir_), lines_.Writer());
    store_ = std::dynamic_pointer_cast<gormdb>(opened_.client);
    // NewDB returns a general client; the suite needs the gormdb methods, so a different client
    // type stops the test here.
    ASSERT_TRUE(store_);
    project_ = Project("");
    store_->DropDB(project_);
  }
  // Extra projects are dropped before the main one. cleanup runs even when SetUp failed before
  // store_ was set.
  void TearDown() override {
    if (store_) {
      for (const auto& p : dropped_) store_->DropDB(p);
      store_->DropDB(project_);
    }
    if (opened_.cleanup) opened_.cleanup();
  }

  // A project named after the test, so that runs side by side keep apart.
  std::string Project(const std::string& suffix) const {
    // For a parameterized test the name is like FirstTableCreatesTheNamespace/SQLite. Cutting at
    // '/' gives every dialect the same project name, and LowerName folds the case.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    name = "gormdb_" + name.substr(0, name.find('/')) + suffix;
    return testing::LowerName(name);
  }

  Executor& db() { return store_->executor(); }
  // Goes through the store's own name check and quoting, so a refused name throws here as well.
  PhysicalTable T(const std::string& project, const std::string& table) { return store_->Table(project, table); }

  // Reads index names from each server's catalog. SQLite has no schema, so only the table name
  // filters there. The first result column is read as text, which each of the three queries
  // returns.
  std::vector<std::string> Indexes(const PhysicalTable& t) {
    std::vector<Value> args;
    std::string sql;
    switch (GetParam()) {
      case Dialect::kMySQL:
        sql = "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = ? AND table_name = ?";
        args = {Value{t.space}, Value{t.name}};
        break;
      case Dialect::kPostgres:
        sql = "SELECT indexname FROM pg_indexes WHERE schemaname = ? AND tablename = ?";
        args = {Value{t.space}, Value{t.name}};
        break;
      case Dialect::kSQLite:
        sql = "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?";
        args = {Value{t.name}};
        break;
    }
    std::vector<std::string> out;
    for (const auto& row : db().Exec({}, sql, args).rows) out.push_back(std::get<std::string>(row.at(0)));
    return out;
  }

  // SQLite has no namespaces, so it reports true. MySQL and PostgreSQL both expose
  // information_schema.schemata.
  bool NamespaceExists(const std::string& name) {
    if (GetParam() == Dialect::kSQLite) return true;
    std::vector<Value> args{Value{name}};
    return !db().Exec({}, "SELECT schema_name FROM information_schema.schemata WHERE schema_name = ?", args).rows.empty();
  }

  // The error a statement throws.
  std::exception_ptr Failure(const std::string& sql) {
    try {
      db().Exec({}, sql);
    } catch (...) {
      return std::make_exception_ptr(StoreFailure(std::current_exception()));
    }
    ADD_FAILURE() << "no failure: " << sql;
    return nullptr;
  }

  // Fills only the two NOT NULL columns of Widget; the others stay NULL.
  void Insert(const PhysicalTable& t, const std::string& id, const std::string& name) {
    std::vector<Value> args{Value{id}, Value{name}};
    db().Exec({}, "INSERT INTO " + t.Quoted() + " (id, name) VALUES (?, ?)", args);
  }

  bool Namespaced() const { return GetParam() != Dialect::kSQLite; }

  // dir_ is declared before the store so it still exists while TearDown drops and cleans up.
  testing::TempDir dir_;
  testing::Lines lines_;
  NewDBResult opened_;
  std::shared_ptr<gormdb> store_;
  std::string project_;
  // Projects a test creates besides project_; TearDown drops each of them.
  std::vector<std::string> dropped_;
};

bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// The first table of a new project brings its namespace along; the table has the record type's
// columns, keys, constraints and indexes; creating it again changes nothing.
TEST_P(TablesTest, FirstTableCreatesTheNamespace) {
  const Context ctx;
  // Only for the namespaced dialects, because NamespaceExists is always true under SQLite.
  if (Namespaced()) {
    EXPECT_FALSE(NamespaceExists(project_));
  }
  store_->CreateTable(ctx, project_, "widget", Widget{});
  EXPECT_TRUE(NamespaceExists(project_));
  PhysicalTable t = T(project_, "widget");
  // GetTableName gives the project-qualified text only where the dialect has namespaces.
  EXPECT_EQ(store_->GetTableName(project_, "widget"), Namespaced() ? project_ + ".widget" : "widget");
  ASSERT_TRUE(HasTable(db(), ctx, t));
  EXPECT_EQ(TableColumns(db(), ctx, t), kWidgetNames);
  auto indexes = Indexes(t);
  // idx_widget_id comes from the key column, idx_widget_name from the unique column and
  // idx_widget_flag_at from the declared index.
  EXPECT_TRUE(Has(indexes, "idx_widget_id")) << ::testing::PrintToString(indexes);
  EXPECT_TRUE(Has(indexes, "idx_widget_name"));
  EXPECT_TRUE(Has(indexes, "idx_widget_flag_at"));

  Insert(t, "a1", "first");
  // Each of these three inserts must hit a different constraint: the key, the unique name and the
  // NOT NULL on name.
  EXPECT_ANY_THROW(Insert(t, "a1", "other"));   // primary key
  EXPECT_ANY_THROW(Insert(t, "a2", "first"));   // unique name
  // An empty Value binds as SQL NULL.
  std::vector<Value> null_name{Value{std::string("a3")}, Value{}};
  EXPECT_ANY_THROW(db().Exec({}, "INSERT INTO " + t.Quoted() + " (id, name) VALUES (?, ?)", null_name));
  // Every column type takes its values.
  std::vector<Value> full{Value{std::string("a4")}, Value{std::string("full")}, Value{std::int64_t{7}},
                          Value{kit::timex::Time::Now()}, Value{std::string("{\"k\":1}")}, Value{true},
                          Value{0.5}};
  // One value of each declared column type, to show the created column types accept them.
  db().Exec({}, "INSERT INTO " + t.Quoted() + " (id, name, count, at, data, flag, ratio) VALUES (?, ?, ?, ?, ?, ?, ?)", full);

  // Clears the collected log so later checks see only what follows.
  lines_.Take();
  // The table already matches Widget, so both creation calls must leave the columns and the stored
  // row as they are.
  store_->CreateTable(ctx, project_, "widget", Widget{});  // exists whole: nothing changes
  EXPECT_EQ(TableColumns(db(), ctx, t), kWidgetNames);
  store_->CreateEntityTable(ctx, project_, Widget{});
  EXPECT_EQ(TableColumns(db(), ctx, t), kWidgetNames);
  // A count query returns exactly one row.
  EXPECT_EQ(db().Exec({}, "SELECT count(*) FROM " + t.Quoted()).rows.size(), 1u);

  store_->DropTable(project_, "widget");
  EXPECT_FALSE(HasTable(db(), ctx, t));
  // Dropping a table that is gone is not an error.
  EXPECT_NO_THROW(store_->DropTable(project_, "widget"));
  // CreateEntityTable takes the table name from the record type's TableName.
  store_->CreateEntityTable(ctx, project_, Widget{});  // the record's own table
  EXPECT_TRUE(HasTable(db(), ctx, t));

  // DropDB of a namespace that is gone must also succeed, so TearDown can call it unconditionally.
  store_->DropDB(project_);
  EXPECT_NO_THROW(store_->DropDB(project_));
  if (Namespaced()) {
    EXPECT_FALSE(NamespaceExists(project_));
    EXPECT_FALSE(HasTable(db(), ctx, t));
  }
}

// Values without a record type create nothing and run no statement; a value that does not name
// its table is refused where the operation needs the name.
TEST_P(TablesTest, NoRecordTypeNoTable) {
  const Context ctx;
  lines_.Take();
  // A store over the same DB at Info level; any statement it ran would appear in lines_, so an
  // empty log afterwards proves none ran.
  auto debug = std::make_shared<gormdb>(store_->DB()->WithLogLevel(LogLevel::kInfo), 1000);
  // JSON, text, a list of pointers, and an int give no definition, so these calls return without a
  // statement and without throwing.
  debug->CreateTable(ctx, project_, "widget", nlohmann::json::object());
  debug->CreateTable(ctx, project_, "widget", std::string("widget"));
  debug->CreateTable(ctx, project_, "widget", std::vector<Widget*>{});
  debug->UpdateTable(ctx, project_, "widget", nlohmann::json{{"name", "x"}});
  debug->CreateEntityTable(ctx, project_, 42);
  // Under SQLite the namespace calls themselves run nothing, so they belong to the silent group
  // too.
  if (!Namespaced()) {
    debug->CreateDB(project_);
    debug->DropDB(project_);
  }
  EXPECT_TRUE(lines_.Take().empty());
  // The unary plus turns each captureless lambda into a plain function pointer, giving the
  // initializer list one element type. Each of the three operations needs a table name from the
  // record, but gets a list or Unnamed.
  for (auto op : {+[](gormdb& s, const Context& c, const std::string& p) { s.CreateEntityTable(c, p, std::vector<Widget>{}); },
                  +[](gormdb& s, const Context& c, const std::string& p) { s.CreateEntitySchemaTable(c, p, Unnamed{}); },
                  +[](gormdb& s, const Context& c, const std::string& p) { s.CreateSchemaTable(c, p, "widget", Unnamed{}); }}) {
    try {
      op(*store_, ctx, project_);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      // The refusal text is compared exactly, so changing its wording breaks this test.
      EXPECT_STREQ(e.what(), "格式不正确");
    }
  }
  // With a null error and a list, CheckErrAndCreate returns the refusal as an error instead of
  // throwing it.
  EXPECT_EQ(kit::errors::Text(store_->CheckErrAndCreate(ctx, project_, "widget", std::vector<Widget>{}, nullptr)),
            "格式不正确");
  EXPECT_FALSE(HasTable(db(), ctx, T(project_, "widget")));
}

// UpdateTable adds the columns and indexes that a newer record type declares, to a table that
// already holds rows; it creates a missing table.
TEST_P(TablesTest, UpdateTableAddsWhatIsMissing) {
  const Context ctx;
  store_->CreateTable(ctx, project_, "widget", Widget{});
  PhysicalTable t = T(project_, "widget");
  // A row exists before extra is added, so the added NOT NULL column must be accepted on a table
  // that already holds data.
  Insert(t, "a1", "before");
  std::vector<Widget2> none;
  // A pointer to an empty list still supplies Widget2 as its element type.
  store_->UpdateTable(ctx, project_, "widget", &none);  // an empty list: its element type
  auto want = kWidgetNames;
  want.push_back("extra");
  EXPECT_EQ(TableColumns(db(), ctx, t), want);
  EXPECT_TRUE(Has(Indexes(t), "idx_widget_extra"));
  std::vector<Value> row{Value{std::string("a2")}, Value{std::string("after")}, Value{std::string("x")}};
  db().Exec({}, "INSERT INTO " + t.Quoted() + " (id, name, extra) VALUES (?, ?, ?)", row);
  // Both the old row and the new one are present after the change.
  EXPECT_EQ(db().Exec({}, "SELECT id FROM " + t.Quoted()).rows.size(), 2u);
  store_->UpdateTable(ctx, project_, "widget", Widget2{});  // nothing left to add
  EXPECT_EQ(TableColumns(db(), ctx, t), want);

  // gadget does not exist yet, so UpdateTable creates it from Widget.
  store_->UpdateTable(ctx, project_, "gadget", Widget{});
  EXPECT_EQ(TableColumns(db(), ctx, T(project_, "gadget")), kWidgetNames);
}

// The texts of real failures fall into their classes.
TEST_P(TablesTest, RealFailuresFallIntoTheirClasses) {
  const Context ctx;
  const std::string missing = Project("_missing");
  dropped_.push_back(missing);
  // Makes sure the namespace of missing is absent, so the failures below are real ones.
  store_->DropDB(missing);
  // A table of a project without a namespace: the table class (MySQL, PostgreSQL name the table).
  auto err = Failure("SELECT id FROM " + T(missing, "widget").Quoted());
  EXPECT_TRUE(store_->CheckErr(missing, err) == ErrTableNotExist) << kit::errors::Text(err);
  if (Namespaced()) {
    // Creating in a missing namespace: the database class.
    try {
      // Creating in a missing namespace throws ResponseError with code 100030001, and CheckErr on
      // that exception gives the database marker.
      store_->UpdateTable(ctx, missing, "widget", Widget{});
      ADD_FAILURE() << "created without a namespace";
    } catch (const kit::errors::ResponseError& e) {
      EXPECT_EQ(e.Code(), 100030001);
      EXPECT_TRUE(store_->CheckErr(missing, std::current_exception()) == ErrDBNotExist) << e.Error();
    }
  }
  store_->CreateTable(ctx, project_, "widget", Widget{});
  PhysicalTable t = T(project_, "widget");
  // Unknown columns in select, insert and update all fall into the column class.
  err = Failure("SELECT id, extra FROM " + t.Quoted());
  EXPECT_TRUE(store_->CheckErr(project_, err) == ErrUnknownColumn) << kit::errors::Text(err);
  err = Failure("INSERT INTO " + t.Quoted() + " (id, name, extra) VALUES ('a', 'b', 'c')");
  EXPECT_TRUE(store_->CheckErr(project_, err) == ErrUnknownColumn) << kit::errors::Text(err);
  err = Failure("UPDATE " + t.Quoted() + " SET extra = 'c'");
  EXPECT_TRUE(store_->CheckErr(project_, err) == ErrUnknownColumn) << kit::errors::Text(err);
  // A NULL key is a constraint failure with no class, so CheckErr returns the error unchanged.
  err = Failure("INSERT INTO " + t.Quoted() + " (id) VALUES (NULL)");
  EXPECT_TRUE(store_->CheckErr(project_, err) == err) << kit::errors::Text(err);
}

// The repair after a failed statement: what is missing is made, and a missing column asks for
// the statement again.
TEST_P(TablesTest, RepairAfterAFailedStatement) {
  const Context ctx;
  PhysicalTable t = T(project_, "widget");
  auto err = Failure("SELECT id FROM " + t.Quoted());
  // Repairing a missing table creates the record type's own table, widget; the table name argument
  // "ignored" plays no part. Null means nothing is left to report.
  EXPECT_EQ(store_->CheckErrAndCreate(ctx, project_, "ignored", Widget{}, err), nullptr);
  ASSERT_TRUE(HasTable(db(), ctx, t));
  EXPECT_FALSE(HasTable(db(), ctx, T(project_, "ignored")));

  err = Failure("INSERT INTO " + t.Quoted() + " (id, name, extra) VALUES ('a', 'b', 'c')");
  // The missing column is added, and the column marker is returned so the caller runs the
  // statement again, which the insert that follows does.
  EXPECT_TRUE(store_->CheckErrAndCreate(ctx, project_, "widget", Widget2{}, err) == ErrUnknownColumn);
  EXPECT_TRUE(Has(TableColumns(db(), ctx, t), "extra"));
  db().Exec({}, "INSERT INTO " + t.Quoted() + " (id, name, extra) VALUES ('a', 'b', 'c')");

  // The key a is already taken, so this is a duplicate rather than a schema failure, and
  // CheckSchemaErrAndCreate returns it unchanged.
  err = Failure("INSERT INTO " + t.Quoted() + " (id, name, extra) VALUES ('a', 'b', 'c')");  // a duplicate
  EXPECT_TRUE(store_->CheckSchemaErrAndCreate(ctx, project_, "widget", Widget2{}, err) == err);

  if (Namespaced()) {
    // The database class itself: the namespace and the table are made.
    store_->DropDB(project_);
    std::exception_ptr db_missing;
    try {
      store_->UpdateTable(ctx, project_, "widget", Widget{});
    } catch (...) {
      db_missing = std::current_exception();
    }
    // The exception from UpdateTable must be the database class before the repair is tried.
    ASSERT_TRUE(store_->CheckDBErr(project_, db_missing));
    // The repair creates both the namespace and the table and reports nothing left over.
    EXPECT_EQ(store_->CheckSchemaErrAndCreate(ctx, project_, "widget", Widget{}, db_missing), nullptr);
    EXPECT_TRUE(HasTable(db(), ctx, t));
  }
}

// Project ids and table names that look like SQL stay names: the namespace and the table carry
// exactly those names, and nothing else is touched.
TEST_P(TablesTest, HostileNamesStayNames) {
  const Context ctx;
  // A table that must survive every name below, showing that no statement text leaks out of a
  // name.
  const PhysicalTable sentinel = T(project_, "sentinel");
  store_->CreateTable(ctx, project_, "sentinel", Widget{});
  const std::string quote = GetParam() == Dialect::kMySQL ? "`" : "\"";
  // A project id that ends its quoted name and appends statement text, using the dialect's own
  // quote character.
  const std::string hostile_project = "gormdb_h" + quote + "; DROP DATABASE " + project_ + "; --";
  // A dot inside a project id must stay part of one namespace name, and must not select project_.
  const std::string dotted_project = "gormdb_h." + project_;
  const std::string hostile_table = "t" + quote + "; DROP TABLE " + sentinel.Quoted() + "; --";
  // Both projects go to TearDown as well, in case a check stops the loop early.
  dropped_ = {hostile_project, dotted_project};
  for (const std::string& p : dropped_) {
    store_->DropDB(p);
    store_->CreateDB(p);
    EXPECT_TRUE(NamespaceExists(p)) << p;
    // a.b must also be one table name, not a schema and a table.
    for (const std::string& table : {hostile_table, std::string("a.b")}) {
      store_->CreateTable(ctx, p, table, Widget{});
      PhysicalTable t = T(p, table);
      ASSERT_TRUE(HasTable(db(), ctx, t)) << t.Text();
      EXPECT_EQ(TableColumns(db(), ctx, t), kWidgetNames);
      // Insert runs before UpdateTable, so extra is added to a table that holds a row.
      Insert(t, "a1", "x");
      store_->UpdateTable(ctx, p, table, Widget2{});
      EXPECT_TRUE(Has(TableColumns(db(), ctx, t), "extra"));
      store_->DropTable(p, table);
      EXPECT_FALSE(HasTable(db(), ctx, t));
    }
    store_->DropDB(p);
    if (Namespaced()) {
      EXPECT_FALSE(NamespaceExists(p));
    }
  }
  // The sentinel table and project_'s namespace outlive everything above.
  EXPECT_TRUE(HasTable(db(), ctx, sentinel));
  EXPECT_TRUE(NamespaceExists(project_));

  // The server's own namespaces are no projects.
  const char* system = GetParam() == Dialect::kMySQL ? "mysql" : "pg_catalog";
  if (Namespaced()) {
    // Both calls are refused with ResponseError, and the namespace is still there afterwards.
    EXPECT_THROW(store_->DropDB(system), kit::errors::ResponseError);
    EXPECT_THROW(store_->CreateTable(ctx, system, "widget", Widget{}), kit::errors::ResponseError);
    EXPECT_TRUE(NamespaceExists(system));
  } else {
    // A table name that begins with sqlite_ is refused, and so is dropping SQLite's catalog table.
    EXPECT_THROW(store_->CreateTable(ctx, project_, "sqlite_widget", Widget{}), kit::errors::ResponseError);
    EXPECT_ANY_THROW(store_->DropTable(project_, "sqlite_master"));
  }
}

// Tasks that run into the same missing namespace, table and column repair side by side.
TEST_P(TablesTest, RepairsSideBySide) {
  // Four threads run the same creations at once; each one must finish without throwing, whoever
  // makes the namespace, tables and column first.
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([&] {
      try {
        const Context ctx;
        store_->CreateDB(project_);
        store_->CreateTable(ctx, project_, "widget", Widget{});
        store_->UpdateTable(ctx, project_, "widget", Widget2{});
        store_->UpdateTable(ctx, project_, "gadget", Widget2{});
      } catch (const std::exception& e) {
        // The count is also checked outside the threads, so no failure is lost.
        ++failures;
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(Has(TableColumns(db(), {}, T(project_, "widget")), "extra"));
  EXPECT_TRUE(Has(TableColumns(db(), {}, T(project_, "gadget")), "extra"));
}

// A table created again brings an older one up to its record type: the missing column and
// indexes are added and every row is kept, also when rows block a unique index (logged with the
// table and the index), which a later creation makes once they no longer do.
TEST_P(TablesTest, CreatingAnExistingTableMendsItAndKeepsEveryRow) {
  const Context ctx;
  store_->CreateTable(ctx, project_, "widget", Widget{});
  const PhysicalTable t = T(project_, "widget");
  const std::string unique = "idx_widget_name";
  // Drops the unique index by hand so that duplicate names can be stored. The DROP INDEX form
  // differs: MySQL names the table, PostgreSQL qualifies the index with the table's schema, and
  // SQLite takes the bare name.
  switch (GetParam()) {
    case Dialect::kMySQL: db().Exec({}, "DROP INDEX `" + unique + "` ON " + t.Quoted()); break;
    case Dialect::kPostgres: db().Exec({}, "DROP INDEX \"" + project_ + "\".\"" + unique + "\""); break;
    case Dialect::kSQLite: db().Exec({}, "DROP INDEX \"" + unique + "\""); break;
  }
  Insert(t, "a1", "same");
  Insert(t, "a2", "same");
  {
    // Captures the log only while the creation runs; the expected message names both the index and
    // the table.
    kit::sync::testing::LogCapture logs;
    store_->CreateTable(ctx, project_, "widget", Widget2{});
    EXPECT_NE(logs.Text().find("unique index " + unique + " of table " + t.Text() + " cannot be made"),
              std::string::npos)
        << logs.Text();
  }
  // extra and its index are added even though the unique index cannot be made, and both duplicate
  // rows remain.
  EXPECT_TRUE(Has(TableColumns(db(), ctx, t), "extra"));
  EXPECT_TRUE(Has(Indexes(t), "idx_widget_extra"));
  EXPECT_FALSE(Has(Indexes(t), unique));
  EXPECT_EQ(db().Exec({}, "SELECT id FROM " + t.Quoted()).rows.size(), 2u);

  // Once the duplicate is gone, creating the table again builds the missing unique index, and a
  // new duplicate is refused.
  db().Exec({}, "DELETE FROM " + t.Quoted() + " WHERE id = 'a2'");
  store_->CreateTable(ctx, project_, "widget", Widget{});
  EXPECT_TRUE(Has(Indexes(t), unique));
  EXPECT_ANY_THROW(Insert(t, "a3", "same"));
}

// PostgreSQL makes a table and its indexes in one transaction: a write of another session that
// comes after the CREATE TABLE finds no table, instead of rows that block the unique index.
TEST_P(TablesTest, ANewTableHasItsUniqueIndexBeforeAnyRow) {
  // Only PostgreSQL can run table and index creation in one transaction.
  if (GetParam() != Dialect::kPostgres) GTEST_SKIP() << "MySQL commits every table statement; SQLite has one writer";
  store_->CreateDB(project_);
  const PhysicalTable t = T(project_, "widget");
  // A second connection, so its writes come from another session.
  auto other = driver::OpenPostgres({}, testing::PostgresConninfo());
  std::vector<std::string> duplicates;  // what the other session's writes did
  std::mutex mu;
  // The log callback fires on the CREATE TABLE line. From the other session it tries two rows with
  // the same name, and records either "stored" or the error text. mu guards the list.
  auto store = std::make_shared<gormdb>(
      std::make_shared<DB>(Dialect::kPostgres,
                           [](const Context& c) { return driver::OpenPostgres(c, testing::PostgresConninfo()); },
                           StatementLog(LogLevel::kInfo,
                                        [&](std::string_view line) {
                                          if (line.find("CREATE TABLE") == std::string_view::npos) return;
                                          std::lock_guard lock(mu);
                                          for (const char* id : {"d1", "d2"}) {
                                            try {
                                              other->Exec({}, "INSERT INTO " + t.Quoted() +
                                                                  " (id, name) VALUES ('" + id + "', 'same')");
                                              duplicates.push_back("stored");
                                            } catch (const std::exception& e) {
                                              duplicates.push_back(e.what());
                                            }
                                          }
                                        })),
      1000);
  store->CreateTable(Context{}, project_, "widget", Widget{});
  EXPECT_TRUE(Has(Indexes(t), "idx_widget_name"));
  // Exactly one CREATE TABLE line was logged, so exactly two attempts were recorded.
  ASSERT_EQ(duplicates.size(), 2u) << ::testing::PrintToString(duplicates);
  // Neither write got in, and the table is empty once the unique index exists.
  for (const auto& d : duplicates) EXPECT_NE(d, "stored");
  EXPECT_TRUE(db().Exec({}, "SELECT id FROM " + t.Quoted()).rows.empty());
}

// A store over a transaction runs its statements inside it. On MySQL, which commits an open
// transaction before a table or database statement, it refuses those (and the repairs that
// need them) and runs nothing, so what the transaction wrote stays undone.
TEST_P(TablesTest, TransactionStoreRunsInside) {
  const Context ctx;
  const bool mysql = GetParam() == Dialect::kMySQL;
  store_->CreateTable(ctx, project_, "widget", Widget{});
  const PhysicalTable t = T(project_, "widget");
  // The op named CreateDB makes project_ + "_x"; TearDown drops it if it survives.
  dropped_.push_back(project_ + "_x");
  // Captured before any transaction; it is the column failure fed to the repair op below.
  const std::exception_ptr missingColumn = Failure("INSERT INTO " + t.Quoted() + " (id, name, extra) VALUES ('z', 'z', 'z')");
  const std::vector<std::pair<std::string, std::function<void(gormdb&)>>> ops = {
      {"CreateTable", [&](gormdb& s) { s.CreateTable(ctx, project_, "gadget", Widget{}); }},
      {"UpdateTable", [&](gormdb& s) { s.UpdateTable(ctx, project_, "widget", Widget2{}); }},
      {"DropTable", [&](gormdb& s) { s.DropTable(project_, "gadget"); }},
      {"CreateDB", [&](gormdb& s) { s.CreateDB(project_ + "_x"); }},
      {"DropDB", [&](gormdb& s) { s.DropDB(project_ + "_x"); }},
      {"the repair after a missing column", [&](gormdb& s) {
         // The repair counts as done when it returns the column marker, its retry signal; any
         // other result is rethrown as a failure of the op.
         std::exception_ptr r = s.CheckSchemaErrAndCreate(ctx, project_, "widget", Widget2{}, missingColumn);
         if (r != ErrUnknownColumn) std::rethrow_exception(r);
       }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    // A fresh transaction for each op, with a row written inside it before the op runs.
    auto tx = store_->DB()->Begin(ctx);
    gormdb inside(*tx);
    // The store built over a transaction reports 0 from queryMaxLength.
    EXPECT_EQ(inside.queryMaxLength(), 0);
    tx->Exec(ctx, "INSERT INTO " + t.Quoted() + " (id, name) VALUES ('a0', 'a0')");
    // MySQL refuses the op with ResponseError and runs nothing, so its transaction is still open.
    // PostgreSQL and SQLite run the op inside the transaction.
    if (mysql) {
      EXPECT_THROW(op(inside), kit::errors::ResponseError);
    } else {
      EXPECT_NO_THROW(op(inside));
    }
    // After the rollback, a0 is gone, so no table or database statement committed the transaction
    // early.
    tx->Rollback(ctx);
    EXPECT_TRUE(db().Exec({}, "SELECT id FROM " + t.Quoted()).rows.empty());
  }
  // What ran inside went with the rollback.
  EXPECT_FALSE(HasTable(db(), ctx, T(project_, "gadget")));
  EXPECT_EQ(TableColumns(db(), ctx, t), kWidgetNames);
}

// DialectName names the parameters; Project cuts that suffix off at '/', so every dialect uses the
// same project name.
INSTANTIATE_TEST_SUITE_P(Dialects, TablesTest,
                         ::testing::Values(Dialect::kSQLite, Dialect::kPostgres, Dialect::kMySQL),
                         testing::DialectName());

}  // namespace
}  // namespace gormdb
