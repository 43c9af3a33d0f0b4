/*
 * Creates and mends the store's physical tables for MySQL, PostgreSQL and SQLite: it checks
 * namespace and table names, maps each column definition to the dialect's SQL type, and builds
 * CREATE, ALTER, COMMENT and index statements. Migrate is the entry point. It asks the catalogue
 * whether the table exists, creates it with its key, comments and indexes when absent, and
 * otherwise adds only the columns and indexes the catalogue lacks. Several sessions may migrate at
 * once, so a failed create, add-column or index statement is checked against the failure text or a
 * fresh catalogue read, and it counts as done when the object now exists. The failure classes at
 * the end recognise database errors only by the codes and phrases each dialect writes into its
 * message text.
 */
#include "store/gormdb/schema.h"

#include <algorithm>
#include <cctype>

#include "kit/errors/stack.h"
#include "kit/logger/logger.h"

namespace gormdb {

using driver::Dialect;
using driver::Value;
using kit::contextx::Context;
using kit::entitys::Column;
using kit::entitys::ColumnType;
using kit::entitys::TableDef;

namespace {

// PostgreSQL cuts longer identifiers silently, so two long names could meet in one.
constexpr std::size_t kPostgresNameBytes = 63;

// Throws the text as a kit::errors error and never returns, so callers use it as the end of a
// check.
[[noreturn]] void Refuse(std::string text) { std::rethrow_exception(kit::errors::New(std::move(text))); }

// Each byte is cast to unsigned char first, so bytes above 127 stay valid arguments for
// std::tolower.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Lengths are counted in bytes, not characters, because PostgreSQL's limit is in bytes. Empty
// names and names holding NUL are refused in every dialect.
void CheckName(Dialect dialect, std::string_view what, std::string_view name) {
  if (name.empty()) Refuse(std::string(what) + " is empty");
  if (name.find('\0') != std::string_view::npos) Refuse(std::string(what) + " holds a NUL character");
  if (dialect == Dialect::kPostgres && name.size() > kPostgresNameBytes)
    Refuse(std::string(what) + " is longer than 63 bytes");
}

// Only string and byte payloads give text. Any other value, such as an integer or a null, gives
// the empty string.
std::string CellText(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<driver::Bytes>(&v)) return b->data;
  return {};
}

// Rows without a cell are skipped, so the result can be shorter than the row count.
std::vector<std::string> FirstColumn(const driver::Result& r) {
  std::vector<std::string> out;
  for (const auto& row : r.rows)
    if (!row.empty()) out.push_back(CellText(row[0]));
  return out;
}

// Column and index names compare as the database compares them.
bool SameName(Dialect dialect, std::string_view a, std::string_view b) {
  // PostgreSQL compares exactly because quoted identifiers keep their case there. The others
  // compare lowercased, so "UserId" and "userid" are one name in MySQL and SQLite but two in
  // PostgreSQL.
  return dialect == Dialect::kPostgres ? a == b : Lower(a) == Lower(b);
}

bool HasName(Dialect dialect, const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SameName(dialect, n, name); });
}

// The namespace and table as bound values of the catalogue queries.
std::vector<Value> CatalogueArgs(const PhysicalTable& t) {
  // SQLite tables have no namespace (PhysicalTable::Of leaves space empty), so only the name is
  // bound, matching the single placeholder in the SQLite catalogue queries.
  if (t.dialect == Dialect::kSQLite) return {Value{t.name}};
  return {Value{t.space}, Value{t.name}};
}

// A comment of a column table as a literal. The comments are the program's own texts; one that
// would need more than the doubling of quotes is left out.
bool CommentLiteral(std::string_view comment, std::string& out) {
  if (comment.empty() || comment.find('\\') != std::string_view::npos || comment.find('\0') != std::string_view::npos)
    return false;
  // Each quote is doubled, so "it's" becomes 'it''s'.
  out = "'";
  for (char ch : comment) {
    if (ch == '\'') out += '\'';
    out += ch;
  }
  out += '\'';
  return true;
}

struct IndexSpec {
  std::string name;
  bool unique = false;
  std::vector<std::pair<std::string, bool>> columns;  // name, descending
};

// An index name within the database's limit, cut at a character boundary.
std::string IndexName(std::string name) {
  // Only PostgreSQL cuts names, but the bound applies in every dialect so one definition yields
  // the same index names everywhere.
  if (name.size() <= kPostgresNameBytes) return name;
  std::size_t n = kPostgresNameBytes;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  name.resize(n);
  return name;
}

// A stored column flagged unique or indexed gets a one-column index named idx_<table>_<column>.
// Declared indexes follow, and those with an empty name or no columns are dropped.
std::vector<IndexSpec> Indexes(const PhysicalTable& t, const TableDef& def) {
  std::vector<IndexSpec> out;
  for (const Column& c : def.columns) {
    if (!c.stored() || !(c.unique_index() || c.indexed())) continue;
    out.push_back({IndexName("idx_" + t.name + "_" + std::string(c.name)), c.unique_index(), {{std::string(c.name), false}}});
  }
  for (const auto& ix : def.indexes) {
    IndexSpec spec{IndexName(std::string(ix.name)), ix.unique, {}};
    for (const auto& ic : ix.Columns()) spec.columns.emplace_back(std::string(ic.column), ic.descending);
    if (!spec.name.empty() && !spec.columns.empty()) out.push_back(std::move(spec));
  }
  return out;
}

// Compares names exactly, not through SameName.
bool InAnyIndex(const TableDef& def, std::string_view column) {
  for (const auto& ix : def.indexes)
    for (const auto& ic : ix.Columns())
      if (ic.column == column) return true;
  return false;
}

std::string ColumnDefinition(Dialect dialect, const TableDef& def, const Column& c, bool with_not_null) {
  // Knowing whether the column is indexed lets MySQL text columns become varchar(191) instead of
  // longtext, which cannot be indexed without a prefix length.
  bool indexed = c.primary_key() || c.unique_index() || c.indexed() || InAnyIndex(def, c.name);
  std::string sql = driver::QuoteIdentifier(dialect, c.name) + " " + ColumnSQLType(dialect, c, indexed);
  // AddMissingColumns passes false, so columns added after creation are nullable whatever the
  // definition says.
  if (with_not_null && c.not_null()) sql += " NOT NULL";
  std::string literal;
  // Only MySQL takes the comment inline. PostgreSQL gets it through CommentOnColumn, and SQLite
  // gets none.
  if (dialect == Dialect::kMySQL && CommentLiteral(c.comment, literal)) sql += " COMMENT " + literal;
  return sql;
}

void CommentOnColumn(Executor& db, const Context& ctx, const PhysicalTable& t, const Column& c) {
  std::string literal;
  if (t.dialect != Dialect::kPostgres || !CommentLiteral(c.comment, literal)) return;
  db.Exec(ctx, "COMMENT ON COLUMN " + t.Quoted() + "." + db.QuoteIdentifier(c.name) + " IS " + literal);
}

// MySQL's statistics view has one row per indexed column, hence DISTINCT.
std::vector<std::string> IndexNames(Executor& db, const Context& ctx, const PhysicalTable& t) {
  std::string sql;
  switch (t.dialect) {
    case Dialect::kMySQL:
      sql = "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = ? AND table_name = ?";
      break;
    case Dialect::kPostgres:
      sql = "SELECT indexname FROM pg_indexes WHERE schemaname = ? AND tablename = ?";
      break;
    case Dialect::kSQLite:
      sql = "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?";
      break;
  }
  auto args = CatalogueArgs(t);
  return FirstColumn(db.Exec(ctx, sql, args));
}

// Made elsewhere meanwhile: the failure counts as done.
bool CreatedElsewhere(const PhysicalTable& t) {
  // Reads the exception being handled, so it may only be called inside a catch block.
  return IsAlreadyExistsText(driver::DialectName(t.dialect), kit::errors::Text(std::current_exception()));
}

void CreateIndexes(Executor& db, const Context& ctx, const PhysicalTable& t, const TableDef& def) {
  std::vector<IndexSpec> wanted = Indexes(t, def);
  if (wanted.empty()) return;
  // The existing names are read once. The catch below reads them again, because another session
  // may have added one since.
  std::vector<std::string> have = IndexNames(db, ctx, t);
  for (const IndexSpec& ix : wanted) {
    if (HasName(t.dialect, have, ix.name)) continue;
    std::string sql = ix.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
    // MySQL's CREATE INDEX has no IF NOT EXISTS, so there only the name check and the catch guard
    // against duplicates.
    if (t.dialect != Dialect::kMySQL) sql += "IF NOT EXISTS ";
    sql += db.QuoteIdentifier(ix.name) + " ON " + t.Quoted() + " (";
    for (std::size_t i = 0; i < ix.columns.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += db.QuoteIdentifier(ix.columns[i].first);
      if (ix.columns[i].second) sql += " DESC";
    }
    sql += ")";
    try {
      db.Exec(ctx, sql);
    } catch (...) {
      // Another task may have made it meanwhile.
      if (CreatedElsewhere(t) || HasName(t.dialect, IndexNames(db, ctx, t), ix.name)) continue;
      // The only other failure tolerated is a unique index refused because rows repeat its key.
      // Every other failure is rethrown.
      if (!ix.unique || !IsDuplicateKey(std::current_exception())) throw;
      // Rows that repeat the key are kept: the table goes on without this index, and the next
      // repair tries again.
      kit::logger::Errorf("gormdb: unique index %s of table %s cannot be made, rows of the table repeat its key "
                          "(every row is kept): %s",
                          ix.name, t.Text(), kit::errors::Text(std::current_exception()));
    }
  }
}

// Without IF NOT EXISTS: only the session that made the table comments its columns, so two
// creators never write one comment at once (PostgreSQL fails one of them).
void CreateTableStatement(Executor& db, const Context& ctx, const PhysicalTable& t, const TableDef& def) {
  std::string sql = "CREATE TABLE " + t.Quoted() + " (";
  std::string keys;
  bool first = true;
  for (const Column& c : def.columns) {
    if (!c.stored()) continue;
    if (!first) sql += ", ";
    first = false;
    sql += ColumnDefinition(t.dialect, def, c, true);
    // Key columns form one composite key in declaration order.
    if (c.primary_key()) keys += (keys.empty() ? "" : ", ") + db.QuoteIdentifier(c.name);
  }
  // Refused before any statement runs, so nothing is created.
  if (first) Refuse("table " + std::string(def.table) + " declares no column");
  if (!keys.empty()) sql += ", PRIMARY KEY (" + keys + ")";
  sql += ")";
  if (t.dialect == Dialect::kMySQL) sql += " DEFAULT CHARSET=utf8mb4";
  db.Exec(ctx, sql);
  // Comments are written only after the table exists, each as its own statement.
  for (const Column& c : def.columns)
    if (c.stored()) CommentOnColumn(db, ctx, t, c);
}

void AddMissingColumns(Executor& db, const Context& ctx, const PhysicalTable& t, const TableDef& def) {
  // Read once. A column added by this loop cannot repeat, since definitions are visited once each.
  std::vector<std::string> have = TableColumns(db, ctx, t);
  for (const Column& c : def.columns) {
    if (!c.stored() || HasName(t.dialect, have, c.name)) continue;
    // MySQL is given ADD, the other dialects ADD COLUMN.
    std::string sql = "ALTER TABLE " + t.Quoted() + (t.dialect == Dialect::kMySQL ? " ADD " : " ADD COLUMN ") +
                      ColumnDefinition(t.dialect, def, c, false);
    try {
      db.Exec(ctx, sql);
    } catch (...) {
      // Another task may have added it meanwhile (and comments it).
      if (!CreatedElsewhere(t) && !HasName(t.dialect, TableColumns(db, ctx, t), c.name)) throw;
      continue;
    }
    // Reached only when this session's ALTER succeeded, so only the adder writes the comment.
    CommentOnColumn(db, ctx, t, c);
  }
}

}  // namespace

// Stored columns with a non-empty name, in declaration order.
std::vector<std::string> ColumnNames(const TableDef& table) {
  std::vector<std::string> out;
  for (const auto& c : table.columns)
    if (c.stored() && !c.name.empty()) out.emplace_back(c.name);
  return out;
}

// ---- names -----------------------------------------------------------------------------------

void CheckNamespaceName(Dialect dialect, std::string_view name) {
  // The project id serves as the namespace (schema or database) name.
  CheckName(dialect, "project id", name);
  std::string lower = Lower(name);
  bool system = false;
  // Comparison is on the lowercased name, so "MySQL" or "PG_temp" is refused as well.
  if (dialect == Dialect::kMySQL)
    system = lower == "information_schema" || lower == "mysql" || lower == "performance_schema" || lower == "sys";
  else if (dialect == Dialect::kPostgres)
    system = lower == "information_schema" || lower.rfind("pg_", 0) == 0;
  if (system) Refuse("project id names a system namespace of the database");
}

void CheckTableName(Dialect dialect, std::string_view name) {
  CheckName(dialect, "table name", name);
  // Names starting with sqlite_ are refused whatever their case.
  if (dialect == Dialect::kSQLite && Lower(name).rfind("sqlite_", 0) == 0)
    Refuse("table name names a system table of the database");
}

// In SQLite the project is neither checked nor kept, so Text and Quoted give the bare table name.
PhysicalTable PhysicalTable::Of(Dialect dialect, std::string_view project, std::string_view table) {
  CheckTableName(dialect, table);
  PhysicalTable t;
  t.dialect = dialect;
  t.name = std::string(table);
  if (dialect != Dialect::kSQLite) {
    CheckNamespaceName(dialect, project);
    t.space = std::string(project);
  }
  return t;
}

std::string PhysicalTable::Text() const { return space.empty() ? name : space + "." + name; }

std::string PhysicalTable::Quoted() const {
  std::string q = driver::QuoteIdentifier(dialect, name);
  return space.empty() ? q : driver::QuoteIdentifier(dialect, space) + "." + q;
}

// Takes the dialect as text and checks nothing: ("mysql", "p1", "users") gives "p1.users", while
// ("sqlite", "p1", "users") gives "users".
std::string PhysicalTableName(std::string_view dialect, std::string_view project, std::string_view table) {
  if (dialect == "sqlite") return std::string(table);
  return std::string(project) + "." + std::string(table);
}

// ---- creation and migration ------------------------------------------------------------------

std::string ColumnSQLType(Dialect dialect, const Column& c, bool indexed) {
  const std::string size = std::to_string(c.size);
  switch (c.type) {
    case ColumnType::kText:
      if (dialect == Dialect::kSQLite) return "text";
      // A positive size bounds the text, so size 40 gives varchar(40) in MySQL and PostgreSQL.
      // SQLite is given text at any size.
      if (c.size > 0) return "varchar(" + size + ")";
      if (dialect == Dialect::kMySQL) return indexed ? "varchar(191)" : "longtext";
      return "text";
    case ColumnType::kJsonb:
      return dialect == Dialect::kMySQL ? "json" : dialect == Dialect::kPostgres ? "jsonb" : "text";
    case ColumnType::kBool:
      return "boolean";
    case ColumnType::kInt:
      return "bigint";
    case ColumnType::kFloat:
      return dialect == Dialect::kPostgres ? "double precision" : dialect == Dialect::kMySQL ? "double" : "real";
    case ColumnType::kTime:
      return dialect == Dialect::kMySQL ? "datetime(6)" : dialect == Dialect::kPostgres ? "timestamptz" : "datetime";
    // kNone and any unlisted type give the empty string.
    case ColumnType::kNone:
      break;
  }
  return {};
}

bool HasTable(Executor& db, const Context& ctx, const PhysicalTable& t) {
  // Only base tables count, so a view with the name does not stop creation in MySQL and
  // PostgreSQL.
  std::string sql = t.dialect == Dialect::kSQLite
                        ? "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?"
                        : "SELECT count(*) FROM information_schema.tables WHERE table_schema = ? AND "
                          "table_name = ? AND table_type = 'BASE TABLE'";
  auto args = CatalogueArgs(t);
  driver::Result r = db.Exec(ctx, sql, args);
  if (r.rows.empty() || r.rows[0].empty()) return false;
  const Value& n = r.rows[0][0];
  // Drivers may return the count as an integer, a double or text. Text counts as present unless it
  // is empty or "0".
  if (const auto* i = std::get_if<std::int64_t>(&n)) return *i > 0;
  if (const auto* d = std::get_if<double>(&n)) return *d > 0;
  std::string s = CellText(n);
  return !s.empty() && s != "0";
}

std::vector<std::string> TableColumns(Executor& db, const Context& ctx, const PhysicalTable& t) {
  std::string sql = t.dialect == Dialect::kSQLite
                        ? "SELECT name FROM pragma_table_info(?)"
                        : "SELECT column_name FROM information_schema.columns WHERE table_schema = ? AND "
                          "table_name = ? ORDER BY ordinal_position";
  auto args = CatalogueArgs(t);
  return FirstColumn(db.Exec(ctx, sql, args));
}

void Migrate(Executor& db, const Context& ctx, const PhysicalTable& t, const TableDef& def) {
  if (!HasTable(db, ctx, t)) {
    try {
      // PostgreSQL makes a table and its indexes in one transaction: no row can land before a
      // unique index is there. MySQL commits each of these statements on its own anyway.
      if (t.dialect == Dialect::kPostgres) {
        // A failure inside rolls back both the table and its indexes before the catch below sees
        // it.
        db.InOneTransaction(ctx, [&](Executor& tx) {
          CreateTableStatement(tx, ctx, t, def);
          CreateIndexes(tx, ctx, t, def);
        });
        return;
      }
      CreateTableStatement(db, ctx, t, def);
      CreateIndexes(db, ctx, t, def);
      return;
    } catch (...) {
      // Another session created it first (PostgreSQL may report that as a duplicate key of its
      // catalogue).
      if (!CreatedElsewhere(t) && !HasTable(db, ctx, t)) throw;
    }
  }
  // Reached when the table already existed, or when creation failed because another session made
  // it first.
  AddMissingColumns(db, ctx, t, def);
  CreateIndexes(db, ctx, t, def);
}

void DropTableIfExists(Executor& db, const Context& ctx, const PhysicalTable& t) {
  // In PostgreSQL, CASCADE also drops objects that depend on the table.
  db.Exec(ctx, "DROP TABLE IF EXISTS " + t.Quoted() + (t.dialect == Dialect::kPostgres ? " CASCADE" : ""));
}

// ---- failure classes -------------------------------------------------------------------------

bool IsDBNotExistText(std::string_view dialect, std::string_view dbName, std::string_view text) {
  // For MySQL the first form matches the named database, while the second matches code 1049 in the
  // SQLSTATE-style message for any database.
  if (dialect == "mysql")
    return Contains(text, "Error 1049: Unknown database '" + std::string(dbName) + "'") ||
           Contains(text, "Error 1049 (42000)");
  if (dialect == "postgres") return Contains(text, "(SQLSTATE 3F000)");
  return false;
}

bool IsTableNotExistText(std::string_view dialect, std::string_view text) {
  if (dialect == "mysql")
    return (Contains(text, "Error 1146: Table") && Contains(text, "doesn't exist")) ||
           Contains(text, "Error 1146 (42S02)");
  if (dialect == "postgres") return Contains(text, "(SQLSTATE 42P01)");
  if (dialect == "sqlite") return Contains(text, "no such table:");
  return false;
}

bool IsUnknownColumnText(std::string_view dialect, std::string_view text) {
  if (dialect == "mysql") {
    // MySQL names the column list of a SELECT, INSERT or UPDATE "field list"; MariaDB names the
    // clause itself. A condition's column (WHERE, ORDER BY ...) is no missing column here.
    if (!Contains(text, "Error 1054: Unknown column")) return false;
    for (std::string_view where : {"in 'field list'", "in 'SELECT'", "in 'INSERT INTO'", "in 'SET'", "in 'UPDATE'"})
      if (Contains(text, where)) return true;
    return false;
  }
  if (dialect == "postgres") return Contains(text, "(SQLSTATE 42703)");
  if (dialect == "sqlite") return Contains(text, "no such column:") || Contains(text, "has no column named");
  return false;
}

bool IsCachePlanText(std::string_view dialect, std::string_view text) {
  // Only PostgreSQL's SQLSTATE 0A000 counts. No other dialect ever matches.
  return dialect == "postgres" && Contains(text, "(SQLSTATE 0A000)");
}

bool IsAlreadyExistsText(std::string_view dialect, std::string_view text) {
  if (dialect == "mysql") {
    for (std::string_view code : {"Error 1050:", "Error 1007:", "Error 1061:", "Error 1060:"})
      if (Contains(text, code)) return true;
    return false;
  }
  if (dialect == "postgres") {
    for (std::string_view state : {"(SQLSTATE 42P07)", "(SQLSTATE 42P06)", "(SQLSTATE 42701)"})
      if (Contains(text, state)) return true;
    // A unique violation (23505) counts as "already exists" only when it names one of these
    // catalogue indexes. Any other 23505 is a real duplicate key.
    if (!Contains(text, "(SQLSTATE 23505)")) return false;
    for (std::string_view index : {"\"pg_type_typname_nsp_index\"", "\"pg_class_relname_nsp_index\"",
                                   "\"pg_namespace_nspname_index\""})
      if (Contains(text, index)) return true;
    return false;
  }
  // SQLite is matched on message phrases, since its texts carry no SQLSTATE.
  if (dialect == "sqlite") return Contains(text, " already exists") || Contains(text, "duplicate column name: ");
  return false;
}

}  // namespace gormdb
