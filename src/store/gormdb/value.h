// Values that travel to and from the database: a bound parameter or a cell of a result row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/util/timex/time.h"

namespace gormdb::driver {

// Raw bytes (BLOB, bytea), kept apart from text.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// NULL, bool, 64-bit integer, double, text, bytes or a point in time.
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes,
                           kit::timex::Time>;

// The kind of a result column, from the database's type of the column.
enum class Kind { kNull, kBool, kInt, kFloat, kText, kBytes, kTime };

std::string_view KindName(Kind k) noexcept;

// A bound value from a JSON value: null, bool, integer, float and text as themselves (an
// unsigned integer above the signed range as a double); arrays and objects as their JSON text.
Value FromJSON(const nlohmann::json& j);

inline bool IsNull(const Value& v) noexcept { return std::holds_alternative<std::monostate>(v); }

// Equal kinds and values; times compare as instants, whatever their zones.
bool SameValue(const Value& a, const Value& b);
// A short readable form ("NULL", "42", "\"text\"", a time's text), for messages and tests.
std::string Describe(const Value& v);

struct ResultColumn {
  std::string name;
  Kind kind = Kind::kNull;  // what the cells of this column hold when not NULL
  std::string type;         // the database's own type name, upper case ("BIGINT", "TIMESTAMPTZ")
};

// The outcome of one statement: its columns and rows (empty for statements that return none)
// and the rows it changed.
struct Result {
  std::vector<ResultColumn> columns;
  std::vector<std::vector<Value>> rows;
  std::int64_t rows_affected = 0;
};

// Times as text. Write form: "2006-01-02 15:04:05.999999999-07:00" in the time's own zone.
std::string FormatSQLTime(const kit::timex::Time& t);
// Reads "2006-01-02", "2006-01-02 15:04:05[.fraction]" (or with "T"), with an optional zone
// suffix "Z", "+08", "+0800" or "+08:00"; without a suffix the text is read in `loc`. The result
// is in local time. Throws DriverError on any other text.
kit::timex::Time ParseSQLTime(std::string_view text, const kit::timex::Location& loc);

}  // namespace gormdb::driver
