// The statement under construction for one record operation: its conditions with their bound
// values, the select list, GROUP BY and ORDER BY items, offset and limit, rendered into one SQL
// text with "?" placeholders (db.h numbers them for PostgreSQL).
//
//   gormdb::Statement st(driver::Dialect::kMySQL);
//   st.Equal("name", "x");                         // `name` = ?
//   st.Where(st.Quote("age") + " > ", 3);          // "`age` > ?"
//   driver::Result r = db.Exec(ctx, st.SelectSQL("`p1`.`t`"), st.Args());
//
// Names never become SQL unquoted and values never become SQL text: every text that a caller
// names is quoted here or by GetField (query.h), every value is bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/gormdb/driver.h"
#include "store/gormdb/value.h"

namespace gormdb {

// One condition: SQL text with "?" placeholders and the values bound to them, in order. A
// condition is atomic or enclosed in parentheses, so conditions join safely with AND.
struct Clause {
  std::string sql;
  std::vector<driver::Value> args;
};

// A bound value from a filter operand: a point in time (formatx time value) as a time, any
// other binary value as bytes, the rest by driver::FromJSON.
driver::Value BindValue(const nlohmann::json& v);

// Lists longer than this are bound as one JSON array under SQLite (see AppendParam).
inline constexpr std::size_t kLongList = 500;

// Appends the placeholder of v to c: one "?" for a scalar; for a list "(?,?,...)" with one
// value per element, or "(NULL)" for an empty list, so that "in" matches no row. Under SQLite a
// list of more than kLongList texts and numbers is bound as one JSON array text,
// "(SELECT value FROM json_each(?))", so that no list meets the file's limit on bound values.
void AppendParam(Clause& c, const nlohmann::json& v, driver::Dialect d);

// The identifier quoting of the statement builder: backquotes for MySQL and SQLite, double
// quotes for PostgreSQL, each dot-separated part quoted by itself, the quote character doubled.
// Throws std::invalid_argument for a name holding a NUL character, which no database accepts
// and some client libraries would cut the statement at.
std::string BuilderQuote(driver::Dialect d, std::string_view name);

// The clauses as one condition: the only one as it stands, several AND-joined (or OR-joined)
// in parentheses; none for an empty list.
std::optional<Clause> JoinClauses(const std::vector<Clause>& group, bool or_joined);

class Statement {
 public:
  explicit Statement(driver::Dialect dialect) : dialect_(dialect) {}

  driver::Dialect dialect() const { return dialect_; }

  // A strict statement refuses, with std::invalid_argument, a filter entry that the translation
  // would otherwise drop (an operand of the wrong kind), since for an update or a delete a
  // dropped condition widens the rows that change.
  void SetStrict(bool strict) { strict_ = strict; }
  bool strict() const { return strict_; }
  std::string Quote(std::string_view name) const { return BuilderQuote(dialect_, name); }

  // Conditions, joined by AND.
  void Where(Clause c) { conditions_.push_back(std::move(c)); }
  // sql_before, then the placeholder of v, then sql_after.
  void Where(std::string sql_before, const nlohmann::json& v, std::string_view sql_after = {});
  // The builder's equality of a column with a value: "col = ?", "col IS NULL" for null,
  // "col IN (...)" for a list.
  void Equal(std::string_view column, const nlohmann::json& v);
  // Its negation: "col <> ?", "col IS NOT NULL", "col NOT IN (...)".
  void NotEqual(std::string_view column, const nlohmann::json& v);
  // Adds the conditions of group as one condition: AND-joined, or (or_joined) each an
  // alternative joined by OR; in parentheses when more than one; nothing when group is empty.
  void AddGroup(const std::vector<Clause>& group, bool or_joined);

  const std::vector<Clause>& conditions() const { return conditions_; }

  // Select list items, GROUP BY and ORDER BY items: texts used as written (already quoted).
  void Select(std::vector<std::string> items) { select_ = std::move(items); }
  void GroupBy(std::string item) { group_by_.push_back(std::move(item)); }
  void OrderBy(std::string item) { order_by_.push_back(std::move(item)); }
  void Offset(std::int64_t n) { offset_ = n; }
  void Limit(std::int64_t n) { limit_ = n; }

  const std::vector<std::string>& select() const { return select_; }
  const std::vector<std::string>& group_by() const { return group_by_; }
  const std::vector<std::string>& order_by() const { return order_by_; }
  std::optional<std::int64_t> offset() const { return offset_; }
  std::optional<std::int64_t> limit() const { return limit_; }

  // The conditions as one text ("" when none) and all bound values in placeholder order.
  std::string WhereSQL() const;
  std::vector<driver::Value> Args() const;

  // "SELECT items|* FROM table [WHERE ...] [GROUP BY ...] [ORDER BY ...] [LIMIT n] [OFFSET m]";
  // table is written as given (quote it first). OFFSET only above 0.
  std::string SelectSQL(std::string_view table) const;
  // "SELECT count(*) FROM table [WHERE ...] [GROUP BY ...]": one row per group when grouped.
  std::string CountSQL(std::string_view table) const;

 private:
  std::string Tail() const;

  driver::Dialect dialect_;
  bool strict_ = false;
  std::vector<Clause> conditions_;
  std::vector<std::string> select_;
  std::vector<std::string> group_by_;
  std::vector<std::string> order_by_;
  std::optional<std::int64_t> offset_;
  std::optional<std::int64_t> limit_;
};

}  // namespace gormdb
