// What every record of the platform's business objects shares: the plain error of the
// conversions, the JSON text rules of JSON-valued columns, time texts, toString, the column
// table that describes a row to a SQL store, and the small value types several records nest.
//
// Every object has two forms: the row (User, Flow, Log ...), one row of a SQL table that keeps
// structured values as JSON text, and the API form (UserSchema, FlowSchema ...), the JSON
// document the platform's services exchange. ToEntity makes a row from an API form, FromEntity
// fills an API form from a row.
//
// Declaring a row:
//
//   struct Flow {
//     std::string ID;
//     std::optional<std::string> Settings;
//     ...
//     KIT_FIELDS(Flow, KIT_FIELD(ID, "id"), KIT_FIELD(Settings, "settings"), ...)
//     static constexpr std::string_view TableName() { return "flow"; }
//     static const TableDef& Columns();   // every field of the row, in field order
//   };
//
// and in its source file:
//
//   constexpr Column kFlowColumns[] = {
//     {"ID", "id", ColumnType::kText, 30, kPrimaryKey | kNotNull | kUniqueIndex, "流程唯一标识"},
//     {"Settings", "settings", ColumnType::kText, 0, kNullable, "流程配置"},
//     Unstored("User"),   // a slot or list that is never a column
//   };
//   const TableDef& Flow::Columns() { static const TableDef t{"flow", kFlowColumns, {}}; return t; }
//
// A field named like a type (the slot `User` of type User) spells the type qualified
// (std::shared_ptr<::kit::entitys::User> User); a field named like its own record (Flow::Flow)
// needs the field table declared after the record with KIT_FIELDS_OF.
//
// CheckTable<Row>() lists mismatches between a row's field table and its column table (the
// tests of every record call it).
//
// Value kinds, the same in every record:
//   row                                           API form
//   not-null text        std::string              text                std::string (omitempty)
//   nullable text/bool/  std::optional<T>         optional value      std::optional<T> (omitempty:
//     int/float                                                       written whenever present)
//   not-null time        kit::timex::Time         time text           std::string (FormatTime)
//     (zero = none)
//   nullable time        std::optional<Time>
//   JSON column          std::optional<std::string> object / any      nlohmann::json (null = absent)
//   reference id         std::string              list (presence      OptList<T>
//   referenced row slot  std::shared_ptr<Row>       matters)
//   related rows         std::vector<Row>         nested form         std::shared_ptr<Schema>
//                                                 nested forms        std::vector<Schema>
//                                                 password-like key   SecretText
// Conversions are members of the API form:
//   User UserSchema::ToEntity() const;                    // throws EntityError
//   UserSchema& UserSchema::FromEntity(const User* row);  // throws EntityError; null row: "user is nil"
// (the records of projects and platform accounts throw kit::errors::ResponseError instead).
// Records nest one another (user in role, role in user), so a header forward-declares the
// records it nests and includes their headers at its end: whoever includes one header sees
// every nested record complete before any codec is instantiated.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/gofmt/gofmt.h"
#include "kit/json/json.h"
#include "kit/util/timex/timex.h"

namespace kit::entitys {

// ---------------------------------------------------------------------------------------------
// Errors

// The plain error of a failed conversion ("userSchema field timeoutTimeUse err, <cause>"). It
// keeps the failure that caused it.
class EntityError : public std::runtime_error {
 public:
  explicit EntityError(const std::string& text, std::exception_ptr cause = nullptr)
      : std::runtime_error(text), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The text of any thrown value (what() of an exception, else "unknown error").
std::string ErrorText(const std::exception_ptr& e);

// "<record> is nil", the failure of FromEntity without a row.
[[noreturn]] void ThrowNil(std::string_view record);

// "<form> field <field> err, <cause>" for the failure in flight (call inside a catch block).
[[noreturn]] void ThrowField(std::string_view form, std::string_view field);
// "<form> field <field> index [<i>] err, <cause>" for a failing list element.
[[noreturn]] void ThrowFieldIndex(std::string_view form, std::string_view field, size_t index);

// Runs step; a failure becomes the field failure of form (see ThrowField).
template <class F>
void Step(std::string_view form, std::string_view field, F&& step) {
  try {
    step();
  } catch (...) {
    ThrowField(form, field);
  }
}

// Runs step(element, index) for each element; a failure names the element's position.
template <class L, class F>
void StepEach(std::string_view form, std::string_view field, L&& list, F&& step) {
  size_t i = 0;
  for (auto&& e : list) {
    try {
      step(e, i);
    } catch (...) {
      ThrowFieldIndex(form, field, i);
    }
    ++i;
  }
}

// ---------------------------------------------------------------------------------------------
// JSON text rules: compact, object members in byte order of their keys, <>& escaped, shortest
// number forms, an absent list or object written as null; decoding takes keys exactly, then
// without regard to case, and drops unknown keys (kit::json).

template <class T>
std::string EncodeJSON(const T& value) {
  return kit::json::Marshal(value);
}
inline std::string EncodeJSON(const nlohmann::json& value) { return kit::json::Marshal(value); }

template <class T>
void DecodeJSON(std::string_view text, T& out) {
  kit::json::Unmarshal(text, out);
}

// The shape an untyped column must have: Go decodes an object column into a map, so a list
// there is a failure, and the reverse.
enum class Shape { kAny, kObject, kList, kListOfObjects };

// Untyped decoding (every number a double), then the shape check ("json: cannot unmarshal
// array into an object").
nlohmann::json DecodeUntyped(std::string_view text, Shape shape = Shape::kAny);

// ---------------------------------------------------------------------------------------------
// Values of API forms

// A list whose absence matters: absent (null) and empty are different values, but as a key of
// an API form both are left out, as Go leaves out nil and empty slices alike.
template <class T>
struct OptList : std::optional<std::vector<T>> {
  using std::optional<std::vector<T>>::optional;
  using std::optional<std::vector<T>>::operator=;
  OptList() = default;
  OptList(std::initializer_list<T> init) : std::optional<std::vector<T>>(std::vector<T>(init)) {}
  // Present with at least one element.
  bool has_elements() const { return this->has_value() && !(*this)->empty(); }
};

// A text that is read from JSON but never written: passwords of API forms. Encoding a form
// (into caches, replies, logs) leaves the key out whatever it holds, and %v prints nothing.
class SecretText {
 public:
  SecretText() = default;
  SecretText(std::string v) : v_(std::move(v)) {}  // NOLINT: a text is a secret text
  SecretText(const char* v) : v_(v) {}             // NOLINT
  const std::string& value() const noexcept { return v_; }
  bool empty() const noexcept { return v_.empty(); }
  friend bool operator==(const SecretText&, const SecretText&) = default;

 private:
  std::string v_;
};

// ---------------------------------------------------------------------------------------------
// Times

// RFC 3339 with whole seconds in the time's own zone: 2023-12-14T10:30:05+08:00, Z for UTC.
std::string FormatTime(const kit::timex::Time& t);
// The time text of an optional time, empty when absent.
std::string FormatTime(const std::optional<kit::timex::Time>& t);

// Reads a time text with the layout FormatTimeFormat guesses for it; the clock reading is taken
// in loc. Throws kit::timex::ParseError.
kit::timex::Time ParseTimeText(std::string_view text,
                               const kit::timex::Location& loc = kit::timex::Location::Local());

// ---------------------------------------------------------------------------------------------
// toString: the text of a scalar, where a record keeps the id of a table record that its API
// form gives as any value. null, lists, objects and other types give an empty text; floating
// point is the shortest round-trip decimal, never in exponent form.

std::string toString(const nlohmann::json& value);

template <class T>
std::string toString(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return std::to_string(static_cast<long long>(value));
  } else if constexpr (std::is_integral_v<U>) {
    return std::to_string(static_cast<unsigned long long>(value));
  } else if constexpr (std::is_floating_point_v<U>) {
    // A 32-bit value widens to 64 bits first: 0.1f gives 0.10000000149011612.
    return kit::json::FormatFloat(static_cast<double>(value), 'f', -1, 64);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return {};
  } else if constexpr (std::is_pointer_v<U> && std::is_convertible_v<const U&, std::string_view>) {
    return value == nullptr ? std::string() : std::string(value);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return std::string(std::string_view(value));
  } else {
    return {};
  }
}

// ---------------------------------------------------------------------------------------------
// Column tables: what a SQL store needs to create and read a row's table.

enum class ColumnType {
  kNone,   // an unstored slot or list
  kText,   // variable-length text; with size > 0, text of at most size characters
  kJsonb,  // the database's JSON document type (the row holds JSON text)
  kBool,
  kInt,    // 64-bit signed
  kFloat,  // double precision
  kTime,   // a point in time with its zone
};

enum ColumnFlag : unsigned {
  kNullable = 0,
  kNotNull = 1u << 0,
  kPrimaryKey = 1u << 1,
  kUniqueIndex = 1u << 2,     // a unique index of its own
  kIndex = 1u << 3,           // an unnamed index of its own
  kAutoCreateTime = 1u << 4,  // the store sets the current time on insert when the row has none
  kAutoUpdateTime = 1u << 5,  // the store sets the current time on every update (and on insert
                              // when the row has none)
};

// The usual flag sets: the key column id, a createTime the store fills on insert, a
// modifyTime it fills on every update.
inline constexpr unsigned kKeyColumn = kPrimaryKey | kNotNull | kUniqueIndex;
inline constexpr unsigned kCreateTimeColumn = kNotNull | kAutoCreateTime;
inline constexpr unsigned kModifyTimeColumn = kAutoUpdateTime;

struct Column {
  std::string_view field;    // the member's name in the row's field table
  std::string_view name;     // the column's name; empty for an unstored field
  ColumnType type = ColumnType::kNone;
  int size = 0;              // text(n): at most n characters; 0 = unbounded
  unsigned flags = 0;        // ColumnFlag bits
  std::string_view comment;  // schema creation writes it as the column's comment

  constexpr bool stored() const { return type != ColumnType::kNone; }
  constexpr bool not_null() const { return (flags & kNotNull) != 0; }
  constexpr bool primary_key() const { return (flags & kPrimaryKey) != 0; }
  constexpr bool unique_index() const { return (flags & kUniqueIndex) != 0; }
  constexpr bool indexed() const { return (flags & kIndex) != 0; }
  constexpr bool auto_create_time() const { return (flags & kAutoCreateTime) != 0; }
  constexpr bool auto_update_time() const { return (flags & kAutoUpdateTime) != 0; }
};

// A field of the row that is never a column (a referenced row's slot, a related list).
constexpr Column Unstored(std::string_view field) { return Column{field, {}, ColumnType::kNone, 0, 0, {}}; }

struct IndexColumn {
  std::string_view column;
  bool descending = false;
};

// A named index over one to three columns, in order.
struct Index {
  std::string_view name;
  std::array<IndexColumn, 3> columns{};
  size_t count = 0;
  bool unique = false;

  std::span<const IndexColumn> Columns() const { return {columns.data(), count}; }
};

struct TableDef {
  std::string_view table;
  std::span<const Column> columns;  // every field of the row, in the field table's order
  std::span<const Index> indexes;   // the named indexes

  const Column* FindField(std::string_view field) const;
  const Column* FindColumn(std::string_view column) const;
  // The stored columns' names in order (a query projection that asks for the whole row).
  std::vector<std::string_view> ColumnNames() const;
};

// Rows declare `static constexpr std::string_view TableName()` and `static const TableDef&
// Columns()` (not Table(): rows have fields of that name).
template <class R>
concept Row = kit::json::Record<R> && requires {
  { R::TableName() } -> std::convertible_to<std::string_view>;
  { R::Columns() } -> std::same_as<const TableDef&>;
};

// Mismatches between a row's field table and its column table: every field listed once, in
// order, stored columns keyed by their column name (a reference column by its role with ID
// appended: column creator, key creatorID), the table named TableName(), named indexes
// over known columns. Empty when they agree.
template <Row R>
std::vector<std::string> CheckTable() {
  std::vector<std::string> problems;
  const TableDef& def = R::Columns();
  if (def.table != R::TableName()) problems.push_back("table name differs from TableName()");
  size_t i = 0;
  kit::json::ForEachField<R>([&](const auto& field) {
    if (i >= def.columns.size()) {
      problems.push_back("field " + std::string(field.name) + " has no column entry");
      ++i;
      return;
    }
    const Column& c = def.columns[i];
    if (c.field != field.name)
      problems.push_back("entry " + std::to_string(i) + " is " + std::string(c.field) + ", field is " +
                         std::string(field.name));
    else if (c.stored() && c.name != field.key &&
             !kit::json::detail::EqualFold(std::string(c.name) + "ID", field.key))
      problems.push_back("column " + std::string(c.name) + " has JSON key " + std::string(field.key));
    else if (!c.stored() && !c.name.empty())
      problems.push_back("unstored " + std::string(c.field) + " has a column name");
    ++i;
  });
  if (i < def.columns.size()) problems.push_back("column entries outnumber the fields");
  for (const Index& idx : def.indexes) {
    if (idx.count == 0 || idx.count > idx.columns.size())
      problems.push_back("index " + std::string(idx.name) + " has no columns");
    for (const IndexColumn& ic : idx.Columns())
      if (def.FindColumn(ic.column) == nullptr)
        problems.push_back("index " + std::string(idx.name) + " names unknown column " +
                           std::string(ic.column));
  }
  return problems;
}

// ---------------------------------------------------------------------------------------------
// Shared value types. Every key is always written (absent lists, objects and values as null),
// GeneralIDNameInterface excepted.

// A reference to a work sheet (table definition).
struct GeneralTable {
  std::string ID;
  std::string Title;
  KIT_FIELDS(GeneralTable, KIT_FIELD(ID, "id"), KIT_FIELD(Title, "title"))
  friend bool operator==(const GeneralTable&, const GeneralTable&) = default;
};

// A reference to one record of a table; its keys are left out when empty.
struct GeneralIDNameInterface {
  nlohmann::json ID;  // any value
  std::string Name;
  KIT_FIELDS(GeneralIDNameInterface, KIT_FIELD(ID, "id", kit::json::omitempty),
             KIT_FIELD(Name, "name", kit::json::omitempty))
  friend bool operator==(const GeneralIDNameInterface&, const GeneralIDNameInterface&) = default;
};

// Which records of one table a user or a department may reach.
struct DataSetting {
  GeneralTable Table;
  std::string SelectType;
  std::optional<std::vector<GeneralIDNameInterface>> SelectRecord;
  nlohmann::json Query;  // an object, null when absent
  KIT_FIELDS(DataSetting, KIT_FIELD(Table, "table"), KIT_FIELD(SelectType, "selectType"),
             KIT_FIELD(SelectRecord, "selectRecord"), KIT_FIELD(Query, "query"))
  friend bool operator==(const DataSetting&, const DataSetting&) = default;
};

// For each record operation of a work sheet, the data interface configured to serve it.
struct DataServiceOp {
  std::string Create;
  std::string CreateMany;
  std::string Delete;
  std::string DeleteMany;
  std::string Update;
  std::string UpdateMany;
  std::string Replace;
  std::string Get;
  std::string GetMany;
  std::string Count;
  KIT_FIELDS(DataServiceOp, KIT_FIELD(Create, "create"), KIT_FIELD(CreateMany, "createMany"),
             KIT_FIELD(Delete, "delete"), KIT_FIELD(DeleteMany, "deleteMany"),
             KIT_FIELD(Update, "update"), KIT_FIELD(UpdateMany, "updateMany"),
             KIT_FIELD(Replace, "replace"), KIT_FIELD(Get, "get"), KIT_FIELD(GetMany, "getMany"),
             KIT_FIELD(Count, "count"))
  friend bool operator==(const DataServiceOp&, const DataServiceOp&) = default;
};

// A user's password-expiry setting.
struct PwdExpireConfig {
  bool HasPwdExpire = false;
  int64_t PwdExpire = 0;
  KIT_FIELDS(PwdExpireConfig, KIT_FIELD(HasPwdExpire, "hasPwdExpire"),
             KIT_FIELD(PwdExpire, "pwdExpire"))
  friend bool operator==(const PwdExpireConfig&, const PwdExpireConfig&) = default;
};

// The kind of a platform account.
using UserType = int64_t;

// The event a protocol driver reports, as decoded from the payload of its event call.
struct DriverEvent {
  std::string Table;    // the id of the device's table
  std::string ID;       // the id of the device's record
  std::string EventID;  // the id of the event definition
  std::optional<int64_t> UnixTime;  // at most 10^12: seconds since the epoch, else milliseconds
  nlohmann::json Data;

  // When the event happened: UnixTime read as seconds up to 10^12 and as milliseconds above,
  // the current time when absent; in local time.
  kit::timex::Time EventTime() const;

  KIT_FIELDS(DriverEvent, KIT_FIELD(Table, "table"), KIT_FIELD(ID, "id"),
             KIT_FIELD(EventID, "eventId"), KIT_FIELD(UnixTime, "time"), KIT_FIELD(Data, "data"))
  friend bool operator==(const DriverEvent&, const DriverEvent&) = default;
};

// The descriptor of one column of a table definition (one entry of its schema's properties),
// handed around as a map from the column's name to its descriptor.
struct ExcelColNameTypeExt {
  std::string Name;
  std::string DataType;
  std::string FieldType;
  bool Required = false;
  std::string RelateTo;
  std::string DbType;
  std::string Format;
  std::string Layout;
  std::string RelateName;
  std::string SpecialObj;
  bool Unique = false;
  bool IsForeign = false;
  std::string RelateField;
  std::optional<std::vector<std::string>> Enum1;
  std::optional<std::vector<std::string>> Enum_title1;
  KIT_FIELDS(ExcelColNameTypeExt, KIT_FIELD(Name, "name"), KIT_FIELD(DataType, "type"),
             KIT_FIELD(FieldType, "fieldType"), KIT_FIELD(Required, "required"),
             KIT_FIELD(RelateTo, "relateTo"), KIT_FIELD(DbType, "dbType"),
             KIT_FIELD(Format, "format"), KIT_FIELD(Layout, "layout"),
             KIT_FIELD(RelateName, "relateName"), KIT_FIELD(SpecialObj, "specialObj"),
             KIT_FIELD(Unique, "unique"), KIT_FIELD(IsForeign, "isForeign"),
             KIT_FIELD(RelateField, "relateField"), KIT_FIELD(Enum1, "enum1"),
             KIT_FIELD(Enum_title1, "enum_title1"))
  friend bool operator==(const ExcelColNameTypeExt&, const ExcelColNameTypeExt&) = default;
};

// ---------------------------------------------------------------------------------------------
// Conversion helpers shared by the records' ToEntity and FromEntity.

// Optional text of a row from an API text: set when non-empty.
inline void SetIfNonEmpty(std::optional<std::string>& col, const std::string& v) {
  if (!v.empty()) col = v;
}
// API text from an optional row text: copied when present.
inline void CopyIfPresent(std::string& out, const std::optional<std::string>& col) {
  if (col) out = *col;
}
// Optional time of a row from a time text: read when non-empty in loc, under the field's name.
void ReadTime(std::string_view form, std::string_view field, const std::string& text,
              std::optional<kit::timex::Time>& out,
              const kit::timex::Location& loc = kit::timex::Location::Local());
void ReadTime(std::string_view form, std::string_view field, const std::string& text,
              kit::timex::Time& out,
              const kit::timex::Location& loc = kit::timex::Location::Local());
// The time text of an optional row time, written when present.
inline void WriteTime(std::string& out, const std::optional<kit::timex::Time>& t) {
  if (t) out = FormatTime(*t);
}
// A not-null time of a row is present when it is not the zero time.
inline void WriteTime(std::string& out, const kit::timex::Time& t) {
  if (!t.IsZero()) out = FormatTime(t);
}

// A JSON-valued column from an API value: encoded when present (an untyped null, an absent
// optional or pointer are absent; empty objects and lists are present). Failures are the
// field failure of form.
void EncodeColumn(std::string_view form, std::string_view field, const nlohmann::json& v,
                  std::optional<std::string>& col);
template <class T>
void EncodeColumn(std::string_view form, std::string_view field, const std::optional<T>& v,
                  std::optional<std::string>& col) {
  if (!v) return;
  Step(form, field, [&] { col = EncodeJSON(*v); });
}
template <class T>
void EncodeColumn(std::string_view form, std::string_view field, const std::shared_ptr<T>& v,
                  std::optional<std::string>& col) {
  if (!v) return;
  Step(form, field, [&] { col = EncodeJSON(*v); });
}

// An untyped API value from a JSON column: decoded when present; an empty text is a failure.
void DecodeColumn(std::string_view record, std::string_view field,
                  const std::optional<std::string>& col, nlohmann::json& out,
                  Shape shape = Shape::kAny);
// A list of objects from a JSON column: decoded when present; an empty text, a non-list or an
// element that is not an object is a failure.
void DecodeColumn(std::string_view record, std::string_view field,
                  const std::optional<std::string>& col, OptList<nlohmann::json>& out);
// A typed API value from a JSON column: decoded when present; an empty text is a failure.
template <class T>
void DecodeColumn(std::string_view record, std::string_view field,
                  const std::optional<std::string>& col, T& out) {
  if (!col) return;
  Step(record, field, [&] { DecodeJSON(*col, out); });
}

// Related rows into their API forms, each by its own FromEntity, in order (a failure reads
// "<record> field <field> index [<i>] err, <cause>"); the ids are copied only when there are
// rows.
template <class Schema, class R>
void FormsFromRows(std::string_view record, std::string_view field, const std::vector<R>& rows,
                   const std::vector<std::string>& ids, std::vector<Schema>& forms,
                   std::vector<std::string>& formIds) {
  if (rows.empty()) return;
  forms.clear();
  StepEach(record, field, rows, [&](const R& row, size_t) {
    Schema s;
    s.FromEntity(&row);
    forms.push_back(std::move(s));
  });
  formIds = ids;
}

// A referenced row in its slot into a new API form by its own FromEntity (a failure reads
// "<record> field <field> err, <cause>"); an empty slot leaves the form unset.
template <class Schema, class R>
void FormFromSlot(std::string_view record, std::string_view field, const std::shared_ptr<R>& slot,
                  std::shared_ptr<Schema>& form) {
  if (!slot) return;
  Step(record, field, [&] {
    auto s = std::make_shared<Schema>();
    s->FromEntity(slot.get());
    form = std::move(s);
  });
}

// The id of a nested API form, when the form is present (an empty id too).
template <class Schema>
void RefID(const std::shared_ptr<Schema>& form, std::string& id) {
  if (form) id = form->id;
}

KIT_JSON_CODEC_DECLARE(GeneralTable)
KIT_JSON_CODEC_DECLARE(GeneralIDNameInterface)
KIT_JSON_CODEC_DECLARE(DataSetting)
KIT_JSON_CODEC_DECLARE(DataServiceOp)
KIT_JSON_CODEC_DECLARE(PwdExpireConfig)
KIT_JSON_CODEC_DECLARE(DriverEvent)
KIT_JSON_CODEC_DECLARE(ExcelColNameTypeExt)

}  // namespace kit::entitys

// JSON and %v forms of the API-form value types above.

template <class T>
struct kit::json::Codec<kit::entitys::OptList<T>> {
  using Base = std::optional<std::vector<T>>;
  static void Write(std::string& out, const kit::entitys::OptList<T>& v) {
    Codec<Base>::Write(out, v);
  }
  static nlohmann::json ToValue(const kit::entitys::OptList<T>& v) { return Codec<Base>::ToValue(v); }
  static void FromValue(const nlohmann::json& j, kit::entitys::OptList<T>& v, const DecodeOptions& o) {
    Codec<Base>::FromValue(j, v, o);
  }
  static bool IsEmpty(const kit::entitys::OptList<T>& v) { return !v.has_value() || v->empty(); }
};

template <>
struct kit::json::Codec<kit::entitys::SecretText> {
  // Never written: as a key of a record it is always "empty", and on its own it is "".
  static void Write(std::string& out, const kit::entitys::SecretText&) { out += "\"\""; }
  static nlohmann::json ToValue(const kit::entitys::SecretText&) { return ""; }
  static void FromValue(const nlohmann::json& j, kit::entitys::SecretText& v, const DecodeOptions& o) {
    std::string s = v.value();
    Codec<std::string>::FromValue(j, s, o);
    v = kit::entitys::SecretText(std::move(s));
  }
  static bool IsEmpty(const kit::entitys::SecretText&) { return true; }
};

template <class T>
struct kit::gofmt::ValueFormatter<kit::entitys::OptList<T>> {
  static std::string_view TypeName() { return "[]"; }
  static void FormatSpec(std::string& out, const kit::entitys::OptList<T>& v, const Spec& s) {
    if (!v)
      detail::FormatValue(out, std::vector<T>{}, s);
    else
      detail::FormatValue(out, *v, s);
  }
};

template <>
struct kit::gofmt::ValueFormatter<kit::entitys::SecretText> {
  static std::string_view TypeName() { return "string"; }
  static void FormatSpec(std::string& out, const kit::entitys::SecretText&, const Spec& s) {
    detail::FormatString(out, "", s);
  }
};
