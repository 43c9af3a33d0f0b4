// Tables of the store: where a project's table lives, how a table is created and migrated from a
// record type's column table (kit/entitys), and which failure class a database error text shows.
//
//   PhysicalTable t = PhysicalTable::Of(Dialect::kPostgres, "p1", "driver_event");  // "p1"."driver_event"
//   Migrate(db, ctx, t, kit::entitys::Flow::Columns());   // creates, or adds what is missing
//
// A project's namespace is a database (MySQL) or a schema (PostgreSQL) named by the project id;
// under SQLite all projects share one file and each table. Project ids and table names come from
// callers: they enter statements only as quoted identifiers, each as a whole (a dot inside stays
// part of the name), and names the database would shorten, reject or read as its own system
// namespace are refused before any statement.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/contextx/context.h"
#include "kit/entitys/common.h"
#include "store/gormdb/db.h"

namespace gormdb {

// ---- record types ----------------------------------------------------------------------------

template <class T>
concept HasColumnTable = requires {
  { T::Columns() } -> std::same_as<const kit::entitys::TableDef&>;
};

template <class T>
concept NamesOwnTable = requires {
  { T::TableName() } -> std::convertible_to<std::string_view>;
};

namespace detail {
template <class T>
struct ListElement {
  using type = void;
};
template <class T, class A>
struct ListElement<std::vector<T, A>> {
  using type = T;
};
template <class T, std::size_t N>
struct ListElement<std::array<T, N>> {
  using type = T;
};
template <class T, std::size_t N>
struct ListElement<T[N]> {
  using type = T;
};
}  // namespace detail

// The record type of a value, as table creation and migration see it: a pointer is followed
// once, then a list (vector, array) stands for its element type. A value of any other kind (a
// map, a text, a list of pointers, nullptr) has no record type, and the operations that take
// one then do nothing. Whether the value names its own table is read from the value as given
// (after the pointer): a list never does.
class RecordType {
 public:
  RecordType() = default;
  RecordType(const kit::entitys::TableDef* def, std::string_view table_name)
      : def_(def), table_name_(table_name), names_table_(!table_name.empty()) {}

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, RecordType>)
  RecordType(const T& value) {  // NOLINT: every value has a (possibly empty) record type
    (void)value;
    using U = std::remove_cvref_t<T>;
    using P = std::conditional_t<std::is_pointer_v<U>, std::remove_cv_t<std::remove_pointer_t<U>>, U>;
    using L = typename detail::ListElement<P>::type;
    using E = std::conditional_t<std::is_void_v<L>, P, std::remove_cv_t<L>>;
    if constexpr (HasColumnTable<E>) def_ = &E::Columns();
    if constexpr (NamesOwnTable<P>) {
      table_name_ = P::TableName();
      names_table_ = true;
    }
  }

  // The column table; null when the value has no record type.
  const kit::entitys::TableDef* def() const { return def_; }
  bool NamesTable() const { return names_table_; }
  std::string_view TableName() const { return table_name_; }

 private:
  const kit::entitys::TableDef* def_ = nullptr;
  std::string_view table_name_;
  bool names_table_ = false;
};

// The stored columns' names of a column table, in field order.
std::vector<std::string> ColumnNames(const kit::entitys::TableDef& table);

// ---- physical tables -------------------------------------------------------------------------

// Throws a plain error when name cannot serve as a project's namespace in the dialect: empty,
// holding a NUL character, longer than PostgreSQL keeps (63 bytes), or one of the server's own
// namespaces (MySQL: information_schema, mysql, performance_schema, sys; PostgreSQL:
// information_schema and every name beginning with "pg_"), compared without regard to case.
void CheckNamespaceName(driver::Dialect dialect, std::string_view name);
// The same for a table name: empty, a NUL character, over 63 bytes under PostgreSQL, and under
// SQLite a name beginning with "sqlite_" (the file's own tables).
void CheckTableName(driver::Dialect dialect, std::string_view name);

// Where a project's table lives.
struct PhysicalTable {
  driver::Dialect dialect = driver::Dialect::kSQLite;
  std::string space;  // the project's database or schema; empty under SQLite
  std::string name;

  // Checks both names and places the table: under SQLite the project is left out.
  static PhysicalTable Of(driver::Dialect dialect, std::string_view project, std::string_view table);

  // "p1.t" ("t" under SQLite), for messages.
  std::string Text() const;
  // The name for a statement: each part quoted as a whole, `p1`.`t`, "p1"."t" or "t".
  std::string Quoted() const;
};

// "%s.%s" with the project id and the table name; the table name alone for the dialect name
// "sqlite". Text only: statements use PhysicalTable.
std::string PhysicalTableName(std::string_view dialect, std::string_view project, std::string_view table);

// ---- creation and migration ------------------------------------------------------------------

// The column type that table creation writes for c (MySQL texts that take part in a key or an
// index are bounded to 191 characters when the column table gives no size).
std::string ColumnSQLType(driver::Dialect dialect, const kit::entitys::Column& c, bool indexed);

bool HasTable(Executor& db, const kit::contextx::Context& ctx, const PhysicalTable& t);

// The stored column names of an existing table, in table order.
std::vector<std::string> TableColumns(Executor& db, const kit::contextx::Context& ctx, const PhysicalTable& t);

// Brings the table to the column table: a missing table is created with every stored column
// (NOT NULL, the primary key, column comments) and its indexes, under PostgreSQL in one
// transaction; an existing table gains the columns and indexes it lacks (an added column takes no
// NOT NULL, since the table may hold rows). Nothing is dropped or changed: a unique index that
// rows of the table already repeat is left out with an error log line naming the table and the
// index. A table, column or index that another task or process creates at the same time is no
// failure. The database's errors are thrown as they come.
void Migrate(Executor& db, const kit::contextx::Context& ctx, const PhysicalTable& t,
             const kit::entitys::TableDef& def);

// DROP TABLE IF EXISTS (with CASCADE under PostgreSQL).
void DropTableIfExists(Executor& db, const kit::contextx::Context& ctx, const PhysicalTable& t);

// ---- failure classes -------------------------------------------------------------------------

// Each reads an error's text under a dialect name ("mysql", "postgres", "sqlite"); under any other
// name nothing is recognised.
// The project's database or schema is missing.
bool IsDBNotExistText(std::string_view dialect, std::string_view dbName, std::string_view text);
// The table is missing.
bool IsTableNotExistText(std::string_view dialect, std::string_view text);
// A column is missing. MySQL: "Error 1054: Unknown column" with "in 'field list'", or with
// MariaDB's names of the same lists: "in 'SELECT'", "in 'INSERT INTO'", "in 'SET'", "in 'UPDATE'".
bool IsUnknownColumnText(std::string_view dialect, std::string_view text);
// A cached statement plan no longer fits its table.
bool IsCachePlanText(std::string_view dialect, std::string_view text);
// What a creation was to make is there already, made by another session at the same time:
// "already exists" (PostgreSQL 42P07, 42P06, 42701; MySQL 1050, 1007, 1061, 1060; SQLite), or
// PostgreSQL's race on its catalogue's unique indexes (23505 on pg_type, pg_class or
// pg_namespace).
bool IsAlreadyExistsText(std::string_view dialect, std::string_view text);

}  // namespace gormdb
