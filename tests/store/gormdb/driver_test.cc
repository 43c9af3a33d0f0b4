// The thin drivers against real databases: one suite, run for every dialect.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <thread>

#include "kit/contextx/context.h"
#include "store/gormdb/driver.h"
#include "store/gormdb/support.h"

namespace gormdb::driver {
namespace {

using namespace std::chrono_literals;
using kit::contextx::Context;
using testing::TempDir;

// Each test runs once per dialect on a fresh table. Open returns null for PostgreSQL or MySQL when
// their TEST_ environment variables are missing, and that instance then fails at SetUp's
// assertion.
class DriverTest : public ::testing::TestWithParam<Dialect> {
 protected:
  std::unique_ptr<Connection> Open() {
    Context ctx;
    switch (GetParam()) {
      case Dialect::kSQLite:
        // SQLite uses a new file in the per-test temporary directory.
        return OpenSQLite(ctx, (dir_.path() / "driver.db").string());
      case Dialect::kPostgres:
        return OpenTestPostgres(ctx);
      case Dialect::kMySQL:
        return OpenTestMySQL(ctx);
    }
    // Reached only for a Dialect value outside the three cases.
    return nullptr;
  }

  static std::unique_ptr<Connection> OpenTestPostgres(const Context& ctx);
  static std::unique_ptr<Connection> OpenTestMySQL(const Context& ctx);

  // sql with the table rt renamed after the test, so that tests running side by side on one
  // server keep apart.
  std::string T(std::string sql) const {
    // The test name keeps only the part before the first '/', which drops the dialect suffix, and
    // is lower-cased. For example, BoundValuesRoundTrip/SQLite gives rt_boundvaluesroundtrip.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "rt_" + std::string(info->name());
    name = name.substr(0, name.find('/'));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
    std::string out;
    for (size_t i = 0; i < sql.size(); ++i) {
      // A match needs a string edge or a non-word character on both sides, so start, art and rt_x
      // stay unchanged. ++i skips the second letter. Text inside string literals is rewritten too,
      // which is why the injection-looking name goes through T both when stored and when looked
      // up.
      if (sql.compare(i, 2, "rt") == 0 && (i == 0 || !word(sql[i - 1])) &&
          (i + 2 == sql.size() || !word(sql[i + 2]))) {
        out += name;
        ++i;
      } else {
        out += sql[i];
      }
    }
    return out;
  }

  void SetUp() override {
    conn_ = Open();
    ASSERT_NE(conn_, nullptr);
    // The drop comes first so that a table left by an earlier failed run on a shared server does
    // not break the create.
    conn_->Exec({}, T("DROP TABLE IF EXISTS rt"));
    conn_->Exec({}, CreateTable());
  }
  void TearDown() override {
    // A connection that reports Broken is not used for the drop.
    if (conn_ && !conn_->Broken()) conn_->Exec({}, T("DROP TABLE IF EXISTS rt"));
  }

  std::string CreateTable() const {
    switch (GetParam()) {
      case Dialect::kSQLite:
        // The column types are chosen per dialect so that each column comes back as the Kind
        // asserted in BoundValuesRoundTrip.
        return T("CREATE TABLE rt (id INTEGER PRIMARY KEY, name TEXT, n BIGINT, f DOUBLE, "
               "b BOOLEAN, at DATETIME, data BLOB)");
      case Dialect::kPostgres:
        return T("CREATE TABLE rt (id BIGINT PRIMARY KEY, name TEXT, n BIGINT, f DOUBLE PRECISION, "
               "b BOOLEAN, at TIMESTAMPTZ, data BYTEA)");
      case Dialect::kMySQL:
        return T("CREATE TABLE rt (id BIGINT PRIMARY KEY, name LONGTEXT, n BIGINT, f DOUBLE, "
               "b BOOLEAN, at DATETIME(6), data LONGBLOB) DEFAULT CHARSET=utf8mb4");
    }
    return {};
  }

  // A statement that runs far longer than any test waits.
  std::string LongStatement() const {
    switch (GetParam()) {
      case Dialect::kSQLite:
        // The recursion has no end condition, so the statement only stops when it is interrupted.
        return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
               "SELECT count(*) FROM c";
      case Dialect::kPostgres:
        return "SELECT pg_sleep(60)";
      case Dialect::kMySQL:
        return "SELECT SLEEP(60)";
    }
    return {};
  }

  TempDir dir_;
  std::unique_ptr<Connection> conn_;
};

TEST_P(DriverTest, PingAndDialect) {
  conn_->Ping({});
  EXPECT_EQ(conn_->dialect(), GetParam());
  EXPECT_FALSE(conn_->Broken());
}

// Texts that would change a statement if they were written into it come back as written.
TEST_P(DriverTest, BoundValuesRoundTrip) {
  // Row 1 holds quotes, a backslash and bytes 0, 1 and 255. Its integer is 2^53+1, which a double
  // cannot hold exactly. Row 2 holds multi-byte text, an extreme double, a UTC time and empty
  // bytes. Row 3 is all nulls.
  struct Row {
    std::int64_t id;
    Value name, n, f, b, at, data;
  };
  const auto at = kit::timex::Time::Date(2024, 3, 15, 10, 30, 5, 123456000, kit::timex::Location::Local());
  const std::vector<Row> rows = {
      {1, std::string("O'Brien \"quoted\" `tick` back\\slash"), std::int64_t{-9007199254740993},
       0.1, true, at, Bytes{std::string("\0\x01\xff", 3)}},
      {2, std::string("温度℃ ünïcödé 😀"), std::int64_t{0}, -2.5e300, false,
       kit::timex::Time::Date(1999, 12, 31, 23, 59, 59, 0, kit::timex::Location::UTC()), Bytes{}},
      {3, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{},
       std::monostate{}},
      {4, std::string(T("x'); DROP TABLE rt; --")), std::int64_t{42}, 1.0, true, at,
       Bytes{"?"}},
  };
  // One prepared statement is executed for every row, and each execution must report exactly one
  // row affected.
  auto insert = conn_->Prepare({}, T("INSERT INTO rt (id, name, n, f, b, at, data) VALUES (?, ?, ?, ?, ?, ?, ?)"));
  for (const Row& r : rows) {
    std::vector<Value> p = {r.id, r.name, r.n, r.f, r.b, r.at, r.data};
    EXPECT_EQ(insert->Execute({}, p).rows_affected, 1);
  }

  Result got = conn_->Exec({}, T("SELECT id, name, n, f, b, at, data FROM rt ORDER BY id"));
  ASSERT_EQ(got.columns.size(), 7u);
  EXPECT_EQ(got.columns[1].name, "name");
  EXPECT_EQ(got.columns[0].kind, Kind::kInt);
  EXPECT_EQ(got.columns[1].kind, Kind::kText);
  EXPECT_EQ(got.columns[2].kind, Kind::kInt);
  EXPECT_EQ(got.columns[3].kind, Kind::kFloat);
  EXPECT_EQ(got.columns[4].kind, Kind::kBool);
  EXPECT_EQ(got.columns[5].kind, Kind::kTime);
  EXPECT_EQ(got.columns[6].kind, Kind::kBytes);
  ASSERT_EQ(got.rows.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& g = got.rows[i];
    const Row& w = rows[i];
    EXPECT_EQ(std::get<std::int64_t>(g[0]), w.id);
    EXPECT_TRUE(SameValue(g[1], w.name)) << Describe(g[1]);
    EXPECT_TRUE(SameValue(g[2], w.n)) << Describe(g[2]);
    EXPECT_TRUE(SameValue(g[3], w.f)) << Describe(g[3]);
    EXPECT_TRUE(SameValue(g[4], w.b)) << Describe(g[4]);
    // Times are compared with Equal, which compares instants, so a row written in UTC passes
    // whatever location it comes back in.
    if (IsNull(w.at)) {
      EXPECT_TRUE(IsNull(g[5]));
    } else {
      ASSERT_TRUE(std::holds_alternative<kit::timex::Time>(g[5])) << g[5].index();
      EXPECT_TRUE(std::get<kit::timex::Time>(g[5]).Equal(std::get<kit::timex::Time>(w.at)))
          << std::get<kit::timex::Time>(g[5]).String();
    }
    EXPECT_TRUE(SameValue(g[6], w.data)) << Describe(g[6]);
  }
  // The injection-looking text stayed data: the table is still there, and a look-up by a
  // classic always-true text finds nothing.
  Result none = conn_->Exec({}, T("SELECT count(*) FROM rt WHERE name = ?"), std::vector<Value>{std::string("' OR '1'='1")});
  EXPECT_TRUE(SameValue(none.rows.at(0).at(0), Value{std::int64_t{0}}));
  Result one = conn_->Exec({}, T("SELECT name FROM rt WHERE name = ?"), std::vector<Value>{std::string(T("x'); DROP TABLE rt; --"))});
  ASSERT_EQ(one.rows.size(), 1u);
}

TEST_P(DriverTest, UpdateCountsAndArgumentCount) {
  // Both rows get n = 5, so the update that follows must report 2 affected rows and no result
  // columns.
  conn_->Exec({}, T("INSERT INTO rt (id, n) VALUES (?, ?), (?, ?)"),
              std::vector<Value>{std::int64_t{1}, std::int64_t{5}, std::int64_t{2}, std::int64_t{5}});
  Result r = conn_->Exec({}, T("UPDATE rt SET n = ? WHERE n = ?"), std::vector<Value>{std::int64_t{6}, std::int64_t{5}});
  EXPECT_EQ(r.rows_affected, 2);
  EXPECT_TRUE(r.columns.empty());
  try {
    // A statement with one placeholder and no values must fail with exactly this message.
    conn_->Exec({}, T("SELECT id FROM rt WHERE id = ?"), std::vector<Value>{});
    ADD_FAILURE() << "no error";
  } catch (const DriverError& e) {
    EXPECT_STREQ(e.what(), "sql: expected 1 arguments, got 0");
  }
  // Two statements in one text are refused.
  EXPECT_THROW(conn_->Exec({}, "SELECT 1; SELECT 2"), DriverError);
}

TEST_P(DriverTest, Transactions) {
  EXPECT_FALSE(conn_->InTransaction());
  conn_->Begin({});
  EXPECT_TRUE(conn_->InTransaction());
  conn_->Exec({}, T("INSERT INTO rt (id) VALUES (?)"), std::vector<Value>{std::int64_t{1}});
  EXPECT_TRUE(conn_->InTransaction());
  conn_->Rollback({});
  EXPECT_FALSE(conn_->InTransaction());
  conn_->Begin({});
  conn_->Exec({}, T("INSERT INTO rt (id) VALUES (?)"), std::vector<Value>{std::int64_t{2}});
  conn_->Commit({});
  EXPECT_FALSE(conn_->InTransaction());
  conn_->Exec({}, T("INSERT INTO rt (id) VALUES (?)"), std::vector<Value>{std::int64_t{3}});
  EXPECT_FALSE(conn_->InTransaction());
  Result r = conn_->Exec({}, T("SELECT id FROM rt ORDER BY id"));
  // Only id 2, which was committed, and id 3, which ran outside a transaction, remain. Id 1 was
  // rolled back.
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_TRUE(SameValue(r.rows[0][0], Value{std::int64_t{2}}));

  // A statement fails inside a transaction and the caller commits all the same: the commit
  // reports what happened (PostgreSQL rolls such a transaction back; the others keep the rest).
  conn_->Begin({});
  conn_->Exec({}, T("INSERT INTO rt (id) VALUES (?)"), std::vector<Value>{std::int64_t{4}});
  // Id 2 already exists, so this insert fails inside the open transaction.
  EXPECT_THROW(conn_->Exec({}, T("INSERT INTO rt (id) VALUES (?)"), std::vector<Value>{std::int64_t{2}}), DriverError);
  bool committed = true;
  try {
    conn_->Commit({});
  } catch (const DriverError&) {
    committed = false;
  }
  // PostgreSQL reports the failure at commit, while the other dialects commit id 4. In both cases
  // the transaction is over afterwards.
  EXPECT_EQ(committed, GetParam() != Dialect::kPostgres);
  EXPECT_FALSE(conn_->InTransaction());
  EXPECT_EQ(conn_->Exec({}, T("SELECT id FROM rt WHERE id = 4")).rows.size(), committed ? 1u : 0u);
}

TEST_P(DriverTest, ErrorTextsCarryTheClassMarkers) {
  try {
    // The error text must keep the server's own marker: the SQLite message text, the PostgreSQL
    // SQLSTATE, or the MySQL error number.
    conn_->Exec({}, "SELECT * FROM no_such_table_here");
    ADD_FAILURE() << "no error";
  } catch (const DriverError& e) {
    std::string text = e.what();
    switch (GetParam()) {
      case Dialect::kSQLite: EXPECT_NE(text.find("no such table:"), std::string::npos) << text; break;
      case Dialect::kPostgres: EXPECT_NE(text.find("(SQLSTATE 42P01)"), std::string::npos) << text; break;
      case Dialect::kMySQL:
        EXPECT_NE(text.find("Error 1146: Table"), std::string::npos) << text;
        EXPECT_NE(text.find("doesn't exist"), std::string::npos) << text;
        break;
    }
  }
}

// A statement outlives its caller's deadline: it is stopped at the server, the call fails with
// the context's error, and the connection is given up.
TEST_P(DriverTest, ContextEndStopsARunningStatement) {
  // A 300 ms deadline is set against a statement of 60 s or longer. The check that the call
  // returns within 20 s shows the statement was stopped, not run to its end.
  auto [ctx, cancel] = kit::contextx::WithTimeout(Context(), 300ms);
  auto start = std::chrono::steady_clock::now();
  try {
    conn_->Exec(ctx, LongStatement());
    ADD_FAILURE() << "the statement ran to its end";
  } catch (const kit::contextx::ContextError& e) {
    EXPECT_EQ(e.Kind(), kit::contextx::ErrKind::kDeadlineExceeded);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // A connection stopped mid-statement must report Broken, so TearDown would skip its drop.
  EXPECT_TRUE(conn_->Broken());
  // A cancelled context stops a statement before it starts.
  auto [done, stop] = kit::contextx::WithCancel(Context());
  stop();
  auto fresh = Open();
  // An already-cancelled context fails the call before it runs. The following Ping shows the
  // connection is still usable, and moving it into conn_ gives TearDown a working connection.
  EXPECT_THROW(fresh->Exec(done, "SELECT 1"), kit::contextx::ContextError);
  fresh->Ping({});
  conn_ = std::move(fresh);
}

std::unique_ptr<Connection> DriverTest::OpenTestPostgres(const Context& ctx) {
  // Without all four variables the connection is null and this dialect's instances fail in SetUp.
  if (!testing::HaveEnv({"TEST_PG_HOST", "TEST_PG_PORT", "TEST_PG_USER", "TEST_PG_PASSWORD"})) return nullptr;
  return OpenPostgres(ctx, testing::PostgresConninfo());
}
std::unique_ptr<Connection> DriverTest::OpenTestMySQL(const Context& ctx) {
  if (!testing::HaveEnv({"TEST_MYSQL_HOST", "TEST_MYSQL_PORT", "TEST_MYSQL_USER", "TEST_MYSQL_PASSWORD"})) return nullptr;
  return OpenMySQL(ctx, ParseMySQLDSN(testing::MySQLDSN()));
}

INSTANTIATE_TEST_SUITE_P(Dialects, DriverTest, ::testing::Values(Dialect::kSQLite, Dialect::kPostgres, Dialect::kMySQL),
                         testing::DialectName());

// The connections of one pool on a SQLite file: the log mode lets a reader pass an open write;
// writers wait for each other's turn (the queue of this process, the file's lock for another
// process) instead of failing, and a waiter whose context ends gives up with that context's
// error and writes nothing.
TEST(SQLiteWriters, WaitTheirTurnAndGiveUpWithTheirContext) {
  TempDir dir;
  const std::string path = (dir.path() / "writers.db").string();
  SQLiteOptions pool;
  // a and b share this writer queue, and elsewhere has none, so it can only meet the file's lock.
  pool.writers = NewSQLiteWriters();
  auto a = OpenSQLite({}, path, pool);
  auto b = OpenSQLite({}, path, pool);
  auto elsewhere = OpenSQLite({}, path);  // as another process's connection: no shared queue
  // The journal mode read back must be wal, which is what lets b read while a's write is open.
  EXPECT_EQ(std::get<std::string>(b->Exec({}, "PRAGMA journal_mode").rows.at(0).at(0)), "wal");
  a->Exec({}, "CREATE TABLE w (id INTEGER PRIMARY KEY, who TEXT)");
  auto count = [&] { return std::get<std::int64_t>(b->Exec({}, "SELECT COUNT(*) FROM w").rows.at(0).at(0)); };

  // The same sequence runs once with a waiter from the same pool and once with a connection
  // outside it.
  for (Connection* waiter : {b.get(), elsewhere.get()}) {
    SCOPED_TRACE(waiter == b.get() ? "same pool" : "another process");
    const std::int64_t before = count();
    a->Begin({});
    a->Exec({}, "INSERT INTO w (who) VALUES ('a')");
    EXPECT_EQ(count(), before) << "a reader passes the open write and sees the last commit";
    {
      auto bounded = kit::contextx::WithTimeout(Context(), 50ms);
      // While a holds the write, this bounded waiter must fail with its context's error. The final
      // count checks that it inserted nothing.
      EXPECT_THROW(waiter->Exec(bounded.ctx, "INSERT INTO w (who) VALUES ('gave up')"), kit::contextx::ContextError);
    }
    std::exception_ptr failed;
    // This insert waits until a commits. Any exception is carried out of the thread in failed,
    // because it cannot be asserted inside the thread.
    std::thread second([&] {
      try {
        auto bounded = kit::contextx::WithTimeout(Context(), 60s);
        waiter->Exec(bounded.ctx, "INSERT INTO w (who) VALUES ('second')");
      } catch (...) {
        failed = std::current_exception();
      }
    });
    a->Commit({});
    second.join();
    EXPECT_FALSE(failed) << "the waiting write runs once the first one is committed";
    // The count rises by two: a's row and the second writer's row.
    EXPECT_EQ(count(), before + 2);
  }
  EXPECT_EQ(std::get<std::int64_t>(b->Exec({}, "SELECT COUNT(*) FROM w WHERE who = 'gave up'").rows.at(0).at(0)), 0);
}

// Closing the writers while another connection still reads from the log (as one that did not
// come back in time would): the log cannot be emptied, and the failure names the -wal file.
TEST(SQLiteWriters, AMergeThatCannotFinishNamesTheLog) {
  TempDir dir;
  const std::string path = (dir.path() / "unmerged.db").string();
  SQLiteOptions pool;
  pool.writers = NewSQLiteWriters();
  auto writer = OpenSQLite({}, path, pool);
  writer->Exec({}, "CREATE TABLE u (id INTEGER PRIMARY KEY)");
  writer->Exec({}, "INSERT INTO u (id) VALUES (1)");
  auto reader = OpenSQLite({}, path);
  // The reader's open transaction keeps its snapshot of the log. Resetting the writer leaves the
  // pool's writers with a log they cannot empty.
  reader->Exec({}, "BEGIN");
  reader->Exec({}, "SELECT count(*) FROM u");  // holds its snapshot of the log
  writer.reset();
  try {
    // Closing must throw, and the message must contain the path with -wal appended.
    CloseSQLiteWriters(*pool.writers);
    ADD_FAILURE() << "a log still in use was taken as merged";
  } catch (const DriverError& e) {
    EXPECT_NE(std::string(e.what()).find(path + "-wal"), std::string::npos) << e.what();
  }
}

TEST(SQLiteWriters, SynchronousLevelOfTheConnection) {
  TempDir dir;
  for (bool full : {false, true}) {
    SQLiteOptions options;
    options.fullSync = full;
    // The same file is reopened for each setting, and the setting must show in the connection's
    // own synchronous level.
    auto conn = OpenSQLite({}, (dir.path() / "sync.db").string(), options);
    // 1: NORMAL, 2: FULL
    EXPECT_EQ(std::get<std::int64_t>(conn->Exec({}, "PRAGMA synchronous").rows.at(0).at(0)), full ? 2 : 1);
  }
}

TEST(NumberPlaceholders, SkipsQuotedTextsAndComments) {
  // Only a bare ? becomes $n, numbered in order of appearance. A ? inside single quotes, double
  // quotes, a line comment, dollar-quoted text or a block comment is kept.
  EXPECT_EQ(NumberPlaceholders("SELECT ? , '?' , \"a?\" , ? -- ?\n, $x$ ? $x$, /* ? */ ?"),
            "SELECT $1 , '?' , \"a?\" , $2 -- ?\n, $x$ ? $x$, /* ? */ $3");
  // A doubled quote does not end the literal, so the ? inside it is kept.
  EXPECT_EQ(NumberPlaceholders("a = 'it''s ?' AND b = ?"), "a = 'it''s ?' AND b = $1");
}

TEST(QuoteIdentifier, DoublesTheDialectsQuote) {
  // Only the dialect's own quote character is doubled: the backtick for MySQL and the double quote
  // for the others. An empty name gives two quote characters.
  EXPECT_EQ(QuoteIdentifier(Dialect::kMySQL, "p`1"), "`p``1`");
  EXPECT_EQ(QuoteIdentifier(Dialect::kPostgres, "p\"1`"), "\"p\"\"1`\"");
  EXPECT_EQ(QuoteIdentifier(Dialect::kSQLite, ""), "\"\"");
}

TEST(MySQLDSN, ReadsTheConnectionText) {
  // The user ends at the first ':' and the password at the '@' before the network part, so the
  // password may contain ':', '@' and '/'. loc=Local sets local_time, and timeout=1m30s becomes
  // 90.
  MySQLOptions o = ParseMySQLDSN("root:p:a@b/c@tcp(db.local:3307)/proj?charset=utf8mb4&parseTime=True&loc=Local&timeout=1m30s");
  EXPECT_EQ(o.user, "root");
  EXPECT_EQ(o.password, "p:a@b/c");
  EXPECT_EQ(o.net, "tcp");
  EXPECT_EQ(o.host, "db.local");
  EXPECT_EQ(o.port, 3307u);
  EXPECT_EQ(o.dbname, "proj");
  EXPECT_TRUE(o.local_time);
  EXPECT_EQ(o.connect_timeout, 90u);
  // The form the settings write when Parameters is empty.
  o = ParseMySQLDSN("u:@tcp(127.0.0.1:0)/?");
  EXPECT_EQ(o.password, "");
  EXPECT_EQ(o.dbname, "");
  // Each malformed or unsupported text must throw, and no error message may repeat the password.
  for (const char* bad : {"u:secret@tcp(h:3306)db", "u:secret@tcp(h:x)/db", "u:secret@tcp(h:3306/db",
                          "u:secret@tcp(h:3306)/db?sql_mode=x", "u:secret@tcp(h:3306)/db?loc=Mars"}) {
    try {
      ParseMySQLDSN(bad);
      ADD_FAILURE() << bad;
    } catch (const DriverError& e) {
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
}

TEST(SQLTime, ReadsTheForms) {
  using kit::timex::Location;
  using kit::timex::Time;
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"2024-03-15 10:30:05", Time::Date(2024, 3, 15, 10, 30, 5, 0, Location::UTC())},
      {"2024-03-15T10:30:05.5Z", Time::Date(2024, 3, 15, 10, 30, 5, 500000000, Location::UTC())},
      {"2024-03-15 10:30:05+08", Time::Date(2024, 3, 15, 2, 30, 5, 0, Location::UTC())},
      {"2024-03-15 10:30:05.123456-05:30", Time::Date(2024, 3, 15, 16, 0, 5, 123456000, Location::UTC())},
      {"2024-03-15", Time::Date(2024, 3, 15, 0, 0, 0, 0, Location::UTC())},
  };
  for (const auto& c : cases) {
    Time got = ParseSQLTime(c.text, Location::UTC());
    EXPECT_TRUE(got.Equal(c.want)) << c.text << " -> " << got.String();
    // Whatever offset the text carries, the returned time's location reports kLocal.
    EXPECT_EQ(got.location().kind(), Location::Kind::kLocal);
  }
  EXPECT_THROW(ParseSQLTime("15/03/2024", Location::UTC()), DriverError);
  Time t = Time::Date(2024, 3, 15, 10, 30, 5, 120000000, Location::Fixed("", 8 * 3600));
  // Trailing zeros of the fraction are dropped, so .120 becomes .12, and the offset is written as
  // +08:00. Parsing the text back gives the same instant.
  EXPECT_EQ(FormatSQLTime(t), "2024-03-15 10:30:05.12+08:00");
  EXPECT_TRUE(ParseSQLTime(FormatSQLTime(t), Location::UTC()).Equal(t));
}

}  // namespace
}  // namespace gormdb::driver
