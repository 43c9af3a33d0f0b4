// Field descriptors: a record declares its fields once and that one table serves JSON, map and
// configuration decoding, the %v formatter and SQL rows.
//
//   struct User {
//     std::string ID;
//     std::optional<std::string> Name;
//     std::vector<std::string> Tags;
//     KIT_FIELDS(User,
//       KIT_FIELD(ID, "id"),
//       KIT_FIELD(Name, "name", kit::json::omitempty),
//       KIT_FIELD(Tags, "tags", kit::json::omitempty, kit::json::Tag("db:\"column:tags\"")))
//   };
//
// For a type that cannot be edited, KIT_FIELDS_OF(Type, ...) at namespace scope of the type's
// own namespace declares the same table from outside.
//
// Per field:
//   name     the member's name as declared (configuration keys, %+v, map decoding by default)
//   key      the JSON key
//   flags    omitempty (left out when empty), skip (never in JSON), embedded (the member's own
//            fields sit at this record's level, as Go's embedded structs)
//   map_key  the key map decoding (MapToStruct, configuration) uses instead of name
//   tag      free text for other layers, written like a Go struct tag: db:"column:x" comment:"y";
//            Field::Tag("db") returns column:x
//
// Generic code walks a table with ForEachField<T>(f) (f gets each Field) or
// ForEachField(record, f) (f gets each Field and the member's value).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace kit::json {

struct DecodeOptions;

enum FieldFlag : unsigned {
  kOmitEmpty = 1u << 0,
  kSkip = 1u << 1,
  kEmbedded = 1u << 2,
};

struct FieldOption {
  unsigned flags = 0;
  std::string_view map_key;
  std::string_view tag;
};

inline constexpr FieldOption omitempty{kOmitEmpty, {}, {}};
inline constexpr FieldOption skip{kSkip, {}, {}};
inline constexpr FieldOption embedded{kEmbedded, {}, {}};
constexpr FieldOption MapKey(std::string_view key) { return {0, key, {}}; }
constexpr FieldOption Tag(std::string_view tag) { return {0, {}, tag}; }

// Value of one key of a Go-style tag text: TagValue(R"(db:"column:x" c:"y")", "db") == "column:x".
constexpr std::string_view TagValue(std::string_view tag, std::string_view key) {
  size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && tag[i] == ' ') ++i;
    size_t colon = tag.find(':', i);
    if (colon == std::string_view::npos || colon + 1 >= tag.size() || tag[colon + 1] != '"') break;
    size_t end = colon + 2;
    while (end < tag.size() && tag[end] != '"') {
      if (tag[end] == '\\') ++end;
      ++end;
    }
    if (end >= tag.size()) break;
    if (tag.substr(i, colon - i) == key) return tag.substr(colon + 2, end - colon - 2);
    i = end + 1;
  }
  return {};
}

template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;

  std::string_view name;
  std::string_view key;
  M C::*member;
  unsigned flags = 0;
  std::string_view map_key;
  std::string_view tag;

  constexpr bool omit_empty() const { return (flags & kOmitEmpty) != 0; }
  constexpr bool skipped() const { return (flags & kSkip) != 0; }
  constexpr bool is_embedded() const { return (flags & kEmbedded) != 0; }
  // The key map decoding matches (without regard to case).
  constexpr std::string_view decode_name() const { return map_key.empty() ? name : map_key; }
  constexpr std::string_view Tag(std::string_view k) const { return TagValue(tag, k); }

  M& Get(C& obj) const { return obj.*member; }
  const M& Get(const C& obj) const { return obj.*member; }
};

template <class C, class M, class... Opts>
constexpr Field<C, M> MakeField(std::string_view name, std::string_view key, M C::*member,
                                Opts... opts) {
  Field<C, M> f{name, key, member, 0, {}, {}};
  ((f.flags |= FieldOption(opts).flags), ...);
  (((FieldOption(opts).map_key.empty()) ? void() : void(f.map_key = FieldOption(opts).map_key)),
   ...);
  (((FieldOption(opts).tag.empty()) ? void() : void(f.tag = FieldOption(opts).tag)), ...);
  return f;
}

// The table of a record's fields. An aggregate of its own rather than std::tuple: a record may
// have dozens of fields, and std::tuple's constructors check every element against every other
// one, which made the field tables the most expensive thing the compiler did in many units.
template <std::size_t I, class F>
struct FieldSlot {
  F field;
};

template <class Seq, class... Fs>
struct FieldTableOf;

template <std::size_t... I, class... Fs>
struct FieldTableOf<std::index_sequence<I...>, Fs...> : FieldSlot<I, Fs>... {
  static constexpr std::size_t kSize = sizeof...(Fs);

  template <class F>
  constexpr void Apply(F&& f) const {
    f(static_cast<const FieldSlot<I, Fs>&>(*this).field...);
  }
};

template <class... Fs>
using FieldTable = FieldTableOf<std::index_sequence_for<Fs...>, Fs...>;

template <class... Fs>
constexpr FieldTable<Fs...> MakeFieldTable(Fs... fields) {
  return FieldTable<Fs...>{{fields}...};
}

// The I-th field of a table: the base FieldSlot<I, F> is found by deduction.
template <std::size_t I, class F>
constexpr const F& FieldAt(const FieldSlot<I, F>& slot) {
  return slot.field;
}

// A record is a type whose field table ADL finds.
template <class T>
concept Record = requires(const T* p) { KitFieldTable(p); };

template <Record T>
inline constexpr auto kFieldTable = KitFieldTable(static_cast<const T*>(nullptr));

template <Record T>
constexpr std::string_view RecordName() {
  return KitRecordName(static_cast<const T*>(nullptr));
}

template <Record T>
constexpr size_t FieldCount() {
  return std::remove_cvref_t<decltype(kFieldTable<T>)>::kSize;
}

template <Record T, class F>
constexpr void ForEachField(F&& f) {
  kFieldTable<T>.Apply([&](const auto&... field) { (f(field), ...); });
}

template <class T, class F>
  requires Record<std::remove_cvref_t<T>>
void ForEachField(T&& obj, F&& f) {
  kFieldTable<std::remove_cvref_t<T>>.Apply(
      [&](const auto&... field) { (f(field, obj.*(field.member)), ...); });
}

}  // namespace kit::json

#define KIT_FIELDS(Type, ...)                                                         \
  friend constexpr auto KitFieldTable(const Type*) {                                  \
    using KitSelf = Type;                                                             \
    return ::kit::json::MakeFieldTable(__VA_ARGS__);                                              \
  }                                                                                   \
  friend constexpr std::string_view KitRecordName(const Type*) { return #Type; }

#define KIT_FIELDS_OF(Type, ...)                                                      \
  [[maybe_unused]] constexpr auto KitFieldTable(const Type*) {                        \
    using KitSelf = Type;                                                             \
    return ::kit::json::MakeFieldTable(__VA_ARGS__);                                              \
  }                                                                                   \
  [[maybe_unused]] constexpr std::string_view KitRecordName(const Type*) { return #Type; }

#define KIT_FIELD(member, key, ...) \
  ::kit::json::MakeField<KitSelf>(#member, key, &KitSelf::member __VA_OPT__(, ) __VA_ARGS__)

#define KIT_EMBED(member) \
  ::kit::json::MakeField<KitSelf>(#member, "", &KitSelf::member, ::kit::json::embedded)

// Declares, in a record's namespace after the record, that its JSON codec is compiled once in the
// record's own source (KIT_JSON_CODEC_DEFINE, kit/json/codec.h) instead of in every unit that
// reads or writes it: the codecs of large nested records were a good part of many units' build.
#define KIT_JSON_CODEC_DECLARE(Type)                  \
  void KitJsonWrite(std::string& out, const Type& v); \
  ::nlohmann::json KitJsonToValue(const Type& v);     \
  void KitJsonFromValue(const ::nlohmann::json& j, Type& v, const ::kit::json::DecodeOptions& o);
