// The store's namespace, table and failure-class operations (gormdb.h).
#include <condition_variable>
#include <map>
#include <mutex>

#include "kit/contextx/wait.h"
#include "store/gormdb/gormdb.h"

namespace gormdb {

using driver::Dialect;
using kit::contextx::Context;
using kit::entitys::TableDef;

namespace {

// The error each record-taking operation below reports when the record does not name its own
// table; a new one is built on every call.
std::exception_ptr BadFormat() { return kit::errors::New("格式不正确"); }

}  // namespace

// Builds the physical name as text from the dialect's name, while Table below builds the
// structured PhysicalTable from the executor's dialect for the same project and table.
std::string gormdb::GetTableName(const std::string& projectId, const std::string& table) const {
  return PhysicalTableName(DialectName(), projectId, table);
}

PhysicalTable gormdb::Table(const std::string& projectId, const std::string& table) const {
  return PhysicalTable::Of(exec_->dialect(), projectId, table);
}

// ---- namespaces ------------------------------------------------------------------------------

void gormdb::RefuseSchemaChangeInTransaction() const {
  // MySQL commits the open transaction before a schema statement: what the transaction wrote so
  // far would stand whatever it does next.
  if (!db_ && exec_->dialect() == Dialect::kMySQL)
    throw StoreFailure(kit::errors::New("a table or database statement cannot run inside a MySQL transaction: "
                                        "it would commit the transaction; make the table before it begins"));
}

// Every namespace statement runs with a background context, so no caller's deadline cuts it short.
// build runs inside the try, so a name that CheckNamespaceName refuses comes out as a
// StoreFailure, just like a failed statement. The transaction check runs before the try and throws
// its own StoreFailure.
void gormdb::NamespaceStatement(const std::function<std::string()>& build) {
  RefuseSchemaChangeInTransaction();
  try {
    exec_->Exec(Context::Background(), build());
  } catch (...) {
    throw StoreFailure(std::current_exception());
  }
}

// IF NOT EXISTS lets a repeated call succeed without change. The name is checked first, then
// quoted for MySQL.
void gormdb::CreateDatabaseWithMySQL(const std::string& dbName) {
  NamespaceStatement([&] {
    CheckNamespaceName(Dialect::kMySQL, dbName);
    return "CREATE DATABASE IF NOT EXISTS " + driver::QuoteIdentifier(Dialect::kMySQL, dbName) +
           " DEFAULT CHARACTER SET utf8mb4";
  });
}

void gormdb::DropDatabaseWithMysql(const std::string& dbName) {
  NamespaceStatement([&] {
    CheckNamespaceName(Dialect::kMySQL, dbName);
    return "DROP DATABASE IF EXISTS " + driver::QuoteIdentifier(Dialect::kMySQL, dbName);
  });
}

// Unlike the other namespace operations, a failed creation here is forgiven when the schema turns
// out to exist after all.
void gormdb::CreateSchemaWithPostgres(const std::string& schemaName) {
  try {
    NamespaceStatement([&] {
      CheckNamespaceName(Dialect::kPostgres, schemaName);
      return "CREATE SCHEMA IF NOT EXISTS " + driver::QuoteIdentifier(Dialect::kPostgres, schemaName);
    });
  } catch (...) {
    // Two sessions creating one schema at once: the loser fails on the catalogue's unique index
    // although the schema is there.
    bool there = false;
    // Any failure of this lookup is swallowed, so the caller sees the creation's own failure. Only
    // a schema already listed turns that failure into success.
    try {
      std::vector<driver::Value> args{driver::Value{schemaName}};
      there = !exec_->Exec(Context::Background(),
                           "SELECT schema_name FROM information_schema.schemata WHERE schema_name = ?", args)
                   .rows.empty();
    } catch (...) {
    }
    // A throw with no operand rethrows the creation failure caught above.
    if (!there) throw;
  }
}

// CASCADE drops the schema's tables along with it, and IF EXISTS makes dropping a missing schema
// succeed.
void gormdb::DropSchemaWithPostgres(const std::string& schemaName) {
  NamespaceStatement([&] {
    CheckNamespaceName(Dialect::kPostgres, schemaName);
    return "DROP SCHEMA IF EXISTS " + driver::QuoteIdentifier(Dialect::kPostgres, schemaName) + " CASCADE";
  });
}

// Chooses the namespace kind by the dialect's name: a PostgreSQL schema or a MySQL database. Any
// other dialect name makes both CreateDB and DropDB do nothing.
void gormdb::CreateDB(const std::string& dbName) {
  if (DialectName() == "postgres")
    CreateSchemaWithPostgres(dbName);
  else if (DialectName() == "mysql")
    CreateDatabaseWithMySQL(dbName);
}

void gormdb::DropDB(const std::string& dbName) {
  if (DialectName() == "postgres")
    DropSchemaWithPostgres(dbName);
  else if (DialectName() == "mysql")
    DropDatabaseWithMysql(dbName);
}

// ---- tables ----------------------------------------------------------------------------------

// The creations and migrations that run now, one per table and record type: a caller that needs
// one that runs waits for its end instead of sending the same statements again (on PostgreSQL
// concurrent creations of one table wait for each other and all but one fail).
class gormdb::Creations {
 public:
  // Runs create for key unless a run for the same key is under way. In that case this caller waits
  // for that run and returns as soon as it succeeds. A waiter whose context ends first throws
  // StoreFailure with the context's error and leaves the run alone. A run that fails wakes its
  // waiters, and the loop lets one of them become the next runner.
  void Once(const Context& ctx, const std::string& key, const std::function<void()>& create) {
    std::unique_lock lock(mu_);
    for (;;) {
      auto it = running_.find(key);
      if (it == running_.end()) break;
      // The shared_ptr keeps the flight alive for this waiter after the runner erases its map
      // entry.
      std::shared_ptr<Flight> flight = it->second;
      if (!kit::contextx::Wait(ctx, cv_, lock, [&] { return flight->done; }))
        throw StoreFailure(ctx.Error());
      if (flight->ok) return;
      // It failed (its caller's context may have ended): this caller tries itself.
    }
    // The entry is placed under the lock, so from here on every other caller with this key waits.
    // The lock is then released, so create does not block callers of other keys.
    auto flight = std::make_shared<Flight>();
    running_.emplace(key, flight);
    lock.unlock();
    // End's destructor runs both on a normal return and on an exception from create. It marks the
    // flight done and removes the entry under the lock, then wakes all waiters. Because ok is set
    // only after create returns, a throwing create leaves ok false and its waiters retry.
    struct End {
      Creations& self;
      const std::string& key;
      Flight& flight;
      ~End() {
        {
          std::lock_guard lock(self.mu_);
          flight.done = true;
          self.running_.erase(key);
        }
        self.cv_.notify_all();
      }
    } end{*this, key, *flight};
    create();
    flight->ok = true;
  }

 private:
  // ok is written before End sets done under mu_, so a waiter that sees done also sees the final
  // ok.
  struct Flight {
    bool done = false;
    bool ok = false;
  };
  std::mutex mu_;
  // One variable serves every key: each run's end wakes all waiters, and each waiter rechecks only
  // its own flight.
  std::condition_variable_any cv_;
  std::map<std::string, std::shared_ptr<Flight>> running_;
};

std::shared_ptr<gormdb::Creations> gormdb::NewCreations() { return std::make_shared<Creations>(); }

void gormdb::OneCreation(const Context& ctx, const PhysicalTable& t, const TableDef& def,
                         const std::function<void()>& create) {
  RefuseSchemaChangeInTransaction();
  // A transaction's store runs it inside its transaction: waiting there for another caller,
  // who may wait for this transaction's locks, could never end.
  if (!creations_) return create();
  // The key joins the table's text with the address of def, so callers share a run only when they
  // pass the same TableDef object for the same table. The newline keeps the two parts apart.
  creations_->Once(ctx, t.Text() + '\n' + std::to_string(reinterpret_cast<std::uintptr_t>(&def)), create);
}

// Wraps any migration failure in a StoreFailure built from the original exception.
void gormdb::MigrateOrFail(const Context& ctx, const PhysicalTable& t, const TableDef& def) {
  try {
    Migrate(*exec_, ctx, t, def);
  } catch (...) {
    throw StoreFailure(std::current_exception());
  }
}

// Migrates first. Only when that fails does CreateDBOnErr get to create a missing database or
// schema, and then the migration runs once more. If that second migration fails, its failure is
// what the caller gets.
void gormdb::CreateTableOf(const Context& ctx, const std::string& dbName, const std::string& tableName,
                           const TableDef& def) {
  // A failure to form the table is reported as StoreFailure before any statement runs or any
  // creation is joined.
  PhysicalTable t;
  try {
    t = Table(dbName, tableName);
  } catch (...) {
    throw StoreFailure(std::current_exception());
  }
  OneCreation(ctx, t, def, [&] {
    std::exception_ptr first;
    try {
      Migrate(*exec_, ctx, t, def);
      return;
    } catch (...) {
      first = std::current_exception();
    }
    CreateDBOnErr(dbName, first);
    MigrateOrFail(ctx, t, def);
  });
}

// A record without a definition has no table to make, so the call returns without error.
void gormdb::CreateTable(const Context& ctx, const std::string& dbName, const std::string& tableName,
                         const RecordType& record) {
  if (record.def() == nullptr) return;
  CreateTableOf(ctx, dbName, tableName, *record.def());
}

// Unlike CreateTable, a record that does not name its own table is refused even when it has no
// definition. The table made is still the one named by tableName.
void gormdb::CreateSchemaTable(const Context& ctx, const std::string& dbName, const std::string& tableName,
                               const RecordType& record) {
  if (!record.NamesTable()) std::rethrow_exception(BadFormat());
  if (record.def() == nullptr) return;
  CreateTableOf(ctx, dbName, tableName, *record.def());
}

// A missing definition returns quietly here before the naming check, whereas
// CreateEntitySchemaTable refuses it.
void gormdb::CreateEntityTable(const Context& ctx, const std::string& dbName, const RecordType& record) {
  if (record.def() == nullptr) return;
  if (!record.NamesTable()) std::rethrow_exception(BadFormat());
  CreateEntitySchemaTable(ctx, dbName, record);
}

// Names the table after the record itself. An existing table is left as it is, and only a missing
// one is migrated into being. The existence check runs inside the shared run, so waiters rely on
// its outcome.
void gormdb::CreateEntitySchemaTable(const Context& ctx, const std::string& dbName, const RecordType& record) {
  if (!record.NamesTable() || record.def() == nullptr) std::rethrow_exception(BadFormat());
  PhysicalTable t;
  try {
    t = Table(dbName, std::string(record.TableName()));
  } catch (...) {
    throw StoreFailure(std::current_exception());
  }
  OneCreation(ctx, t, *record.def(), [&] {
    try {
      if (HasTable(*exec_, ctx, t)) return;
    } catch (...) {
      throw StoreFailure(std::current_exception());
    }
    MigrateOrFail(ctx, t, *record.def());
  });
}

// Migrates whether or not the table exists, and never creates a missing namespace, unlike
// CreateTableOf.
void gormdb::UpdateTable(const Context& ctx, const std::string& dbName, const std::string& tableName,
                         const RecordType& record) {
  if (record.def() == nullptr) return;
  PhysicalTable t;
  try {
    t = Table(dbName, tableName);
  } catch (...) {
    throw StoreFailure(std::current_exception());
  }
  OneCreation(ctx, t, *record.def(), [&] { MigrateOrFail(ctx, t, *record.def()); });
}

// Refused inside a MySQL transaction like every schema statement here. It runs outside
// OneCreation, so it does not wait for a creation of the same table.
void gormdb::DropTable(const std::string& dbName, const std::string& tableName) {
  RefuseSchemaChangeInTransaction();
  DropTableIfExists(*exec_, Context::Background(), Table(dbName, tableName));
}

// ---- failure classes -------------------------------------------------------------------------

bool gormdb::CheckDBErr(const std::string& dbName, const std::exception_ptr& err) const {
  // Each check classifies a failure only by its message text for the current dialect. The database
  // check also passes dbName along with the text.
  return IsDBNotExistText(DialectName(), dbName, kit::errors::Text(err));
}
bool gormdb::CheckTableErr(const std::exception_ptr& err) const {
  return IsTableNotExistText(DialectName(), kit::errors::Text(err));
}
bool gormdb::CheckColumnErr(const std::exception_ptr& err) const {
  return IsUnknownColumnText(DialectName(), kit::errors::Text(err));
}
bool gormdb::CheckCacheErr(const std::exception_ptr& err) const {
  return IsCachePlanText(DialectName(), kit::errors::Text(err));
}

// The checks run in this order and the first match wins, so a text fitting several classes gets
// the earliest one. A failure that matches none comes back unchanged.
std::exception_ptr gormdb::CheckErr(const std::string& dbName, const std::exception_ptr& err) const {
  if (CheckDBErr(dbName, err)) return ErrDBNotExist;
  if (CheckTableErr(err)) return ErrTableNotExist;
  if (CheckColumnErr(err)) return ErrUnknownColumn;
  if (CheckCacheErr(err)) return ErrCachePlan;
  return err;
}

// Creates the namespace only for a failure that says it is missing. Any other failure, or any
// other dialect, returns normally without a statement. For MySQL the quoted name must equal
// dbName, so a failure about some other database creates nothing.
void gormdb::CreateDBOnErr(const std::string& dbName, const std::exception_ptr& err) {
  const std::string text = kit::errors::Text(err);
  // Only these forms: the MySQL form with the SQL state names no database to compare.
  if (DialectName() == "postgres" && text.find("(SQLSTATE 3F000)") != std::string::npos)
    CreateSchemaWithPostgres(dbName);
  else if (DialectName() == "mysql" && text.find("Error 1049: Unknown database '" + dbName + "'") != std::string::npos)
    CreateDatabaseWithMySQL(dbName);
}

// Repairs what the failure says is missing. It returns nullptr after making the database and
// table, or just the table. After migrating the table for an unknown column, it returns
// ErrUnknownColumn. Any other failure comes back unchanged. Failures during the repair are
// returned rather than thrown, and the table is named after the record.
std::exception_ptr gormdb::CheckSchemaErrAndCreate(const Context& ctx, const std::string& dbName,
                                                   const std::string& /*tableName*/, const RecordType& record,
                                                   const std::exception_ptr& err) {
  if (!record.NamesTable()) return BadFormat();
  const std::string own(record.TableName());
  try {
    if (CheckDBErr(dbName, err)) {
      // A newly made database has no tables, so the record's table is made right after it.
      CreateDB(dbName);
      CreateTable(ctx, dbName, own, record);
      return nullptr;
    }
    if (CheckTableErr(err)) {
      CreateTable(ctx, dbName, own, record);
      return nullptr;
    }
    if (CheckColumnErr(err)) {
      UpdateTable(ctx, dbName, own, record);
      return ErrUnknownColumn;
    }
  } catch (...) {
    return std::current_exception();
  }
  return err;
}

std::exception_ptr gormdb::CheckErrAndCreate(const Context& ctx, const std::string& dbName,
                                             const std::string& tableName, const RecordType& record,
                                             const std::exception_ptr& err) {
  if (!record.NamesTable()) return BadFormat();
  return CheckSchemaErrAndCreate(ctx, dbName, tableName, record, err);
}

}  // namespace gormdb
