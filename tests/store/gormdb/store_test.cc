// The store built from its settings, for every dialect: opening, ping, pool limits, statement
// log, clean-up, and the failures of bad settings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <utility>

#include "kit/entitys/flow.h"
#include "store/gormdb/gormdb.h"
#include "store/gormdb/support.h"

namespace gormdb {
namespace {

using namespace std::chrono_literals;
using driver::Dialect;
using driver::Value;
using kit::contextx::Context;
using testing::Lines;
using testing::TempDir;

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += l + "\n";
  return s;
}

class StoreTest : public ::testing::TestWithParam<Dialect> {
 protected:
  DBConfig Settings() { return testing::StoreSettings(GetParam(), dir_); }

  // The store's handle.
  static const std::shared_ptr<DB>& Handle(const NewDBResult& r) {
    auto* store = dynamic_cast<gormdb*>(r.client.get());
    EXPECT_NE(store, nullptr);
    return store->DB();
  }

  std::string SleepStatement(double seconds) const {
    switch (GetParam()) {
      case Dialect::kPostgres: return "SELECT pg_sleep(" + std::to_string(seconds) + ")";
      case Dialect::kMySQL: return "SELECT SLEEP(" + std::to_string(seconds) + ")";
      case Dialect::kSQLite: return {};
    }
    return {};
  }

  TempDir dir_;
};

TEST_P(StoreTest, OpensFromTheSettingsAndClosesAtCleanUp) {
  DBConfig c = Settings();
  c.QueryMaxLength = -5;
  c.TablePrefix = "pre_";
  c.EnableAutoMigrate = true;
  NewDBResult r = NewDB(c);
  ASSERT_TRUE(r.client);
  ASSERT_TRUE(r.cleanup);
  auto* store = dynamic_cast<gormdb*>(r.client.get());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->queryMaxLength(), 1000);
  const auto& db = store->DB();
  EXPECT_EQ(db->dialect(), GetParam());
  EXPECT_EQ(db->DialectName(), GetParam() == Dialect::kSQLite     ? "sqlite"
                               : GetParam() == Dialect::kPostgres ? "postgres"
                                                                  : "mysql");
  if (GetParam() == Dialect::kSQLite) {
    // The file's folder was created before opening.
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "data" / "db"));
  }
  // A table named as given: the prefix is not applied.
  db->Exec({}, "DROP TABLE IF EXISTS plain_name");
  db->Exec({}, "CREATE TABLE plain_name (id VARCHAR(20))");
  db->Exec({}, "INSERT INTO plain_name (id) VALUES (?)", std::vector<Value>{std::string("a")});
  EXPECT_EQ(db->Exec({}, "SELECT id FROM plain_name").rows.size(), 1u);
  db->Exec({}, "DROP TABLE plain_name");

  c.QueryMaxLength = 7;
  NewDBResult r7 = NewDB(c);
  EXPECT_EQ(dynamic_cast<gormdb&>(*r7.client).queryMaxLength(), 7);
  r7.cleanup();

  r.cleanup();
  try {
    db->Exec({}, "SELECT 1");
    ADD_FAILURE() << "a closed store ran a statement";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "sql: database is closed");
  }
}

TEST_P(StoreTest, PoolLimits) {
  DBConfig c = Settings();
  c.MaxIdleConns = 0;
  NewDBResult none = NewDB(c);
  const auto& db0 = Handle(none);
  db0->Exec({}, "SELECT 1");
  // No idle connection is kept: the connection closed when the statement ended.
  EXPECT_EQ(db0->Stats().open, 0);
  EXPECT_EQ(db0->Stats().idle, 0);
  none.cleanup();

  c.MaxIdleConns = 2;
  c.MaxOpenConns = 1;
  c.MaxLifetime = 1;
  NewDBResult one = NewDB(c);
  const auto& db = Handle(one);
  db->Exec({}, "SELECT 1");
  EXPECT_EQ(db->Stats().idle, 1);
  {
    // The only connection is held by a transaction: a statement waits for it until its
    // context ends.
    auto tx = db->Begin({});
    auto [ctx, cancel] = kit::contextx::WithTimeout(Context(), 200ms);
    try {
      db->Exec(ctx, "SELECT 1");
      ADD_FAILURE() << "a second connection was opened";
    } catch (const kit::contextx::ContextError& e) {
      EXPECT_EQ(e.Kind(), kit::contextx::ErrKind::kDeadlineExceeded);
    }
    EXPECT_EQ(db->Stats().open, 1);
    tx->Rollback({});
  }
  // A connection older than its lifetime is replaced.
  std::int64_t opened = db->Stats().opened;
  std::this_thread::sleep_for(1100ms);
  db->Exec({}, "SELECT 1");
  EXPECT_EQ(db->Stats().opened, opened + 1);
  one.cleanup();
}

TEST_P(StoreTest, StatementLogFollowsTheLevel) {
  Lines lines;
  DBConfig c = Settings();
  c.LogLevel = 0;  // errors and slow statements
  NewDBResult r = NewDB(c, lines.Writer());
  const auto& db = Handle(r);
  lines.Take();
  db->Exec({}, "SELECT ?", std::vector<Value>{std::string("secret-value-123")});
  // Nothing but a slow line: a busy machine may take 200 ms over opening a connection for it.
  for (const std::string& l : lines.Take()) EXPECT_NE(l.find("SLOW SQL >= 200ms"), std::string::npos) << l;
  EXPECT_ANY_THROW(db->Exec({}, "SELECT * FROM no_such_table_for_log WHERE a = ?",
                            std::vector<Value>{std::string("secret-value-123")}));
  auto errs = lines.Take();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].find("no_such_table_for_log"), std::string::npos) << errs[0];
  EXPECT_NE(errs[0].find("error: "), std::string::npos) << errs[0];
  EXPECT_EQ(errs[0].find("secret-value-123"), std::string::npos) << errs[0];
  if (GetParam() != Dialect::kSQLite) {
    db->Exec({}, SleepStatement(0.25));
    auto slow = lines.Take();
    ASSERT_EQ(slow.size(), 1u);
    EXPECT_NE(slow[0].find("SLOW SQL >= 200ms"), std::string::npos) << slow[0];
  }
  r.cleanup();

  // Level 1: nothing, not even errors.
  c.LogLevel = 1;
  NewDBResult silent = NewDB(c, lines.Writer());
  EXPECT_ANY_THROW(Handle(silent)->Exec({}, "SELECT * FROM no_such_table_for_log"));
  EXPECT_TRUE(lines.Take().empty());
  silent.cleanup();

  // Debug logs every statement whatever the level says; the bound values stay out.
  c.Debug = true;
  NewDBResult debug = NewDB(c, lines.Writer());
  lines.Take();
  Handle(debug)->Exec({}, "SELECT ?", std::vector<Value>{std::string("secret-value-123")});
  auto all = lines.Take();
  ASSERT_EQ(all.size(), 1u) << Joined(all);
  EXPECT_NE(all[0].find("SELECT ?"), std::string::npos) << all[0];
  EXPECT_NE(all[0].find("[rows:1]"), std::string::npos) << all[0];
  EXPECT_EQ(all[0].find("secret-value-123"), std::string::npos) << all[0];
  debug.cleanup();
}

// One store serves many tasks at once within its open limit; a transaction's work is kept when
// its callback returns and undone when it throws.
TEST_P(StoreTest, SharedByTasksAndTransactions) {
  DBConfig c = Settings();
  c.MaxOpenConns = 2;
  c.MaxIdleConns = 2;
  NewDBResult r = NewDB(c);
  const auto& db = Handle(r);
  db->Exec({}, "DROP TABLE IF EXISTS shared_t");
  db->Exec({}, "CREATE TABLE shared_t (id BIGINT PRIMARY KEY, v VARCHAR(20))");

  db->Transaction({}, [](Tx& tx) {
    tx.Exec({}, "INSERT INTO shared_t (id, v) VALUES (?, ?)", std::vector<Value>{std::int64_t{0}, std::string("kept")});
  });
  EXPECT_THROW(db->Transaction({}, [](Tx& tx) {
    tx.Exec({}, "INSERT INTO shared_t (id, v) VALUES (?, ?)", std::vector<Value>{std::int64_t{-1}, std::string("undone")});
    throw std::runtime_error("callback failed");
  }), std::runtime_error);

  std::atomic<int> failures{0};
  std::atomic<std::int64_t> most_open{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 6; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 1; i <= 10; ++i) {
        try {
          db->Exec({}, "INSERT INTO shared_t (id, v) VALUES (?, ?)",
                   std::vector<Value>{std::int64_t{t * 100 + i}, std::string("task")});
        } catch (const std::exception& e) {
          ++failures;
          ADD_FAILURE() << e.what();
        }
        std::int64_t open = db->Stats().open;
        std::int64_t seen = most_open.load();
        while (open > seen && !most_open.compare_exchange_weak(seen, open)) {
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most_open.load(), 2);
  auto count = db->Exec({}, "SELECT count(*) FROM shared_t");
  EXPECT_TRUE(driver::SameValue(count.rows.at(0).at(0), Value{std::int64_t{61}})) << driver::Describe(count.rows.at(0).at(0));
  EXPECT_EQ(db->Exec({}, "SELECT v FROM shared_t WHERE id = ?", std::vector<Value>{std::int64_t{-1}}).rows.size(), 0u);
  db->Exec({}, "DROP TABLE shared_t");
  r.cleanup();
}

// A statement bound to a caller's context ends with it; the store goes on with a new connection.
TEST_P(StoreTest, ContextEndStopsAStatement) {
  NewDBResult r = NewDB(Settings());
  const auto& db = Handle(r);
  std::string sql = GetParam() == Dialect::kSQLite
                        ? "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"
                        : SleepStatement(60);
  auto [ctx, cancel] = kit::contextx::WithCancel(Context());
  // The context ends once the statement runs: at the server, or (SQLite) once its call holds
  // its connection.
  std::thread stopper([&, cancel = cancel] {
    std::string running;
    if (GetParam() == Dialect::kPostgres) running = "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = ?";
    if (GetParam() == Dialect::kMySQL) running = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = ?";
    const auto until = std::chrono::steady_clock::now() + 60s;
    auto runs = [&] {
      if (running.empty()) return db->Stats().in_use > 0;
      return cell::Int(db->Exec({}, running, std::vector<Value>{sql}).rows.at(0).at(0)) > 0;
    };
    while (!runs() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    cancel();
  });
  try {
    db->Exec(ctx, sql);
    ADD_FAILURE() << "the statement ran to its end";
  } catch (const kit::contextx::ContextError& e) {
    EXPECT_EQ(e.Kind(), kit::contextx::ErrKind::kCanceled);
  }
  stopper.join();
  EXPECT_EQ(db->Stats().open, db->Stats().idle);
  EXPECT_EQ(db->Exec({}, "SELECT 1").rows.size(), 1u);
  r.cleanup();
}

// Wrong settings fail with a clear error that never holds the password.
TEST_P(StoreTest, BadSettingsGiveClearErrors) {
  DBConfig c = Settings();
  switch (GetParam()) {
    case Dialect::kSQLite:
      // A folder that cannot be made: a file stands where it should be.
      std::filesystem::create_directories(dir_.path() / "data");
      { std::FILE* f = std::fopen((dir_.path() / "data" / "db").c_str(), "w"); std::fclose(f); }
      break;
    case Dialect::kPostgres:
      c.Postgres.Port = 1;  // nothing listens there
      c.Postgres.Password = "pw-that-must-not-show";
      break;
    case Dialect::kMySQL:
      c.MySQL.Password = "pw-that-must-not-show";
      break;
  }
  try {
    NewDB(c);
    ADD_FAILURE() << "opened";
  } catch (const std::exception& e) {
    std::string text = e.what();
    EXPECT_EQ(text.rfind("gormdb db ping err: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("gormdb db ping err: ").size());
    EXPECT_EQ(text.find("pw-that-must-not-show"), std::string::npos) << text;
  }
  for (const char* type : {"Postgres", "MySQL", "sqlite", ""}) {
    DBConfig u = Settings();
    u.DBType = type;
    try {
      NewDB(u);
      ADD_FAILURE() << type;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "unknown db");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, StoreTest,
                         ::testing::Values(Dialect::kSQLite, Dialect::kPostgres, Dialect::kMySQL),
                         testing::DialectName());

// Two transactions that lock two rows in opposite orders deadlock; the server rolls one of them
// back as its victim, and the store runs that one again whole: both end stored.
class VictimTest : public StoreTest {};

TEST_P(VictimTest, ADeadlockVictimRunsAgainWhole) {
  NewDBResult r = NewDB(Settings());
  const auto& db = Handle(r);
  const std::string table = "victim_" + std::to_string(::getpid());
  db->Exec({}, "DROP TABLE IF EXISTS " + table);
  db->Exec({}, "CREATE TABLE " + table + " (id VARCHAR(8) PRIMARY KEY, n BIGINT)");
  db->Exec({}, "INSERT INTO " + table + " (id, n) VALUES ('a', 0), ('b', 0)");

  std::atomic<int> runs{0};
  std::latch bothHoldOne(2);
  auto bump = [&](Tx& tx, const char* id) {
    tx.Exec({}, "UPDATE " + table + " SET n = n + 1 WHERE id = ?", std::vector<Value>{std::string(id)});
  };
  auto run = [&](const char* first, const char* second) {
    bool firstRun = true;
    try {
      db->Transaction({}, [&](Tx& tx) {
        ++runs;
        bump(tx, first);
        if (std::exchange(firstRun, false)) bothHoldOne.arrive_and_wait();
        bump(tx, second);
      });
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  };
  std::thread one(run, "a", "b");
  std::thread two(run, "b", "a");
  one.join();
  two.join();
  EXPECT_EQ(runs.load(), 3);  // the victim's second run
  EXPECT_EQ(db->Exec({}, "SELECT id FROM " + table + " WHERE n = 2").rows.size(), 2u);
  db->Exec({}, "DROP TABLE " + table);
  r.cleanup();
}

INSTANTIATE_TEST_SUITE_P(Servers, VictimTest, ::testing::Values(Dialect::kPostgres, Dialect::kMySQL),
                         testing::DialectName());

// A SQLite store with a table of rows, and what its file alone holds once it is closed.
class SQLiteCloseTest : public ::testing::Test {
 protected:
  SQLiteCloseTest() : settings_(testing::StoreSettings(Dialect::kSQLite, dir_)) {
    settings_.MaxIdleConns = 4;
    store_ = NewDB(settings_);
    Handle()->Exec({}, "CREATE TABLE whole_t (id INTEGER PRIMARY KEY, v TEXT)");
  }
  const std::shared_ptr<DB>& Handle() { return dynamic_cast<gormdb&>(*store_.client).DB(); }
  void WriteRows(int n) {
    for (int i = 0; i < n; ++i)
      Handle()->Exec({}, "INSERT INTO whole_t (id, v) VALUES (?, ?)", std::vector<Value>{std::int64_t{i}, std::string("v")});
  }
  // After the clean-up: the log is empty, and a copy of the file alone (as it is read without
  // its log) is whole and holds rows rows.
  void ExpectTheFileAloneHolds(int rows) {
    const std::filesystem::path file = settings_.Sqlite3.Path;
    std::error_code ec;
    const auto wal = std::filesystem::file_size(file.string() + "-wal", ec);
    EXPECT_TRUE(ec || wal == 0) << "the log still holds " << wal << " bytes";
    const std::filesystem::path copy = dir_.path() / "copy.db";
    std::filesystem::copy_file(file, copy);
    try {
      auto alone = driver::OpenSQLite({}, copy.string());
      EXPECT_EQ(cell::Text(alone->Exec({}, "PRAGMA integrity_check").rows.at(0).at(0)), "ok");
      EXPECT_EQ(cell::Int(alone->Exec({}, "SELECT count(*) FROM whole_t").rows.at(0).at(0)), rows);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the file alone: " << e.what();
    }
  }

  TempDir dir_;
  DBConfig settings_;
  NewDBResult store_;
};

// A store closed at shutdown leaves one whole database file, even while objects of the service
// still hold the store: the file alone holds the tables and rows, the write-ahead log is empty.
TEST_F(SQLiteCloseTest, ACleanCloseLeavesOneWholeFile) {
  WriteRows(20);
  store_.cleanup();
  ExpectTheFileAloneHolds(20);
}

// A clean stop while a long statement runs: a read that began before the last writes, or (true)
// a transaction that writes after them. The stop ends the statement, merges the log, and the
// database file alone is whole and holds every acknowledged row.
class SQLiteStopTest : public SQLiteCloseTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SQLiteStopTest, ACleanStopDuringALongStatementLeavesOneWholeFile) {
  const bool writing = GetParam();
  // Runs for many seconds unless it is stopped.
  const std::string kLong = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000000) ";
  constexpr int kRows = 50;
  const auto& db = Handle();
  db->Exec({}, "CREATE TABLE bulk_t (x INTEGER)");
  auto [ctx, cancel] = kit::contextx::WithTimeout(Context(), 8s);  // without a stop: the test's own end
  if (writing) WriteRows(kRows);
  auto running = std::async(std::launch::async, [&, ctx = ctx] {
    try {
      if (writing) {
        db->Transaction(ctx, [&](Tx& tx) { tx.Exec(ctx, "INSERT INTO bulk_t " + kLong + "SELECT x FROM c"); });
      } else {
        // The table read first: the read's snapshot is taken before the writes.
        db->Exec(ctx, kLong + "SELECT count(*) FROM c WHERE x > (SELECT count(*) FROM whole_t)");
      }
    } catch (...) {
      // ended by the stop
    }
  });
  if (writing) {
    // Its insert runs: it holds the file's write lock.
    EXPECT_TRUE(testing::AwaitSQLiteWriter(settings_.Sqlite3.Path, [&] {
      return running.wait_for(0s) == std::future_status::ready;
    })) << "the insert never ran";
  } else {
    // Best effort: a read holds nothing another connection can see. Begun after the writes, it
    // stops all the same, only with less in its way.
    while (db->Stats().in_use == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    WriteRows(kRows);
  }
  store_.cleanup();
  ExpectTheFileAloneHolds(kRows);  // as it is when the process has ended
  running.wait();
}

INSTANTIATE_TEST_SUITE_P(LongStatements, SQLiteStopTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Write" : "Read"; });

// A password holding ":", "@" and "/" is written into the MySQL text as it stands and still
// reaches the server intact.
TEST(MySQLStore, PasswordWithSeparators) {
  if (!testing::HaveEnv({"TEST_MYSQL_HOST", "TEST_MYSQL_PORT", "TEST_MYSQL_USER", "TEST_MYSQL_PASSWORD"})) return;
  auto root = driver::OpenMySQL({}, driver::ParseMySQLDSN(testing::MySQLDSN()));
  root->Exec({}, "DROP USER IF EXISTS 'gormdb_sep'@'%'");
  root->Exec({}, "CREATE USER 'gormdb_sep'@'%' IDENTIFIED BY 'p:a@b/c'");
  DBConfig c;
  c.DBType = "mysql";
  c.MySQL.Host = testing::Env("TEST_MYSQL_HOST");
  c.MySQL.Port = std::stoll(testing::Env("TEST_MYSQL_PORT"));
  c.MySQL.User = "gormdb_sep";
  c.MySQL.Password = "p:a@b/c";
  EXPECT_EQ(MySQLDSN(c.MySQL), "gormdb_sep:p:a@b/c@tcp(" + c.MySQL.Host + ":" +
                                   std::to_string(c.MySQL.Port) + ")/?");
  NewDBResult r = NewDB(c);
  auto& store = dynamic_cast<gormdb&>(*r.client);
  EXPECT_EQ(store.DB()->Exec({}, "SELECT CURRENT_USER()").rows.size(), 1u);
  r.cleanup();
  root->Exec({}, "DROP USER 'gormdb_sep'@'%'");
}

TEST(ConnectionTexts, PostgresQuotesOnlyWhatLibpqWouldMisread) {
  kit::config::Postgres p;
  p.Host = "db";
  p.Port = 5432;
  p.User = "u";
  p.DBName = "d";
  p.Password = "plain";
  p.SSLMode = "disable";
  EXPECT_EQ(PostgresDSN(p), "host=db port=5432 user=u dbname=d password=plain sslmode=disable");
  p.Password = "";
  EXPECT_EQ(PostgresDSN(p), "host=db port=5432 user=u dbname=d password='' sslmode=disable");
  p.Password = "a b'c\\";
  EXPECT_EQ(PostgresDSN(p), "host=db port=5432 user=u dbname=d password='a b\\'c\\\\' sslmode=disable");
}

// ---- column listing -------------------------------------------------------------------------------

struct ThreeFields {
  std::string ID;
  std::string Name;
  std::string Scratch;
  KIT_FIELDS(ThreeFields, KIT_FIELD(ID, "id"), KIT_FIELD(Name, "name"), KIT_FIELD(Scratch, "scratch"))
  static constexpr std::string_view TableName() { return "three"; }
  static const kit::entitys::TableDef& Columns() {
    static constexpr kit::entitys::Column cols[] = {
        {"ID", "id", kit::entitys::ColumnType::kText, 20, kit::entitys::kKeyColumn, {}},
        {"Name", "name", kit::entitys::ColumnType::kText, 0, kit::entitys::kNullable, {}},
        kit::entitys::Unstored("Scratch"),
    };
    static const kit::entitys::TableDef t{"three", cols, {}};
    return t;
  }
};

TEST(GetColumns, ListsTheDeclaredColumnsInFieldOrder) {
  ThreeFields r;
  EXPECT_EQ(GetColumns(r), (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(GetColumns(&r), (std::vector<std::string>{"id", "name"}));
  const ThreeFields* none = nullptr;
  EXPECT_EQ(GetColumns(none), (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(GetColumns(kit::entitys::Flow{}),
            (std::vector<std::string>{"id", "name", "flow", "settings", "type", "disable", "isDelete",
                                      "invalid", "createTime", "modifyTime", "startTime", "endTime",
                                      "extra", "publishFlow", "status", "hasNoPublish"}));
  ThreeFields* p = &r;
  EXPECT_TRUE(GetColumns(&p).empty());  // followed once only
  EXPECT_TRUE(GetColumns(std::vector<ThreeFields>{}).empty());
  EXPECT_TRUE(GetColumns(std::string("x")).empty());
  EXPECT_TRUE(GetColumns(nullptr).empty());
}

TEST(ErrorValues, AreOwnValuesWithTheirTexts) {
  EXPECT_EQ(kit::errors::Text(ErrDBNotExist), "db not exist");
  EXPECT_EQ(kit::errors::Text(ErrCachePlan), "cached plan must not change result type");
  EXPECT_TRUE(kit::errors::Is(ErrTableNotExist, ErrTableNotExist));
  EXPECT_FALSE(kit::errors::Is(kit::errors::New("table not exist"), ErrTableNotExist));
  EXPECT_EQ(ErrBadRequest.StatusCode(), 400);
  EXPECT_EQ(ErrBadRequest.Code(), 400);
  EXPECT_EQ(ErrBadRequest.Message(), "请求发生错误");
  EXPECT_FALSE(ErrBadRequest.SameRecord(kit::errors::ErrBadRequest));
  auto f = StoreFailure(std::make_exception_ptr(driver::DriverError("no such table: t")));
  EXPECT_EQ(f.StatusCode(), 400);
  EXPECT_EQ(f.Code(), 100030001);
  EXPECT_EQ(f.Message(), "");
  EXPECT_EQ(f.Error(), "no such table: t");
}

}  // namespace
}  // namespace gormdb
