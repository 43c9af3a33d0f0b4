// Typed JSON: records (see fields.h) and standard types to and from JSON text and untyped values.
//
//   std::string Marshal(const T&);              records in declared field order, maps sorted
//   nlohmann::json ToValue(const T&);          the same as an untyped value
//   void FromValue(const nlohmann::json&, T&, const DecodeOptions& = {});
//   void Unmarshal(std::string_view, T&);      Parse + FromValue
//
// Types and their JSON forms:
//   bool, integers, float/double       true/false, numbers (NaN and infinities are an EncodeError)
//   std::string                        string
//   nlohmann::json                     any value; decoding turns every number into a double
//   std::optional<T>, shared_ptr<T>,   null when absent (Go's pointers)
//     unique_ptr<T>
//   std::vector<T>                     list, [] when empty; std::optional<std::vector<T>> when a
//                                      missing list must be written as null
//   std::vector<uint8_t>               Base64 text (Go's []byte)
//   std::map / unordered_map with      object, keys sorted by bytes (integer keys as decimal
//     text or integer keys               texts)
//   enums                              their underlying integer
//   records                            object
// Empty values for omitempty (Go's rule): false, 0, "", absent optional or pointer, empty list
// or map, a null / empty-object / empty-list nlohmann::json. Records are never empty.
//
// Decoding: null leaves a plain value unchanged and resets optionals, pointers, lists and maps;
// object keys go to the field with that key, else the first field whose key matches without
// regard to case; unknown keys are dropped. Values of the wrong type are a DecodeError naming the
// field path.
//
// Another type joins by specialising kit::json::Codec<T> with the four static members below.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/json/errors.h"
#include "kit/json/fields.h"
#include "kit/json/number.h"
#include "kit/json/reader.h"
#include "kit/json/writer.h"

namespace kit::json {

enum class KeyMatch {
  kJsonKey,  // JSON decoding: the field's JSON key, exact first, then without regard to case
  kMapKey,   // map decoding: the field's map key or name, exact first, then without regard to case
};

struct DecodeOptions {
  KeyMatch match = KeyMatch::kJsonKey;
  // Map decoding converts between number kinds by truncation, as map decoders do; weak also
  // converts texts, booleans and numbers into each other and a single value into a list of one.
  bool weak = false;
};

// The primary template has no members: a type without a codec does not compile.
//   static void Write(std::string& out, const T& v);
//   static nlohmann::json ToValue(const T& v);
//   static void FromValue(const nlohmann::json& j, T& v, const DecodeOptions& o);
//   static bool IsEmpty(const T& v);
template <class T, class Enable = void>
struct Codec;

template <class T>
concept Encodable = requires(std::string& s, const T& v) { Codec<T>::Write(s, v); };

namespace detail {

// Text of a JSON value's kind for error messages.
std::string_view KindName(const nlohmann::json& j);
[[noreturn]] void ThrowMismatch(const nlohmann::json& j, std::string_view expected);
bool EqualFold(std::string_view a, std::string_view b);
// Every integer inside v becomes a double (the untyped decoding rule).
void NumbersToDouble(nlohmann::json& v);
std::string Base64Encode(const std::vector<uint8_t>& data);
std::vector<uint8_t> Base64Decode(std::string_view text);

bool WeakToBool(const nlohmann::json& j, bool& out);
bool WeakToInt(const nlohmann::json& j, int64_t& out);
bool WeakToUint(const nlohmann::json& j, uint64_t& out);
bool WeakToDouble(const nlohmann::json& j, double& out);
bool WeakToString(const nlohmann::json& j, std::string& out);

}  // namespace detail

// ---- scalars ----

template <>
struct Codec<bool> {
  static void Write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static nlohmann::json ToValue(bool v) { return v; }
  static void FromValue(const nlohmann::json& j, bool& v, const DecodeOptions& o) {
    if (j.is_null()) return;
    if (j.is_boolean()) {
      v = j.get<bool>();
      return;
    }
    if (o.weak && detail::WeakToBool(j, v)) return;
    detail::ThrowMismatch(j, "bool");
  }
  static bool IsEmpty(bool v) { return !v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Write(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>)
      AppendInt(out, static_cast<int64_t>(v));
    else
      AppendUint(out, static_cast<uint64_t>(v));
  }
  static nlohmann::json ToValue(T v) {
    if constexpr (std::is_signed_v<T>)
      return static_cast<int64_t>(v);
    else
      return static_cast<uint64_t>(v);
  }
  static void FromValue(const nlohmann::json& j, T& v, const DecodeOptions& o) {
    if (j.is_null()) return;
    const bool map_mode = o.match == KeyMatch::kMapKey;
    if (j.is_number_integer() || j.is_number_unsigned()) {
      if (j.is_number_unsigned()) {
        uint64_t u = j.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) Overflow(j);
        v = static_cast<T>(u);
      } else {
        int64_t s = j.get<int64_t>();
        if (!InRange(s)) Overflow(j);
        v = static_cast<T>(s);
      }
      return;
    }
    if (j.is_number_float()) {
      double d = j.get<double>();
      if (!std::isfinite(d)) Overflow(j);
      // Map decoders truncate; JSON accepts only whole numbers (untyped values hold doubles).
      if (!map_mode && d != std::trunc(d))
        throw DecodeError("cannot decode number " + FormatFloat(d, 'g', -1) + " into an integer");
      double t = std::trunc(d);
      if (t < static_cast<double>(std::numeric_limits<T>::min()) ||
          t >= std::ldexp(1.0, std::numeric_limits<T>::digits))
        Overflow(j);
      v = static_cast<T>(t);
      return;
    }
    if (o.weak) {
      if constexpr (std::is_signed_v<T>) {
        int64_t s;
        if (detail::WeakToInt(j, s)) {
          if (!InRange(s)) Overflow(j);
          v = static_cast<T>(s);
          return;
        }
      } else {
        uint64_t u;
        if (detail::WeakToUint(j, u)) {
          if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) Overflow(j);
          v = static_cast<T>(u);
          return;
        }
      }
    }
    detail::ThrowMismatch(j, "integer");
  }
  static bool IsEmpty(T v) { return v == 0; }

 private:
  static bool InRange(int64_t s) {
    if constexpr (std::is_signed_v<T>) {
      return s >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
             s <= static_cast<int64_t>(std::numeric_limits<T>::max());
    } else {
      return s >= 0 && static_cast<uint64_t>(s) <= std::numeric_limits<T>::max();
    }
  }
  [[noreturn]] static void Overflow(const nlohmann::json& j) {
    throw DecodeError("number " + Marshal(j) + " overflows the integer field");
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static constexpr int kBits = sizeof(T) == 4 ? 32 : 64;
  static void Write(std::string& out, T v) { AppendJsonFloat(out, static_cast<double>(v), kBits); }
  static nlohmann::json ToValue(T v) {
    if (!std::isfinite(v)) throw EncodeError("unsupported value: " + FormatFloat(v, 'g', -1));
    return static_cast<double>(v);
  }
  static void FromValue(const nlohmann::json& j, T& v, const DecodeOptions& o) {
    if (j.is_null()) return;
    if (j.is_number()) {
      v = Narrow(j.get<double>(), j);
      return;
    }
    double d;
    if (o.weak && detail::WeakToDouble(j, d)) {
      v = Narrow(d, j);
      return;
    }
    detail::ThrowMismatch(j, "number");
  }
  static bool IsEmpty(T v) { return v == 0; }

 private:
  // A finite number beyond the member's range is refused (as Go's decoder does), never kept as
  // an infinity that cannot be written back.
  static T Narrow(double d, const nlohmann::json& j) {
    const T v = static_cast<T>(d);
    if (std::isinf(v) && std::isfinite(d)) {
      throw DecodeError("number " + Marshal(j) + " overflows the float" + std::to_string(kBits) + " field");
    }
    return v;
  }
};

template <>
struct Codec<std::string> {
  static void Write(std::string& out, const std::string& v) { AppendString(out, v); }
  static nlohmann::json ToValue(const std::string& v) { return v; }
  static void FromValue(const nlohmann::json& j, std::string& v, const DecodeOptions& o) {
    if (j.is_null()) return;
    if (j.is_string()) {
      v = j.get_ref<const std::string&>();
      return;
    }
    if (o.weak && detail::WeakToString(j, v)) return;
    detail::ThrowMismatch(j, "string");
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<nlohmann::json> {
  static void Write(std::string& out, const nlohmann::json& v) { AppendValue(out, v); }
  static nlohmann::json ToValue(const nlohmann::json& v) { return v; }
  static void FromValue(const nlohmann::json& j, nlohmann::json& v, const DecodeOptions&) {
    v = j;
    detail::NumbersToDouble(v);
  }
  static bool IsEmpty(const nlohmann::json& v) {
    return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_enum_v<T>>> {
  using U = std::underlying_type_t<T>;
  static void Write(std::string& out, T v) { Codec<U>::Write(out, static_cast<U>(v)); }
  static nlohmann::json ToValue(T v) { return Codec<U>::ToValue(static_cast<U>(v)); }
  static void FromValue(const nlohmann::json& j, T& v, const DecodeOptions& o) {
    U u = static_cast<U>(v);
    Codec<U>::FromValue(j, u, o);
    v = static_cast<T>(u);
  }
  static bool IsEmpty(T v) { return static_cast<U>(v) == 0; }
};

// ---- absent-able values ----

template <class T>
struct Codec<std::optional<T>> {
  static void Write(std::string& out, const std::optional<T>& v) {
    if (!v)
      out += "null";
    else
      Codec<T>::Write(out, *v);
  }
  static nlohmann::json ToValue(const std::optional<T>& v) {
    return v ? Codec<T>::ToValue(*v) : nlohmann::json();
  }
  static void FromValue(const nlohmann::json& j, std::optional<T>& v, const DecodeOptions& o) {
    if (j.is_null()) {
      v.reset();
      return;
    }
    if (!v) v.emplace();
    Codec<T>::FromValue(j, *v, o);
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
};

template <class P>
struct PointerCodec {
  using T = typename P::element_type;
  static void Write(std::string& out, const P& v) {
    if (!v)
      out += "null";
    else
      Codec<T>::Write(out, *v);
  }
  static nlohmann::json ToValue(const P& v) { return v ? Codec<T>::ToValue(*v) : nlohmann::json(); }
  static void FromValue(const nlohmann::json& j, P& v, const DecodeOptions& o) {
    if (j.is_null()) {
      v.reset();
      return;
    }
    if (!v) {
      if constexpr (std::is_same_v<P, std::shared_ptr<T>>)
        v = std::make_shared<T>();
      else
        v = std::make_unique<T>();
    }
    Codec<T>::FromValue(j, *v, o);
  }
  static bool IsEmpty(const P& v) { return !v; }
};
template <class T>
struct Codec<std::shared_ptr<T>> : PointerCodec<std::shared_ptr<T>> {};
template <class T>
struct Codec<std::unique_ptr<T>> : PointerCodec<std::unique_ptr<T>> {};

// ---- lists and maps ----

template <class T, class A>
struct Codec<std::vector<T, A>> {
  using V = std::vector<T, A>;
  static void Write(std::string& out, const V& v) {
    if constexpr (std::is_same_v<T, uint8_t>) {
      out += '"';
      out += detail::Base64Encode(v);
      out += '"';
    } else {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        Codec<T>::Write(out, e);
      }
      out += ']';
    }
  }
  static nlohmann::json ToValue(const V& v) {
    if constexpr (std::is_same_v<T, uint8_t>) {
      return detail::Base64Encode(v);
    } else {
      nlohmann::json arr = nlohmann::json::array();
      for (const auto& e : v) arr.push_back(Codec<T>::ToValue(e));
      return arr;
    }
  }
  static void FromValue(const nlohmann::json& j, V& v, const DecodeOptions& o) {
    if (j.is_null()) {
      v.clear();
      return;
    }
    if constexpr (std::is_same_v<T, uint8_t>) {
      if (j.is_string()) {
        v = detail::Base64Decode(j.get_ref<const std::string&>());
        return;
      }
    }
    if (!j.is_array()) {
      if (o.weak) {  // a single value becomes a list of one
        V one(1);
        Codec<T>::FromValue(j, one[0], o);
        v = std::move(one);
        return;
      }
      detail::ThrowMismatch(j, "list");
    }
    V result;
    result.reserve(j.size());
    size_t i = 0;
    for (const auto& e : j) {
      result.emplace_back();
      try {
        Codec<T>::FromValue(e, result.back(), o);
      } catch (DecodeError& err) {
        err.PrependField("[" + std::to_string(i) + "]");
        throw;
      }
      ++i;
    }
    v = std::move(result);
  }
  static bool IsEmpty(const V& v) { return v.empty(); }
};

namespace detail {
template <class K>
std::string KeyText(const K& k) {
  if constexpr (std::is_integral_v<K>) {
    return std::to_string(k);
  } else {
    return std::string(k);
  }
}
template <class K>
K KeyFrom(const std::string& s) {
  if constexpr (std::is_integral_v<K>) {
    K k{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), k);
    if (ec != std::errc() || p != s.data() + s.size())
      throw DecodeError("cannot decode object key into an integer");
    return k;
  } else {
    return K(s);
  }
}
}  // namespace detail

template <class M>
struct MapCodec {
  using K = typename M::key_type;
  using T = typename M::mapped_type;
  static void Write(std::string& out, const M& v) {
    // Go writes map keys in byte order whatever the map's own order.
    std::vector<std::pair<std::string, const T*>> entries;
    entries.reserve(v.size());
    for (const auto& [k, e] : v) entries.emplace_back(detail::KeyText(k), &e);
    if constexpr (!(std::is_same_v<M, std::map<std::string, T>>))
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    bool first = true;
    for (const auto& [k, e] : entries) {
      if (!first) out += ',';
      first = false;
      AppendString(out, k);
      out += ':';
      Codec<T>::Write(out, *e);
    }
    out += '}';
  }
  static nlohmann::json ToValue(const M& v) {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [k, e] : v) obj[detail::KeyText(k)] = Codec<T>::ToValue(e);
    return obj;
  }
  static void FromValue(const nlohmann::json& j, M& v, const DecodeOptions& o) {
    if (j.is_null()) {
      v.clear();
      return;
    }
    if (!j.is_object()) detail::ThrowMismatch(j, "object");
    // Go decodes into the existing map, adding to what it holds.
    for (auto it = j.begin(); it != j.end(); ++it) {
      try {
        T e{};
        Codec<T>::FromValue(it.value(), e, o);
        v[detail::KeyFrom<K>(it.key())] = std::move(e);
      } catch (DecodeError& err) {
        err.PrependField(it.key());
        throw;
      }
    }
  }
  static bool IsEmpty(const M& v) { return v.empty(); }
};
template <class K, class T, class C, class A>
struct Codec<std::map<K, T, C, A>> : MapCodec<std::map<K, T, C, A>> {};
template <class K, class T, class H, class E, class A>
struct Codec<std::unordered_map<K, T, H, E, A>> : MapCodec<std::unordered_map<K, T, H, E, A>> {};

// ---- records ----

namespace detail {

// One decodable key of a record, embedded records flattened into their parent.
template <class T>
struct Slot {
  std::string_view key;
  std::function<void(T&, const nlohmann::json&, const DecodeOptions&)> decode;
};

template <class T>
void AddSlots(std::vector<Slot<T>>& out, KeyMatch match);

template <class T, class F>
void AddFieldSlots(std::vector<Slot<T>>& out, const F& field, KeyMatch match) {
  using M = typename F::Member;
  auto member = field.member;
  if constexpr (Record<M>) {
    if (field.is_embedded()) {
      std::vector<Slot<M>> inner;
      AddSlots<M>(inner, match);
      for (auto& s : inner) {
        auto d = std::move(s.decode);
        out.push_back({s.key, [member, d](T& r, const nlohmann::json& j, const DecodeOptions& o) {
                         d(r.*member, j, o);
                       }});
      }
      return;
    }
  }
  if (match == KeyMatch::kJsonKey && field.skipped()) return;
  std::string_view key = match == KeyMatch::kJsonKey ? field.key : field.decode_name();
  out.push_back({key, [member](T& r, const nlohmann::json& j, const DecodeOptions& o) {
                   Codec<M>::FromValue(j, r.*member, o);
                 }});
}

template <class T>
void AddSlots(std::vector<Slot<T>>& out, KeyMatch match) {
  ForEachField<T>([&](const auto& field) { AddFieldSlots<T>(out, field, match); });
}

template <class T>
const std::vector<Slot<T>>& Slots(KeyMatch match) {
  static const std::vector<Slot<T>> by_json = [] {
    std::vector<Slot<T>> v;
    AddSlots<T>(v, KeyMatch::kJsonKey);
    return v;
  }();
  static const std::vector<Slot<T>> by_map = [] {
    std::vector<Slot<T>> v;
    AddSlots<T>(v, KeyMatch::kMapKey);
    return v;
  }();
  return match == KeyMatch::kJsonKey ? by_json : by_map;
}

template <class T>
bool WriteFields(std::string& out, const T& v, bool first) {
  ForEachField(v, [&](const auto& field, const auto& value) {
    using M = std::remove_cvref_t<decltype(value)>;
    if constexpr (Record<M>) {
      if (field.is_embedded()) {
        first = WriteFields(out, value, first);
        return;
      }
    }
    if (field.skipped()) return;
    if (field.omit_empty() && Codec<M>::IsEmpty(value)) return;
    if (!first) out += ',';
    first = false;
    AppendString(out, field.key);
    out += ':';
    Codec<M>::Write(out, value);
  });
  return first;
}

template <class T>
void FieldsToValue(nlohmann::json& obj, const T& v) {
  ForEachField(v, [&](const auto& field, const auto& value) {
    using M = std::remove_cvref_t<decltype(value)>;
    if constexpr (Record<M>) {
      if (field.is_embedded()) {
        FieldsToValue(obj, value);
        return;
      }
    }
    if (field.skipped()) return;
    if (field.omit_empty() && Codec<M>::IsEmpty(value)) return;
    // An outer field hides an embedded one of the same key, as in Go.
    if (obj.contains(field.key)) return;
    obj[std::string(field.key)] = Codec<M>::ToValue(value);
  });
}

// The codec of a record, from its field table.
template <class T>
struct RecordCodec {
  static void Write(std::string& out, const T& v) {
    out += '{';
    WriteFields(out, v, true);
    out += '}';
  }
  static nlohmann::json ToValue(const T& v) {
    nlohmann::json obj = nlohmann::json::object();
    FieldsToValue(obj, v);
    return obj;
  }
  static void FromValue(const nlohmann::json& j, T& v, const DecodeOptions& o) {
    if (j.is_null()) return;
    if (!j.is_object()) ThrowMismatch(j, "object");
    const auto& slots = Slots<T>(o.match);
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& key = it.key();
      const Slot<T>* hit = nullptr;
      for (const auto& s : slots)
        if (s.key == key) {
          hit = &s;
          break;
        }
      if (!hit)
        for (const auto& s : slots)
          if (EqualFold(s.key, key)) {
            hit = &s;
            break;
          }
      if (!hit) continue;
      try {
        hit->decode(v, it.value(), o);
      } catch (DecodeError& err) {
        err.PrependField(std::string(hit->key));
        throw;
      }
    }
  }
};

// A record whose codec is compiled in its own source (KIT_JSON_CODEC_DECLARE).
template <class T>
concept CompiledCodec = requires(std::string& out, const T& v) { KitJsonWrite(out, v); };

}  // namespace detail

template <Record T>
struct Codec<T> {
  static void Write(std::string& out, const T& v) {
    if constexpr (detail::CompiledCodec<T>)
      KitJsonWrite(out, v);
    else
      detail::RecordCodec<T>::Write(out, v);
  }
  static nlohmann::json ToValue(const T& v) {
    if constexpr (detail::CompiledCodec<T>)
      return KitJsonToValue(v);
    else
      return detail::RecordCodec<T>::ToValue(v);
  }
  static void FromValue(const nlohmann::json& j, T& v, const DecodeOptions& o) {
    if constexpr (detail::CompiledCodec<T>)
      KitJsonFromValue(j, v, o);
    else
      detail::RecordCodec<T>::FromValue(j, v, o);
  }
  static bool IsEmpty(const T&) { return false; }
};

// ---- entry points ----

template <Encodable T>
std::string Marshal(const T& v) {
  std::string out;
  Codec<T>::Write(out, v);
  return out;
}

template <Encodable T>
std::string MarshalIndent(const T& v, std::string_view indent = "  ") {
  return Indent(Marshal(v), indent);
}

template <Encodable T>
nlohmann::json ToValue(const T& v) {
  return Codec<T>::ToValue(v);
}

template <Encodable T>
void FromValue(const nlohmann::json& j, T& v, const DecodeOptions& o = {}) {
  Codec<T>::FromValue(j, v, o);
}

template <Encodable T>
T FromValue(const nlohmann::json& j, const DecodeOptions& o = {}) {
  T v{};
  Codec<T>::FromValue(j, v, o);
  return v;
}

template <Encodable T>
void Unmarshal(std::string_view text, T& v) {
  ParseOptions po;
  po.keep_integers = true;
  Codec<T>::FromValue(Parse(text, po), v, DecodeOptions{});
}

// Untyped decoding: every number a double.
inline void Unmarshal(std::string_view text, nlohmann::json& v) { v = Parse(text); }

}  // namespace kit::json

// Defines, in a record's namespace and in its own source, the codec KIT_JSON_CODEC_DECLARE named.
#define KIT_JSON_CODEC_DEFINE(Type)                                                          \
  void KitJsonWrite(std::string& out, const Type& v) {                                       \
    ::kit::json::detail::RecordCodec<Type>::Write(out, v);                                   \
  }                                                                                          \
  ::nlohmann::json KitJsonToValue(const Type& v) {                                           \
    return ::kit::json::detail::RecordCodec<Type>::ToValue(v);                               \
  }                                                                                          \
  void KitJsonFromValue(const ::nlohmann::json& j, Type& v, const ::kit::json::DecodeOptions& o) { \
    ::kit::json::detail::RecordCodec<Type>::FromValue(j, v, o);                              \
  }
