/*
 * Reads JSON text into nlohmann::json by recursive descent over one byte range, using the messages
 * of Go's scanner. Parse builds a Parser whose Run reads a single value and refuses anything but
 * white space after it. Value looks at the first byte and hands off to Object, Array, String,
 * Literal or Number, each of which moves the shared cursor p_ forward. Failures throw DecodeError,
 * whose line and column are counted only when a failure happens; DecodeError keeps the problem,
 * position and field path apart and renders them into one message.
 */
#include "kit/json/reader.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "kit/json/utf8.h"

namespace kit::json {

DecodeError::DecodeError(std::string problem, size_t offset, size_t line, size_t column)
    : std::runtime_error(""), problem_(std::move(problem)), has_position_(true), offset_(offset),
      line_(line), column_(column) {
  Render();
}

DecodeError::DecodeError(std::string problem) : std::runtime_error(""), problem_(std::move(problem)) {
  Render();
}

// Each call puts an outer name in front of the path: "[2]" with "items" becomes "items[2]", and
// "id" with "user" becomes "user.id".
void DecodeError::PrependField(const std::string& name) {
  if (field_.empty())
    field_ = name;
  else if (!field_.empty() && field_[0] == '[')
    field_ = name + field_;
  else
    field_ = name + "." + field_;
  Render();
}

void DecodeError::Render() {
  text_ = "json: " + problem_;
  if (has_position_)
    text_ += " at offset " + std::to_string(offset_) + " (line " + std::to_string(line_) +
             ", column " + std::to_string(column_) + ")";
  if (!field_.empty()) text_ += " (field " + field_ + ")";
}

namespace {

using json = nlohmann::json;

// The offending byte as Go's scanner quotes it: 'x', '\n', '\x01'.
std::string QuoteChar(unsigned char c) {
  // Printable ASCII is quoted as it is, the quote and three white space bytes as escapes, and
  // everything else as \xNN in lower-case hex, e.g. byte 0x01 as '\x01'.
  switch (c) {
    case '\'': return "'\\''";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  static const char hex[] = "0123456789abcdef";
  return std::string("'\\x") + hex[c >> 4] + hex[c & 0xF] + "'";
}

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& o)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), opt_(o) {}

  json Run() {
    SkipSpace();
    json v = Value(0);
    SkipSpace();
    if (p_ != end_) Fail("invalid character " + QuoteChar(*p_) + " after top-level value");
    return v;
  }

 private:
  [[noreturn]] void Fail(const std::string& problem) { FailAt(problem, p_); }
  [[noreturn]] void FailAt(const std::string& problem, const char* at) {
    size_t line = 1, col = 1;
    for (const char* q = begin_; q < at; ++q) {
      if (*q == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    throw DecodeError(problem, static_cast<size_t>(at - begin_), line, col);
  }
  // Truncated input is reported at the end of the text, not at the cursor.
  [[noreturn]] void Eof() { FailAt("unexpected end of JSON input", end_); }

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  // depth grows only on entering an object or list, and Object and Array check it before reading,
  // so with max_depth 10000 the 10001st nested bracket fails; this also bounds the recursion.
  json Value(int depth) {
    if (p_ == end_) Eof();
    switch (*p_) {
      case '{': return Object(depth + 1);
      case '[': return Array(depth + 1);
      case '"': {
        // The string is decoded straight into the json value's own buffer.
        json s(json::value_t::string);
        String(s.get_ref<std::string&>());
        return s;
      }
      case 't': Literal("true"); return true;
      case 'f': Literal("false"); return false;
      case 'n': Literal("null"); return nullptr;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return Number();
        Fail("invalid character " + QuoteChar(*p_) + " looking for beginning of value");
    }
  }

  // Matched byte by byte: "tru" at the end is an end-of-input error, and "trux" fails at 'x'.
  void Literal(const char* word) {
    size_t n = std::strlen(word);
    for (size_t i = 0; i < n; ++i) {
      if (p_ == end_) Eof();
      if (*p_ != word[i]) Fail("invalid character " + QuoteChar(*p_) + " in literal " + word);
      ++p_;
    }
  }

  void Depth(int depth) {
    if (depth > opt_.max_depth) Fail("exceeded max depth");
  }

  json Object(int depth) {
    Depth(depth);
    ++p_;
    json obj(json::value_t::object);
    auto& members = obj.get_ref<json::object_t&>();
    SkipSpace();
    if (p_ == end_) Eof();
    if (*p_ == '}') {
      ++p_;
      return obj;
    }
    // One key buffer serves every member; it is cleared before each read because String appends.
    std::string key;
    for (;;) {
      if (p_ == end_) Eof();
      if (*p_ != '"') Fail("invalid character " + QuoteChar(*p_) + " looking for beginning of object key string");
      key.clear();
      String(key);
      SkipSpace();
      if (p_ == end_) Eof();
      if (*p_ != ':') Fail("invalid character " + QuoteChar(*p_) + " after object key");
      ++p_;
      SkipSpace();
      // A repeated key keeps its last value, as Go's decoder does.
      members.insert_or_assign(key, Value(depth));
      SkipSpace();
      if (p_ == end_) Eof();
      // After a comma the next byte must open a key, so a trailing comma as in {"a":1,} fails
      // looking for the beginning of an object key string.
      if (*p_ == ',') {
        ++p_;
        SkipSpace();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return obj;
      }
      Fail("invalid character " + QuoteChar(*p_) + " after object key:value pair");
    }
  }

  json Array(int depth) {
    Depth(depth);
    ++p_;
    json arr(json::value_t::array);
    auto& items = arr.get_ref<json::array_t&>();
    SkipSpace();
    if (p_ == end_) Eof();
    if (*p_ == ']') {
      ++p_;
      return arr;
    }
    for (;;) {
      // A comma always leads back here, so "[1,]" fails at ']' looking for the beginning of a
      // value.
      items.push_back(Value(depth));
      SkipSpace();
      if (p_ == end_) Eof();
      if (*p_ == ',') {
        ++p_;
        SkipSpace();
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return arr;
      }
      Fail("invalid character " + QuoteChar(*p_) + " after array element");
    }
  }

  static int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits after "\u"; p_ is on the first digit.
  char32_t Hex4() {
    char32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) Eof();
      int h = HexVal(*p_);
      if (h < 0) Fail("invalid character " + QuoteChar(*p_) + " in \\u hexadecimal character escape");
      // Four digits are shifted in from the left: "00e9" gives 0xE9.
      r = (r << 4) | static_cast<char32_t>(h);
      ++p_;
    }
    return r;
  }

  // p_ on the opening quote; appends the decoded text to out.
  void String(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      // Plain ASCII bytes are copied in runs, one append per run, rather than one byte at a time.
      while (p_ < end_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) Eof();
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return;
      }
      if (c < 0x20) Fail("invalid character " + QuoteChar(c) + " in string literal");
      // A valid multi-byte sequence is copied unchanged; each byte that does not start one becomes
      // U+FFFD on its own.
      if (c >= 0x80) {
        size_t size;
        char32_t r = utf8::DecodeRune(reinterpret_cast<const unsigned char*>(p_),
                                      static_cast<size_t>(end_ - p_), size);
        if (r == utf8::kRuneError && size == 1)
          utf8::AppendRune(out, utf8::kRuneError);
        else
          out.append(p_, size);
        p_ += size;
        continue;
      }
      // backslash
      ++p_;
      if (p_ == end_) Eof();
      char e = *p_++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t r = Hex4();
          if (r >= 0xD800 && r < 0xE000) {
            // A high surrogate followed by a low one is one rune; anything else is U+FFFD and
            // the following escape is read on its own.
            if (r < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              const char* save = p_;
              p_ += 2;
              char32_t r2 = Hex4();
              if (r2 >= 0xDC00 && r2 < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
              } else {
                // Rewinding leaves the second escape to be read as its own character on the next
                // pass.
                p_ = save;
                r = utf8::kRuneError;
              }
            } else {
              r = utf8::kRuneError;
            }
          }
          utf8::AppendRune(out, r);
          break;
        }
        default:
          // Stepping back makes the error point at the bad escape letter.
          --p_;
          Fail("invalid character " + QuoteChar(static_cast<unsigned char>(e)) + " in string escape code");
      }
    }
  }

  // The grammar is checked first: an optional minus, then "0" alone or a digit run starting 1-9,
  // an optional fraction with at least one digit, and an optional exponent with at least one
  // digit. "01" stops after the 0, and the caller then fails on the 1.
  json Number() {
    const char* start = p_;
    bool is_int = true;
    if (*p_ == '-') ++p_;
    if (p_ == end_) Eof();
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      Fail("invalid character " + QuoteChar(*p_) + " in numeric literal");
    }
    if (p_ < end_ && *p_ == '.') {
      is_int = false;
      ++p_;
      if (p_ == end_) Eof();
      if (*p_ < '0' || *p_ > '9') Fail("invalid character " + QuoteChar(*p_) + " after decimal point in numeric literal");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_int = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) Eof();
      if (*p_ < '0' || *p_ > '9') Fail("invalid character " + QuoteChar(*p_) + " in exponent of numeric literal");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // "-0" stays a negative zero (a double), as Go reads it into floats and untyped values;
    // integer fields take it as 0 all the same.
    if (is_int && opt_.keep_integers && !(p_ - start == 2 && start[0] == '-' && start[1] == '0')) {
      // Signed first, then unsigned: 18446744073709551615 fits only uint64, and anything past that
      // falls through to a double.
      int64_t i;
      auto r = std::from_chars(start, p_, i);
      if (r.ec == std::errc() && r.ptr == p_) return i;
      uint64_t u;
      auto r2 = std::from_chars(start, p_, u);
      if (r2.ec == std::errc() && r2.ptr == p_) return u;
    }
    double d;
    auto r = std::from_chars(start, p_, d);
    // Out-of-range results are told apart by the exponent's sign: "1e-400" reads as zero with the
    // literal's sign, while "1e400" fails, quoting at most 32 bytes of the literal.
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero (as Go does); overflow is an error.
      const char* e = start;
      while (e < p_ && *e != 'e' && *e != 'E') ++e;
      bool tiny = e < p_ && e + 1 < p_ && e[1] == '-';
      if (!tiny) FailAt("number " + std::string(start, std::min<size_t>(p_ - start, 32)) + " out of range", start);
      d = *start == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
      FailAt("invalid number", start);
    }
    return d;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  ParseOptions opt_;
};

}  // namespace

nlohmann::json Parse(std::string_view text, const ParseOptions& options) {
  return Parser(text, options).Run();
}

}  // namespace kit::json
