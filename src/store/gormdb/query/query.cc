/*
 * Turns a parsed query option (filter map, group fields, group-by, projection, sort, skip and
 * limit) into calls on a Statement for PostgreSQL, MySQL or SQLite. Filter entries are walked
 * recursively by operator_, which dispatches on "$" keys to comparisons, like patterns, null
 * tests, JSON path equalities and AND/OR groups. Depth is capped by kMaxFilterDepth, and a strict
 * statement refuses entries that would add no condition. Column names pass through GetField, and
 * points in time are wrapped in the dialect's second-precision formatting on both sides of a
 * comparison. The filter step must run before the page step: Aggregates and Grouping rewrite
 * Project and the generated set, which queryOptionPage then reads to build the select list.
 */
#include "store/gormdb/query/query.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "store/formatx/convert.h"
#include "store/formatx/time_value.h"

namespace gormdb {

using nlohmann::json;
using driver::Dialect;

// Nothing is caught here, so whatever Unmarshal throws on bad text reaches the caller.
QueryOption ParseQueryOption(std::string_view text) {
  QueryOption q;
  kit::json::Unmarshal(text, q);
  return q;
}

// ---- identifiers --------------------------------------------------------------------------------

namespace {

// GetField and JsonFilter call this before building any SQL text, so a name with an embedded NUL
// is refused with invalid_argument.
void RefuseNul(std::string_view name) {
  if (name.find('\0') != std::string_view::npos)
    throw std::invalid_argument("a column name must not hold a NUL character");
}

// Whether s is one identifier enclosed in q with every q inside doubled.
bool IsQuoted(std::string_view s, char q) {
  // With q = '"', the text "a""b" passes because the doubled quote is skipped as a pair. The text
  // "a"b" fails because its lone inner quote is followed by b. The bare pair "" passes as an empty
  // identifier.
  if (s.size() < 2 || s.front() != q || s.back() != q) return false;
  std::string_view inner = s.substr(1, s.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != q) continue;
    if (i + 1 >= inner.size() || inner[i + 1] != q) return false;
    ++i;
  }
  return true;
}

// The dialect's text of a point in time at second precision, around a column or a placeholder.
struct TimeFormat {
  // Both views point at string literals returned by TimeFormatOf, so they never dangle.
  std::string_view before, after;
};

// A dialect outside the three cases gets empty texts, which leaves the column or placeholder
// unwrapped.
TimeFormat TimeFormatOf(Dialect d) {
  switch (d) {
    case Dialect::kMySQL: return {"DATE_FORMAT(", ",'%Y-%m-%d %H:%i:%s')"};
    case Dialect::kPostgres: return {"to_char(", ",'YYYY-MM-DD HH24:MI:SS')"};
    case Dialect::kSQLite: return {"strftime('%Y-%m-%d %H:%M:%S',", ")"};
  }
  return {};
}

// Empty pieces are kept: "a..b" gives a, "" and b, "a." gives a and "", and a field without a dot
// gives one piece holding the whole field.
std::vector<std::string_view> SplitDots(std::string_view field) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = field.find('.', start);
    parts.push_back(field.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool Dotted(std::string_view field) { return field.find('.') != std::string_view::npos; }

// The text of a non-text operand where one is printed: numbers without a needless fraction,
// booleans as true and false.
std::string DefaultText(const json& v) {
  // Order matters: a string returns as it is before the time check, and anything TimeFromValue
  // recognizes prints as a date-time before booleans and numbers are tried. Binary values give
  // empty text, and arrays and objects give their JSON dump.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (auto t = formatx::TimeFromValue(v)) return t->FormatDateTime();
  if (v.is_boolean() || v.is_number()) return formatx::InterfaceTypeToString(v);
  if (v.is_binary()) return {};
  return v.dump();
}

}  // namespace

std::string GetField(Dialect d, std::string_view field) {
  RefuseNul(field);
  // MySQL quotes identifiers with backticks and the others with double quotes. A field already
  // wrapped in that quote, with every inner quote doubled, is returned untouched. Any other text,
  // including one with a stray inner quote, is quoted by the driver.
  const char q = d == Dialect::kMySQL ? '`' : '"';
  if (IsQuoted(field, q)) return std::string(field);
  return driver::QuoteIdentifier(d, field);
}

std::string GetFieldByValue(Dialect d, std::string_view field, const json& value) {
  std::string f = GetField(d, field);
  // Only a time value wraps the column. On PostgreSQL the result is to_char(<quoted
  // column>,'YYYY-MM-DD HH24:MI:SS'), matching the wrapping Compare puts around the placeholder.
  if (!formatx::IsTimeValue(value)) return f;
  TimeFormat tf = TimeFormatOf(d);
  return std::string(tf.before) + f + std::string(tf.after);
}

// A field without a dot is returned unquoted, exactly as given. For a dotted field the first piece
// is the column and the rest are keys, each embedded as an SQL string literal with single quotes
// doubled. For example, PostgreSQL data.a.b gives json_extract_path_text(<quoted
// data>::json,'a','b').
std::string JsonFilter(Dialect d, std::string_view field) {
  RefuseNul(field);
  if (!Dotted(field)) return std::string(field);
  auto parts = SplitDots(field);
  std::string out;
  if (d == Dialect::kPostgres) {
    out = "json_extract_path_text(" + driver::QuoteIdentifier(d, parts[0]) + "::json";
    for (size_t i = 1; i < parts.size(); ++i) {
      out += ",'";
      for (char c : parts[i]) {
        if (c == '\'') out += '\'';
        out += c;
      }
      out += '\'';
    }
    return out + ")";
  }
  // Every dialect other than PostgreSQL gets this form, with the column quoted as MySQL whatever d
  // is. Each key becomes a double-quoted path member inside one SQL literal, with backslash and
  // double quote escaped for the path and single quote doubled for the literal. So data.a.b gives
  // JSON_EXTRACT(<quoted data>,'$."a"."b"').
  out = "JSON_EXTRACT(" + driver::QuoteIdentifier(Dialect::kMySQL, parts[0]) + ",'$.";
  for (size_t i = 1; i < parts.size(); ++i) {
    if (i > 1) out += '.';
    out += '"';
    for (char c : parts[i]) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\'') out += '\'';  // inside the SQL text literal
      out += c;
    }
    out += '"';
  }
  return out + "')";
}

// ---- filter translation -------------------------------------------------------------------------

namespace {

// "C op ?" with C = GetFieldByValue(field, value); a point in time is formatted by the same
// function as the column, so that both texts are read in the database's own zone.
void Compare(Statement& st, std::string_view field, const json& value, std::string_view op) {
  Clause c{GetFieldByValue(st.dialect(), field, value) + " " + std::string(op) + " ", {}};
  // For a time value the placeholder is wrapped in the same format as the column. On PostgreSQL
  // the parameter is first cast to timestamptz, so that to_char receives a timestamp and not bare
  // text.
  if (formatx::IsTimeValue(value)) {
    TimeFormat tf = TimeFormatOf(st.dialect());
    c.sql += tf.before;
    if (st.dialect() == Dialect::kPostgres) c.sql += "CAST(";
    AppendParam(c, value, st.dialect());
    if (st.dialect() == Dialect::kPostgres) c.sql += " AS timestamptz)";
    c.sql += tf.after;
  } else {
    AppendParam(c, value, st.dialect());
  }
  st.Where(std::move(c));
}

// "C like ?" with a pattern bound as text.
void Like(Statement& st, std::string_view field, const json& value, std::string pattern, bool negate) {
  // The column's wrapping is decided by the original operand, so a time operand gets a formatted
  // column while the pattern itself is bound as plain text.
  Clause c{GetFieldByValue(st.dialect(), field, value) + (negate ? " not like " : " like "), {}};
  AppendParam(c, json(std::move(pattern)), st.dialect());
  st.Where(std::move(c));
}

// The like pattern of a "$regex" operand; none for the empty text.
std::optional<std::string> RegexPattern(const json& operand) {
  // Only an anchor at either end is translated; no other regex syntax is. For example, "^ab" gives
  // ab%, "ab$" gives %ab, "ab" gives %ab%, a lone "^" gives ^%, and "^ab$" gives ab$% because the
  // caret is checked first. A non-string such as 5 gives %5%. Empty text gives none, which the
  // caller treats as a dropped entry.
  if (!operand.is_string()) return "%" + DefaultText(operand) + "%";
  const std::string& r = operand.get_ref<const std::string&>();
  if (r.empty()) return std::nullopt;
  if (r.front() == '^') return (r.size() > 1 ? r.substr(1) : r) + "%";  // a lone caret stays
  if (r.back() == '$') return "%" + r.substr(0, r.size() - 1);
  return "%" + r + "%";
}

// The JSON path equality of a dotted field with value, as one clause.
std::optional<Clause> JSONEqualClause(Dialect d, std::string_view field, const json& value) {
  // Both branches return a clause. On PostgreSQL each path key and the compared value are bound
  // parameters, and the value is compared as the text from DefaultText. In the other branch the
  // whole path is one bound parameter. There, a boolean is written literally as true or false,
  // while any other value goes through AppendParam.
  auto parts = SplitDots(field);
  Clause c;
  if (d == Dialect::kPostgres) {
    c.sql = "json_extract_path_text(" + BuilderQuote(d, parts[0]) + "::json";
    for (size_t i = 1; i < parts.size(); ++i) {
      c.sql += ",?";
      c.args.emplace_back(std::string(parts[i]));
    }
    c.sql += ") = ?";
    c.args.emplace_back(DefaultText(value));
    return c;
  }
  // Each key quoted in the path, so that a key is always one object member.
  std::string path = "$";
  for (size_t i = 1; i < parts.size(); ++i) {
    path += ".\"";
    for (char ch : parts[i]) {
      if (ch == '"' || ch == '\\') path += '\\';
      path += ch;
    }
    path += '"';
  }
  c.sql = "JSON_EXTRACT(" + BuilderQuote(d, parts[0]) + ",?) = ";
  c.args.emplace_back(std::move(path));
  if (value.is_boolean()) {
    c.sql += value.get<bool>() ? "true" : "false";
  } else {
    AppendParam(c, value, d);
  }
  return c;
}

// A range {"$gte": start, "$lt": end}: what the relative-time rewriting puts in place of a
// relative time, also where that was the operand of a comparison.
bool IsRange(const json& v) {
  // The operand must have exactly the two members $gte and $lt, both scalar, for example {"$gte":
  // s, "$lt": e}; a third member makes it no range.
  if (!v.is_object() || v.size() != 2) return false;
  auto start = v.find("$gte"), end = v.find("$lt");
  return start != v.end() && end != v.end() && !start->is_structured() && !end->is_structured();
}

// A comparison with a range compares with its bounds: inside it ($eq), outside it ($ne), from
// its start or its end on ($gte, $gt), before its start or its end ($lt, $lte). False for an
// operator that is no comparison.
bool CompareRange(Statement& st, std::string_view field, std::string_view key, const json& range) {
  // For a range [s, e): $eq gives C >= s and C < e, and $ne gives C < s or C >= e, built in a
  // separate statement and added as one OR group. $gt means after the whole range (C >= e), and
  // $lte means C < e. IsRange has already checked both members, so at() finds them.
  const json& start = range.at("$gte");
  const json& end = range.at("$lt");
  if (key == "$eq") {
    Compare(st, field, start, ">=");
    Compare(st, field, end, "<");
  } else if (key == "$ne") {
    Statement outside(st.dialect());
    Compare(outside, field, start, "<");
    Compare(outside, field, end, ">=");
    st.AddGroup(outside.conditions(), true);
  } else if (key == "$gte") {
    Compare(st, field, start, ">=");
  } else if (key == "$gt") {
    Compare(st, field, end, ">=");
  } else if (key == "$lt") {
    Compare(st, field, start, "<");
  } else if (key == "$lte") {
    Compare(st, field, end, "<");
  } else {
    return false;
  }
  return true;
}

// Callers pass depth + 1 at every nested map or group, so deep input stops here with
// invalid_argument instead of recursing without bound.
void CheckDepth(int depth) {
  if (depth > kMaxFilterDepth) throw std::invalid_argument("the query filter is nested too deeply");
}

// An entry that adds no condition: refused by a strict statement.
void Dropped(const Statement& st, std::string_view field, std::string_view key) {
  // A non-strict statement skips such entries silently. A strict one throws, naming the field
  // alone or field.key, for example status.$in.
  if (!st.strict()) return;
  std::string what = key == field ? std::string(field) : std::string(field) + "." + std::string(key);
  throw std::invalid_argument("the query filter entry " + what +
                              " holds an operand of the wrong kind; it would select every row");
}

// The conditions of one map, AND-joined, as one clause (none when the map adds nothing).
std::optional<Clause> SubGroup(const Statement& parent, const json& m, int depth) {
  // The sub-statement inherits dialect and strictness. Each key is passed as both field and key,
  // so {"a":1} becomes an equality and {"$or":[...]} a nested group. The result is whatever
  // JoinClauses makes of the collected conditions, possibly none.
  Statement sub(parent.dialect());
  sub.SetStrict(parent.strict());
  for (auto it = m.begin(); it != m.end(); ++it) operator_(sub, it.key(), it.key(), it.value(), depth + 1);
  return JoinClauses(sub.conditions(), false);
}

// The plain equalities of a map's entries in ascending key order, AND-joined.
std::optional<Clause> PlainEqualities(Dialect d, const json& m) {
  // Unlike SubGroup, every entry becomes a plain Equal, even one whose key starts with "$" or
  // whose value is an object, and strictness is not passed on.
  Statement sub(d);
  for (auto it = m.begin(); it != m.end(); ++it) sub.Equal(it.key(), it.value());  // object keys are sorted
  return JoinClauses(sub.conditions(), false);
}

void Group(Statement& st, const json& operand, bool or_joined, int depth) {
  CheckDepth(depth);
  const std::string_view key = or_joined ? "$or" : "$and";
  // In an array, each object element becomes one sub-clause, and a non-object element or one
  // adding nothing is dropped. The parts are then joined by AddGroup with OR or AND. An object
  // operand yields its plain equalities, and any other operand is dropped.
  if (operand.is_array()) {
    std::vector<Clause> parts;
    for (const auto& e : operand) {
      std::optional<Clause> c;
      if (e.is_object()) c = SubGroup(st, e, depth);
      if (c) parts.push_back(std::move(*c));
      else Dropped(st, key, key);
    }
    if (parts.empty()) Dropped(st, key, key);
    st.AddGroup(parts, or_joined);
  } else if (operand.is_object()) {
    if (auto c = PlainEqualities(st.dialect(), operand)) st.Where(std::move(*c));
    else Dropped(st, key, key);
  } else {
    Dropped(st, key, key);
  }
}

}  // namespace

// or_ and where differ only in how the group's parts are joined.
void or_(Statement& st, const json& operand, int depth) { Group(st, operand, true, depth); }
void where(Statement& st, const json& operand, int depth) { Group(st, operand, false, depth); }

// A range operand is tried first. For {"created": {"$gte": s, "$lt": e}} the key is the field
// name, so CompareRange declines. The object branch then recurses with keys $gte and $lt, which
// reach the plain comparisons.
void operator_(Statement& st, std::string_view field, std::string_view key, const json& value, int depth) {
  CheckDepth(depth);
  const Dialect d = st.dialect();
  if (IsRange(value) && CompareRange(st, field, key, value)) return;
  if (key == "$eq") {
    // A dotted field compares a JSON path inside its first piece's column, and a plain field
    // compares the column.
    if (Dotted(field)) {
      if (auto c = JSONEqualClause(d, field, value)) st.Where(std::move(*c));
    } else {
      Compare(st, field, value, "=");
    }
  } else if (key == "$ne") {
    // A null operand becomes an is not NULL test instead of a comparison with a bound null.
    if (value.is_null()) st.Where(Clause{GetField(d, field) + " is not NULL", {}});
    else Compare(st, field, value, "!=");
  } else if (key == "$gt") {
    Compare(st, field, value, ">");
  } else if (key == "$gte") {
    Compare(st, field, value, ">=");
  } else if (key == "$lt") {
    Compare(st, field, value, "<");
  } else if (key == "$lte") {
    Compare(st, field, value, "<=");
  } else if (key == "$in") {
    // The array is handed to Compare whole; a non-array operand is dropped.
    if (value.is_array()) Compare(st, field, value, "in");
    else Dropped(st, field, key);
  } else if (key == "$nin") {
    if (value.is_array()) Compare(st, field, value, "not in");
    else Dropped(st, field, key);
  } else if (key == "$regex") {
    if (auto p = RegexPattern(value)) Like(st, field, value, std::move(*p), false);
    else Dropped(st, field, key);
  } else if (key == "$exists") {
    if (value.is_boolean())
      st.Where(Clause{GetField(d, field) + (value.get<bool>() ? " is not null" : " is null"), {}});
    else Dropped(st, field, key);
  } else if (key == "$not") {
    // A scalar operand becomes NotEqual. In an object only $in (NotEqual with the list) and $regex
    // (not like) are understood. Every other member is dropped, and so is an empty object.
    if (!value.is_object()) {
      st.NotEqual(field, value);
      return;
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "$in") {
        st.NotEqual(field, it.value());
      } else if (it.key() == "$regex") {
        if (auto p = RegexPattern(it.value())) Like(st, field, value, std::move(*p), true);
        else Dropped(st, field, "$not.$regex");
      } else {
        Dropped(st, field, "$not." + it.key());
      }
    }
    if (value.empty()) Dropped(st, field, key);
  } else if (key == "$or") {
    or_(st, value, depth + 1);
  } else if (key == "$and") {
    where(st, value, depth + 1);
  } else if (value.is_array()) {
    // A bare array under a field means membership: a plain column gets in, and a dotted field gets
    // one JSON equality per element joined with OR. When there is exactly one alternative it is
    // wrapped in parentheses here. An empty array on a dotted field is dropped.
    if (!Dotted(field)) {
      Compare(st, field, value, "in");
      return;
    }
    std::vector<Clause> alternatives;
    for (const auto& e : value)
      if (auto c = JSONEqualClause(d, field, e)) alternatives.push_back(std::move(*c));
    if (auto c = JoinClauses(alternatives, true)) {
      if (alternatives.size() == 1) c->sql = "(" + c->sql + ")";
      st.Where(std::move(*c));
    } else {
      Dropped(st, field, key);
    }
  } else if (value.is_object()) {
    // Each member applies to the same field, so {"age": {"$gt": 1, "$lt": 9}} adds two conditions;
    // an empty object is dropped.
    if (value.empty()) Dropped(st, field, key);
    for (auto it = value.begin(); it != value.end(); ++it) operator_(st, field, it.key(), it.value(), depth + 1);
  } else if (Dotted(field)) {
    // Scalars on a dotted field compare a JSON path, and on a plain field they go to Equal.
    if (auto c = JSONEqualClause(d, field, value)) st.Where(std::move(*c));
  } else {
    st.Equal(field, value);
  }
}

namespace {

void TranslateFilter(Statement& st, QueryOption& query) {
  // Relative times are rewritten into ranges on a JSON copy, and the result is written back into
  // query.Filter, so the caller's option is changed. Each entry is then translated with its key as
  // both field and key.
  json f(query.Filter);
  formatx::FormatDynamicTimeRangeMap(f);
  query.Filter = f.get<Map>();
  for (const auto& [k, v] : query.Filter) operator_(st, k, k, v);
}

}  // namespace

void queryFilter(Statement& st, QueryOption& query) { TranslateFilter(st, query); }

void queryFilterTable(Statement& st, QueryOption& query, const formatx::ColumnMap& columns) {
  // The column-aware rewriting runs first, and TranslateFilter then applies the plain rewriting to
  // its output before translating.
  json f(query.Filter);
  formatx::FormatDynamicTimeRangeMap(f, columns);
  query.Filter = f.get<Map>();
  TranslateFilter(st, query);
}

// ---- projection, sorting, paging, grouping ------------------------------------------------------

namespace {

std::optional<std::string_view> AggregateFunction(std::string_view key) {
  // Unknown keys give none, and Aggregates skips them silently.
  if (key == "$sum") return "sum";
  if (key == "$avg") return "avg";
  if (key == "$max") return "max";
  if (key == "$min") return "min";
  if (key == "$count") return "count";
  if (key == "$first") return "first";
  if (key == "$last") return "last";
  return std::nullopt;
}

// "$price" gives price; only one leading dollar is removed.
std::string StripDollar(const std::string& s) { return !s.empty() && s.front() == '$' ? s.substr(1) : s; }

// A number as aggregate argument: finite numbers only, in their shortest plain form.
std::optional<std::string> NumberArgument(const json& v) {
  // NaN and infinities are refused, so the aggregate is skipped rather than printed.
  if (!v.is_number()) return std::nullopt;
  double x = v.get<double>();
  if (!std::isfinite(x)) return std::nullopt;
  return formatx::InterfaceTypeToString(v);
}

// The date-part codes per dialect: PostgreSQL, MySQL, SQLite.
struct Codes {
  std::string_view pg, mysql, sqlite;
  std::string_view Of(Dialect d) const {
    // A dialect outside the three gives an empty code.
    switch (d) {
      case Dialect::kPostgres: return pg;
      case Dialect::kMySQL: return mysql;
      case Dialect::kSQLite: return sqlite;
    }
    return {};
  }
};

std::optional<Codes> DatePart(std::string_view key) {
  // $dayOfYear yields month-day text such as 03-15, not a day count.
  if (key == "$hour") return Codes{"HH24", "%H", "%H"};
  if (key == "$minute") return Codes{"MI", "%i", "%M"};
  if (key == "$week") return Codes{"WW", "%U", "%W"};
  if (key == "$month") return Codes{"MM", "%m", "%m"};
  if (key == "$dayOfWeek") return Codes{"D", "%w", "%w"};
  if (key == "$dayOfMonth") return Codes{"DD", "%d", "%d"};
  if (key == "$dayOfYear") return Codes{"MM-DD", "%m-%d", "%m-%d"};
  return std::nullopt;
}

// Only these six formats are accepted, matched exactly. The %Y-%V week code for MySQL depends on
// table mode (%Y-%u or %Y-%U), and the T separator becomes a space.
std::optional<Codes> DateFormat(std::string_view format, bool table) {
  if (format == "%Y") return Codes{"YYYY", "%Y", "%Y"};
  if (format == "%Y-%V") return Codes{"YYYY-WW", table ? "%Y-%u" : "%Y-%U", "%Y-%W"};
  if (format == "%Y-%m") return Codes{"YYYY-MM", "%Y-%m", "%Y-%m"};
  if (format == "%Y-%m-%d") return Codes{"YYYY-MM-DD", "%Y-%m-%d", "%Y-%m-%d"};
  if (format == "%Y-%m-%dT%H:%M:00") return Codes{"YYYY-MM-DD HH24:MI:00", "%Y-%m-%d %H:%i:00", "%Y-%m-%d %H:%M:00"};
  if (format == "%Y-%m-%dT%H:00:00") return Codes{"YYYY-MM-DD HH24:00:00", "%Y-%m-%d %H:00:00", "%Y-%m-%d %H:00:00"};
  return std::nullopt;
}

// The select item of a date part; codes come from the fixed tables above, never from input.
std::string DatePartItem(Dialect d, const std::string& f, std::string_view code, const std::string& a, bool table) {
  const std::string c(code);
  switch (d) {
    // In table mode PostgreSQL casts the column to DATE before formatting; for example, month
    // gives to_char(<col>,'MM') AS <alias>.
    case Dialect::kPostgres: return "to_char(" + f + (table ? "::DATE" : "") + ",'" + c + "') AS " + a;
    case Dialect::kMySQL: return "DATE_FORMAT(" + f + ",'" + c + "') AS " + a;
    case Dialect::kSQLite: return "strftime('" + c + "'," + f + ") AS " + a;
  }
  return {};
}

void AddItem(QueryOption& q, std::string item) {
  // Marking the item as generated makes queryOptionPage select it verbatim instead of quoting it
  // as a column name.
  q.Project[item] = 1;
  q.generated.insert(std::move(item));
}

void Aggregates(Dialect d, QueryOption& q, bool table) {
  // Any earlier projection is replaced. {"total": {"$sum": "$price"}} gives sum(<price>) AS
  // <total>, and one nested object level is read the same way. In table mode a top-level numeric
  // operand counts only when it is a float: {"n": {"$count": 1}} gives count(1) AS <n> normally
  // but is skipped in table mode.
  q.Project = Map{};
  q.generated.clear();
  for (const auto& [name, spec] : q.GroupFields) {
    if (!spec.is_object()) continue;
    const std::string n = GetField(d, name);
    for (auto it = spec.begin(); it != spec.end(); ++it) {
      const json& operand = it.value();
      if (operand.is_object()) {
        for (auto in = operand.begin(); in != operand.end(); ++in) {
          auto fn = AggregateFunction(in.key());
          if (!fn) continue;
          std::optional<std::string> arg;
          if (in.value().is_string()) arg = GetField(d, StripDollar(in.value().get<std::string>()));
          else arg = NumberArgument(in.value());
          if (arg) AddItem(q, std::string(*fn) + "(" + *arg + ") AS " + n);
        }
        continue;
      }
      auto fn = AggregateFunction(it.key());
      if (!fn) continue;
      std::optional<std::string> arg;
      if (operand.is_string()) arg = GetField(d, StripDollar(operand.get<std::string>()));
      else if (!table || operand.is_number_float()) arg = NumberArgument(operand);
      if (arg) AddItem(q, std::string(*fn) + "(" + *arg + ") AS " + n);
    }
  }
}

void Grouping(Statement& st, QueryOption& q, bool table) {
  const Dialect d = st.dialect();
  for (const auto& [alias, spec] : q.GroupBy) {
    const std::string a = GetField(d, alias);
    // An empty string groups by the alias itself, while "$city" groups by city and selects it as
    // the alias.
    if (spec.is_string()) {
      const std::string& s = spec.get_ref<const std::string&>();
      if (s.empty()) {
        st.GroupBy(a);
        AddItem(q, a);
      } else {
        const std::string f = GetField(d, StripDollar(s));
        st.GroupBy(f);
        AddItem(q, f + " AS " + a);
      }
      continue;
    }
    if (!spec.is_object()) continue;
    for (auto it = spec.begin(); it != spec.end(); ++it) {
      std::string field;
      std::optional<Codes> codes;
      // Decode errors skip the entry. In table mode an empty date field is not skipped, and other
      // date-part keys are used only outside table mode.
      if (it.key() == "$dateToString") {
        if (!it.value().is_object()) continue;
        GroupDateToString g;
        try {
          kit::json::FromValue(it.value(), g, kit::json::DecodeOptions{kit::json::KeyMatch::kMapKey});
        } catch (const kit::json::DecodeError&) {
          continue;
        }
        field = StripDollar(g.Date);
        if (field.empty() && !table) continue;
        codes = DateFormat(g.Format, table);
      } else if (!table) {
        codes = DatePart(it.key());
        if (!codes || !it.value().is_string()) continue;
        field = StripDollar(it.value().get<std::string>());
        if (field.empty()) continue;
      }
      if (!codes) continue;
      AddItem(q, DatePartItem(d, GetField(d, field), codes->Of(d), a, table));
      st.GroupBy(a);
      // Outside table mode the first date grouping sets an ascending sort on its alias when no
      // sort was given; after that Sort is no longer empty.
      if (!table && q.Sort.empty()) q.Sort[alias] = 1;
    }
  }
}

void FilterStep(Statement& st, QueryOption& q, const formatx::ColumnMap* columns) {
  // Filter, then aggregates, then grouping: grouping items are added after Aggregates has reset
  // Project, so both kinds end up selected. A non-null columns pointer selects table mode.
  if (!q.Filter.empty()) {
    if (columns) queryFilterTable(st, q, *columns);
    else queryFilter(st, q);
  }
  if (!q.GroupFields.empty()) Aggregates(st.dialect(), q, columns != nullptr);
  if (!q.GroupBy.empty()) Grouping(st, q, columns != nullptr);
}

}  // namespace

void queryOptionFilter(Statement& st, QueryOption& query) { FilterStep(st, query, nullptr); }

void queryOptionFilterTable(Statement& st, QueryOption& query, const formatx::ColumnMap& columns) {
  FilterStep(st, query, &columns);
}

void queryOptionPage(Statement& st, QueryOption& query) {
  const Dialect d = st.dialect();
  // Only Project's keys count, whatever their values; generated items go in verbatim and others
  // are quoted.
  if (!query.Project.empty()) {
    std::vector<std::string> items;
    for (const auto& [k, v] : query.Project) items.push_back(query.generated.count(k) ? k : GetField(d, k));
    st.Select(std::move(items));
  }
  // A sort direction other than 1 or -1 is ignored.
  for (const auto& [k, dir] : query.Sort) {
    if (dir == 1) st.OrderBy(GetField(d, k) + " asc");
    else if (dir == -1) st.OrderBy(GetField(d, k) + " desc");
  }
  // A skip is applied only together with a non-negative limit. Skip 20 with Limit 10 gives offset
  // 20 and limit 10, while Skip -1 with Limit 10 gives neither. Without a skip, a non-negative
  // limit alone applies.
  const bool limit = query.Limit && *query.Limit >= 0;
  if (query.Skip) {
    if (*query.Skip >= 0 && limit) {
      st.Offset(*query.Skip);
      st.Limit(*query.Limit);
    }
  } else if (limit) {
    st.Limit(*query.Limit);
  }
}

Step QueryOptionScope(std::shared_ptr<QueryOption> query) {
  // The option is shared: the rewritten Filter, Project and generated set that this step leaves
  // behind are what QueryPageScope's step reads when given the same pointer. A null option leaves
  // the statement unchanged.
  return [query](Statement& st) -> Statement& {
    if (query) queryOptionFilter(st, *query);
    return st;
  };
}

Step QueryPageScope(std::shared_ptr<QueryOption> query) {
  return [query](Statement& st) -> Statement& {
    if (query) queryOptionPage(st, *query);
    return st;
  };
}

Map& filterProject(Dialect d, const std::optional<std::vector<std::string>>& columns, Map& project) {
  // With a column list, keys not listed exactly are erased; without one, every key is replaced by
  // its quoted form. The same map is changed in place and returned.
  if (columns) {
    std::erase_if(project, [&](const auto& e) {
      return std::find(columns->begin(), columns->end(), e.first) == columns->end();
    });
    return project;
  }
  Map quoted;
  for (auto& [k, v] : project) quoted[GetField(d, k)] = std::move(v);
  project = std::move(quoted);
  return project;
}

std::map<std::string, std::int64_t>& filterSort(Dialect d, const std::optional<std::vector<std::string>>& columns,
                                                std::map<std::string, std::int64_t>& sort) {
  // Same rule as filterProject, applied to sort keys with their directions kept.
  if (columns) {
    std::erase_if(sort, [&](const auto& e) {
      return std::find(columns->begin(), columns->end(), e.first) == columns->end();
    });
    return sort;
  }
  std::map<std::string, std::int64_t> quoted;
  for (auto& [k, v] : sort) quoted[GetField(d, k)] = v;
  sort = std::move(quoted);
  return sort;
}

}  // namespace gormdb
