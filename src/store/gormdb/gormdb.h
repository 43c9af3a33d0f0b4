// The SQL store: its settings (the configuration's `Gorm` section, kit::config::DBConfig), the
// connection record `Config`, the construction of the store (`NewDB`) and of its database handle
// (`New`), the package's error values, and `GetColumns`.
//
//   auto [client, cleanup] = gormdb::NewDB(config.Gorm);   // throws on failure
//   client->Save(ctx, project, "driver_event", &row);       // creates what is missing
//   std::int64_t total = client->FindFilter(ctx, project, "driver_event", query, &rows);
//   ...
//   cleanup();                                            // at shutdown: closes the pool
//
// The store keeps every project's records in a database (MySQL) or schema (PostgreSQL) of its
// own, or in one SQLite file; the record operations (Client, SimpleClient below) run on
// `gormdb::DB` (db.h) with bound values.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/config/config.h"
#include "kit/entitys/common.h"
#include "kit/errors/errors.h"
#include "store/formatx/format.h"
#include "store/gormdb/db.h"
#include "store/gormdb/query/query.h"
#include "store/gormdb/record.h"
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
  // Not a setting: SQLite commits on the disk before they return (synchronous=FULL), which
  // survives a power loss, instead of NORMAL, which survives the process's end (driver.h).
  bool SQLiteFullSync = false;
};

using Context = kit::contextx::Context;

// The record operations of the store. Every operation takes the caller's context first (its end
// stops the statement), then the project id (it selects the project's namespace) and the
// table's name within the project; failures are thrown.
//
// Arguments:
//   id       compared with the table's `id` column, bound
//   query    a QueryOption (query/query.h), taken by value: filter, grouping, projection, sort,
//            skip and limit
//   result   a Target (record.h): &record, &vector<record>, &Map or &vector<Map>; for Create and
//            Save the record(s) to insert
//   item     an Item (record.h): a record by pointer or a Map of column names to values
//
// Failures: a store failure (StoreFailure: 400, code 100030001, the database's error as its
// cause) unless said otherwise. A write outside a transaction whose answer was lost or held past
// the caller's time (driver.h) fails with IsOutcomeUnknown holding: it may be stored. A read that finds no row is no failure: a record or map is left
// as passed, a list comes back empty.
//
// Kinds of write:
//   update         the fields of a record that do not hold their zero value (a column whose
//                  field is zero is left as it is), or every key of a map
//   whole record   every column of the record (zero values included) or every key of a map;
//                  when the record holds no primary-key value, or when the update matches no
//                  row, the record is inserted instead
//   In both, a primary-key value the record holds is not written but added as a condition, so
//   only the row with that key can change. Columns flagged kAutoUpdateTime get the current time
//   in every write, kAutoCreateTime (and kAutoUpdateTime) columns the current time on insert
//   when the record has none (the inserted record is changed to match).
// Safety of updates and deletes: an operation whose condition is empty is refused ("WHERE
// conditions required") and changes nothing; so is one whose filter holds an operand the
// translation would drop ("$in" with a non-list, "$exists" with a non-boolean, "$or" with no
// object in it ...), since a dropped condition would widen the rows that change.
//
// SimpleClient: the base operations, which report a failure without any repair, and the
// namespace and table operations:
//   Find          rows whose id equals id, into result
//   FindMany      the list query: condition step (filter, aggregates, grouping), then the page
//                 step (projection, sort, skip, limit). Returns 0 unless query.WithCount or
//                 query.WithoutBody is set; WithoutBody counts only (no row read), WithCount
//                 counts before paging and reads the page. A grouped count is the number of
//                 groups, but with exactly one group the number of rows in it.
//   FindCount     the count of FindMany's rules for the filter and grouping (no paging)
//   Create        inserts the record or list of records; returns the rows inserted
//   DeleteByID    deletes the rows whose id equals id
//   DeleteFilter  deletes the rows the filter selects; returns the rows deleted
//   Update / UpdateOne / UpdateMany      update by id / by the item's own primary key / by filter
//   Replace / ReplaceOne / ReplaceMany   whole-record writes by the same three conditions;
//                 ReplaceOne throws the database's error as it comes, not a store failure
//   GetField      field quoted as an identifier of the dialect
//   CreateDB / DropDB      the project's database (MySQL) or schema (PostgreSQL), created unless
//                          it exists, dropped if it exists (with its tables); nothing under SQLite.
//   CreateTable            the table from the record type when it is missing, a missing namespace
//                          created on the way; an existing table gains the columns and indexes it
//                          lacks and keeps every row (Migrate, schema.h).
//   UpdateTable            migrates the table to the record type: creates it when missing, adds
//                          the columns and indexes it lacks. The repair after a missing column.
//   DropTable              drops the table if it exists (throws the database's error as it comes).
//   CheckErr               the failure class of a failed statement: ErrDBNotExist,
//                          ErrTableNotExist, ErrUnknownColumn or ErrCachePlan (the markers
//                          themselves, for kit::errors::Is), else err unchanged.
// The namespace statements run without the caller's context. In a transaction's store on MySQL
// the namespace and table operations (CreateDB, DropDB, CreateTable, UpdateTable, DropTable and
// the repairs that use them) are refused with a store failure and run nothing: MySQL would commit
// the transaction before the statement.
class SimpleClient {
 public:
  virtual ~SimpleClient() = default;

  virtual std::exception_ptr CheckErr(const std::string& dbName, const std::exception_ptr& err) const = 0;
  virtual std::int64_t Create(const Context& ctx, const std::string& projectId, const std::string& tableId,
                              Target result) = 0;
  virtual void CreateDB(const std::string& dbName) = 0;
  virtual void CreateTable(const Context& ctx, const std::string& dbName, const std::string& tableName,
                           const RecordType& record) = 0;
  virtual void DeleteByID(const Context& ctx, const std::string& projectId, const std::string& tableId,
                          const std::string& id) = 0;
  virtual std::int64_t DeleteFilter(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                    QueryOption query) = 0;
  virtual void DropDB(const std::string& dbName) = 0;
  virtual void DropTable(const std::string& dbName, const std::string& tableName) = 0;
  virtual void Find(const Context& ctx, const std::string& projectId, const std::string& tableId,
                    const std::string& id, Target result) = 0;
  virtual std::int64_t FindCount(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                 QueryOption filter) = 0;
  virtual std::int64_t FindMany(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                QueryOption query, Target result) = 0;
  virtual std::string GetField(std::string_view field) const = 0;
  virtual std::int64_t Replace(const Context& ctx, const std::string& projectId, const std::string& tableId,
                               const std::string& id, Item item) = 0;
  virtual std::int64_t ReplaceMany(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                   QueryOption query, Item item) = 0;
  virtual std::int64_t ReplaceOne(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                  Item item) = 0;
  virtual std::int64_t Update(const Context& ctx, const std::string& projectId, const std::string& tableId,
                              const std::string& id, Item item) = 0;
  virtual std::int64_t UpdateMany(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                  QueryOption query, Item item) = 0;
  virtual std::int64_t UpdateOne(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                 Item item) = 0;
  virtual void UpdateTable(const Context& ctx, const std::string& dbName, const std::string& tableName,
                           const RecordType& record) = 0;
};

// Client adds the repairing twins and Transaction. A repairing operation runs its base
// operation; when that fails because the column it needs is missing it migrates the table from
// its record (UpdateTable) and runs once more; a stale cached plan (PostgreSQL) runs once more
// without repair; a missing database, schema or table is answered without any repair:
//   FindByID                                       not found, read: 404, 100030002, "资源不存在"
//   UpdateByID, UpdateModel, ReplaceByID, ReplaceModel   not found, write: 404, 100030001, "资源不存在"
//   FindFilter, FindFilterTable, Count, UpdateFilter, ReplaceFilter   0, no error
// Only the database's own missing-column failure leads to a migration, never another failure
// whose text happens to hold "does not exist".
//   FindByID(Find), FindFilter(FindMany), FindFilterTable(FindManyTable, with the platform
//   table's column descriptors), Count(FindCount; dataType is migrated from), UpdateByID(Update),
//   UpdateModel(UpdateOne), UpdateFilter(UpdateMany), ReplaceByID(Replace),
//   ReplaceModel(ReplaceOne), ReplaceFilter(ReplaceMany).
//   Save         Create that repairs: a missing namespace or table is created (the table from
//                result's record type), a missing column added, then the insert runs once more.
//   SaveAll      Save of several tables in one transaction: the insertions in their order, all
//                stored or none. A failure Save would repair rolls the transaction back, is
//                repaired outside it, and the transaction runs again. A failure is thrown as
//                it comes; failedAt, when given, is set to the index of the insertion that
//                failed, or to their count when the transaction's begin or commit failed.
//                A commit, or a lone insert, whose answer was lost or held
//                (driver::OutcomeUnknown) is settled before SaveAll returns: the first
//                insertion's first row is looked up by its primary key on another connection
//                within the caller's time; found, SaveAll succeeds; not found, it fails with
//                the client's failure as it came (a lost connection: IsUnreachable); not told
//                in time, it throws a store failure for which IsOutcomeUnknown holds.
//                With SQLite, calls that come while another one's transaction runs share the
//                next transaction (group commit): one commit for many callers, each told when
//                its rows are committed. When any of them fails, the shared transaction is rolled
//                back and each caller's insertions run alone, so one caller's failure is no
//                other's. A caller whose context ends before its turn writes nothing; once its
//                turn has come it waits for the outcome. A lone caller's single insertion runs
//                without an explicit transaction, as Save, when it takes one statement; one that
//                takes several (a list of maps, or of records that bind more values than one
//                statement takes) runs in a transaction, all stored or none.
//                In a transaction's store the insertions are Saves of that transaction.
//   Transaction  fn gets a SimpleClient whose every statement runs inside one transaction on
//                one connection: committed when fn returns, rolled back when it throws (the
//                failure travels on). A transaction the database rolled back as a deadlock or
//                serialization victim runs again whole, fn included (DB::Transaction). The store
//                handed to fn must not outlive the call.
// Where an insertion's record goes only when a row of tableId holds value in column.
struct Beside {
  std::string tableId;
  std::string column;
  driver::Value value;
};
// One insertion of SaveAll: the table and the record(s), as Save takes them. With beside, one
// record inserted only where beside holds, by one statement that reads that row (locked where
// the database locks rows, so that a transaction holding it is waited for); such an insertion
// goes alone, and neither its table nor beside's is made or migrated by SaveAll. written, when
// given, tells whether the record was inserted.
struct Insertion {
  std::string tableId;
  Target rows;
  const Beside* beside = nullptr;
  bool* written = nullptr;
};

class Client : public SimpleClient {
 public:
  virtual void SaveAll(const Context& ctx, const std::string& projectId, std::span<const Insertion> insertions,
                       std::size_t* failedAt = nullptr) = 0;
  virtual std::int64_t Count(const Context& ctx, const std::string& projectId, const std::string& tableId,
                             QueryOption filter, RecordType dataType) = 0;
  virtual void FindByID(const Context& ctx, const std::string& projectId, const std::string& tableId,
                        const std::string& id, Target result) = 0;
  virtual std::int64_t FindFilter(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                  QueryOption query, Target result) = 0;
  virtual std::int64_t FindFilterTable(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                       QueryOption query, Target result,
                                       const formatx::ColumnMap& excelColNameTypeExtMap) = 0;
  virtual std::int64_t ReplaceByID(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                   const std::string& id, Item item) = 0;
  virtual std::int64_t ReplaceFilter(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                     QueryOption query, Item item) = 0;
  virtual std::int64_t ReplaceModel(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                    Item item) = 0;
  virtual std::int64_t Save(const Context& ctx, const std::string& projectId, const std::string& tableId,
                            Target result) = 0;
  virtual void Transaction(const Context& ctx, const std::function<void(SimpleClient&)>& fn) = 0;
  virtual std::int64_t UpdateByID(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                  const std::string& id, Item item) = 0;
  virtual std::int64_t UpdateFilter(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                    QueryOption query, Item item) = 0;
  virtual std::int64_t UpdateModel(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                   Item item) = 0;
};

// The store record behind Client.
class gormdb : public Client {
 public:
  gormdb(std::shared_ptr<::gormdb::DB> db, std::int64_t queryMaxLength);
  // The store over one transaction: every statement, the namespace and migration statements
  // included, runs inside tx, which must outlive the store. Its queryMaxLength is 0.
  explicit gormdb(Executor& tx);
  ~gormdb() override;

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

  // ---- record operations (see SimpleClient and Client) ----
  std::int64_t Create(const Context& ctx, const std::string& projectId, const std::string& tableId,
                      Target result) override;
  void DeleteByID(const Context& ctx, const std::string& projectId, const std::string& tableId,
                  const std::string& id) override;
  std::int64_t DeleteFilter(const Context& ctx, const std::string& projectId, const std::string& tableId,
                            QueryOption query) override;
  void Find(const Context& ctx, const std::string& projectId, const std::string& tableId, const std::string& id,
            Target result) override;
  std::int64_t FindCount(const Context& ctx, const std::string& projectId, const std::string& tableId,
                         QueryOption filter) override;
  std::int64_t FindMany(const Context& ctx, const std::string& projectId, const std::string& tableId,
                        QueryOption query, Target result) override;
  std::string GetField(std::string_view field) const override;
  std::int64_t Replace(const Context& ctx, const std::string& projectId, const std::string& tableId,
                       const std::string& id, Item item) override;
  std::int64_t ReplaceMany(const Context& ctx, const std::string& projectId, const std::string& tableId,
                           QueryOption query, Item item) override;
  std::int64_t ReplaceOne(const Context& ctx, const std::string& projectId, const std::string& tableId,
                          Item item) override;
  std::int64_t Update(const Context& ctx, const std::string& projectId, const std::string& tableId,
                      const std::string& id, Item item) override;
  std::int64_t UpdateMany(const Context& ctx, const std::string& projectId, const std::string& tableId,
                          QueryOption query, Item item) override;
  std::int64_t UpdateOne(const Context& ctx, const std::string& projectId, const std::string& tableId,
                         Item item) override;

  std::int64_t Count(const Context& ctx, const std::string& projectId, const std::string& tableId,
                     QueryOption filter, RecordType dataType) override;
  void FindByID(const Context& ctx, const std::string& projectId, const std::string& tableId, const std::string& id,
                Target result) override;
  std::int64_t FindFilter(const Context& ctx, const std::string& projectId, const std::string& tableId,
                          QueryOption query, Target result) override;
  std::int64_t FindFilterTable(const Context& ctx, const std::string& projectId, const std::string& tableId,
                               QueryOption query, Target result,
                               const formatx::ColumnMap& excelColNameTypeExtMap) override;
  std::int64_t ReplaceByID(const Context& ctx, const std::string& projectId, const std::string& tableId,
                           const std::string& id, Item item) override;
  std::int64_t ReplaceFilter(const Context& ctx, const std::string& projectId, const std::string& tableId,
                             QueryOption query, Item item) override;
  std::int64_t ReplaceModel(const Context& ctx, const std::string& projectId, const std::string& tableId,
                            Item item) override;
  std::int64_t Save(const Context& ctx, const std::string& projectId, const std::string& tableId,
                    Target result) override;
  void SaveAll(const Context& ctx, const std::string& projectId, std::span<const Insertion> insertions,
               std::size_t* failedAt = nullptr) override;
  void Transaction(const Context& ctx, const std::function<void(SimpleClient&)>& fn) override;
  std::int64_t UpdateByID(const Context& ctx, const std::string& projectId, const std::string& tableId,
                          const std::string& id, Item item) override;
  std::int64_t UpdateFilter(const Context& ctx, const std::string& projectId, const std::string& tableId,
                            QueryOption query, Item item) override;
  std::int64_t UpdateModel(const Context& ctx, const std::string& projectId, const std::string& tableId,
                           Item item) override;

  // Store record only.
  // FindMany for a platform table: the filter's time columns come from the column descriptors;
  // the caller's projection map is used as it is (empty names included).
  std::int64_t FindManyTable(const Context& ctx, const std::string& projectId, const std::string& tableId,
                             QueryOption query, Target result, const formatx::ColumnMap& excelColNameTypeExtMap);
  // FindFilter, then one more repair pass that migrates from dataType.
  std::int64_t FindManyWithType(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                QueryOption query, RecordType dataType, Target result);
  // A free condition: a text with "?" placeholders and its arguments, or equalities of column
  // names and values. The database's error is thrown as it comes; no repair.
  void FindWhere(const Context& ctx, const std::string& projectId, const std::string& tableId, Target result,
                 std::string_view condition, std::vector<driver::Value> args = {});
  void FindWhere(const Context& ctx, const std::string& projectId, const std::string& tableId, Target result,
                 const Map& equalities);
  std::int64_t CountWhere(const Context& ctx, const std::string& projectId, const std::string& tableId,
                          std::string_view condition, std::vector<driver::Value> args = {});
  std::int64_t CountWhere(const Context& ctx, const std::string& projectId, const std::string& tableId,
                          const Map& equalities);

 private:
  // The statement steps of a record operation, with every failure as a store failure.
  std::int64_t Counted(const Context& ctx, const PhysicalTable& t, const std::shared_ptr<QueryOption>& q,
                       const formatx::ColumnMap* columns);
  std::int64_t List(const Context& ctx, const std::string& projectId, const std::string& tableId,
                    QueryOption query, const Target& result, const formatx::ColumnMap* columns);
  std::int64_t Insert(const Context& ctx, const PhysicalTable& t, const Target& result);
  // One of SaveAll's insertions without repair, its written set.
  std::int64_t Put(const Context& ctx, const std::string& projectId, const Insertion& in);
  std::int64_t InsertItem(const Context& ctx, const PhysicalTable& t, const Item& item);
  // The statements Insert runs for result: one per map, one per as many records as the values
  // one statement binds.
  std::size_t InsertStatements(const Target& result) const;
  std::int64_t UpdateWhere(const Context& ctx, const PhysicalTable& t, Statement where, const Item& item,
                           bool whole);
  std::int64_t WholeWrite(const Context& ctx, const PhysicalTable& t, Statement where, const Item& item);
  Statement ByID(const std::string& id) const;
  Statement ByFilter(QueryOption& query) const;
  Statement ByOwnKey(const Item& item) const;
  std::int64_t Delete(const Context& ctx, const PhysicalTable& t, const Statement& where);

  // Save's repair after the failed insert of a record of type into tableId: true when something
  // was repaired (or a stale plan is to be run again) and the insert is worth another run.
  bool RepairInsert(const Context& ctx, const std::string& projectId, const std::string& tableId,
                    const RecordType& type, const std::exception_ptr& err);
  // Throws a store failure in a MySQL transaction's store: a schema statement there would commit
  // the transaction.
  void RefuseSchemaChangeInTransaction() const;
  // Builds (checking the name) and runs a namespace statement without the caller's context;
  // failures as store failures.
  void NamespaceStatement(const std::function<std::string()>& build);
  // Steps after the record-type check: nothing when the table exists, else migrate; a failed
  // first migration creates a missing namespace and is followed by a second one.
  void CreateTableOf(const kit::contextx::Context& ctx, const std::string& dbName, const std::string& tableName,
                     const kit::entitys::TableDef& def);
  // Migrate with every failure as a store failure.
  void MigrateOrFail(const kit::contextx::Context& ctx, const PhysicalTable& t, const kit::entitys::TableDef& def);
  // Runs create, the creation or migration of t to def, unless the same one runs already for
  // another caller: then waits for it (with ctx) and, when it succeeded, returns.
  class Creations;
  static std::shared_ptr<Creations> NewCreations();
  void OneCreation(const kit::contextx::Context& ctx, const PhysicalTable& t, const kit::entitys::TableDef& def,
                   const std::function<void()>& create);

  // SaveAll's turns: the callers that wait for the next shared transaction.
  struct SaveTurn;
  class SaveQueue;
  // Runs the turns' insertions in one transaction (each alone when that fails); sets each turn's
  // outcome.
  void SaveTogether(const std::vector<SaveTurn*>& turns);
  void SaveAlone(SaveTurn& turn);
  std::exception_ptr Settle(const SaveTurn& turn, const driver::OutcomeUnknown& unknown,
                            const std::exception_ptr& err);

  std::shared_ptr<::gormdb::DB> db_;
  Executor* exec_;
  std::int64_t queryMaxLength_;
  std::unique_ptr<SaveQueue> saves_;  // SQLite's pool only
  std::shared_ptr<Creations> creations_;  // the pool's store only
};

struct NewResult {
  std::shared_ptr<DB> db;
  CleanUp cleanup;
};

// Opens the handle and its pool, pings the database once, sets the pool's limits. Throws: an
// unreadable MySQL connection text as the driver's error; "gormdb db ping err: <cause>" when the
// database does not answer. The clean-up closes the pool (SQLite: and merges the write-ahead log
// into the database file, which then holds every commit alone); a failure to close is logged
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

// True when err, or a cause of the ResponseErrors it is wrapped in, is a write whose outcome is
// unknown (driver::OutcomeUnknown): it may be stored or not.
bool IsOutcomeUnknown(const std::exception_ptr& err);

// ---- column listing ------------------------------------------------------------------------------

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
