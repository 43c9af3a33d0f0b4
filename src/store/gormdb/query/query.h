// The platform's document-style query (`QueryOption`) and its translation into a Statement:
// the filter into conditions with bound values, the aggregates and grouping, the projection,
// sort, skip and limit. Each of MySQL, PostgreSQL and SQLite gets its own SQL texts.
//
//   auto q = std::make_shared<gormdb::QueryOption>(gormdb::ParseQueryOption(text));
//   gormdb::Statement st(db.dialect());
//   gormdb::QueryOptionScope(q)(st);   // conditions, aggregates, grouping
//   gormdb::QueryPageScope(q)(st);     // select list, order, offset, limit
//   db.Exec(ctx, st.SelectSQL(table), st.Args());
//
// Filter operators: "$eq" "$ne" "$gt" "$gte" "$lt" "$lte" "$in" "$nin" "$regex" "$exists"
// "$not" "$or" "$and"; any other key is a column compared for equality (a dotted key reaches into
// a JSON column). Relative-time texts in time fields ("今天", 前3天 ...) are resolved by formatx
// first; a column compared with a point in time is compared as the text "2006-01-02 15:04:05",
// the bound time formatted by the same database function, so both sides read in one zone.
//
// The translation changes the query record it is given (the filter's relative times, the
// projection and sort of grouped queries), so one record serves one operation at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/json/json.h"
#include "store/formatx/format.h"
#include "store/gormdb/driver.h"
#include "store/gormdb/schema.h"
#include "store/gormdb/query/statement.h"

namespace gormdb {

// A JSON object of values of any kind.
using Map = std::map<std::string, nlohmann::json>;

struct QueryOption {
  std::optional<std::int64_t> Limit;
  std::optional<std::int64_t> Skip;
  std::map<std::string, std::int64_t> Sort;  // column or alias -> 1 ascending, -1 descending
  Map Filter;
  std::optional<bool> WithCount;
  Map Project;      // only the keys count
  Map GroupBy;
  Map GroupFields;
  std::optional<bool> WithoutBody;
  std::optional<bool> WithTags;  // carried along, never read here
  Map Distinct;                  // carried along, never read here

  // Not in JSON: the working copy of Project that a list operation makes.
  Map project;
  // Not in JSON: the select items the condition step wrote into Project, used as written by
  // the page step (every other key of Project is quoted).
  std::set<std::string> generated;
  // Not in JSON: a list read inside a transaction locks the rows it reads until the
  // transaction ends (FOR UPDATE), so that rows read to be copied or deleted cannot change or go
  // meanwhile. Not for grouped reads. SQLite needs none: its transactions take the write lock
  // at their start.
  bool ForUpdate = false;

  KIT_FIELDS(QueryOption,
             KIT_FIELD(Limit, "limit", kit::json::omitempty),
             KIT_FIELD(Skip, "skip", kit::json::omitempty),
             KIT_FIELD(Sort, "sort", kit::json::omitempty),
             KIT_FIELD(Filter, "filter", kit::json::omitempty),
             KIT_FIELD(WithCount, "withCount", kit::json::omitempty),
             KIT_FIELD(Project, "project", kit::json::omitempty),
             KIT_FIELD(GroupBy, "groupBy", kit::json::omitempty),
             KIT_FIELD(GroupFields, "groupFields", kit::json::omitempty),
             KIT_FIELD(WithoutBody, "withoutBody", kit::json::omitempty),
             KIT_FIELD(WithTags, "withTags", kit::json::omitempty),
             KIT_FIELD(Distinct, "distinct", kit::json::omitempty))
};

// The JSON text of a query; throws kit::json::DecodeError for bad text or a field of the wrong
// kind ("sort" values must be whole numbers).
QueryOption ParseQueryOption(std::string_view text);

// The operand of a "$dateToString" date part.
struct GroupDateToString {
  std::string Format;
  std::string Date;
  KIT_FIELDS(GroupDateToString, KIT_FIELD(Format, "format"), KIT_FIELD(Date, "date"))
};

// ---- identifiers --------------------------------------------------------------------------------

// field as an identifier of the dialect (backquotes for MySQL, double quotes otherwise). A field
// that already is one quoted identifier (enclosed in the quote character, every quote inside
// doubled) is returned unchanged. Throws std::invalid_argument for a NUL character.
std::string GetField(driver::Dialect d, std::string_view field);

// The column expression compared with value: for a point in time the quoted field formatted as
// "2006-01-02 15:04:05" by the dialect's date function, else GetField.
std::string GetFieldByValue(driver::Dialect d, std::string_view field, const nlohmann::json& value);

// A dotted field as a JSON path expression ("a.b.c": column a, keys b and c); a field without a
// dot unchanged.
std::string JsonFilter(driver::Dialect d, std::string_view field);

// ---- filter translation -------------------------------------------------------------------------

// Resolves the relative times of query.Filter (built-in time fields) in place and adds one
// condition per filter entry to st. Throws std::invalid_argument for a name with a NUL character
// or a filter nested more than kMaxFilterDepth levels deep.
void queryFilter(Statement& st, QueryOption& query);
// The same for a platform table, whose column descriptors mark its time columns.
void queryFilterTable(Statement& st, QueryOption& query, const formatx::ColumnMap& columns);

inline constexpr int kMaxFilterDepth = 64;

// One filter entry: key is an operator acting on field, or (key == field) the field itself.
void operator_(Statement& st, std::string_view field, std::string_view key, const nlohmann::json& value,
               int depth = 0);
// The "$or" and "$and" groups.
void or_(Statement& st, const nlohmann::json& operand, int depth = 0);
void where(Statement& st, const nlohmann::json& operand, int depth = 0);

// ---- projection, sorting, paging, grouping ------------------------------------------------------

// A statement step: run on the statement each time it is executed.
using Step = std::function<Statement&(Statement&)>;

// The condition step (filter, aggregates, grouping) and the page step (select list, order,
// offset, limit). Both hold the record they are given; nothing happens for a null record.
Step QueryOptionScope(std::shared_ptr<QueryOption> query);
Step QueryPageScope(std::shared_ptr<QueryOption> query);

void queryOptionFilter(Statement& st, QueryOption& query);
void queryOptionFilterTable(Statement& st, QueryOption& query, const formatx::ColumnMap& columns);
void queryOptionPage(Statement& st, QueryOption& query);

// The column names of the record type rows are read into (a record, a pointer to one, or a list
// of records), or none when rows are read into maps.
template <class T>
std::optional<std::vector<std::string>> ResultColumns() {
  using U = std::remove_cvref_t<T>;
  using P = std::conditional_t<std::is_pointer_v<U>, std::remove_cv_t<std::remove_pointer_t<U>>, U>;
  if constexpr (HasColumnTable<P>) {
    return ColumnNames(P::Columns());
  } else if constexpr (requires { typename P::value_type; }) {
    using E = std::remove_cv_t<typename P::value_type>;
    if constexpr (HasColumnTable<E>) return ColumnNames(E::Columns());
    return std::nullopt;
  } else {
    return std::nullopt;
  }
}

// With record columns: drops the keys that are no column. Without (maps): each key becomes
// GetField(key), its value kept. Both change the map given and return it.
Map& filterProject(driver::Dialect d, const std::optional<std::vector<std::string>>& columns, Map& project);
std::map<std::string, std::int64_t>& filterSort(driver::Dialect d,
                                                const std::optional<std::vector<std::string>>& columns,
                                                std::map<std::string, std::int64_t>& sort);

}  // namespace gormdb
