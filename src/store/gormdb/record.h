// Rows and records: how the record operations read result rows into a caller's record, list of
// records or maps, and take the column values of a record or a map to write.
//
//   kit::entitys::Flow flow;                 // a row type: KIT_FIELDS + Columns() (kit/entitys)
//   client.FindByID(ctx, "p1", "flow", id, &flow);          // Target from &flow
//   std::vector<kit::entitys::Flow> flows;
//   client.FindFilter(ctx, "p1", "flow", query, &flows);
//   client.UpdateByID(ctx, "p1", "flow", id, Map{{"name", "x"}});  // Item from a map
//
// A record type is a kit::json::Record with a column table (`static const TableDef& Columns()`);
// each stored column of the table is read and written through the field of the same name. Cells
// convert to the field's type: texts, booleans, integers, floating-point numbers, points in
// time, std::optional of these (NULL is absent), nlohmann::json and other encodable values as
// JSON text. A cell that does not fit its field fails the read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/entitys/common.h"
#include "kit/json/json.h"
#include "kit/util/timex/time.h"
#include "store/gormdb/schema.h"
#include "store/gormdb/value.h"

namespace gormdb {

// A JSON object of values of any kind (also query.h).
using Map = std::map<std::string, nlohmann::json>;

// ---- cells ------------------------------------------------------------------------------------

namespace cell {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A cell that cannot be read into its field.
[[noreturn]] void Mismatch(const driver::Value& v, std::string_view want);

std::string Text(const driver::Value& v);
// Text, moving a text cell's characters out of v.
std::string TakeText(driver::Value& v);
bool Bool(const driver::Value& v);
std::int64_t Int(const driver::Value& v);
double Float(const driver::Value& v);
kit::timex::Time Time(const driver::Value& v);
nlohmann::json JSON(const driver::Value& v);
// The text of a JSON column (text or bytes), for decoding.
std::string JSONText(const driver::Value& v);

template <class M>
driver::Value To(const M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<M, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<M>) {
    return static_cast<std::int64_t>(v);
  } else if constexpr (std::is_floating_point_v<M>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_same_v<M, kit::timex::Time>) {
    return v;
  } else if constexpr (IsOptional<M>::value) {
    if (!v) return driver::Value{};
    return To(*v);
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    if (v.is_null()) return driver::Value{};
    return kit::json::Marshal(v);
  } else {
    return kit::json::Marshal(v);
  }
}

// Reads v into out; a text cell may be moved from.
template <class M>
void From(M& out, driver::Value& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    out = TakeText(v);
  } else if constexpr (std::is_same_v<M, bool>) {
    out = Bool(v);
  } else if constexpr (std::is_integral_v<M>) {
    out = static_cast<M>(Int(v));
  } else if constexpr (std::is_floating_point_v<M>) {
    out = static_cast<M>(Float(v));
  } else if constexpr (std::is_same_v<M, kit::timex::Time>) {
    out = Time(v);
  } else if constexpr (IsOptional<M>::value) {
    if (driver::IsNull(v)) {
      out.reset();
      return;
    }
    typename M::value_type x{};
    From(x, v);
    out = std::move(x);
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    out = JSON(v);
  } else {
    if (driver::IsNull(v)) {
      out = M{};
      return;
    }
    kit::json::Unmarshal(JSONText(v), out);
  }
}

// Go's zero values: the empty text, false, 0, the zero time, an absent optional, null.
template <class M>
bool Zero(const M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<M>) {
    return v == M{};
  } else if constexpr (std::is_same_v<M, kit::timex::Time>) {
    return v.IsZero();
  } else if constexpr (IsOptional<M>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    return v.is_null();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

}  // namespace cell

// ---- record codecs ----------------------------------------------------------------------------

// One stored column of a record type and how its field is read and written.
struct FieldCodec {
  const kit::entitys::Column* column = nullptr;
  driver::Value (*get)(const void* record) = nullptr;
  void (*set)(void* record, driver::Value& v) = nullptr;  // may move from v
  bool (*zero)(const void* record) = nullptr;
  void (*now)(void* record) = nullptr;  // sets the field to the current time (time fields only)

  std::string_view name() const { return column->name; }
};

struct RecordCodec {
  const kit::entitys::TableDef* table = nullptr;
  std::vector<FieldCodec> fields;  // stored columns, in column-table order

  // The field of a result column: the same name, else the same name without regard to case.
  const FieldCodec* Find(std::string_view column) const;
};

template <class T>
concept RowRecord = kit::json::Record<T> && HasColumnTable<T>;

namespace detail {

template <class T, std::size_t I>
using MemberOf = typename std::remove_cvref_t<decltype(kit::json::FieldAt<I>(kit::json::kFieldTable<T>))>::Member;

template <class T, std::size_t I>
driver::Value GetField(const void* p) {
  return cell::To(kit::json::FieldAt<I>(kit::json::kFieldTable<T>).Get(*static_cast<const T*>(p)));
}
template <class T, std::size_t I>
void SetField(void* p, driver::Value& v) {
  cell::From(kit::json::FieldAt<I>(kit::json::kFieldTable<T>).Get(*static_cast<T*>(p)), v);
}
template <class T, std::size_t I>
bool ZeroField(const void* p) {
  return cell::Zero(kit::json::FieldAt<I>(kit::json::kFieldTable<T>).Get(*static_cast<const T*>(p)));
}
template <class T, std::size_t I>
void NowField(void* p) {
  using M = MemberOf<T, I>;
  if constexpr (std::is_same_v<M, kit::timex::Time> || std::is_same_v<M, std::optional<kit::timex::Time>>) {
    kit::json::FieldAt<I>(kit::json::kFieldTable<T>).Get(*static_cast<T*>(p)) = kit::timex::Time::Now();
  }
}

template <class T, std::size_t... I>
RecordCodec BuildCodec(std::index_sequence<I...>) {
  RecordCodec c;
  c.table = &T::Columns();
  auto add = [&](std::string_view field, FieldCodec f) {
    const kit::entitys::Column* col = c.table->FindField(field);
    if (col == nullptr || !col->stored() || col->name.empty()) return;
    f.column = col;
    c.fields.push_back(f);
  };
  (add(kit::json::FieldAt<I>(kit::json::kFieldTable<T>).name,
       FieldCodec{nullptr, &GetField<T, I>, &SetField<T, I>, &ZeroField<T, I>, &NowField<T, I>}),
   ...);
  return c;
}

}  // namespace detail

template <RowRecord T>
const RecordCodec& CodecOf() {
  static const RecordCodec codec =
      detail::BuildCodec<T>(std::make_index_sequence<kit::json::FieldCount<T>()>());
  return codec;
}

// ---- targets and items ------------------------------------------------------------------------

// Where rows are read to, or the records an insert takes: a pointer to a record, a vector of
// records, a Map or a vector of Maps.
class Target {
 public:
  enum class Shape { kRecord, kRecordList, kMap, kMapList };

  template <class T>
  Target(T* p) : ptr_(p), type_(p) {  // NOLINT: a pointer is a target
    using U = std::remove_cv_t<T>;
    static_assert(!std::is_const_v<T>, "rows are read into a non-const value");
    if constexpr (std::is_same_v<U, Map>) {
      shape_ = Shape::kMap;
    } else if constexpr (std::is_same_v<U, std::vector<Map>>) {
      shape_ = Shape::kMapList;
      List<U>();
    } else if constexpr (RowRecord<U>) {
      shape_ = Shape::kRecord;
      codec_ = &CodecOf<U>();
    } else {
      static_assert(requires { typename U::value_type; }, "a target is a record, a Map or a vector of either");
      using E = typename U::value_type;
      static_assert(std::is_same_v<U, std::vector<E>> && RowRecord<E>,
                    "a target is a record, a Map or a vector of either");
      shape_ = Shape::kRecordList;
      codec_ = &CodecOf<E>();
      List<U>();
    }
  }

  Shape shape() const { return shape_; }
  bool list() const { return shape_ == Shape::kRecordList || shape_ == Shape::kMapList; }
  // Record shapes only.
  const RecordCodec* codec() const { return codec_; }
  // What table creation and migration see of the target.
  const RecordType& type() const { return type_; }
  // The column names of its record type; none for maps.
  std::optional<std::vector<std::string>> Columns() const;

  // The record or map itself (single shapes), or the list's elements.
  void* get() const { return ptr_; }
  std::size_t size() const { return size_(ptr_); }
  void* at(std::size_t i) const { return at_(ptr_, i); }
  void clear() const { clear_(ptr_); }
  void* append() const { return append_(ptr_); }

 private:
  template <class L>
  void List() {
    size_ = [](void* l) { return static_cast<L*>(l)->size(); };
    at_ = [](void* l, std::size_t i) -> void* { return &(*static_cast<L*>(l))[i]; };
    clear_ = [](void* l) { static_cast<L*>(l)->clear(); };
    append_ = [](void* l) -> void* { return &static_cast<L*>(l)->emplace_back(); };
  }

  Shape shape_ = Shape::kRecord;
  void* ptr_;
  const RecordCodec* codec_ = nullptr;
  RecordType type_;
  std::size_t (*size_)(void*) = [](void*) -> std::size_t { return 1; };
  void* (*at_)(void*, std::size_t) = [](void* p, std::size_t) { return p; };
  void (*clear_)(void*) = [](void*) {};
  void* (*append_)(void*) = [](void* p) { return p; };
};

// The new values of an update or replace: a record (by pointer) or a map of column names to
// values.
class Item {
 public:
  template <RowRecord T>
  Item(const T* record) : ptr_(record), codec_(&CodecOf<T>()), type_(record) {}  // NOLINT
  Item(const Map& values) : ptr_(&values) {}                                     // NOLINT

  bool is_map() const { return codec_ == nullptr; }
  const Map& map() const { return *static_cast<const Map*>(ptr_); }
  const void* record() const { return ptr_; }
  const RecordCodec* codec() const { return codec_; }
  const RecordType& type() const { return type_; }

 private:
  const void* ptr_;
  const RecordCodec* codec_ = nullptr;
  RecordType type_;
};

// ---- reading rows -----------------------------------------------------------------------------

// A cell as an untyped value: texts, numbers and booleans as themselves, bytes as text, a point
// in time as its RFC 3339 text with the fraction of the second.
nlohmann::json CellJSON(const driver::Value& v);

// The rows of r into target: a record takes the first row (no row: untouched), a map the first
// row's columns (no row: untouched), a list is emptied and takes every row.
void ReadRows(driver::Result r, const Target& target);

}  // namespace gormdb
