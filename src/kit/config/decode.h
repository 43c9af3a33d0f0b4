// Decoding of the settings map into a configuration record, over the field tables of
// kit/json/fields.h.
//
// Rules: a key matches the field whose name equals it (exactly first, then without regard to
// case); keys that match no field are ignored; null leaves a value as it is. Values convert
// leniently, as configuration sources are mostly texts (environment variables, YAML scalars):
// numeric and boolean texts become numbers and flags and numbers become texts (the weak map
// decoding of kit::json), a single value where a list is expected becomes a list of one, and a
// text where a list is expected is split at every comma (the empty text gives an empty list).
// A value that cannot be converted, such as a text where a section is expected, fails with a
// kit::json::DecodeError that names the field path; it never quotes the value.
#pragma once

#include "kit/json/codec.h"
#include "kit/json/fields.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kit::config {

namespace detail {

inline const kit::json::DecodeOptions& WeakMapOptions() {
  static const kit::json::DecodeOptions options{kit::json::KeyMatch::kMapKey, true};
  return options;
}

// Lists other than byte lists (which stay Base64 texts).
template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::bool_constant<!std::is_same_v<U, uint8_t>> {};

template <class T>
struct IsStringMap : std::false_type {};
template <class U, class C, class A>
struct IsStringMap<std::map<std::string, U, C, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <class T>
void DecodeValue(const nlohmann::json& j, T& v);

template <class T, class Match>
void DecodeFields(const nlohmann::json& j, T& record, const Match& match) {
  kit::json::ForEachField(record, [&](const auto& field, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (kit::json::Record<M>) {
      if (field.is_embedded()) {
        DecodeFields(j, member, match);
        return;
      }
    }
    const nlohmann::json* value = match(field.decode_name());
    if (value == nullptr) return;
    try {
      DecodeValue(*value, member);
    } catch (kit::json::DecodeError& err) {
      err.PrependField(std::string(field.decode_name()));
      throw;
    }
  });
}

template <class T>
void DecodeRecord(const nlohmann::json& j, T& record) {
  if (!j.is_object()) kit::json::detail::ThrowMismatch(j, "section");
  // The value of the key equal to name, else of the first key equal without regard to case.
  auto match = [&j](std::string_view name) -> const nlohmann::json* {
    auto exact = j.find(std::string(name));
    if (exact != j.end()) return &*exact;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (kit::json::detail::EqualFold(it.key(), name)) return &it.value();
    }
    return nullptr;
  };
  DecodeFields(j, record, match);
}

template <class T>
void DecodeValue(const nlohmann::json& j, T& v) {
  if (j.is_null()) return;
  if constexpr (kit::json::Record<T>) {
    DecodeRecord(j, v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) v.emplace();
    DecodeValue(j, *v);
  } else if constexpr (IsVector<T>::value) {
    T result;
    auto add = [&result](const nlohmann::json& item, size_t index) {
      result.emplace_back();
      try {
        DecodeValue(item, result.back());
      } catch (kit::json::DecodeError& err) {
        err.PrependField("[" + std::to_string(index) + "]");
        throw;
      }
    };
    if (j.is_array()) {
      for (size_t i = 0; i < j.size(); ++i) add(j[i], i);
    } else if (j.is_string()) {
      const auto& s = j.get_ref<const std::string&>();
      size_t start = 0, index = 0;
      while (!s.empty()) {
        auto comma = s.find(',', start);
        add(nlohmann::json(s.substr(start, comma == std::string::npos ? s.npos : comma - start)),
            index++);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      add(j, 0);
    }
    v = std::move(result);
  } else if constexpr (IsStringMap<T>::value) {
    if (!j.is_object()) kit::json::detail::ThrowMismatch(j, "map");
    for (auto it = j.begin(); it != j.end(); ++it) {
      try {
        typename T::mapped_type item{};
        DecodeValue(it.value(), item);
        v[it.key()] = std::move(item);
      } catch (kit::json::DecodeError& err) {
        err.PrependField(it.key());
        throw;
      }
    }
  } else {
    try {
      kit::json::Codec<T>::FromValue(j, v, WeakMapOptions());
    } catch (const kit::json::DecodeError&) {
      // The codec's text may quote the value, which can be a secret.
      throw kit::json::DecodeError("cannot convert the " +
                                   std::string(kit::json::detail::KindName(j)) +
                                   " value into the field's type");
    }
  }
}

}  // namespace detail

// Decodes a settings map into record (fields the map does not name keep their values).
template <kit::json::Record T>
void Decode(const nlohmann::json& map, T& record) {
  detail::DecodeValue(map, record);
}

}  // namespace kit::config
