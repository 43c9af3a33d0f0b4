/*
 * Turns the cells of a driver result into record fields and JSON maps. The cell functions read one
 * Value as text, boolean, integer, float, time or JSON, accept a few representations each, read
 * null as the zero value and raise a scan error otherwise. ReadRows dispatches on the target's
 * shape. For records, the result's columns are matched to fields once per result, by exact name
 * first and then case-insensitively, and each row is written through FieldCodec::set. Maps take
 * every column as CellJSON. Single targets read only the first row; list targets are cleared
 * first, then grow by one element per row.
 */
#include "store/gormdb/record.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "kit/errors/stack.h"
#include "kit/json/number.h"

namespace gormdb {

using driver::Value;

namespace cell {

// Throws through rethrow_exception and never returns, which is why the readers below end with it
// and no return.
void Mismatch(const Value& v, std::string_view want) {
  std::rethrow_exception(kit::errors::New("sql: Scan error: cannot read " + driver::Describe(v) + " into " +
                                          std::string(want)));
}

// Null gives the empty text, so Text cannot tell a null cell from "". Times are written as RFC
// 3339 with nanoseconds.
std::string Text(const Value& v) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return kit::json::FormatFloat(x, 'f', -1, 64);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, driver::Bytes>) {
          return x.data;
        } else {
          return x.FormatRFC3339Nano();
        }
      },
      v);
}

// Moves a text cell out of v instead of copying it, so v's text must not be read afterwards.
std::string TakeText(Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  return Text(v);
}

bool Bool(const Value& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (IsNull(v)) return false;
  if (const auto* s = std::get_if<std::string>(&v)) {
    // Only these six exact spellings are accepted; "TRUE" or "yes" reach Mismatch.
    if (*s == "1" || *s == "true" || *s == "t") return true;
    if (*s == "0" || *s == "false" || *s == "f") return false;
  }
  Mismatch(v, "a boolean");
}

std::int64_t Int(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (const auto* d = std::get_if<double>(&v)) {
    // Truncates toward zero (3.9 gives 3, -3.9 gives -3). The bound keeps the cast inside the
    // int64 range; NaN, infinities and larger values fall through to Mismatch.
    if (std::isfinite(*d) && std::fabs(*d) < 9.2e18) return static_cast<std::int64_t>(*d);
  }
  if (IsNull(v)) return 0;
  if (const auto* s = std::get_if<std::string>(&v)) {
    std::int64_t out = 0;
    // from_chars rejects a leading space or "+", and "12.5" leaves ".5" unread, so both fail; an
    // overflowing text sets ec and fails too.
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    if (ec == std::errc() && p == s->data() + s->size()) return out;
  }
  Mismatch(v, "an integer");
}

double Float(const Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (IsNull(v)) return 0;
  if (const auto* s = std::get_if<std::string>(&v)) {
    try {
      std::size_t used = 0;
      // The whole text must be used, so "1.5x" fails. stod's invalid_argument and out_of_range are
      // swallowed so that Mismatch reports the error.
      double out = std::stod(*s, &used);
      if (used == s->size()) return out;
    } catch (const std::exception&) {
    }
  }
  Mismatch(v, "a number");
}

kit::timex::Time Time(const Value& v) {
  if (const auto* t = std::get_if<kit::timex::Time>(&v)) return *t;
  if (IsNull(v)) return kit::timex::Time();
  if (const auto* s = std::get_if<std::string>(&v)) {
    try {
      // Text without a zone is read in the local zone; a parse failure falls through to Mismatch.
      return driver::ParseSQLTime(*s, kit::timex::Location::Local());
    } catch (const std::exception&) {
    }
  }
  Mismatch(v, "a point in time");
}

std::string JSONText(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<driver::Bytes>(&v)) return b->data;
  Mismatch(v, "a JSON text");
}

nlohmann::json JSON(const Value& v) {
  if (IsNull(v)) return nullptr;
  if (std::holds_alternative<std::string>(v) || std::holds_alternative<driver::Bytes>(v)) {
    nlohmann::json out;
    // Texts and bytes are parsed as JSON, so a text cell such as abc that is not JSON throws from
    // Unmarshal. Other cells go through CellJSON.
    kit::json::Unmarshal(JSONText(v), out);
    return out;
  }
  return CellJSON(v);
}

}  // namespace cell

namespace {

// Folds case byte by byte, ASCII only.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// For each result column, the field that takes it (null: none).
std::vector<const FieldCodec*> ColumnFields(const driver::Result& r, const RecordCodec& codec) {
  std::vector<const FieldCodec*> out;
  out.reserve(r.columns.size());
  for (const auto& c : r.columns) out.push_back(codec.Find(c.name));
  return out;
}

void ReadRecord(std::vector<Value>& row, const std::vector<const FieldCodec*>& fields, void* record) {
  // Stops at the shorter of row and fields. Columns with no field are skipped, and fields with no
  // column keep the value they had.
  for (std::size_t i = 0; i < row.size() && i < fields.size(); ++i)
    if (fields[i] != nullptr) fields[i]->set(record, row[i]);
}

void ReadMap(const driver::Result& r, std::vector<Value>& row, Map& out) {
  out.clear();
  // With duplicate column names, the last column wins.
  for (std::size_t i = 0; i < row.size() && i < r.columns.size(); ++i) out[r.columns[i].name] = CellJSON(row[i]);
}

}  // namespace

// An exact match is preferred, so fields "id" and "ID" each get their own column. The
// case-insensitive fallback takes the first field that matches.
const FieldCodec* RecordCodec::Find(std::string_view column) const {
  for (const auto& f : fields)
    if (f.name() == column) return &f;
  for (const auto& f : fields)
    if (EqualFold(f.name(), column)) return &f;
  return nullptr;
}

std::optional<std::vector<std::string>> Target::Columns() const {
  if (codec_ == nullptr) return std::nullopt;
  return ColumnNames(*codec_->table);
}

nlohmann::json CellJSON(const Value& v) {
  return std::visit(
      [&](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, driver::Bytes>) {
          return x.data;
        } else if constexpr (std::is_same_v<T, kit::timex::Time>) {
          return x.FormatRFC3339Nano();
        } else {
          // Booleans, integers, doubles and texts become JSON as they are.
          return x;
        }
      },
      v);
}

void ReadRows(driver::Result r, const Target& target) {
  switch (target.shape()) {
    case Target::Shape::kRecord:
      // With no rows the record is left as it was.
      if (!r.rows.empty()) ReadRecord(r.rows.front(), ColumnFields(r, *target.codec()), target.get());
      return;
    case Target::Shape::kRecordList: {
      target.clear();
      auto fields = ColumnFields(r, *target.codec());
      for (auto& row : r.rows) ReadRecord(row, fields, target.append());
      return;
    }
    case Target::Shape::kMap:
      if (!r.rows.empty()) ReadMap(r, r.rows.front(), *static_cast<Map*>(target.get()));
      return;
    case Target::Shape::kMapList:
      target.clear();
      for (auto& row : r.rows) ReadMap(r, row, *static_cast<Map*>(target.append()));
      return;
  }
}

}  // namespace gormdb
