// Go's fmt verbs over our values: the system's message texts are Go format texts.
//
//   kit::gofmt::Sprintf("实例 %s 重载错误,%v", name, err)
//
// Verbs: %s %v %+v %d %x %X %o %b %c %q %t %f %e %g %w (as %v) %%, with flags (+ - # 0 space),
// width and precision. Foreign text (an error's text, input) always goes in as an argument,
// never as the format. Arguments:
//   texts (std::string, std::string_view, const char*, char), integers, floating point (Go's %v
//   forms: 1, 0.5, 1e+06), bool, nullptr (<nil>), enums (their number), nlohmann::json (Go's %v
//   of untyped values: map[a:1 b:x], [1 2], <nil>), std::exception and std::exception_ptr (their
//   text, <nil> when empty), std::vector, std::map / unordered_map (keys sorted),
//   std::optional, shared_ptr, unique_ptr (<nil> when empty, else the value), records with a
//   field table ({a b}, %+v {Name:a Age:b}).
// Mismatches are written as Go writes them: %!d(string=x), %!d(MISSING), %!(EXTRA int=1).
//
// Another type joins by specialising
//   template <> struct kit::gofmt::ValueFormatter<T> {
//     static void Format(std::string& out, const T& v, char verb, bool plus);
//   };
// (width and precision are applied around it). A specialisation may instead define
//   static void FormatSpec(std::string& out, const T& v, const Spec& spec);
// to see every flag, and static std::string_view TypeName() for mismatch texts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/json/fields.h"

namespace kit::gofmt {

struct Spec {
  char verb = 'v';
  bool plus = false;   // '+' flag; for %+v it means field names instead (plus_v)
  bool plus_v = false; // %+v
  bool minus = false;
  bool sharp = false;
  bool zero = false;
  bool space = false;
  int width = -1;
  int prec = -1;
};

template <class T, class Enable = void>
struct ValueFormatter;

namespace detail {

// Writers shared by the built-in formatters (gofmt.cc).
void FormatString(std::string& out, std::string_view s, const Spec& spec);
void FormatInt(std::string& out, int64_t v, std::string_view type, const Spec& spec);
void FormatUint(std::string& out, uint64_t v, std::string_view type, const Spec& spec);
void FormatFloat(std::string& out, double v, int bits, const Spec& spec);
void FormatBool(std::string& out, bool v, const Spec& spec);
void FormatNil(std::string& out, const Spec& spec);
void FormatError(std::string& out, std::string_view text, const Spec& spec);
void FormatJson(std::string& out, const nlohmann::json& v, const Spec& spec);
void FormatBytes(std::string& out, const uint8_t* p, size_t n, const Spec& spec);
void BadVerb(std::string& out, std::string_view type, std::string_view value, const Spec& spec);
std::string ExceptionText(const std::exception_ptr& e);
// Pads text to spec.width (counted in runes), spaces left or right, zeros after a sign.
void Pad(std::string& out, std::string_view text, const Spec& spec);

template <class T>
concept HasFormatSpec = requires(std::string& s, const T& v, const Spec& sp) {
  ValueFormatter<T>::FormatSpec(s, v, sp);
};
template <class T>
concept HasFormat = requires(std::string& s, const T& v) { ValueFormatter<T>::Format(s, v, 'v', false); };
template <class T>
concept HasTypeName = requires { ValueFormatter<T>::TypeName(); };

template <class T>
void FormatValue(std::string& out, const T& v, const Spec& spec) {
  if constexpr (HasFormatSpec<T>) {
    ValueFormatter<T>::FormatSpec(out, v, spec);
  } else {
    static_assert(HasFormat<T>, "no kit::gofmt::ValueFormatter for this argument type");
    if (spec.width < 0) {
      ValueFormatter<T>::Format(out, v, spec.verb, spec.plus_v);
    } else {
      std::string tmp;
      ValueFormatter<T>::Format(tmp, v, spec.verb, spec.plus_v);
      Pad(out, tmp, spec);
    }
  }
}

template <class T>
std::string_view TypeNameOf() {
  if constexpr (HasTypeName<T>)
    return ValueFormatter<T>::TypeName();
  else
    return "?";
}

struct Arg {
  const void* value;
  void (*format)(std::string&, const void*, const Spec&);
  std::string_view (*type)();
};

template <class T>
Arg MakeArg(const T& v) {
  return Arg{&v, [](std::string& out, const void* p, const Spec& s) { FormatValue(out, *static_cast<const T*>(p), s); },
             &TypeNameOf<T>};
}

void Format(std::string& out, std::string_view format, const Arg* args, size_t n);
void Print(std::string& out, const Arg* args, const bool* is_string, size_t n, bool line);

template <class T>
constexpr bool IsStringLike =
    std::is_convertible_v<const T&, std::string_view> || std::is_same_v<std::decay_t<T>, char>;

}  // namespace detail

template <class... A>
void Appendf(std::string& out, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    detail::Format(out, format, nullptr, 0);
  } else {
    const detail::Arg arr[] = {detail::MakeArg(args)...};
    detail::Format(out, format, arr, sizeof...(A));
  }
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  Appendf(out, format, args...);
  return out;
}

// Go's Sprint: operands in %v, a blank between two operands when neither is a text.
template <class... A>
std::string Sprint(const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) > 0) {
    const detail::Arg arr[] = {detail::MakeArg(args)...};
    const bool str[] = {detail::IsStringLike<A>...};
    detail::Print(out, arr, str, sizeof...(A), false);
  }
  return out;
}

// Go's Sprintln: operands in %v joined by blanks, then a line feed.
template <class... A>
std::string Sprintln(const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) > 0) {
    const detail::Arg arr[] = {detail::MakeArg(args)...};
    const bool str[] = {detail::IsStringLike<A>...};
    detail::Print(out, arr, str, sizeof...(A), true);
  } else {
    out += '\n';
  }
  return out;
}

// ---- built-in formatters ----

template <class T>
struct ValueFormatter<T, std::enable_if_t<std::is_convertible_v<const T&, std::string_view> &&
                                          !std::is_same_v<T, nlohmann::json>>> {
  static void FormatSpec(std::string& out, const T& v, const Spec& s) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) {
        detail::FormatNil(out, s);
        return;
      }
    }
    detail::FormatString(out, std::string_view(v), s);
  }
  static std::string_view TypeName() { return "string"; }
};

// A char is a one-letter text, but %c %d %o %b and %U see its code.
template <>
struct ValueFormatter<char> {
  static void FormatSpec(std::string& out, char v, const Spec& s) {
    if (s.verb == 'c' || s.verb == 'd' || s.verb == 'o' || s.verb == 'b' || s.verb == 'U')
      detail::FormatInt(out, static_cast<unsigned char>(v), "int32", s);
    else
      detail::FormatString(out, std::string_view(&v, 1), s);
  }
  static std::string_view TypeName() { return "string"; }
};

template <>
struct ValueFormatter<bool> {
  static void FormatSpec(std::string& out, bool v, const Spec& s) { detail::FormatBool(out, v, s); }
  static std::string_view TypeName() { return "bool"; }
};

template <class T>
struct ValueFormatter<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char>>> {
  static std::string_view TypeName() {
    if constexpr (std::is_same_v<T, int>) {
      return "int";
    } else if constexpr (std::is_same_v<T, unsigned>) {
      return "uint";
    } else if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) return "int8";
      else if constexpr (sizeof(T) == 2) return "int16";
      else if constexpr (sizeof(T) == 4) return "int32";
      else return "int64";
    } else {
      if constexpr (sizeof(T) == 1) return "uint8";
      else if constexpr (sizeof(T) == 2) return "uint16";
      else if constexpr (sizeof(T) == 4) return "uint32";
      else return "uint64";
    }
  }
  static void FormatSpec(std::string& out, T v, const Spec& s) {
    if constexpr (std::is_signed_v<T>)
      detail::FormatInt(out, static_cast<int64_t>(v), TypeName(), s);
    else
      detail::FormatUint(out, static_cast<uint64_t>(v), TypeName(), s);
  }
};

template <class T>
struct ValueFormatter<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static std::string_view TypeName() { return sizeof(T) == 4 ? "float32" : "float64"; }
  static void FormatSpec(std::string& out, T v, const Spec& s) {
    detail::FormatFloat(out, static_cast<double>(v), sizeof(T) == 4 ? 32 : 64, s);
  }
};

template <class T>
struct ValueFormatter<T, std::enable_if_t<std::is_enum_v<T>>> {
  using U = std::underlying_type_t<T>;
  static std::string_view TypeName() { return ValueFormatter<U>::TypeName(); }
  static void FormatSpec(std::string& out, T v, const Spec& s) {
    ValueFormatter<U>::FormatSpec(out, static_cast<U>(v), s);
  }
};

template <>
struct ValueFormatter<std::nullptr_t> {
  static std::string_view TypeName() { return "<nil>"; }
  static void FormatSpec(std::string& out, std::nullptr_t, const Spec& s) { detail::FormatNil(out, s); }
};

template <class T>
struct ValueFormatter<T, std::enable_if_t<std::is_base_of_v<std::exception, T>>> {
  static std::string_view TypeName() { return "error"; }
  static void FormatSpec(std::string& out, const T& v, const Spec& s) { detail::FormatError(out, v.what(), s); }
};

template <>
struct ValueFormatter<std::exception_ptr> {
  static std::string_view TypeName() { return "error"; }
  static void FormatSpec(std::string& out, const std::exception_ptr& v, const Spec& s) {
    if (!v)
      detail::FormatNil(out, s);
    else
      detail::FormatError(out, detail::ExceptionText(v), s);
  }
};

template <>
struct ValueFormatter<nlohmann::json> {
  static void FormatSpec(std::string& out, const nlohmann::json& v, const Spec& s) { detail::FormatJson(out, v, s); }
  static std::string_view TypeName() { return "interface {}"; }
};

template <class T>
struct ValueFormatter<std::optional<T>> {
  static std::string_view TypeName() { return detail::TypeNameOf<T>(); }
  static void FormatSpec(std::string& out, const std::optional<T>& v, const Spec& s) {
    if (!v)
      detail::FormatNil(out, s);
    else
      detail::FormatValue(out, *v, s);
  }
};

// Pointers print what they point to (Go would print an address inside containers), <nil> when
// empty.
template <class P>
struct PointerFormatter {
  static std::string_view TypeName() { return detail::TypeNameOf<typename P::element_type>(); }
  static void FormatSpec(std::string& out, const P& v, const Spec& s) {
    if (!v)
      detail::FormatNil(out, s);
    else
      detail::FormatValue(out, *v, s);
  }
};
template <class T>
struct ValueFormatter<std::shared_ptr<T>> : PointerFormatter<std::shared_ptr<T>> {};
template <class T>
struct ValueFormatter<std::unique_ptr<T>> : PointerFormatter<std::unique_ptr<T>> {};

template <class T, class A>
struct ValueFormatter<std::vector<T, A>> {
  static void FormatSpec(std::string& out, const std::vector<T, A>& v, const Spec& s) {
    if constexpr (std::is_same_v<T, uint8_t>) {
      if (s.verb == 's' || s.verb == 'q' || s.verb == 'x' || s.verb == 'X') {
        detail::FormatBytes(out, v.data(), v.size(), s);
        return;
      }
    }
    Spec inner = s;
    inner.width = -1;
    std::string tmp;
    tmp += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) tmp += ' ';
      first = false;
      detail::FormatValue(tmp, e, inner);
    }
    tmp += ']';
    detail::Pad(out, tmp, s);
  }
};

namespace detail {
template <class M>
void FormatMap(std::string& out, const M& m, const Spec& s) {
  using K = typename M::key_type;
  std::vector<std::pair<const K*, const typename M::mapped_type*>> entries;
  for (const auto& [k, v] : m) entries.emplace_back(&k, &v);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  Spec inner = s;
  inner.width = -1;
  std::string tmp = "map[";
  bool first = true;
  for (const auto& [k, v] : entries) {
    if (!first) tmp += ' ';
    first = false;
    FormatValue(tmp, *k, inner);
    tmp += ':';
    FormatValue(tmp, *v, inner);
  }
  tmp += ']';
  Pad(out, tmp, s);
}
}  // namespace detail

template <class K, class V, class C, class A>
struct ValueFormatter<std::map<K, V, C, A>> {
  static void FormatSpec(std::string& out, const std::map<K, V, C, A>& m, const Spec& s) { detail::FormatMap(out, m, s); }
};
template <class K, class V, class H, class E, class A>
struct ValueFormatter<std::unordered_map<K, V, H, E, A>> {
  static void FormatSpec(std::string& out, const std::unordered_map<K, V, H, E, A>& m, const Spec& s) {
    detail::FormatMap(out, m, s);
  }
};

template <kit::json::Record T>
struct ValueFormatter<T> {
  static std::string_view TypeName() { return kit::json::RecordName<T>(); }
  static void FormatSpec(std::string& out, const T& v, const Spec& s) {
    Spec inner = s;
    inner.width = -1;
    std::string tmp = "{";
    bool first = true;
    kit::json::ForEachField(v, [&](const auto& field, const auto& value) {
      if (!first) tmp += ' ';
      first = false;
      if (s.plus_v) {
        tmp += field.name;
        tmp += ':';
      }
      detail::FormatValue(tmp, value, inner);
    });
    tmp += '}';
    detail::Pad(out, tmp, s);
  }
};

}  // namespace kit::gofmt
