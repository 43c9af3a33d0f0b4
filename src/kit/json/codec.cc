/*
 * Provides the non-template helpers behind the JSON codec templates: kind names for mismatch
 * errors, ASCII case-insensitive key comparison, conversion of integers to doubles in untyped
 * values, Base64 for byte lists, and the weak conversions used when DecodeOptions::weak is set.
 * Each WeakTo* function returns false for a JSON kind it does not convert, leaving the caller to
 * throw a mismatch. It throws DecodeError when the kind fits but the text does not parse. None of
 * these errors includes the input text.
 */
#include "kit/json/codec.h"

#include <cctype>

#include "kit/util/ids/encoding.h"

namespace kit::json::detail {

std::string_view KindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "list";
    case nlohmann::json::value_t::object: return "object";
    default: return "value";
  }
}

void ThrowMismatch(const nlohmann::json& j, std::string_view expected) {
  throw DecodeError("cannot decode " + std::string(KindName(j)) + " into " + std::string(expected));
}

// Only ASCII letters fold, so "userid" equals "UserID". Any byte at or above 0x80 must match
// exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (std::tolower(x) != std::tolower(y) || x >= 0x80 || y >= 0x80) return false;
  }
  return true;
}

// Recurses through lists and objects, leaving strings, booleans and floats alone. Very large
// unsigned values lose precision: 2^64-1 becomes 18446744073709551616.0.
void NumbersToDouble(nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer: v = static_cast<double>(v.get<int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: v = static_cast<double>(v.get<uint64_t>()); return;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (auto& e : v) NumbersToDouble(e);
      return;
    default: return;
  }
}

std::string Base64Encode(const std::vector<uint8_t>& data) {
  return kit::ids::Base64StdEncode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Any exception from the decoder becomes a DecodeError that keeps the decoder's message.
std::vector<uint8_t> Base64Decode(std::string_view text) {
  std::string raw;
  try {
    raw = kit::ids::Base64StdDecode(text);
  } catch (const std::exception& e) {
    throw DecodeError(std::string("illegal base64 data: ") + e.what());
  }
  return std::vector<uint8_t>(raw.begin(), raw.end());
}

namespace {

// Conversion errors never quote the text: configuration values may be secrets.

// strconv.ParseInt with base 0: sign, then 0x / 0o / 0b / leading 0 prefixes, '_' between digits.
bool ParseIntBase0(std::string_view s, bool& neg, uint64_t& mag) {
  // The sign is read before the prefix, so "-0x10" gives neg with mag 16. A lone "0" is decimal,
  // "010" is octal 8, and "0x" leaves no digits and fails.
  neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  std::string digits;
  // Underscores are dropped before conversion, so "1_000" gives 1000.
  for (char c : s)
    if (c != '_') digits += c;
  if (digits.empty()) return false;
  // from_chars takes no sign, so a second sign fails. A magnitude beyond uint64 sets ec and also
  // fails.
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
}

}  // namespace

bool WeakToBool(const nlohmann::json& j, bool& out) {
  if (j.is_number()) {
    // Any nonzero number is true, including 0.5.
    out = j.get<double>() != 0;
    return true;
  }
  if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    // The empty string reads as false along with the usual false spellings. Text outside both
    // lists throws instead of returning false.
    if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
      out = false;
      return true;
    }
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
      out = true;
      return true;
    }
    throw DecodeError("cannot parse text as bool");
  }
  return false;
}

bool WeakToInt(const nlohmann::json& j, int64_t& out) {
  if (j.is_boolean()) {
    out = j.get<bool>() ? 1 : 0;
    return true;
  }
  if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    if (s.empty()) {
      out = 0;
      return true;
    }
    bool neg;
    uint64_t mag;
    // A negative value may reach magnitude 2^63, which is INT64_MIN, while a positive one may
    // reach only 2^63-1.
    if (!ParseIntBase0(s, neg, mag) || mag > (neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1))
      throw DecodeError("cannot parse text as an integer");
    // 0 - mag wraps in unsigned arithmetic. For mag 2^63, the conversion gives INT64_MIN.
    out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
    return true;
  }
  return false;
}

bool WeakToUint(const nlohmann::json& j, uint64_t& out) {
  if (j.is_boolean()) {
    out = j.get<bool>() ? 1 : 0;
    return true;
  }
  if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    if (s.empty()) {
      out = 0;
      return true;
    }
    bool neg;
    // Any sign of '-' is refused, even "-0".
    if (!ParseIntBase0(s, neg, out) || neg)
      throw DecodeError("cannot parse text as an unsigned integer");
    return true;
  }
  return false;
}

bool WeakToDouble(const nlohmann::json& j, double& out) {
  if (j.is_boolean()) {
    out = j.get<bool>() ? 1 : 0;
    return true;
  }
  if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    if (s.empty()) {
      out = 0;
      return true;
    }
    const char* b = s.data();
    // from_chars does not accept a leading '+'. s is not empty here, so reading *b is valid.
    if (*b == '+') ++b;
    // Only decimal and exponent forms parse: general format takes no "0x" prefix.
    auto r = std::from_chars(b, s.data() + s.size(), out);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size())
      throw DecodeError("cannot parse text as a number");
    return true;
  }
  return false;
}

bool WeakToString(const nlohmann::json& j, std::string& out) {
  if (j.is_boolean()) {
    // Booleans become "1" and "0", not "true" and "false". Null, lists and objects return false.
    out = j.get<bool>() ? "1" : "0";
    return true;
  }
  if (j.is_number_integer()) {
    out = std::to_string(j.get<int64_t>());
    return true;
  }
  if (j.is_number_unsigned()) {
    out = std::to_string(j.get<uint64_t>());
    return true;
  }
  if (j.is_number_float()) {
    out = FormatFloat(j.get<double>(), 'f', -1);
    return true;
  }
  return false;
}

}  // namespace kit::json::detail
