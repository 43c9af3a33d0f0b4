// The SQL store: its settings (the configuration's `Gorm` section, kit::config::DBConfig), the
// connection record `Config`, the construction of the store (`NewDB`) and of its database handle
// (`New`), the package's error values, and `GetColumns`.
//
//   auto [client, cleanup] = gormdb::NewDB(config.Gorm);   // throws on failure
//   ...
//   cleanup();                                            // at shutdown: closes the pool
//
// The store keeps every project's records in a database (MySQL) or schema (PostgreSQL) of its
// own, or in one SQLite file; the record operations run on `gormdb::DB` (db.h) with bound values.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/config/config.h"
#include "kit/entitys/common.h"
#include "kit/errors/errors.h"
#include "store/gormdb/db.h"

namespace gormdb {

using DBConfig = kit::config::DBConfig;
using CleanUp = std::function<void()>;

// The connection record NewDB builds and New reads.
struct Config {
  bool Debug = false;
  std::int64_t LogLevel = 0;   // 1 nothing, 2 errors, 3 errors and slow statements, 4 all; 0: 3
  std::string DBType;          // "mysql", "postgres", anything else SQLite (by lower case)
  std::string DSN;             // the connection text; holds the password: never log it
  std::int64_t MaxLifetime = 0;   // seconds; 0 or less: no limit
  std::int64_t MaxOpenConns = 0;  // 0 or less: no limit
  std::int64_t MaxIdleConns = 0;  // 0 or less: no idle connection kept
  std::string TablePrefix;        // accepted, not applied

  StatementWriter Writer;  // not a setting: where statement log lines go; null: standard output
};

// The record operations of the store. `SimpleClient` is the part that a transaction offers.
class SimpleClient {
 public:
  virtual ~SimpleClient() = default;
};

class Client : public SimpleClient {};

// The store record behind Client.
class gormdb : public Client {
 public:
  gormdb(std::shared_ptr<::gormdb::DB> db, std::int64_t queryMaxLength)
      : db_(std::move(db)), queryMaxLength_(queryMaxLength) {}

  // The database handle that owns the connection pool.
  const std::shared_ptr<::gormdb::DB>& DB() const { return db_; }
  std::int64_t queryMaxLength() const { return queryMaxLength_; }

 private:
  std::shared_ptr<::gormdb::DB> db_;
  std::int64_t queryMaxLength_;
};

struct NewResult {
  std::shared_ptr<DB> db;
  CleanUp cleanup;
};

// Opens the handle and its pool, pings the database once, sets the pool's limits. Throws: an
// unreadable MySQL connection text as the driver's error; "gormdb db ping err: <cause>" when the
// database does not answer. The clean-up closes the pool; a failure to close is logged
// ("gormdb db close error: %s").
NewResult New(const Config& config);

struct NewDBResult {
  std::shared_ptr<Client> client;
  CleanUp cleanup;
};

// The store from its settings. Throws the plain error "unknown db" for a DBType other than
// "mysql", "postgres" or "sqlite3" (exactly so), and New's failures unchanged.
NewDBResult NewDB(const DBConfig& settings, StatementWriter writer = {});

// The connection texts NewDB builds. The PostgreSQL text quotes a value only where libpq would
// otherwise misread it (empty, or holding a blank, a quote or a backslash).
std::string MySQLDSN(const kit::config::MySQL& c);
std::string PostgresDSN(const kit::config::Postgres& c);

// ---- error values, built once at start-up and compared by identity (kit::errors::Is) ------------
extern const std::exception_ptr ErrDBNotExist;     // "db not exist"
extern const std::exception_ptr ErrTableNotExist;  // "table not exist"
extern const std::exception_ptr ErrUnknownColumn;  // "Unknown column"
extern const std::exception_ptr ErrCachePlan;      // "cached plan must not change result type"
extern const std::exception_ptr ErrLackColumn;     // "does not exist"
extern const std::exception_ptr ErrDBNil;          // "数据库为空"
extern const std::exception_ptr ErrNotArray;       // "格式非数组"
extern const std::exception_ptr ErrElementNotMap;  // "格式数组元素非对象"
extern const std::exception_ptr ErrOrder;          // "排序字段值格式不正确"
// 400, 400, "请求发生错误": equal in content to kit::errors::ErrBadRequest, a value of its own.
extern const kit::errors::ResponseError ErrBadRequest;

// The store failure: status 400, code 100030001, no message, the database error as its cause.
kit::errors::ResponseError StoreFailure(std::exception_ptr cause);

// ---- column listing ------------------------------------------------------------------------------

template <class T>
concept HasColumnTable = requires {
  { T::Columns() } -> std::same_as<const kit::entitys::TableDef&>;
};

// The stored columns' names of a column table, in field order.
std::vector<std::string> ColumnNames(const kit::entitys::TableDef& table);

// The column names that the record type of `record` declares, in field order. A pointer is
// followed once; anything that is then no record type with a column table gives an empty list.
template <class T>
std::vector<std::string> GetColumns(const T& record) {
  (void)record;
  using U = std::remove_cvref_t<T>;
  using R = std::conditional_t<std::is_pointer_v<U>, std::remove_cv_t<std::remove_pointer_t<U>>, U>;
  if constexpr (HasColumnTable<R>) {
    return ColumnNames(R::Columns());
  } else {
    return {};
  }
}

}  // namespace gormdb
