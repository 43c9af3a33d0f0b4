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
#include "store/gormdb/schema.h"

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
//
// Namespaces and tables (a record value is anything RecordType takes: a record, a pointer to
// one, a list of them; other values have no record type):
//   CreateDB / DropDB      the project's database (MySQL) or schema (PostgreSQL), created unless
//                          it exists, dropped if it exists (with its tables); nothing under SQLite.
//   CreateTable            the table from the record type unless it exists (an existing table is
//                          left as it is); a missing namespace is created on the way.
//   UpdateTable            migrates the table to the record type: creates it when missing, adds
//                          the columns and indexes it lacks. The repair after a missing column.
//   DropTable              drops the table if it exists.
//   CheckErr               the failure class of a failed statement: ErrDBNotExist,
//                          ErrTableNotExist, ErrUnknownColumn or ErrCachePlan (the markers
//                          themselves, for kit::errors::Is), else err unchanged.
// Failures are thrown: store failures (StoreFailure) but for DropTable, which throws the
// database's error as it comes. The namespace statements run without the caller's context.
class SimpleClient {
 public:
  virtual ~SimpleClient() = default;

  virtual void CreateDB(const std::string& dbName) = 0;
  virtual void DropDB(const std::string& dbName) = 0;
  virtual void CreateTable(const kit::contextx::Context& ctx, const std::string& dbName,
                           const std::string& tableName, const RecordType& record) = 0;
  virtual void UpdateTable(const kit::contextx::Context& ctx, const std::string& dbName,
                           const std::string& tableName, const RecordType& record) = 0;
  virtual void DropTable(const std::string& dbName, const std::string& tableName) = 0;
  virtual std::exception_ptr CheckErr(const std::string& dbName, const std::exception_ptr& err) const = 0;
};

class Client : public SimpleClient {};

// The store record behind Client.
class gormdb : public Client {
 public:
  gormdb(std::shared_ptr<::gormdb::DB> db, std::int64_t queryMaxLength)
      : db_(std::move(db)), exec_(db_.get()), queryMaxLength_(queryMaxLength) {}
  // The store over one transaction: every statement, the namespace and migration statements
  // included, runs inside tx, which must outlive the store. Its queryMaxLength is 0.
  explicit gormdb(Executor& tx) : exec_(&tx), queryMaxLength_(0) {}

  // The database handle that owns the connection pool; null for a transaction's store.
  const std::shared_ptr<::gormdb::DB>& DB() const { return db_; }
  // What runs the store's statements: the pool, or the transaction.
  Executor& executor() const { return *exec_; }
  std::int64_t queryMaxLength() const { return queryMaxLength_; }
  // "mysql", "postgres" or "sqlite".
  std::string_view DialectName() const { return exec_->DialectName(); }

  // The physical table name: "p1.t", or "t" under SQLite (text only; statements quote the
  // parts through Table).
  std::string GetTableName(const std::string& projectId, const std::string& table) const;
  // The project's table for statements, its names checked (a refused name throws a plain error).
  PhysicalTable Table(const std::string& projectId, const std::string& table) const;

  void CreateDB(const std::string& dbName) override;
  void DropDB(const std::string& dbName) override;
  void CreateDatabaseWithMySQL(const std::string& dbName);
  void DropDatabaseWithMysql(const std::string& dbName);
  void CreateSchemaWithPostgres(const std::string& schemaName);
  void DropSchemaWithPostgres(const std::string& schemaName);

  void CreateTable(const kit::contextx::Context& ctx, const std::string& dbName, const std::string& tableName,
                   const RecordType& record) override;
  void UpdateTable(const kit::contextx::Context& ctx, const std::string& dbName, const std::string& tableName,
                   const RecordType& record) override;
  void DropTable(const std::string& dbName, const std::string& tableName) override;

  // For a record that names its table (RecordType::NamesTable); any other value is refused with
  // the plain error "格式不正确".
  // CreateTable without the record-type check, for (dbName, tableName).
  void CreateSchemaTable(const kit::contextx::Context& ctx, const std::string& dbName,
                         const std::string& tableName, const RecordType& record);
  // The record's own table in dbName; a value without a record type does nothing.
  void CreateEntityTable(const kit::contextx::Context& ctx, const std::string& dbName, const RecordType& record);
  // The record's own table, migrated once when missing: no namespace creation, no second try.
  void CreateEntitySchemaTable(const kit::contextx::Context& ctx, const std::string& dbName,
                               const RecordType& record);

  std::exception_ptr CheckErr(const std::string& dbName, const std::exception_ptr& err) const override;
  bool CheckDBErr(const std::string& dbName, const std::exception_ptr& err) const;
  bool CheckTableErr(const std::exception_ptr& err) const;
  bool CheckColumnErr(const std::exception_ptr& err) const;
  bool CheckCacheErr(const std::exception_ptr& err) const;
  // Creates the namespace when err shows it missing ("(SQLSTATE 3F000)", or MySQL's
  // "Error 1049: Unknown database '<dbName>'"); otherwise nothing.
  void CreateDBOnErr(const std::string& dbName, const std::exception_ptr& err);
  // The repair after a failed statement of a record that names its table (its own table, not
  // tableName): namespace missing: CreateDB and CreateTable; table missing: CreateTable; column
  // missing: UpdateTable, then ErrUnknownColumn (repeat the statement). Returns the failure of a
  // repair step, null after a repair, or err unchanged when no class matches.
  std::exception_ptr CheckSchemaErrAndCreate(const kit::contextx::Context& ctx, const std::string& dbName,
                                             const std::string& tableName, const RecordType& record,
                                             const std::exception_ptr& err);
  // CheckSchemaErrAndCreate for a value that names its table; "格式不正确" for any other.
  std::exception_ptr CheckErrAndCreate(const kit::contextx::Context& ctx, const std::string& dbName,
                                       const std::string& tableName, const RecordType& record,
                                       const std::exception_ptr& err);

 private:
  // Builds (checking the name) and runs a namespace statement without the caller's context;
  // failures as store failures.
  void NamespaceStatement(const std::function<std::string()>& build);
  // Steps after the record-type check: nothing when the table exists, else migrate; a failed
  // first migration creates a missing namespace and is followed by a second one.
  void CreateTableOf(const kit::contextx::Context& ctx, const std::string& dbName, const std::string& tableName,
                     const kit::entitys::TableDef& def);
  // Migrate with every failure as a store failure.
  void MigrateOrFail(const kit::contextx::Context& ctx, const PhysicalTable& t, const kit::entitys::TableDef& def);

  std::shared_ptr<::gormdb::DB> db_;
  Executor* exec_;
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
