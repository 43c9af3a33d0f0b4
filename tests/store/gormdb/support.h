// What the store's tests share: the servers' addresses from the environment (scripts/services),
// a temporary folder for SQLite files, one fresh connection per dialect, and a wait for a SQLite
// write that runs.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>
#include <string>

#include "kit/config/config.h"
#include "kit/contextx/context.h"
#include "store/gormdb/db.h"
#include "store/gormdb/driver.h"

namespace gormdb::testing {

// The variable's value; a missing one fails the test (an empty one is a valid value: the
// PostgreSQL test server has an empty password).
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) {
    ADD_FAILURE() << name << " is not set; start the servers with scripts/services start postgres mariadb";
    return {};
  }
  return v;
}

inline bool HaveEnv(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (std::getenv(n) == nullptr) {
      ADD_FAILURE() << n << " is not set; start the servers with scripts/services start postgres mariadb";
      return false;
    }
  }
  return true;
}

// A libpq connection text for the test server's "postgres" database.
inline std::string PostgresConninfo() {
  return "host=" + Env("TEST_PG_HOST") + " port=" + Env("TEST_PG_PORT") + " user=" +
         Env("TEST_PG_USER") + " dbname=postgres password='" + Env("TEST_PG_PASSWORD") +
         "' sslmode=disable";
}

// The database of the MySQL tests; created when missing.
inline constexpr const char* kMySQLTestDB = "gormdb_test";

// The test server's connection text, without a database.
inline std::string MySQLServerDSN() {
  return Env("TEST_MYSQL_USER") + ":" + Env("TEST_MYSQL_PASSWORD") + "@tcp(" + Env("TEST_MYSQL_HOST") +
         ":" + Env("TEST_MYSQL_PORT") + ")/?charset=utf8mb4&parseTime=True&loc=Local";
}

// The connection text of the test database, which is created when missing.
inline std::string MySQLDSN() {
  static const bool created = [] {
    auto conn = driver::OpenMySQL({}, driver::ParseMySQLDSN(MySQLServerDSN()));
    conn->Exec({}, std::string("CREATE DATABASE IF NOT EXISTS ") + kMySQLTestDB + " DEFAULT CHARACTER SET utf8mb4");
    return true;
  }();
  (void)created;
  return Env("TEST_MYSQL_USER") + ":" + Env("TEST_MYSQL_PASSWORD") + "@tcp(" + Env("TEST_MYSQL_HOST") +
         ":" + Env("TEST_MYSQL_PORT") + ")/" + kMySQLTestDB + "?charset=utf8mb4&parseTime=True&loc=Local";
}

// A folder below the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "gormdb-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    if (p == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Collects statement log lines.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  StatementWriter Writer() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

// Ends the armed context once the store whose statement log it writes has run `after` more
// statements (the log traces BEGIN, COMMIT and ROLLBACK too, at level kInfo): the end falls
// exactly on a statement boundary.
class StatementStopper {
 public:
  StatementWriter Writer() {
    return [this](std::string_view) {
      kit::contextx::CancelFunc cancel;
      {
        std::lock_guard lock(mu_);
        ++seen_;
        if (after_ > 0 && seen_ == after_) cancel = cancel_;
      }
      if (cancel) cancel();
    };
  }
  // after 0: the context does not end; -1: it has ended already.
  kit::contextx::Context Arm(int after) {
    auto [ctx, cancel] = kit::contextx::WithCancel(kit::contextx::Context());
    if (after < 0) cancel();
    std::lock_guard lock(mu_);
    seen_ = 0;
    after_ = after;
    cancel_ = cancel;
    return ctx;
  }
  // The statements since the last Arm.
  int Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  int seen_ = 0;
  int after_ = 0;
  kit::contextx::CancelFunc cancel_;
};

// Waits until a writer holds the SQLite file's write lock (a write transaction of another
// connection is refused at once: a write statement runs now), or until done() holds. False when
// neither came within a minute.
inline bool AwaitSQLiteWriter(const std::string& path, const std::function<bool()>& done) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    ADD_FAILURE() << "cannot open " << path;
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool held = false;
  while (!held && !done() && std::chrono::steady_clock::now() < until) {
    const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    held = (rc & 0xff) == SQLITE_BUSY;
    if (rc == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sqlite3_close_v2(db);
  return held || done();
}

// The store's settings for the dialect's test server; the SQLite file lies below dir.
inline kit::config::DBConfig StoreSettings(driver::Dialect dialect, const TempDir& dir) {
  kit::config::DBConfig c;
  switch (dialect) {
    case driver::Dialect::kSQLite:
      c.DBType = "sqlite3";
      c.Sqlite3.Path = (dir.path() / "data" / "db" / "store.db").string();
      break;
    case driver::Dialect::kPostgres:
      c.DBType = "postgres";
      c.Postgres.Host = Env("TEST_PG_HOST");
      c.Postgres.Port = std::stoll("0" + Env("TEST_PG_PORT"));
      c.Postgres.User = Env("TEST_PG_USER");
      c.Postgres.Password = Env("TEST_PG_PASSWORD");
      c.Postgres.DBName = "postgres";
      c.Postgres.SSLMode = "disable";
      break;
    case driver::Dialect::kMySQL:
      MySQLDSN();  // creates the test database
      c.DBType = "mysql";
      c.MySQL.Host = Env("TEST_MYSQL_HOST");
      c.MySQL.Port = std::stoll("0" + Env("TEST_MYSQL_PORT"));
      c.MySQL.User = Env("TEST_MYSQL_USER");
      c.MySQL.Password = Env("TEST_MYSQL_PASSWORD");
      c.MySQL.DBName = kMySQLTestDB;
      c.MySQL.Parameters = "charset=utf8mb4&parseTime=True&loc=Local";
      break;
  }
  return c;
}

// A database name in lower case: the servers fold the case of unquoted names differently.
inline std::string LowerName(std::string name) {
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return name;
}

inline const char* DialectLabel(driver::Dialect d) {
  switch (d) {
    case driver::Dialect::kMySQL: return "MySQL";
    case driver::Dialect::kPostgres: return "Postgres";
    case driver::Dialect::kSQLite: return "SQLite";
  }
  return "unknown";
}

struct DialectName {
  std::string operator()(const ::testing::TestParamInfo<driver::Dialect>& info) const {
    return DialectLabel(info.param);
  }
};

}  // namespace gormdb::testing

namespace gormdb::driver {
inline void PrintTo(Dialect d, std::ostream* os) { *os << testing::DialectLabel(d); }
}  // namespace gormdb::driver
