/*
 * Writes nlohmann::json values as compact JSON in Go's encoding/json form. AppendValue switches on
 * the value's type, sending strings to AppendString, numbers to the number writers, and lists and
 * objects to AppendArray and AppendObject, which call back into AppendValue for each element.
 * Indent works on the finished text, tracking only whether it is inside a string and how deep it
 * is.
 */
#include "kit/json/writer.h"

#include <array>

#include "kit/json/utf8.h"

namespace kit::json {
namespace {

// Bytes below 0x80 that go out as they are (Go's htmlSafeSet).
constexpr std::array<bool, 128> MakeSafe() {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  // Control bytes and these five characters are escaped; 0x7F passes through as it is.
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 128> kSafe = MakeSafe();
constexpr char kHex[] = "0123456789abcdef";

void AppendEscapedByte(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
}

// Declared ahead because they and AppendValue call one another.
void AppendArray(std::string& out, const nlohmann::json& v);
void AppendObject(std::string& out, const nlohmann::json& v);

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // start marks the first byte not yet copied; each escape first flushes the plain run before it.
  size_t start = 0, i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (kSafe[c]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      AppendEscapedByte(out, c);
      start = ++i;
      continue;
    }
    size_t size;
    char32_t r = utf8::DecodeRune(p + i, n - i, size);
    if (r == utf8::kRuneError && size == 1) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

void AppendValue(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; return;
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_integer: AppendInt(out, v.get<int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: AppendUint(out, v.get<uint64_t>()); return;
    case nlohmann::json::value_t::number_float: AppendJsonFloat(out, v.get<double>()); return;
    case nlohmann::json::value_t::string: AppendString(out, v.get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::array: AppendArray(out, v); return;
    case nlohmann::json::value_t::object: AppendObject(out, v); return;
    case nlohmann::json::value_t::binary: throw EncodeError("unsupported value: binary");
  }
}

namespace {

void AppendArray(std::string& out, const nlohmann::json& v) {
  out += '[';
  bool first = true;
  for (const auto& e : v) {
    if (!first) out += ',';
    first = false;
    AppendValue(out, e);
  }
  out += ']';
}

void AppendObject(std::string& out, const nlohmann::json& v) {
  // nlohmann::json keeps members in a std::map<std::string, ...>: already in byte order.
  out += '{';
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ',';
    first = false;
    AppendString(out, it.key());
    out += ':';
    AppendValue(out, it.value());
  }
  out += '}';
}

}  // namespace

std::string Marshal(const nlohmann::json& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

std::string MarshalIndent(const nlohmann::json& v, std::string_view indent) {
  return Indent(Marshal(v), indent);
}

// {"a":[1,2]} with a two-space indent becomes six lines: {, then "a": [ at depth one, then 1, and
// 2 at depth two, then the closing ] and }.
std::string Indent(std::string_view src, std::string_view indent) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out += '\n';
    for (int i = 0; i < depth; ++i) out += indent;
  };
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (in_string) {
      out += c;
      // A backslash and the byte after it are copied together, so an escaped quote does not end
      // the string.
      if (c == '\\' && i + 1 < src.size()) {
        out += src[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      // White space outside strings is dropped; the layout comes only from the cases below.
      case ' ': case '\t': case '\n': case '\r': break;
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[': {
        // Looks past white space for the matching close: "{ }" comes out as "{}" with no line
        // break and no change of depth.
        size_t j = i + 1;
        while (j < src.size() && (src[j] == ' ' || src[j] == '\t' || src[j] == '\n' || src[j] == '\r')) ++j;
        if (j < src.size() && src[j] == (c == '{' ? '}' : ']')) {
          out += c;
          out += src[j];
          i = j;
          break;
        }
        out += c;
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        // A key's colon gets one space after it, as Go writes it.
        out += ": ";
        break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace kit::json
