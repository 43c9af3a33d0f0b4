/*
 * Builds the store's database handle from configuration. NewDB turns the per-type settings into
 * one connection text and hands it to New. New picks the driver by type, builds the pool and its
 * statement log, and pings it. It then applies the pool limits and returns the handle with a
 * clean-up function, which NewDB keeps beside a gormdb store wrapping the handle. The store's
 * shared error values and its StoreFailure wrapping are defined here too.
 */
#include "store/gormdb/gormdb.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "kit/errors/stack.h"
#include "kit/logger/logger.h"

namespace gormdb {

using kit::contextx::Context;

const std::exception_ptr ErrDBNotExist = kit::errors::New("db not exist");
const std::exception_ptr ErrTableNotExist = kit::errors::New("table not exist");
const std::exception_ptr ErrUnknownColumn = kit::errors::New("Unknown column");
const std::exception_ptr ErrCachePlan = kit::errors::New("cached plan must not change result type");
const std::exception_ptr ErrLackColumn = kit::errors::New("does not exist");
const std::exception_ptr ErrDBNil = kit::errors::New("数据库为空");
const std::exception_ptr ErrNotArray = kit::errors::New("格式非数组");
const std::exception_ptr ErrElementNotMap = kit::errors::New("格式数组元素非对象");
const std::exception_ptr ErrOrder = kit::errors::New("排序字段值格式不正确");
const kit::errors::ResponseError ErrBadRequest = kit::errors::New400Response(400, "请求发生错误");

// Wraps cause as a response error with status 400 and the code 100030001.
kit::errors::ResponseError StoreFailure(std::exception_ptr cause) {
  return kit::errors::WrapResponseWithField(std::move(cause), 400, {}, 100030001, std::nullopt, {});
}

std::string MySQLDSN(const kit::config::MySQL& c) { return c.DSN(); }

namespace {

// A libpq connection value: as it stands when libpq reads it back unchanged, else quoted.
std::string PQValue(const std::string& v) {
  // A value is plain when it is non-empty and holds no whitespace, quote or backslash. For
  // example, p w'd becomes 'p w\'d', and an empty value becomes ''.
  bool plain = !v.empty() && std::none_of(v.begin(), v.end(), [](char ch) {
    return std::isspace(static_cast<unsigned char>(ch)) != 0 || ch == '\'' || ch == '\\';
  });
  if (plain) return v;
  std::string out = "'";
  for (char ch : v) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '\'';
  return out;
}

[[noreturn]] void Throw(std::exception_ptr e) { std::rethrow_exception(std::move(e)); }

// How long a closing SQLite store waits for the connections in use to come back.
constexpr std::chrono::seconds kSQLiteCloseWait{5};

}  // namespace

// For example, port 5432 and an empty password give "... port=5432 ... password='' ...".
std::string PostgresDSN(const kit::config::Postgres& c) {
  return "host=" + PQValue(c.Host) + " port=" + std::to_string(c.Port) + " user=" + PQValue(c.User) +
         " dbname=" + PQValue(c.DBName) + " password=" + PQValue(c.Password) +
         " sslmode=" + PQValue(c.SSLMode);
}

NewResult New(const Config& config) {
  // Lower-cased, so "MySQL" matches; any type other than mysql or postgres, "sqlite3" included,
  // opens SQLite.
  std::string type = config.DBType;
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  driver::Dialect dialect;
  Connector connect;
  std::shared_ptr<driver::SQLiteWriters> writers;
  if (type == "mysql") {
    dialect = driver::Dialect::kMySQL;
    driver::MySQLOptions options = driver::ParseMySQLDSN(config.DSN);
    connect = [options](const Context& ctx) { return driver::OpenMySQL(ctx, options); };
  } else if (type == "postgres") {
    dialect = driver::Dialect::kPostgres;
    connect = [dsn = config.DSN](const Context& ctx) { return driver::OpenPostgres(ctx, dsn); };
  } else {
    dialect = driver::Dialect::kSQLite;
    driver::SQLiteOptions options;
    options.fullSync = config.SQLiteFullSync;
    // One writers object is shared by every connection the pool opens on the file, and kept for
    // the clean-up.
    options.writers = writers = driver::NewSQLiteWriters();
    connect = [path = config.DSN, options](const Context& ctx) { return driver::OpenSQLite(ctx, path, options); };
  }
  // A log level of 0 in the config means the default level.
  const std::int64_t level = config.LogLevel != 0 ? config.LogLevel : DBConfig::kDefaultLogLevel;
  auto db = std::make_shared<DB>(dialect, std::move(connect),
                                 StatementLog(static_cast<LogLevel>(level), config.Writer));
  if (config.Debug) db = db->WithLogLevel(LogLevel::kInfo);

  // SQLite: the log is merged into the file once the pool's connections are closed; those in
  // use are asked to end their statements and waited for a while.
  CleanUp cleanup = [db, writers] {
    try {
      db->Close(writers ? kSQLiteCloseWait : std::chrono::seconds(0));
      if (writers) driver::CloseSQLiteWriters(*writers);
    } catch (...) {
      kit::logger::Errorf("gormdb db close error: %s", kit::errors::Text(std::current_exception()));
    }
  };
  try {
    // Runs with no deadline from any caller; only the driver's own bounds limit it.
    db->Ping(Context::Background());
  } catch (...) {
    // A failed ping closes the pool, and the SQLite writers, before the error is thrown.
    cleanup();
    Throw(kit::errors::New("gormdb db ping err: " + kit::errors::Text(std::current_exception())));
  }
  // The limits are set only after the ping, so the ping runs under the pool's starting limits.
  db->SetMaxIdleConns(config.MaxIdleConns);
  db->SetMaxOpenConns(config.MaxOpenConns);
  // A lifetime of 0 or less becomes 0, which is no limit.
  db->SetConnMaxLifetime(std::chrono::seconds(config.MaxLifetime > 0 ? config.MaxLifetime : 0));
  return NewResult{std::move(db), std::move(cleanup)};
}

NewDBResult NewDB(const DBConfig& settings, StatementWriter writer) {
  std::string dsn;
  // Unlike New, this compares the type case-sensitively and takes SQLite only as "sqlite3"; any
  // other type throws.
  if (settings.DBType == "mysql") {
    dsn = MySQLDSN(settings.MySQL);
  } else if (settings.DBType == "postgres") {
    dsn = PostgresDSN(settings.Postgres);
  } else if (settings.DBType == "sqlite3") {
    dsn = settings.Sqlite3.Path;
    std::filesystem::path dir = std::filesystem::path(dsn).parent_path();
    if (!dir.empty()) {
      // The directory is created when missing; a failure here is left for opening the file to
      // report.
      std::error_code ignored;  // opening the file reports the real problem
      std::filesystem::create_directories(dir, ignored);
    }
  } else {
    Throw(kit::errors::New("unknown db"));
  }
  Config config;
  config.Debug = settings.Debug;
  config.LogLevel = settings.LogLevel;
  config.DBType = settings.DBType;
  config.DSN = std::move(dsn);
  config.MaxLifetime = settings.MaxLifetime;
  config.MaxOpenConns = settings.MaxOpenConns;
  config.MaxIdleConns = settings.MaxIdleConns;
  config.TablePrefix = settings.TablePrefix;
  config.Writer = std::move(writer);
  NewResult opened = New(config);
  auto store = std::make_shared<gormdb>(std::move(opened.db), settings.EffectiveQueryMaxLength());
  return NewDBResult{std::move(store), std::move(opened.cleanup)};
}

}  // namespace gormdb
