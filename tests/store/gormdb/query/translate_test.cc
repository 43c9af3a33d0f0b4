// The SQL text and bound values that filters, grouping and paging give in each dialect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/util/timex/time.h"
#include "store/formatx/time_value.h"
#include "store/gormdb/query/query.h"

namespace gormdb {
namespace {

using driver::Dialect;
using nlohmann::json;

// Renders bound values as a bracketed list through Describe. Strings appear quoted and a null
// value as NULL, matching the expected texts.
std::string Args(const std::vector<driver::Value>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) out += (i ? "," : "") + driver::Describe(args[i]);
  return out + "]";
}

QueryOption Query(const std::string& text) { return ParseQueryOption(text); }

// One filter with the WHERE text and the rendered argument list it must produce. An empty sql
// string means the condition is dropped.
struct FilterCase {
  const char* filter;
  const char* sql;
  const char* args;
};

// Each case gets a new Statement, so arguments from earlier cases never appear in a later case's
// list.
void CheckFilters(Dialect d, const std::vector<FilterCase>& cases) {
  for (const auto& c : cases) {
    QueryOption q = Query(std::string(R"({"filter":)") + c.filter + "}");
    Statement st(d);
    queryOptionFilter(st, q);
    EXPECT_EQ(st.WhereSQL(), c.sql) << c.filter;
    EXPECT_EQ(Args(st.Args()), c.args) << c.filter;
  }
}

// A bare null gives IS NULL, but $eq:null binds NULL to "= ?", which matches no row. $in with a
// non-array is dropped. A dotted name with an array ORs JSON_EXTRACT tests over a bound path,
// while a dotted name with $gt stays one quoted identifier. A regex beginning with ^ becomes a
// prefix LIKE and one ending with $ a suffix LIKE. Any other regex becomes a contains LIKE,
// including a number, which is turned into text.
TEST(FilterTranslation, OperatorsInMySQL) {
  // $or drops items that are not objects. An $or given as an object ANDs its keys in sorted order,
  // and an empty or non-container $or vanishes. A field whose value is an $or object ignores the
  // field name. $exists needs a boolean. An object with no known operator still compares with its
  // inner value.
  CheckFilters(Dialect::kMySQL, {
      {R"({"name":"x"})", "`name` = ?", R"(["x"])"},
      {R"({"name":null})", "`name` IS NULL", "[]"},
      {R"({"name":{"$eq":null}})", "`name` = ?", "[NULL]"},
      {R"({"a":{"$ne":null}})", "`a` is not NULL", "[]"},
      {R"({"a":{"$ne":1}})", "`a` != ?", "[1]"},
      {R"({"a":{"$gte":1,"$lt":5}})", "`a` >= ? AND `a` < ?", "[1,5]"},
      {R"({"a":{"$gt":1,"$lte":5}})", "`a` > ? AND `a` <= ?", "[1,5]"},
      {R"({"status":{"$in":["a","b"]}})", "`status` in (?,?)", R"(["a","b"])"},
      {R"({"status":{"$in":[]}})", "`status` in (NULL)", "[]"},
      {R"({"status":{"$nin":[]}})", "`status` not in (NULL)", "[]"},
      {R"({"status":{"$in":"a"}})", "", "[]"},
      {R"({"status":["a"]})", "`status` in (?)", R"(["a"])"},
      {R"({"a.b":["x","y"]})", "(JSON_EXTRACT(`a`,?) = ? OR JSON_EXTRACT(`a`,?) = ?)",
       R"(["$.\"b\"","x","$.\"b\"","y"])"},
      {R"({"a.b":[]})", "", "[]"},
      {R"({"a.b":{"$gt":3}})", "`a.b` > ?", "[3]"},
      {R"({"a.b":true})", "JSON_EXTRACT(`a`,?) = true", R"(["$.\"b\""])"},
      {R"({"a.b.c":{"$eq":"v"}})", "JSON_EXTRACT(`a`,?) = ?", R"(["$.\"b\".\"c\"","v"])"},
      {R"({"n":{"$regex":"^ab"}})", "`n` like ?", R"(["ab%"])"},
      {R"({"n":{"$regex":"ab$"}})", "`n` like ?", R"(["%ab"])"},
      {R"({"n":{"$regex":"a_b"}})", "`n` like ?", R"(["%a_b%"])"},
      {R"({"n":{"$regex":"^"}})", "`n` like ?", R"(["^%"])"},
      {R"({"n":{"$regex":"^ab$"}})", "`n` like ?", R"(["ab$%"])"},
      {R"({"n":{"$regex":""}})", "", "[]"},
      {R"({"n":{"$regex":12}})", "`n` like ?", R"(["%12%"])"},
      {R"({"id":{"$not":"x"}})", "`id` <> ?", R"(["x"])"},
      {R"({"id":{"$not":{"$in":["x","y"]}}})", "`id` NOT IN (?,?)", R"(["x","y"])"},
      {R"({"id":{"$not":null}})", "`id` IS NOT NULL", "[]"},
      {R"({"id":{"$not":{"$regex":"^a"}}})", "`id` not like ?", R"(["a%"])"},
      {R"({"$or":[{"a":1},"x",{"b":{"$gt":2}}]})", "(`a` = ? OR `b` > ?)", "[1,2]"},
      {R"({"$or":{"b":2,"a":1}})", "(`a` = ? AND `b` = ?)", "[1,2]"},
      {R"({"$or":[{"a":1,"b":2},{"c":3}]})", "((`a` = ? AND `b` = ?) OR `c` = ?)", "[1,2,3]"},
      {R"({"$or":[]})", "", "[]"},
      {R"({"$or":5})", "", "[]"},
      {R"({"$and":[{"a":1},{"$or":[{"b":1},{"c":1}]}]})", "(`a` = ? AND (`b` = ? OR `c` = ?))", "[1,1,1]"},
      {R"({"x":{"$or":[{"a":1},{"b":2}]},"y":3})", "(`a` = ? OR `b` = ?) AND `y` = ?", "[1,2,3]"},
      {R"({"a":{"$exists":"x"}})", "", "[]"},
      {R"({"a":{"$exists":true}})", "`a` is not null", "[]"},
      {R"({"a":{"$exists":false}})", "`a` is null", "[]"},
      {R"({"a":{"b":1}})", "`a` = ?", "[1]"},
      {R"({"a":{"$foo":1}})", "`a` = ?", "[1]"},
      {R"({"a":1,"b":"x"})", "`a` = ? AND `b` = ?", R"([1,"x"])"},
  });
}

// In PostgreSQL, names are double-quoted with inner double quotes doubled. A name already wrapped
// in double quotes with properly doubled inner quotes is taken as quoted, as in "a""b". A lone
// inner quote makes the whole text be escaped again. JSON paths use json_extract_path_text with
// one bound argument per segment, and the compared value is bound as text, so 5 becomes "5" and
// true becomes "true".
TEST(FilterTranslation, DialectQuotingAndJSONPaths) {
  CheckFilters(Dialect::kPostgres, {
      {R"({"name":"x"})", R"("name" = ?)", R"(["x"])"},
      {R"({"n":{"$gt":1}})", R"("n" > ?)", "[1]"},
      {R"({"a.b":"x"})", R"(json_extract_path_text("a"::json,?) = ?)", R"(["b","x"])"},
      {R"({"a.b.c":5})", R"(json_extract_path_text("a"::json,?,?) = ?)", R"(["b","c","5"])"},
      {R"({"a.b":true})", R"(json_extract_path_text("a"::json,?) = ?)", R"(["b","true"])"},
      {R"({"`x`":{"$gt":1}})", R"("`x`" > ?)", "[1]"},
      {R"({"a\"b":{"$gt":1}})", R"("a""b" > ?)", "[1]"},
      {R"({"\"a\"\"b\"":{"$gt":1}})", R"("a""b" > ?)", "[1]"},
      {R"({"\"a\"b\"":{"$gt":1}})", R"("""a""b""" > ?)", "[1]"},
      {R"({"id":{"$not":"x"}})", R"("id" <> ?)", R"(["x"])"},
  });
  // In SQLite, equality quotes with backquotes while comparisons use double quotes. Its JSON paths
  // take the same bound $."b" form as MySQL.
  CheckFilters(Dialect::kSQLite, {
      {R"({"name":"x"})", "`name` = ?", R"(["x"])"},
      {R"({"n":{"$gt":1}})", R"("n" > ?)", "[1]"},
      {R"({"a.b":"x"})", "JSON_EXTRACT(`a`,?) = ?", R"(["$.\"b\"","x"])"},
  });
  // In MySQL, a name already in backquotes is kept, and an inner backquote is doubled. A dotted
  // name under $not is split into two quoted parts instead of going through JSON.
  CheckFilters(Dialect::kMySQL, {
      {R"({"`x`":{"$gt":1}})", "`x` > ?", "[1]"},
      {R"({"a`b":{"$gt":1}})", "`a``b` > ?", "[1]"},
      {R"({"x.y":{"$not":1}})", "`x`.`y` <> ?", "[1]"},
  });
}

// Wrapped time values make both the column and the parameter be formatted to text at whole seconds
// in each dialect's own syntax. The bound arguments stay the original time values.
TEST(FilterTranslation, TimesAreComparedAsFormattedTexts) {
  const auto t1 = kit::timex::ParseDateTime("2024-05-15 00:00:00");
  const auto t2 = kit::timex::ParseDateTime("2024-05-16 00:00:00");
  struct Want {
    Dialect d;
    const char* sql;
  } wants[] = {
      {Dialect::kMySQL,
       "DATE_FORMAT(`createTime`,'%Y-%m-%d %H:%i:%s') >= DATE_FORMAT(?,'%Y-%m-%d %H:%i:%s') AND "
       "DATE_FORMAT(`createTime`,'%Y-%m-%d %H:%i:%s') < DATE_FORMAT(?,'%Y-%m-%d %H:%i:%s')"},
      {Dialect::kPostgres,
       R"(to_char("createTime",'YYYY-MM-DD HH24:MI:SS') >= to_char(CAST(? AS timestamptz),'YYYY-MM-DD HH24:MI:SS') AND )"
       R"(to_char("createTime",'YYYY-MM-DD HH24:MI:SS') < to_char(CAST(? AS timestamptz),'YYYY-MM-DD HH24:MI:SS'))"},
      {Dialect::kSQLite,
       R"(strftime('%Y-%m-%d %H:%M:%S',"createTime") >= strftime('%Y-%m-%d %H:%M:%S',?) AND )"
       R"(strftime('%Y-%m-%d %H:%M:%S',"createTime") < strftime('%Y-%m-%d %H:%M:%S',?))"},
  };
  for (const auto& w : wants) {
    QueryOption q;
    q.Filter["createTime"] = json{{"$gte", formatx::TimeValue(t1)}, {"$lt", formatx::TimeValue(t2)}};
    Statement st(w.d);
    queryOptionFilter(st, q);
    EXPECT_EQ(st.WhereSQL(), w.sql);
    auto args = st.Args();
    ASSERT_EQ(args.size(), 2u);
    // SameValue checks that the bound argument is the time itself, not a preformatted string.
    EXPECT_TRUE(driver::SameValue(args[0], driver::Value{t1}));
    EXPECT_TRUE(driver::SameValue(args[1], driver::Value{t2}));
  }
  // A plain point in time is compared with the raw column.
  QueryOption q;
  // Without an operator object, a time value is compared for plain equality with the raw column.
  q.Filter["createTime"] = formatx::TimeValue(t1);
  Statement st(Dialect::kMySQL);
  queryOptionFilter(st, q);
  EXPECT_EQ(st.WhereSQL(), "`createTime` = ?");
}

TEST(FilterTranslation, RelativeTimesAreResolvedInPlaceFirst) {
  // The clock is fixed mid-afternoon, so a day range visibly starts at midnight rather than at the
  // current instant.
  kit::timex::ScopedClock clock(kit::timex::ParseDateTime("2024-05-15 14:37:25").TimePoint());
  // Both keys hold the same relative word, but only createTime is resolved into a range. The name
  // stays a plain string equality, giving three arguments.
  QueryOption q = Query(R"({"filter":{"createTime":"今天","name":"今天"}})");
  Statement st(Dialect::kMySQL);
  queryOptionFilter(st, q);
  EXPECT_EQ(st.WhereSQL(),
            "DATE_FORMAT(`createTime`,'%Y-%m-%d %H:%i:%s') >= DATE_FORMAT(?,'%Y-%m-%d %H:%i:%s') AND "
            "DATE_FORMAT(`createTime`,'%Y-%m-%d %H:%i:%s') < DATE_FORMAT(?,'%Y-%m-%d %H:%i:%s') AND `name` = ?");
  auto args = st.Args();
  ASSERT_EQ(args.size(), 3u);
  // The bounds are midnight of the fixed day and the next midnight; the seconds of "now" play no
  // part.
  EXPECT_TRUE(driver::SameValue(args[0], driver::Value{kit::timex::ParseDateTime("2024-05-15 00:00:00")}));
  EXPECT_TRUE(driver::SameValue(args[1], driver::Value{kit::timex::ParseDateTime("2024-05-16 00:00:00")}));
  // Resolution rewrites the filter inside the caller's QueryOption, so running the step again sees
  // a range object rather than the word.
  EXPECT_TRUE(q.Filter["createTime"].is_object());  // the caller's record holds the range now

  // A table's own time column is marked by its descriptor.
  QueryOption t = Query(R"({"filter":{"due":"今天"}})");
  // A column descriptor with a Format marks "due" as a time column. queryOptionFilterTable then
  // resolves the word into two bound values.
  formatx::ColumnMap cols;
  cols["due"].Format = "2006-01-02 15:04:05";
  Statement ts(Dialect::kSQLite);
  queryOptionFilterTable(ts, t, cols);
  EXPECT_EQ(ts.Args().size(), 2u) << ts.WhereSQL();
}

TEST(FilterTranslation, RefusesWhatCannotBeQuotedOrIsTooDeep) {
  QueryOption q;
  // A name with an embedded NUL byte cannot be quoted, so the filter step throws instead of
  // building SQL.
  q.Filter[std::string("a\0b", 3)] = 1;
  Statement st(Dialect::kPostgres);
  EXPECT_THROW(queryOptionFilter(st, q), std::invalid_argument);

  // Nests 200 levels of $and; the filter step rejects this depth with invalid_argument rather than
  // recursing through it.
  json deep = 1;
  for (int i = 0; i < 200; ++i) deep = json{{"$and", json::array({json{{"a", deep}}})}};
  QueryOption d;
  d.Filter["x"] = deep;
  Statement ds(Dialect::kMySQL);
  EXPECT_THROW(queryOptionFilter(ds, d), std::invalid_argument);
}

// Record fields decode from JSON. The filter number 1 comes back as a float, and Marshal leaves
// out unset fields, so an empty record encodes as {}. Sort values must be integers, so 1.5 throws,
// and a filter that is not an object throws.
TEST(QueryOptionRecord, DecodesAndEncodesGoCompatibly) {
  QueryOption q = Query(
      R"({"limit":10,"skip":20,"sort":{"time":-1},"filter":{"a":{"$gt":1}},"withCount":true,)"
      R"("project":{"a":1},"groupBy":{"g":"$a"},"groupFields":{"n":{"$count":1}},"withoutBody":false,)"
      R"("withTags":true,"distinct":{"a":1}})");
  EXPECT_EQ(q.Limit, 10);
  EXPECT_EQ(q.Skip, 20);
  EXPECT_EQ(q.Sort.at("time"), -1);
  EXPECT_TRUE(q.Filter.at("a").at("$gt").is_number_float());
  EXPECT_EQ(q.WithCount, true);
  EXPECT_EQ(q.WithoutBody, false);
  EXPECT_EQ(kit::json::Marshal(QueryOption{}), "{}");
  EXPECT_EQ(kit::json::Marshal(Query(R"({"limit":5,"filter":{"a":1}})")), R"({"limit":5,"filter":{"a":1}})");
  EXPECT_THROW(Query(R"({"sort":{"a":1.5}})"), kit::json::DecodeError);
  EXPECT_THROW(Query(R"({"filter":5})"), kit::json::DecodeError);
}

// ---- projection, sorting, paging, grouping --------------------------------------------------------

std::string Select(Dialect d, QueryOption& q, bool table = false) {
  // With table set, the table variant runs with an empty column map. Either way the filter step
  // runs before the page step, the same order the scopes use in the Steps test.
  Statement st(d);
  if (table) queryOptionFilterTable(st, q, {});
  else queryOptionFilter(st, q);
  queryOptionPage(st, q);
  return st.SelectSQL("t");
}

// Worked tails: skip 20 and limit 10 give LIMIT then OFFSET. Skip 0 omits OFFSET. A skip without a
// limit, or any negative skip or limit, adds nothing. A limit of 0 is kept as LIMIT 0.
TEST(PageStep, SkipAndLimit) {
  struct Case {
    std::optional<std::int64_t> skip, limit;
    const char* tail;
  } cases[] = {
      {20, 10, " LIMIT 10 OFFSET 20"}, {0, 10, " LIMIT 10"}, {20, std::nullopt, ""},
      {-1, 10, ""},                    {std::nullopt, 0, " LIMIT 0"}, {std::nullopt, -1, ""},
  };
  for (const auto& c : cases) {
    QueryOption q;
    q.Skip = c.skip;
    q.Limit = c.limit;
    EXPECT_EQ(Select(Dialect::kMySQL, q), std::string("SELECT * FROM t") + c.tail);
  }
}

TEST(PageStep, SortAndProjection) {
  // A sort value other than 1 or -1, here x:2, is dropped, leaving only "time" descending.
  QueryOption q = Query(R"({"sort":{"time":-1,"x":2},"project":{"name":0}})");
  EXPECT_EQ(Select(Dialect::kPostgres, q), R"(SELECT "name" FROM t ORDER BY "time" desc)");

  std::vector<std::string> cols{"id", "name"};
  Map project{{"id", 1}, {"x", 1}};
  std::map<std::string, std::int64_t> sort{{"x", 1}};
  // With a known column list, names not in it are removed: x goes from both project and sort.
  filterProject(Dialect::kMySQL, cols, project);
  filterSort(Dialect::kMySQL, cols, sort);
  EXPECT_EQ(project.size(), 1u);
  EXPECT_TRUE(project.count("id"));
  EXPECT_TRUE(sort.empty());

  Map mp{{"id", 1}, {"x", 1}};
  std::map<std::string, std::int64_t> ms{{"x", 1}};
  // Without a column list, nothing is removed; instead each key is replaced by its quoted form,
  // such as `id`.
  filterProject(Dialect::kMySQL, std::nullopt, mp);
  filterSort(Dialect::kMySQL, std::nullopt, ms);
  EXPECT_TRUE(mp.count("`id`") && mp.count("`x`"));
  EXPECT_TRUE(ms.count("`x`"));

  // Neither a vector of maps nor a map pointer yields a column list.
  EXPECT_FALSE(ResultColumns<std::vector<Map>>());
  EXPECT_FALSE(ResultColumns<Map*>());
}

// groupFields take over the select list, so project is ignored. A "$" operand becomes a quoted
// column and a number stays literal. Inside a nested object, the known $max is kept and $bad
// ignored. A plain string or an unknown operator such as $median produces no aggregate, leaving
// SELECT *.
TEST(GroupStep, Aggregates) {
  struct Case {
    const char* query;
    const char* sql;
  } cases[] = {
      {R"({"project":{"a":1},"groupFields":{"total":{"$sum":"$value"}}})", "SELECT sum(`value`) AS `total` FROM t"},
      {R"({"groupFields":{"total":{"$sum":5}}})", "SELECT sum(5) AS `total` FROM t"},
      {R"({"groupFields":{"n":{"$count":1}}})", "SELECT count(1) AS `n` FROM t"},
      {R"({"groupFields":{"t":{"x":{"$max":"$v","$bad":"$w"}}}})", "SELECT max(`v`) AS `t` FROM t"},
      {R"({"groupFields":{"total":"$value"}})", "SELECT * FROM t"},
      {R"({"groupFields":{"total":{"$median":"$v"}}})", "SELECT * FROM t"},
  };
  for (const auto& c : cases) {
    QueryOption q = Query(c.query);
    EXPECT_EQ(Select(Dialect::kMySQL, q), c.sql) << c.query;
  }
}

// Date parts map to each dialect's format function. Without a sort, the group key is also the
// ORDER BY key ascending; a given sort replaces it. In SQLite, $dayOfYear becomes month and day.
// An unsupported format or an operand that is not a "$" field yields SELECT *. A "$name" value
// groups by that column under the key's alias, and an empty value groups by the key itself.
TEST(GroupStep, GroupingByFieldsAndDateParts) {
  struct Case {
    Dialect d;
    const char* query;
    const char* sql;
  } cases[] = {
      {Dialect::kMySQL, R"({"groupBy":{"day":{"$dateToString":{"format":"%Y-%m-%d","date":"$time"}}}})",
       "SELECT DATE_FORMAT(`time`,'%Y-%m-%d') AS `day` FROM t GROUP BY `day` ORDER BY `day` asc"},
      {Dialect::kPostgres, R"({"groupBy":{"hour":{"$hour":"$time"}},"sort":{"x":-1}})",
       R"(SELECT to_char("time",'HH24') AS "hour" FROM t GROUP BY "hour" ORDER BY "x" desc)"},
      {Dialect::kSQLite, R"({"groupBy":{"hour":{"$hour":"$time"}}})",
       R"(SELECT strftime('%H',"time") AS "hour" FROM t GROUP BY "hour" ORDER BY "hour" asc)"},
      {Dialect::kSQLite, R"({"groupBy":{"d":{"$dayOfYear":"$time"}}})",
       R"(SELECT strftime('%m-%d',"time") AS "d" FROM t GROUP BY "d" ORDER BY "d" asc)"},
      {Dialect::kMySQL, R"({"groupBy":{"day":{"$dateToString":{"format":"%d","date":"$time"}}}})", "SELECT * FROM t"},
      {Dialect::kMySQL, R"({"groupBy":{"h":{"$hour":5},"m":{"$minute":"$"}}})", "SELECT * FROM t"},
      {Dialect::kMySQL, R"({"groupBy":{"g":"$table"}})", "SELECT `table` AS `g` FROM t GROUP BY `table`"},
      {Dialect::kMySQL, R"({"groupBy":{"g":""}})", "SELECT `g` FROM t GROUP BY `g`"},
      {Dialect::kMySQL, R"({"project":{"a":1},"groupBy":{"g":""},"groupFields":{"n":{"$count":1}}})",
       "SELECT `g`,count(1) AS `n` FROM t GROUP BY `g`"},
  };
  for (const auto& c : cases) {
    // q is parsed once and handed to Select by reference for both runs, so any rewriting done by
    // the first run is seen by the second.
    QueryOption q = Query(c.query);
    EXPECT_EQ(Select(c.d, q), c.sql) << c.query;
    // The condition step runs again for each execution; the second run selects the same.
    EXPECT_EQ(Select(c.d, q), c.sql) << c.query;
  }
}

// The table variant differs. PostgreSQL casts the field to DATE and adds no ORDER BY, and MySQL's
// %V becomes %u. $hour is not supported and yields SELECT *. An empty date field becomes the empty
// quoted name ``.
TEST(GroupStep, PlatformTableVariant) {
  struct Case {
    Dialect d;
    const char* query;
    const char* sql;
  } cases[] = {
      {Dialect::kPostgres, R"({"groupBy":{"day":{"$dateToString":{"format":"%Y-%m-%d","date":"$time"}}}})",
       R"(SELECT to_char("time"::DATE,'YYYY-MM-DD') AS "day" FROM t GROUP BY "day")"},
      {Dialect::kMySQL, R"({"groupBy":{"w":{"$dateToString":{"format":"%Y-%V","date":"$time"}}}})",
       "SELECT DATE_FORMAT(`time`,'%Y-%u') AS `w` FROM t GROUP BY `w`"},
      {Dialect::kMySQL, R"({"groupBy":{"h":{"$hour":"$time"}}})", "SELECT * FROM t"},
      {Dialect::kMySQL, R"({"groupBy":{"d":{"$dateToString":{"format":"%Y","date":""}}}})",
       "SELECT DATE_FORMAT(``,'%Y') AS `d` FROM t GROUP BY `d`"},
  };
  for (const auto& c : cases) {
    QueryOption q = Query(c.query);
    EXPECT_EQ(Select(c.d, q, true), c.sql) << c.query;
  }
  QueryOption ints;
  ints.GroupFields["n"] = json{{"$count", 1}};  // an integer put in by code
  EXPECT_EQ(Select(Dialect::kMySQL, ints, true), "SELECT * FROM t");
}

TEST(GroupStep, HostileNamesStayQuoted) {
  QueryOption q;
  // Each embedded backquote is doubled, so every hostile text stays a single identifier in the
  // select list, GROUP BY and ORDER BY.
  q.GroupBy["x` FROM t; DROP TABLE t; --"] = "";
  q.GroupFields["n"] = json{{"$sum", "$v`) FROM t; --"}};
  q.Sort["a` desc; --"] = 1;
  std::string sql = Select(Dialect::kMySQL, q);
  EXPECT_EQ(sql,
            "SELECT `x`` FROM t; DROP TABLE t; --`,sum(`v``) FROM t; --`) AS `n` FROM t "
            "GROUP BY `x`` FROM t; DROP TABLE t; --` ORDER BY `a`` desc; --` asc");
}

// Each scope keeps the shared record and, applied to a statement, returns it, which allows the
// nested call. The filter scope must run first so the page step sees its result.
TEST(Steps, RunOnTheRecordTheyHold) {
  auto q = std::make_shared<QueryOption>(Query(R"({"filter":{"a":1},"limit":3,"sort":{"a":1}})"));
  Statement st(Dialect::kSQLite);
  QueryPageScope(q)(QueryOptionScope(q)(st));
  EXPECT_EQ(st.SelectSQL("t"), R"(SELECT * FROM t WHERE `a` = ? ORDER BY "a" asc LIMIT 3)");
  Statement none(Dialect::kSQLite);
  // Scopes over a null record leave the statement untouched, so only the bare count query remains.
  QueryPageScope(nullptr)(QueryOptionScope(nullptr)(none));
  EXPECT_EQ(none.CountSQL("t"), "SELECT count(*) FROM t");
}

}  // namespace
}  // namespace gormdb
