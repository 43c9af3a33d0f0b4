/*
 * Tests kit::json::Parse. By default every number becomes a double, and ParseOptions.keep_integers
 * keeps integer literals that fit in 64 bits. Bad escapes and invalid UTF-8 become U+FFFD, and a
 * repeated key keeps its last value. Malformed input throws DecodeError with a problem text, a
 * byte offset, and a line and column. Nesting depth is tested on a large-stack thread, and round
 * trips through Marshal check that the reader and the writer agree on canonical text.
 */
#include <pthread.h>

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "kit/json/json.h"

namespace {

using nlohmann::json;
using kit::json::DecodeError;
using kit::json::Parse;

TEST(JsonReader, EveryNumberIsADouble) {
  // Each literal form must come back as a float by default: a plain integer, a negative, a value
  // above the int64 range, a fraction, an exponent, and negative zero.
  json v = Parse(R"({"i": 1, "neg": -5, "big": 12345678901234567890, "f": 0.5, "e": 1E3, "z": -0})");
  for (const auto& [k, e] : v.items()) EXPECT_TRUE(e.is_number_float()) << k;
  EXPECT_EQ(v["i"].get<double>(), 1.0);
  // The large literal is not exact in a double, so it is compared with the same literal as the
  // compiler rounds it.
  EXPECT_EQ(v["big"].get<double>(), 12345678901234567890.0);
  EXPECT_EQ(v["e"].get<double>(), 1000.0);
  // Negative zero equals 0.0 under ==, so only the sign bit shows that the minus survived.
  EXPECT_TRUE(std::signbit(v["z"].get<double>()));
  // Written back in Go's forms.
  EXPECT_EQ(kit::json::Marshal(v), R"({"big":12345678901234567000,"e":1000,"f":0.5,"i":1,"neg":-5,"z":-0})");
}

TEST(JsonReader, KeepIntegersOnRequest) {
  kit::json::ParseOptions o;
  o.keep_integers = true;
  // The first value is 2^53 + 1, which no double holds, so reading it back exactly proves it
  // stayed an integer. The last value is one past the uint64 range and falls back to a float, as
  // do literals written with a fraction or an exponent.
  json v = Parse(R"([9007199254740993, -9223372036854775808, 18446744073709551615, 1.0, 1e2, 18446744073709551616])", o);
  EXPECT_EQ(v[0].get<int64_t>(), 9007199254740993);
  EXPECT_EQ(v[1].get<int64_t>(), INT64_MIN);
  EXPECT_TRUE(v[2].is_number_unsigned());
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_TRUE(v[4].is_number_float());
  EXPECT_TRUE(v[5].is_number_float());
}

TEST(JsonReader, StringsAndEscapes) {
  // Surrogate escapes combine only as a high one followed directly by a low one. Any unpaired half
  // becomes U+FFFD and the next character is still read. Raw bytes that are not valid UTF-8 are
  // replaced one byte at a time.
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u4e2d")", "é中"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud83d")", "\xef\xbf\xbd"},            // lone high surrogate
      {R"("\ude00x")", "\xef\xbf\xbdx"},          // lone low surrogate
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},  // high surrogate then a plain escape
      {R"("\u0000")", std::string(1, '\0')},
      {"\"a\xff\"", "a\xef\xbf\xbd"},  // invalid UTF-8 becomes U+FFFD
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"中文\"", "中文"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Parse(in).get<std::string>(), out) << in;
}

TEST(JsonReader, StructureAndWhitespace) {
  // Spaces, tabs, newlines and carriage returns around every token are skipped, and the key a
  // appears twice.
  json v = Parse(" \n\t{ \"a\" : [ 1 , { } , [ ] , true , false , null ] , \"a\" : 2 , \"b\":{\"c\":\"d\"} } \r\n");
  EXPECT_EQ(v["a"].get<double>(), 2);  // a repeated key keeps its last value
  EXPECT_EQ(v["b"]["c"], "d");
  EXPECT_TRUE(Parse("[]").is_array());
  EXPECT_TRUE(Parse("null").is_null());
}

// An input, the problem() text it must produce, and the zero-based byte offset reported for it.
struct BadCase {
  std::string in;
  std::string problem;
  size_t offset;
};

TEST(JsonReader, BadInputNamesProblemAndPosition) {
  // At end of input the offset equals the input length, so three spaces give 3. Otherwise it
  // points at the offending byte; in {"a" 1} the 1 is byte 5. An out-of-range number is reported
  // at its start.
  const BadCase cases[] = {
      {"", "unexpected end of JSON input", 0},
      {"   ", "unexpected end of JSON input", 3},
      {"{\"a\":1", "unexpected end of JSON input", 6},
      {"{\"a\" 1}", "invalid character '1' after object key", 5},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair", 7},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string", 1},
      {"[1,]", "invalid character ']' looking for beginning of value", 3},
      {"[1 2]", "invalid character '2' after array element", 3},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string", 7},
      {"01", "invalid character '1' after top-level value", 1},
      {"1.", "unexpected end of JSON input", 2},
      {"1.x", "invalid character 'x' after decimal point in numeric literal", 2},
      {"-", "unexpected end of JSON input", 1},
      {"-a", "invalid character 'a' in numeric literal", 1},
      {"1e+", "unexpected end of JSON input", 3},
      {"tru", "unexpected end of JSON input", 3},
      {"nul1", "invalid character '1' in literal null", 3},
      {"\"a\nb\"", "invalid character '\\n' in string literal", 2},
      {"\"\\x\"", "invalid character 'x' in string escape code", 2},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", 5},
      {"{} {}", "invalid character '{' after top-level value", 3},
      {"'a'", "invalid character '\\'' looking for beginning of value", 0},
      {"\x01", "invalid character '\\x01' looking for beginning of value", 0},
      {"1e400", "number 1e400 out of range", 0},
  };
  // ADD_FAILURE is non-fatal, so a case that wrongly parses still lets the rest run.
  for (const auto& c : cases) {
    try {
      Parse(c.in);
      ADD_FAILURE() << "no error for " << c.in;
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.problem(), c.problem) << c.in;
      EXPECT_TRUE(e.has_position());
      EXPECT_EQ(e.offset(), c.offset) << c.in;
    }
  }
}

TEST(JsonReader, ErrorTextHasLineAndColumnButNoExcerpt) {
  // Line and column are one-based: on the third line, the second comma of 2,, sits at column 14.
  std::string secret = "{\n  \"password\": \"hunter2-very-secret\",\n  \"x\": [1, 2,, 3]\n}";
  try {
    Parse(secret);
    FAIL();
  } catch (const DecodeError& e) {
    std::string what = e.what();
    EXPECT_EQ(e.line(), 3u);
    EXPECT_EQ(e.column(), 14u);
    EXPECT_NE(what.find("line 3, column 14"), std::string::npos) << what;
    // The message gives the place but must not quote the input, and the size bound keeps any
    // excerpt out.
    EXPECT_EQ(what.find("hunter2"), std::string::npos) << what;
    EXPECT_LT(what.size(), 120u);
  }
}

TEST(JsonReader, UnderflowReadsAsZero) {
  // Unlike 1e400, which is an error, a value below the smallest subnormal reads as zero and keeps
  // its sign.
  EXPECT_EQ(Parse("1e-400").get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(Parse("-1e-400").get<double>()));
  EXPECT_EQ(Parse("4.9e-324").get<double>(), 5e-324);
}

// Runs fn on a thread with a stack of its own size: the reader recurses once per level, and a
// sanitizer build's frames are several times larger than a release build's.
void OnBigStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{256} << 20);
  pthread_t t;
  auto call = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  // The capture-free lambda converts to the C start routine. fn is passed by address, and that
  // address stays valid because pthread_join waits for the thread before OnBigStack returns.
  int rc = pthread_create(&t, &attr, call, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("pthread_create failed");
  pthread_join(t, nullptr);
}

TEST(JsonReader, DepthIsBounded) {
  // 10000 nested arrays are accepted and 10001 are rejected, so the depth limit is exactly 10000.
  OnBigStack([] {
    std::string deep(10000, '[');
    deep += std::string(10000, ']');
    EXPECT_NO_THROW(Parse(deep));
    std::string deeper(10001, '[');
    deeper += std::string(10001, ']');
    try {
      Parse(deeper);
      FAIL();
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.problem(), "exceeded max depth");
    }
  });
}

TEST(JsonReader, RoundTripThroughWriter) {
  const char* docs[] = {
      R"({"a":[1,2.5,-3e-7,1e+21],"b":{"c":"\u003c\u0026\u003e","d":null},"e":true})",
      "[\"\\u2028\",\"é\",\"\xef\xbf\xbd\",\"\"]",
  };
  // Each document is already in the writer's form, so Parse then Marshal must return it byte for
  // byte, including the escaped <, & and >, the escaped U+2028, and the 1e+21 exponent.
  for (const char* d : docs) EXPECT_EQ(kit::json::Marshal(Parse(d)), d);
}

}  // namespace
