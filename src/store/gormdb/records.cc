// The record operations of the store (gormdb.h): reads, counts, inserts, updates, whole-record
// writes and deletes, their repairing twins, and transactions.
#include <algorithm>
#include <stdexcept>

#include "kit/errors/stack.h"
#include "store/gormdb/gormdb.h"

namespace gormdb {

using driver::Dialect;
using driver::Value;

namespace {

// The most values one statement binds: PostgreSQL's and MySQL's protocols count parameters in
// 16 bits; SQLite's default limit since 3.32.
std::size_t MaxBound(Dialect d) { return d == Dialect::kSQLite ? 32766 : 65535; }

// The rows of `columns` columns that one insert statement takes.
std::size_t RowsPerInsert(Dialect d, std::size_t columns) { return std::max<std::size_t>(1, MaxBound(d) / columns); }

// Throws the error built by kit::errors::New as an exception. Inside Stored it reaches the
// catch-all and becomes a StoreFailure. Outside Stored, as in Transaction or FindWhere, it leaves
// unwrapped.
[[noreturn]] void Refuse(const std::string& text) { std::rethrow_exception(kit::errors::New(text)); }

// Runs f; any failure becomes a store failure.
template <class F>
auto Stored(F&& f) -> decltype(f()) {
  // ResponseError is caught first so that a failure that is already a store failure is not wrapped
  // a second time. That covers a nested Stored call, such as Counted inside List, and
  // MissingCondition.
  try {
    return f();
  } catch (const kit::errors::ResponseError&) {
    throw;  // already a store failure
  } catch (...) {
    // The original exception goes in as a pointer; ReplaceOne reads it back through Cause().
    throw StoreFailure(std::current_exception());
  }
}

// Every statement of this file goes through here, so a statement with too many values fails before
// it reaches the driver.
driver::Result Run(Executor& e, const Context& ctx, const std::string& sql, const std::vector<Value>& args) {
  // Example: on SQLite, 32767 values are refused and 32766 pass. InsertRows sizes its batches to
  // stay under this limit.
  if (args.size() > MaxBound(e.dialect()))
    Refuse("the statement binds " + std::to_string(args.size()) + " values, more than the database takes (" +
           std::to_string(MaxBound(e.dialect())) + ")");
  return e.Exec(ctx, sql, args);
}

// The count of a count statement: one row without grouping; one row per group with it, where a
// single group counts its rows.
std::int64_t CountOf(const driver::Result& r) {
  // Without grouping, the single row's first cell is the COUNT value. With grouping, each row is
  // one group: three groups give 3, and a single group gives its own count. No rows gives 0.
  if (r.rows.size() == 1 && !r.rows[0].empty()) return cell::Int(r.rows[0][0]);
  return static_cast<std::int64_t>(r.rows.size());
}

// A single shared instance, built once. ReplaceOne recognises it by SameRecord, so it must be
// thrown from here, not rebuilt.
const kit::errors::ResponseError& MissingCondition() {
  static const kit::errors::ResponseError e = StoreFailure(kit::errors::New("WHERE conditions required"));
  return e;
}

// The columns and values of one insert: every stored column of a record (a zero creation or
// update time becomes the current time, in the record too when it may be changed), every key
// of a map.
struct Row {
  // Parallel to values: columns[i] names the column that values[i] is bound to. InsertRows expects
  // every row of a batch to share the first row's column order.
  std::vector<std::string> columns;
  std::vector<Value> values;
};

// A record's column value to write. A zero time is no time: NULL, so that a column that must
// hold one refuses the row instead of storing the year 1.
Value StoredValue(const FieldCodec& f, const void* record) {
  // cell::To already turns an absent optional into NULL. This adds the same for a plain Time that
  // was never set.
  Value v = f.get(record);
  if (const auto* t = std::get_if<kit::timex::Time>(&v); t != nullptr && t->IsZero()) return Value{};
  return v;
}

// record is read and writable is written. Insert passes the same element for both, so the caller's
// record receives the filled-in times. InsertItem passes nullptr because an Item holds a const
// record.
Row RecordRow(const RecordCodec& codec, const void* record, void* writable) {
  Row row;
  for (const auto& f : codec.fields) {
    Value v = StoredValue(f, record);
    // Only a creation or update time column left at zero is filled. A set time is written as it
    // stands.
    if ((f.column->auto_create_time() || f.column->auto_update_time()) && f.zero(record)) {
      if (writable != nullptr) {
        f.now(writable);
        // Read back through get so that the bound value and the record's field are the same
        // instant.
        v = f.get(record);
      } else {
        // Without a writable record, the current time is bound and the record stays zero.
        v = kit::timex::Time::Now();
      }
    }
    row.columns.emplace_back(f.name());
    row.values.push_back(std::move(v));
  }
  return row;
}

// The column order is the map's sorted key order, so two maps with the same keys give the same
// column list. The values go through BindValue.
Row MapRow(const Map& m) {
  Row row;
  for (const auto& [k, v] : m) {
    row.columns.push_back(k);
    row.values.push_back(BindValue(v));
  }
  return row;
}

// Example: columns a and b give "(<a>,<b>)", each name quoted by the executor's dialect.
std::string ColumnList(const Executor& e, const std::vector<std::string>& columns) {
  std::string out = "(";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ',';
    out += e.QuoteIdentifier(columns[i]);
  }
  return out + ")";
}

// Example: 3 gives "(?,?,?)" and 0 gives "()".
std::string Placeholders(std::size_t n) {
  std::string out = "(";
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out + ")";
}

// Inserts rows of equal columns, as many per statement as the database binds.
std::int64_t InsertRows(Executor& e, const Context& ctx, const PhysicalTable& t, const std::vector<Row>& rows) {
  // No rows means no statement and 0 affected.
  if (rows.empty()) return 0;
  const auto& columns = rows.front().columns;
  // A record type with no stored column would produce "INSERT INTO t () VALUES ()", so it is
  // refused instead.
  if (columns.empty()) Refuse("nothing to insert: the record has no column");
  const std::string head = "INSERT INTO " + t.Quoted() + " " + ColumnList(e, columns) + " VALUES ";
  const std::string one = Placeholders(columns.size());
  // Example: PostgreSQL with 10 columns gives 65535/10 = 6553 rows per statement. 20000 rows then
  // take four statements: 6553, 6553, 6553 and 341. With more columns than the limit, per is 1 and
  // Run refuses the statement.
  const std::size_t per = RowsPerInsert(e.dialect(), columns.size());
  std::int64_t affected = 0;
  for (std::size_t start = 0; start < rows.size(); start += per) {
    const std::size_t end = std::min(rows.size(), start + per);
    std::string sql = head;
    std::vector<Value> args;
    args.reserve((end - start) * columns.size());
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) sql += ',';
      sql += one;
      // The values are flattened row by row in the same order as the placeholder groups, so each
      // row must carry exactly columns.size() values.
      args.insert(args.end(), rows[i].values.begin(), rows[i].values.end());
    }
    // The result is the sum of rows_affected over the batches, which run one after another.
    affected += Run(e, ctx, sql, args).rows_affected;
  }
  return affected;
}

// INSERT INTO t (columns) SELECT <row> FROM from WHERE column = ? LIMIT 1: the row goes in only
// beside a row of from, read in the same statement.
std::int64_t InsertRowBeside(Executor& e, const Context& ctx, const PhysicalTable& t, Row row,
                             const PhysicalTable& from, const Beside& beside) {
  if (row.columns.empty()) Refuse("nothing to insert: the record has no column");
  // The parentheses are cut from "(?,?)" to give the select list "?,?". Example: two columns give
  // "SELECT ?,? FROM <from> WHERE <column> = ? LIMIT 1".
  const std::string values = Placeholders(row.values.size());
  std::string sql = "INSERT INTO " + t.Quoted() + " " + ColumnList(e, row.columns) + " SELECT " +
                    values.substr(1, values.size() - 2) + " FROM " + from.Quoted() + " WHERE " +
                    e.QuoteIdentifier(beside.column) + " = ? LIMIT 1";
  // Locks the matched row of from. SQLite has no FOR UPDATE clause, so it is left out there.
  if (e.dialect() != Dialect::kSQLite) sql += " FOR UPDATE";
  // Appended last because the WHERE placeholder follows the select list's placeholders.
  row.values.push_back(beside.value);
  // Gives 0 when no row of from matches; nothing is inserted then.
  return Run(e, ctx, sql, row.values).rows_affected;
}

// Whether the record holds a value in one of its primary-key columns.
bool HoldsKey(const RecordCodec& codec, const void* record) {
  // A record whose key fields are all zero, such as an empty text id or 0, holds no key.
  return std::any_of(codec.fields.begin(), codec.fields.end(),
                     [&](const FieldCodec& f) { return f.column->primary_key() && !f.zero(record); });
}

}  // namespace

// ---- statements ----------------------------------------------------------------------------------

std::string gormdb::GetField(std::string_view field) const { return ::gormdb::GetField(exec_->dialect(), field); }

// Always compares the column named "id", whatever the table's primary key is.
Statement gormdb::ByID(const std::string& id) const {
  Statement st(exec_->dialect());
  st.Where(Clause{exec_->QuoteIdentifier("id") + " = ?", {Value{id}}});
  return st;
}

// With an empty Filter the statement has no condition, so Delete and UpdateWhere refuse it through
// MissingCondition.
Statement gormdb::ByFilter(QueryOption& query) const {
  Statement st(exec_->dialect());
  st.SetStrict(true);
  if (!query.Filter.empty()) queryFilter(st, query);
  return st;
}

// An empty statement. UpdateWhere adds the record's non-zero primary-key fields as conditions. A
// map item adds none and is refused for having no condition.
Statement gormdb::ByOwnKey(const Item& /*item*/) const { return Statement(exec_->dialect()); }

std::int64_t gormdb::Counted(const Context& ctx, const PhysicalTable& t, const std::shared_ptr<QueryOption>& q,
                             const formatx::ColumnMap* columns) {
  // Counts with the filter only, with no paging. A column map selects the table-aware form of the
  // filter.
  Statement st(exec_->dialect());
  if (columns != nullptr) queryOptionFilterTable(st, *q, *columns);
  else queryOptionFilter(st, *q);
  return CountOf(Run(*exec_, ctx, st.CountSQL(t.Quoted()), st.Args()));
}

std::int64_t gormdb::List(const Context& ctx, const std::string& projectId, const std::string& tableId,
                          QueryOption query, const Target& result, const formatx::ColumnMap* columns) {
  return Stored([&] {
    const PhysicalTable t = Table(projectId, tableId);
    const Dialect d = exec_->dialect();
    auto q = std::make_shared<QueryOption>(std::move(query));
    // Without a column map, projection entries with an empty key are dropped.
    if (columns == nullptr) {
      Map project;
      for (const auto& [k, v] : q->Project)
        if (!k.empty()) project.emplace(k, v);
      q->Project = std::move(project);
    }
    // Projection and sort are checked against the target's column names only for an ungrouped
    // read. A grouped read keeps them as given.
    if (q->GroupBy.empty()) {
      const auto names = result.Columns();
      filterProject(d, names, q->Project);
      filterSort(d, names, q->Sort);
    }
    // The lower-case copy is taken after the filtering above, so it holds the filtered projection.
    q->project = q->Project;
    // A count alone: no select runs and the target is left untouched.
    if (q->WithoutBody.value_or(false)) return Counted(ctx, t, q, columns);
    std::int64_t count = 0;
    // The count is a separate statement and runs before the select. Without WithCount the returned
    // count stays 0.
    if (q->WithCount.value_or(false)) count = Counted(ctx, t, q, columns);
    Statement st(d);
    if (columns != nullptr) queryOptionFilterTable(st, *q, *columns);
    else queryOptionFilter(st, *q);
    queryOptionPage(st, *q);
    std::string sql = st.SelectSQL(t.Quoted());
    // SQLite gets no lock clause. Elsewhere a grouped read is refused, because its rows are not
    // rows of the table.
    if (q->ForUpdate && d != Dialect::kSQLite) {
      if (!q->GroupBy.empty()) Refuse("a grouped read cannot lock its rows");
      sql += " FOR UPDATE";
    }
    // A list target is emptied and filled; a single target takes the first row, or is left
    // untouched when there is none.
    ReadRows(Run(*exec_, ctx, sql, st.Args()), result);
    return count;
  });
}

std::int64_t gormdb::Insert(const Context& ctx, const PhysicalTable& t, const Target& result) {
  std::vector<Row> rows;
  // A single record or map is one row.
  const std::size_t n = result.list() ? result.size() : 1;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    void* element = result.list() ? result.at(i) : result.get();
    // The element is passed as writable, so zero creation and update times are set in the caller's
    // own records.
    if (result.codec() != nullptr) rows.push_back(RecordRow(*result.codec(), element, element));
    else rows.push_back(MapRow(*static_cast<const Map*>(element)));
  }
  // Every record of one type yields the same column list (all stored fields), so records can share
  // batched statements.
  if (result.codec() != nullptr) return InsertRows(*exec_, ctx, t, rows);
  std::int64_t affected = 0;  // maps may differ in their keys: one statement each
  for (const Row& r : rows) affected += InsertRows(*exec_, ctx, t, {r});
  return affected;
}

// Without beside, this is a plain Create. With beside, the single row is inserted only next to a
// matching row of beside's table.
std::int64_t gormdb::Put(const Context& ctx, const std::string& projectId, const Insertion& in) {
  std::int64_t n = 0;
  if (in.beside == nullptr) {
    n = Create(ctx, projectId, in.tableId, in.rows);
  } else {
    n = Stored([&] {
      // Refused because InsertRowBeside writes exactly one row.
      if (in.rows.list()) Refuse("an insertion beside a row takes one record");
      void* record = in.rows.get();
      Row row = in.rows.codec() != nullptr ? RecordRow(*in.rows.codec(), record, record)
                                           : MapRow(*static_cast<const Map*>(record));
      return InsertRowBeside(*exec_, ctx, Table(projectId, in.tableId), std::move(row),
                             Table(projectId, in.beside->tableId), *in.beside);
    });
  }
  // Set to true only when a row went in. For a beside insertion that means the row of from
  // matched.
  if (in.written != nullptr) *in.written = n > 0;
  return n;
}

// Predicts the statement count that Insert will use. Maps take one statement each; records take
// ceil(n/per). Example: 20000 records of 10 fields on PostgreSQL give per 6553, so
// (20000+6552)/6553 = 4.
std::size_t gormdb::InsertStatements(const Target& result) const {
  const std::size_t n = result.list() ? result.size() : 1;
  if (result.codec() == nullptr) return n;
  // max(1, …) keeps RowsPerInsert from dividing by zero for a type with no stored fields.
  const std::size_t per = RowsPerInsert(exec_->dialect(), std::max<std::size_t>(1, result.codec()->fields.size()));
  return (n + per - 1) / per;
}

std::int64_t gormdb::InsertItem(const Context& ctx, const PhysicalTable& t, const Item& item) {
  // The Item's record is const, so time fields are bound as the current time and the record is not
  // changed.
  Row row = item.is_map() ? MapRow(item.map()) : RecordRow(*item.codec(), item.record(), nullptr);
  return InsertRows(*exec_, ctx, t, {row});
}

// whole is false for partial updates, which set only non-zero fields, and true for whole writes,
// which set every field. Both forms still skip key columns and zero creation times.
std::int64_t gormdb::UpdateWhere(const Context& ctx, const PhysicalTable& t, Statement where, const Item& item,
                                 bool whole) {
  std::vector<std::string> columns;
  std::vector<Value> values;
  if (item.is_map()) {
    // Every key of the map is set as given, zero values included. A map is the way to store a zero
    // through a partial update.
    for (const auto& [k, v] : item.map()) {
      columns.push_back(k);
      values.push_back(BindValue(v));
    }
  } else {
    for (const auto& f : item.codec()->fields) {
      // Primary keys are never SET; a non-zero key becomes an extra equality condition, and a zero
      // key adds nothing.
      if (f.column->primary_key()) {
        if (!f.zero(item.record()))
          where.Where(Clause{exec_->QuoteIdentifier(f.name()) + " = ?", {f.get(item.record())}});
        continue;
      }
      // An update time column is always set to now and ignores the record's own value.
      if (f.column->auto_update_time()) {
        columns.emplace_back(f.name());
        values.emplace_back(kit::timex::Time::Now());
      } else if (f.column->auto_create_time() && f.zero(item.record())) {
        continue;  // a whole write without a creation time keeps the stored one
      } else if (whole || !f.zero(item.record())) {
        columns.emplace_back(f.name());
        values.push_back(StoredValue(f, item.record()));
      }
    }
  }
  // Checked after the key conditions are added, so a keyed record passes even through ByOwnKey.
  // Checked before the empty-columns case, so an update with no condition is refused even when
  // there is nothing to set.
  if (where.conditions().empty()) throw MissingCondition();
  // Nothing to set: 0 and no statement.
  if (columns.empty()) return 0;
  std::string sql = "UPDATE " + t.Quoted() + " SET ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ',';
    sql += exec_->QuoteIdentifier(columns[i]) + " = ?";
  }
  sql += " WHERE " + where.WhereSQL();
  std::vector<Value> args = where.Args();
  // SET values first and WHERE arguments after, matching the order of the placeholders in the SQL.
  values.insert(values.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return Run(*exec_, ctx, sql, values).rows_affected;
}

std::int64_t gormdb::WholeWrite(const Context& ctx, const PhysicalTable& t, Statement where, const Item& item) {
  // A record without a key cannot match a row, so it is inserted straight away.
  if (!item.is_map() && !HoldsKey(*item.codec(), item.record())) return InsertItem(ctx, t, item);
  std::int64_t n = UpdateWhere(ctx, t, std::move(where), item, true);
  // Falls back to an insert only when the update touched no row.
  if (n != 0) return n;
  return InsertItem(ctx, t, item);
}

std::int64_t gormdb::Delete(const Context& ctx, const PhysicalTable& t, const Statement& where) {
  // Refusing an empty condition keeps DELETE from removing every row of the table.
  if (where.conditions().empty()) throw MissingCondition();
  return Run(*exec_, ctx, "DELETE FROM " + t.Quoted() + " WHERE " + where.WhereSQL(), where.Args()).rows_affected;
}

// ---- base operations ------------------------------------------------------------------------------

void gormdb::Find(const Context& ctx, const std::string& projectId, const std::string& tableId,
                  const std::string& id, Target result) {
  // No row leaves the target untouched; unlike FindByID, nothing here turns that into a failure.
  Stored([&] {
    const PhysicalTable t = Table(projectId, tableId);
    Statement st = ByID(id);
    ReadRows(Run(*exec_, ctx, st.SelectSQL(t.Quoted()), st.Args()), result);
  });
}

std::int64_t gormdb::FindMany(const Context& ctx, const std::string& projectId, const std::string& tableId,
                              QueryOption query, Target result) {
  return List(ctx, projectId, tableId, std::move(query), result, nullptr);
}

std::int64_t gormdb::FindManyTable(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                   QueryOption query, Target result, const formatx::ColumnMap& excelColNameTypeExtMap) {
  return List(ctx, projectId, tableId, std::move(query), result, &excelColNameTypeExtMap);
}

std::int64_t gormdb::FindCount(const Context& ctx, const std::string& projectId, const std::string& tableId,
                               QueryOption filter) {
  return Stored([&] {
    auto q = std::make_shared<QueryOption>(std::move(filter));
    return Counted(ctx, Table(projectId, tableId), q, nullptr);
  });
}

std::int64_t gormdb::Create(const Context& ctx, const std::string& projectId, const std::string& tableId,
                            Target result) {
  return Stored([&] { return Insert(ctx, Table(projectId, tableId), result); });
}

void gormdb::DeleteByID(const Context& ctx, const std::string& projectId, const std::string& tableId,
                        const std::string& id) {
  // The number of rows deleted is dropped.
  Stored([&] { Delete(ctx, Table(projectId, tableId), ByID(id)); });
}

std::int64_t gormdb::DeleteFilter(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                  QueryOption query) {
  return Stored([&] { return Delete(ctx, Table(projectId, tableId), ByFilter(query)); });
}

std::int64_t gormdb::Update(const Context& ctx, const std::string& projectId, const std::string& tableId,
                            const std::string& id, Item item) {
  return Stored([&] { return UpdateWhere(ctx, Table(projectId, tableId), ByID(id), item, false); });
}

std::int64_t gormdb::UpdateOne(const Context& ctx, const std::string& projectId, const std::string& tableId,
                               Item item) {
  return Stored([&] { return UpdateWhere(ctx, Table(projectId, tableId), ByOwnKey(item), item, false); });
}

std::int64_t gormdb::UpdateMany(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                QueryOption query, Item item) {
  return Stored([&] { return UpdateWhere(ctx, Table(projectId, tableId), ByFilter(query), item, false); });
}

std::int64_t gormdb::Replace(const Context& ctx, const std::string& projectId, const std::string& tableId,
                             const std::string& id, Item item) {
  return Stored([&] { return WholeWrite(ctx, Table(projectId, tableId), ByID(id), item); });
}

std::int64_t gormdb::ReplaceOne(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                Item item) {
  // No Stored here, so failures that are not ResponseErrors pass through unwrapped.
  try {
    return WholeWrite(ctx, Table(projectId, tableId), ByOwnKey(item), item);
  } catch (const kit::errors::ResponseError& e) {
    // The refusal of an empty condition comes as its plain cause here, like every failure.
    if (e.SameRecord(MissingCondition())) std::rethrow_exception(e.Cause());
    throw;
  }
}

std::int64_t gormdb::ReplaceMany(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                 QueryOption query, Item item) {
  return Stored([&] { return WholeWrite(ctx, Table(projectId, tableId), ByFilter(query), item); });
}

// ---- repairing operations -------------------------------------------------------------------------

namespace {

kit::errors::ResponseError NotFound(std::exception_ptr base, std::int64_t code) {
  // Wraps the original failure with status 404 and the caller's code, so the cause stays
  // reachable.
  return kit::errors::WrapResponseWithField(std::move(base), 404, {}, code, std::nullopt, "资源不存在");
}

// Runs base; on a missing column migrates the table from `migrate` and runs it once more, on a
// stale cached plan runs it once more, on a missing namespace or table answers missing(failure).
template <class F, class M>
auto Repairing(gormdb& store, const Context& ctx, const std::string& projectId, const std::string& tableId,
               const RecordType& migrate, F&& base, M&& missing) -> decltype(base()) {
  std::exception_ptr first;
  try {
    // The first failure is kept and classified outside the catch block, so repairs and retries run
    // with no exception in flight.
    return base();
  } catch (...) {
    first = std::current_exception();
  }
  // CheckErr maps the failure to one of the Err sentinels, compared by pointer identity.
  const std::exception_ptr cls = store.CheckErr(projectId, first);
  if (cls == ErrDBNotExist || cls == ErrTableNotExist) return missing(first);
  if (cls == ErrUnknownColumn) {
    store.UpdateTable(ctx, projectId, tableId, migrate);
    // Only one retry: a second failure propagates unclassified.
    return base();
  }
  if (cls == ErrCachePlan) return base();
  // Failures of any other class leave unchanged.
  std::rethrow_exception(first);
}

// A read, count or filtered write on a missing table answers 0 without failing.
auto ZeroCount = [](const std::exception_ptr&) -> std::int64_t { return 0; };
// Declared to return a count only so that it fits Repairing's return type; it always throws.
auto NotFoundWrite = [](const std::exception_ptr& e) -> std::int64_t { throw NotFound(e, 100030001); };

}  // namespace

void gormdb::FindByID(const Context& ctx, const std::string& projectId, const std::string& tableId,
                      const std::string& id, Target result) {
  // A missing table or namespace becomes a not-found error with its own code.
  Repairing(
      *this, ctx, projectId, tableId, result.type(), [&] { Find(ctx, projectId, tableId, id, result); },
      [](const std::exception_ptr& e) { throw NotFound(e, 100030002); });
}

std::int64_t gormdb::FindFilter(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                QueryOption query, Target result) {
  // The target's type drives any migration, so its columns are the ones added.
  return Repairing(
      *this, ctx, projectId, tableId, result.type(), [&] { return FindMany(ctx, projectId, tableId, query, result); },
      ZeroCount);
}

std::int64_t gormdb::FindFilterTable(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                     QueryOption query, Target result,
                                     const formatx::ColumnMap& excelColNameTypeExtMap) {
  return Repairing(
      *this, ctx, projectId, tableId, result.type(),
      [&] { return FindManyTable(ctx, projectId, tableId, query, result, excelColNameTypeExtMap); }, ZeroCount);
}

std::int64_t gormdb::Count(const Context& ctx, const std::string& projectId, const std::string& tableId,
                           QueryOption filter, RecordType dataType) {
  // Takes dataType because a count has no target to take columns from.
  return Repairing(
      *this, ctx, projectId, tableId, dataType, [&] { return FindCount(ctx, projectId, tableId, filter); }, ZeroCount);
}

std::int64_t gormdb::FindManyWithType(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                      QueryOption query, RecordType dataType, Target result) {
  // FindFilter repairs first, using the target's type. A failure that still passes through it is
  // repaired here using dataType, and the whole FindFilter runs once more.
  return Repairing(
      *this, ctx, projectId, tableId, dataType, [&] { return FindFilter(ctx, projectId, tableId, query, result); },
      ZeroCount);
}

std::int64_t gormdb::UpdateByID(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                const std::string& id, Item item) {
  return Repairing(
      *this, ctx, projectId, tableId, item.type(), [&] { return Update(ctx, projectId, tableId, id, item); },
      NotFoundWrite);
}

std::int64_t gormdb::UpdateModel(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                 Item item) {
  return Repairing(
      *this, ctx, projectId, tableId, item.type(), [&] { return UpdateOne(ctx, projectId, tableId, item); },
      NotFoundWrite);
}

std::int64_t gormdb::UpdateFilter(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                  QueryOption query, Item item) {
  return Repairing(
      *this, ctx, projectId, tableId, item.type(), [&] { return UpdateMany(ctx, projectId, tableId, query, item); },
      ZeroCount);
}

std::int64_t gormdb::ReplaceByID(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                 const std::string& id, Item item) {
  return Repairing(
      *this, ctx, projectId, tableId, item.type(), [&] { return Replace(ctx, projectId, tableId, id, item); },
      NotFoundWrite);
}

std::int64_t gormdb::ReplaceModel(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                  Item item) {
  return Repairing(
      *this, ctx, projectId, tableId, item.type(), [&] { return ReplaceOne(ctx, projectId, tableId, item); },
      NotFoundWrite);
}

std::int64_t gormdb::ReplaceFilter(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                   QueryOption query, Item item) {
  return Repairing(
      *this, ctx, projectId, tableId, item.type(), [&] { return ReplaceMany(ctx, projectId, tableId, query, item); },
      ZeroCount);
}

// Returns true when the failure was repaired and a retry makes sense, and false when the failure
// is of another class. A stale cached plan needs no work beyond a retry.
bool gormdb::RepairInsert(const Context& ctx, const std::string& projectId, const std::string& tableId,
                          const RecordType& type, const std::exception_ptr& err) {
  const std::exception_ptr cls = CheckErr(projectId, err);
  if (cls == ErrDBNotExist) {
    CreateDB(projectId);
    CreateTable(ctx, projectId, tableId, type);
  } else if (cls == ErrTableNotExist) {
    // For MySQL the namespace is made as well when only the table is missing.
    if (DialectName() == "mysql") CreateDB(projectId);
    CreateTable(ctx, projectId, tableId, type);
  } else if (cls == ErrUnknownColumn) {
    UpdateTable(ctx, projectId, tableId, type);
  } else if (cls != ErrCachePlan) {
    return false;
  }
  return true;
}

std::int64_t gormdb::Save(const Context& ctx, const std::string& projectId, const std::string& tableId,
                          Target result) {
  std::exception_ptr first;
  try {
    return Create(ctx, projectId, tableId, result);
  } catch (...) {
    first = std::current_exception();
  }
  // A failure that cannot be repaired is rethrown as the original.
  if (!RepairInsert(ctx, projectId, tableId, result.type(), first)) std::rethrow_exception(first);
  // One retry; a second failure propagates.
  return Create(ctx, projectId, tableId, result);
}

void gormdb::Transaction(const Context& ctx, const std::function<void(SimpleClient&)>& fn) {
  // db_ is empty in a store built on a Tx, so transactions cannot be nested.
  if (!db_) Refuse("a transaction's store cannot begin another transaction");
  db_->Transaction(ctx, [&](Tx& tx) {
    // fn's store runs its operations on the transaction's executor.
    gormdb store(tx);
    fn(store);
  });
}

// ---- free conditions ------------------------------------------------------------------------------

namespace {

Statement FreeCondition(Dialect d, std::string_view condition, std::vector<Value> args) {
  Statement st(d);
  // The parentheses keep an OR inside condition grouped if more conditions join it. An empty
  // condition gives no WHERE, so every row is read or counted. args bind to the ?s in order.
  if (!condition.empty()) st.Where(Clause{"(" + std::string(condition) + ")", std::move(args)});
  return st;
}

Statement Equalities(Dialect d, const Map& equalities) {
  Statement st(d);
  // Each key becomes an equality on that column; an empty map gives no condition and matches every
  // row.
  for (const auto& [k, v] : equalities) st.Equal(k, v);
  return st;
}

}  // namespace

// Neither Stored nor Repairing wraps these free-condition operations, so failures arrive as the
// executor raises them.
void gormdb::FindWhere(const Context& ctx, const std::string& projectId, const std::string& tableId, Target result,
                       std::string_view condition, std::vector<Value> args) {
  const PhysicalTable t = Table(projectId, tableId);
  Statement st = FreeCondition(exec_->dialect(), condition, std::move(args));
  ReadRows(Run(*exec_, ctx, st.SelectSQL(t.Quoted()), st.Args()), result);
}

void gormdb::FindWhere(const Context& ctx, const std::string& projectId, const std::string& tableId, Target result,
                       const Map& equalities) {
  const PhysicalTable t = Table(projectId, tableId);
  Statement st = Equalities(exec_->dialect(), equalities);
  ReadRows(Run(*exec_, ctx, st.SelectSQL(t.Quoted()), st.Args()), result);
}

std::int64_t gormdb::CountWhere(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                std::string_view condition, std::vector<Value> args) {
  const PhysicalTable t = Table(projectId, tableId);
  Statement st = FreeCondition(exec_->dialect(), condition, std::move(args));
  // A grouped condition cannot occur here, so this is the single-row COUNT case of CountOf.
  return CountOf(Run(*exec_, ctx, st.CountSQL(t.Quoted()), st.Args()));
}

std::int64_t gormdb::CountWhere(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                const Map& equalities) {
  const PhysicalTable t = Table(projectId, tableId);
  Statement st = Equalities(exec_->dialect(), equalities);
  return CountOf(Run(*exec_, ctx, st.CountSQL(t.Quoted()), st.Args()));
}

}  // namespace gormdb
