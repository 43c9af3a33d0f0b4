#include "driver/bll/convert_value.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "driver/bll/decimal.h"
#include "kit/json/copy.h"

namespace drvsvc::bll {

namespace {

using Json = nlohmann::json;
using Limits = std::map<std::string, double>;

// Decimal places beyond this would only make the rounding slow; no device needs them.
constexpr std::int64_t kMaxFixed = 30;

// A text as a whole 64-bit float: no leading spaces, nothing left over, finite.
std::optional<double> ParseFiniteDouble(const std::string& s) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(d)) return std::nullopt;
  return d;
}

void convertKeyValue(Limits& limits, const char* name, const Json& tagValue) {
  auto it = tagValue.find(name);
  if (it == tagValue.end()) return;
  if (it->is_number()) {
    double d = it->get<double>();
    if (std::isfinite(d)) limits[name] = d;
  } else if (it->is_string()) {
    if (auto d = ParseFiniteDouble(it->get<std::string>())) limits[name] = *d;
  }
}

[[noreturn]] void FixedFails(const std::string& why) {
  throw kit::errors::Wrap400Err(std::make_exception_ptr(std::invalid_argument(why)), 130010023);
}

// The number of decimal places: a number's integer part, or a text's decimal integer reading.
std::optional<int> ReadFixed(const Json& entry) {
  auto it = entry.find("fixed");
  if (it == entry.end()) return std::nullopt;
  std::int64_t n = 0;
  if (it->is_number()) {
    double d = std::trunc(it->get<double>());
    if (!(std::fabs(d) <= static_cast<double>(kMaxFixed)))
      FixedFails("fixed " + it->dump() + " lies outside -30..30");
    n = static_cast<std::int64_t>(d);
  } else if (it->is_string()) {
    const std::string s = it->get<std::string>();
    const char* b = s.data();
    const char* e = s.data() + s.size();
    if (b != e && *b == '+') ++b;  // a sign is part of a decimal integer; from_chars takes only '-'
    auto [p, ec] = std::from_chars(b, e, n);
    if (b == e || (b != s.data() && *b == '-') || p != e || ec == std::errc::invalid_argument)
      FixedFails("parsing \"" + s + "\": invalid syntax");
    if (ec == std::errc::result_out_of_range || n < std::numeric_limits<std::int32_t>::min() ||
        n > std::numeric_limits<std::int32_t>::max())
      FixedFails("parsing \"" + s + "\": value out of range");
    if (n < -kMaxFixed || n > kMaxFixed) FixedFails("fixed " + s + " lies outside -30..30");
  } else {
    return std::nullopt;
  }
  return static_cast<int>(n);
}

std::optional<Decimal> ReadMod(const Json& entry) {
  auto it = entry.find("mod");
  if (it == entry.end()) return std::nullopt;
  if (it->is_number()) {
    double d = it->get<double>();
    if (std::isfinite(d)) return Decimal::FromDouble(d);
  } else if (it->is_string()) {
    try {
      return Decimal::Parse(it->get<std::string>());
    } catch (const std::length_error&) {
      throw kit::errors::Wrap400Err(std::current_exception(), 130010023);
    }
  }
  return std::nullopt;
}

}  // namespace

const kit::errors::ResponseError& ErrValNil() {
  static const kit::errors::ResponseError err = kit::errors::New400Response(130010020, "原始值为空");
  return err;
}

Json convertValue(const Json& form, const Json& raw) {
  if (raw.is_null()) throw ErrValNil();

  // The entry travels through its JSON form, so numbers in it are doubles from here on; a null
  // entry is an empty map.
  Json entry = Json::object();
  try {
    std::map<std::string, Json> m;
    kit::json::CopyByJson(&m, &form);
    for (auto& [k, v] : m) entry[k] = std::move(v);
  } catch (...) {
    throw kit::errors::Wrap400Err(std::current_exception(), 130010021);
  }

  if (!raw.is_number()) throw kit::errors::New400Response(130010022, "值非数字");
  const Decimal v = Decimal::FromDouble(raw.get<double>());
  Decimal x = v;

  Limits limits;
  if (auto tv = entry.find("tagValue"); tv != entry.end() && tv->is_object()) {
    for (const char* name : {"minValue", "maxValue", "minRaw", "maxRaw"})
      convertKeyValue(limits, name, *tv);
  }
  auto limit = [&](const char* name) -> std::optional<Decimal> {
    auto it = limits.find(name);
    if (it == limits.end()) return std::nullopt;
    return Decimal::FromDouble(it->second);
  };
  const auto minValue = limit("minValue"), maxValue = limit("maxValue");
  const auto minRaw = limit("minRaw"), maxRaw = limit("maxRaw");

  if (minValue && x < *minValue) x = *minValue;
  if (maxValue && x > *maxValue) x = *maxValue;

  // Scaling starts from the value as received, so a value outside the engineering range maps
  // linearly beyond the raw range; the bounds above shape the result only without a full scale.
  if (minValue && maxValue && minRaw && maxRaw && limits["maxValue"] != limits["minValue"]) {
    x = (v - *minValue).DivRound(*maxValue - *minValue, 16) * (*maxRaw - *minRaw) + *minRaw;
  }

  if (auto fixed = ReadFixed(entry)) x = x.Round(*fixed);
  if (auto mod = ReadMod(entry)) x = x * *mod;

  if (auto d = x.ToDouble()) return *d;
  return raw;
}

}  // namespace drvsvc::bll
