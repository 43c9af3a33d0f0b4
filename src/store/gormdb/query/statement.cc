/*
 * Renders a Statement into SQL. Each condition is kept as a Clause whose text carries "?"
 * placeholders and whose args hold the bound values in the same order, so WhereSQL and Args must
 * walk conditions_ in one order to stay aligned. AppendParam writes the placeholders of one
 * operand and BuilderQuote quotes names; Where, Equal, NotEqual and AddGroup add clauses through
 * them. SelectSQL and CountSQL share Tail, so a count sees the same WHERE and GROUP BY as the list
 * it counts.
 */
#include "store/gormdb/query/statement.h"

#include <algorithm>
#include <stdexcept>

#include "store/formatx/time_value.h"

namespace gormdb {

driver::Value BindValue(const nlohmann::json& v) {
  if (v.is_binary()) {
    if (auto t = formatx::TimeFromValue(v)) return *t;
    const auto& b = v.get_binary();
    return driver::Bytes{std::string(b.begin(), b.end())};
  }
  return driver::FromJSON(v);
}

namespace {

// True for an empty list as well. Only texts and numbers qualify, so a long list holding a null,
// an object or a binary value still gets one placeholder per element.
bool JSONList(const nlohmann::json& v) {
  return std::all_of(v.begin(), v.end(), [](const nlohmann::json& e) { return e.is_string() || e.is_number(); });
}

}  // namespace

void AppendParam(Clause& c, const nlohmann::json& v, driver::Dialect d) {
  if (!v.is_array()) {
    c.sql += '?';
    c.args.push_back(BindValue(v));
    return;
  }
  if (v.empty()) {
    c.sql += "(NULL)";
    return;
  }
  // For example, 600 numbers under SQLite give the text "(SELECT value FROM json_each(?))" and a
  // single bound value, the whole array dumped as the JSON text "[1,2,...]".
  if (d == driver::Dialect::kSQLite && v.size() > kLongList && JSONList(v)) {
    c.sql += "(SELECT value FROM json_each(?))";
    c.args.emplace_back(v.dump());
    return;
  }
  c.sql += '(';
  // Each element is bound by itself, so args grows by v.size() in the order of the placeholders.
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) c.sql += ',';
    c.sql += '?';
    c.args.push_back(BindValue(v[i]));
  }
  c.sql += ')';
}

std::string BuilderQuote(driver::Dialect d, std::string_view name) {
  if (name.find('\0') != std::string_view::npos)
    throw std::invalid_argument("a column name must not hold a NUL character");
  // SQLite shares the backquote with MySQL.
  const char q = d == driver::Dialect::kPostgres ? '"' : '`';
  std::string out;
  out.reserve(name.size() + 2);
  out += q;
  for (char c : name) {
    // A dot always splits the name: "a.b" becomes `a`.`b`, so no name can hold a literal dot.
    if (c == '.') {
      out += q;
      out += '.';
      out += q;
      continue;
    }
    // A quote inside the name is doubled: a`b becomes `a``b`.
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

void Statement::Where(std::string sql_before, const nlohmann::json& v, std::string_view sql_after) {
  Clause c{std::move(sql_before), {}};
  AppendParam(c, v, dialect_);
  c.sql += sql_after;
  conditions_.push_back(std::move(c));
}

void Statement::Equal(std::string_view column, const nlohmann::json& v) {
  std::string col = Quote(column);
  if (v.is_null()) {
    conditions_.push_back({col + " IS NULL", {}});
  } else if (v.is_array()) {
    Where(col + " IN ", v);
  } else {
    Where(col + " = ", v);
  }
}

void Statement::NotEqual(std::string_view column, const nlohmann::json& v) {
  std::string col = Quote(column);
  if (v.is_null()) {
    conditions_.push_back({col + " IS NOT NULL", {}});
  } else if (v.is_array()) {
    Where(col + " NOT IN ", v);
  } else {
    Where(col + " <> ", v);
  }
}

std::optional<Clause> JoinClauses(const std::vector<Clause>& group, bool or_joined) {
  if (group.empty()) return std::nullopt;
  // A single clause is returned without parentheses, since each clause is already atomic or
  // parenthesized. Two clauses "a = ?" and "b = ?" OR-joined give "(a = ? OR b = ?)" with their
  // args concatenated in that order.
  if (group.size() == 1) return group.front();
  Clause c{"(", {}};
  for (size_t i = 0; i < group.size(); ++i) {
    if (i > 0) c.sql += or_joined ? " OR " : " AND ";
    c.sql += group[i].sql;
    c.args.insert(c.args.end(), group[i].args.begin(), group[i].args.end());
  }
  c.sql += ')';
  return c;
}

void Statement::AddGroup(const std::vector<Clause>& group, bool or_joined) {
  if (auto c = JoinClauses(group, or_joined)) conditions_.push_back(std::move(*c));
}

std::string Statement::WhereSQL() const {
  std::string out;
  for (size_t i = 0; i < conditions_.size(); ++i) {
    // No parentheses are added here; this relies on every clause being atomic or parenthesized.
    if (i > 0) out += " AND ";
    out += conditions_[i].sql;
  }
  return out;
}

std::vector<driver::Value> Statement::Args() const {
  std::vector<driver::Value> out;
  for (const auto& c : conditions_) out.insert(out.end(), c.args.begin(), c.args.end());
  return out;
}

namespace {

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::string Statement::Tail() const {
  std::string out;
  if (!conditions_.empty()) out += " WHERE " + WhereSQL();
  if (!group_by_.empty()) out += " GROUP BY " + Join(group_by_, ",");
  return out;
}

std::string Statement::SelectSQL(std::string_view table) const {
  std::string out = "SELECT ";
  out += select_.empty() ? std::string("*") : Join(select_, ",");
  out += " FROM ";
  out += table;
  out += Tail();
  if (!order_by_.empty()) out += " ORDER BY " + Join(order_by_, ",");
  // A limit of 0 still writes "LIMIT 0", and a negative limit writes none. LIMIT must come before
  // OFFSET.
  if (limit_ && *limit_ >= 0) out += " LIMIT " + std::to_string(*limit_);
  if (offset_ && *offset_ > 0) out += " OFFSET " + std::to_string(*offset_);
  return out;
}

std::string Statement::CountSQL(std::string_view table) const {
  return "SELECT count(*) FROM " + std::string(table) + Tail();
}

}  // namespace gormdb
