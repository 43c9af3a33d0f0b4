#include "driver/api/instruct_cycle_extjson.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "kit/json/codec.h"
#include "kit/json/reader.h"
#include "kit/util/timex/time.h"

namespace drvsvc::api {
namespace {

using nlohmann::json;

constexpr int kMaxQueryDepth = 1000;

[[noreturn]] void Malformed(const std::string& wrapper) {
  throw std::invalid_argument("invalid Extended JSON value of " + wrapper);
}

const std::string& Text(const json& v, const std::string& wrapper) {
  if (!v.is_string()) Malformed(wrapper);
  return v.get_ref<const std::string&>();
}

std::int64_t Integer(const json& v, const std::string& wrapper) {
  const std::string& s = Text(v, wrapper);
  std::size_t used = 0;
  std::int64_t n = 0;
  try {
    n = std::stoll(s, &used, 10);
  } catch (const std::exception&) {
    Malformed(wrapper);
  }
  if (used != s.size()) Malformed(wrapper);
  if (wrapper == "$numberInt" && (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()))
    Malformed(wrapper);
  return n;
}

double Number(const json& v, const std::string& wrapper) {
  const std::string& s = Text(v, wrapper);
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  std::size_t used = 0;
  double d = 0;
  try {
    d = std::stod(s, &used);
  } catch (const std::exception&) {
    Malformed(wrapper);
  }
  if (used != s.size()) Malformed(wrapper);
  return d;
}

// A date as the local text that the list's "time" operators read, keeping a fraction.
std::string Date(const json& v) {
  kit::timex::Time t;
  if (v.is_string()) {
    try {
      t = kit::timex::ParseRFC3339(v.get<std::string>());
    } catch (const std::exception&) {
      Malformed("$date");
    }
  } else if (v.is_number_integer()) {
    t = kit::timex::Time::UnixMilli(v.get<std::int64_t>());
  } else if (v.is_object() && v.size() == 1 && v.contains("$numberLong")) {
    t = kit::timex::Time::UnixMilli(Integer(v["$numberLong"], "$date"));
  } else {
    Malformed("$date");
  }
  return t.Local().Format("2006-01-02 15:04:05.999999999");
}

// The value a one-member object stands for; false when it is no wrapper.
bool Unwrap(const json& obj, json& out) {
  if (!obj.is_object() || obj.size() != 1) return false;
  auto member = obj.begin();
  const std::string& key = member.key();
  const json& v = member.value();
  if (key == "$oid" || key == "$symbol") {
    out = Text(v, key);
  } else if (key == "$numberInt" || key == "$numberLong") {
    out = Integer(v, key);
  } else if (key == "$numberDouble" || key == "$numberDecimal") {
    out = Number(v, key);
  } else if (key == "$date") {
    out = Date(v);
  } else if (key == "$regularExpression") {
    if (!v.is_object() || !v.contains("pattern")) Malformed(key);
    out = Text(v["pattern"], key);
  } else if (key == "$undefined") {
    out = nullptr;
  } else {
    return false;
  }
  return true;
}

}  // namespace

void ReadExtendedValues(json& v) {
  if (json value; Unwrap(v, value)) {
    v = std::move(value);
    return;
  }
  if (v.is_object() || v.is_array())
    for (auto& member : v) ReadExtendedValues(member);
}

gormdb::QueryOption ReadExtendedQuery(std::string_view text) {
  gormdb::QueryOption query;
  if (text.empty()) return query;
  // The kit's reader bounds the nesting, so no query can exhaust a request thread's stack here
  // or later (a sanitizer build's frames are several times larger); the filter translation
  // takes far fewer levels anyway. Integers stay integers for the millisecond dates.
  json v;
  try {
    v = kit::json::Parse(text, kit::json::ParseOptions{.keep_integers = true, .max_depth = kMaxQueryDepth});
  } catch (const kit::json::DecodeError& e) {
    throw std::invalid_argument(std::string("invalid JSON input: ") + e.what());
  }
  ReadExtendedValues(v);
  kit::json::FromValue(v, query);
  return query;
}

}  // namespace drvsvc::api
