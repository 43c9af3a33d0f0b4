#include "apiclient/errors/errors.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/json/reader.h"

namespace apiclient::errors {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

constexpr std::string_view kKeys[] = {"code", "message", "statusCode", "field", "data", "err"};

// The field a body key goes to: the exact key first, then one that matches without regard to case.
std::optional<std::string_view> FieldOf(std::string_view key) {
  for (auto k : kKeys)
    if (k == key) return k;
  for (auto k : kKeys)
    if (EqualFold(k, key)) return k;
  return std::nullopt;
}

// An integer as a typed decoder reads it: an integer literal in range; null leaves it unchanged.
bool DecodeInt(const nlohmann::json& v, int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

bool DecodeText(const nlohmann::json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

}  // namespace

kit::errors::ResponseError ParseBody(int status, std::string_view body) {
  kit::errors::ResponseFields f;
  nlohmann::json doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  bool ok = !doc.is_discarded();
  if (ok && doc.is_object()) {
    // Like a typed decoder: every well-typed value is kept; one of the wrong type marks the body.
    for (const auto& [key, v] : doc.items()) {
      auto field = FieldOf(key);
      if (!field) continue;
      if (*field == "code") {
        ok = DecodeInt(v, f.Code) && ok;
      } else if (*field == "statusCode") {
        ok = DecodeInt(v, f.StatusCode) && ok;
      } else if (*field == "message") {
        ok = DecodeText(v, f.Message) && ok;
      } else if (*field == "field") {
        ok = DecodeText(v, f.Field) && ok;
      } else if (*field == "data") {
        // Untyped data: numbers become doubles, as everywhere else.
        if (v.is_null()) {
          f.Data.reset();
        } else {
          f.Data = kit::json::Parse(v.dump());
        }
      } else if (*field == "err") {
        ok = v.is_null() && ok;
      }
    }
  } else if (ok && !doc.is_null()) {
    ok = false;  // a list, text, number or boolean is not an error body
  }
  if (!ok) f.Message = std::string(body);
  f.StatusCode = status;
  return kit::errors::ResponseError(std::move(f));
}

}  // namespace apiclient::errors
