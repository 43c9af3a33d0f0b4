/*
 * Checks how API errors are built. NewMsg and NewErrorMsg make errors that carry only a formatted
 * message and, for NewErrorMsg, a cause. ParseBody turns an HTTP status and body into an error
 * with code, message, field, status and optional data. DecodeError passes 2xx answers through and
 * turns any other status, or a read failure, into an error. The table fixes which bodies count as
 * error bodies and which fall back to their raw text.
 */
#include <gtest/gtest.h>

#include "apiclient/conn/rest_conn.h"
#include "apiclient/errors/errors.h"

namespace {

using apiclient::errors::ParseBody;

// NewMsg formats printf-style. Code and status stay 0, there is no cause, and what() returns the
// same text as Message().
TEST(ApiErrors, NewMsgCarriesOnlyTheMessage) {
  auto e = apiclient::errors::NewMsg("grpc.Dial error: %s", "refused");
  EXPECT_EQ(e.Message(), "grpc.Dial error: refused");
  EXPECT_EQ(e.Code(), 0);
  EXPECT_EQ(e.StatusCode(), 0);
  EXPECT_FALSE(e.Cause());
  EXPECT_EQ(std::string(e.what()), "grpc.Dial error: refused");

  // NewErrorMsg keeps the exception_ptr it is given as Cause, compared here by identity, while
  // code and status still stay 0.
  auto cause = std::make_exception_ptr(std::runtime_error("inner"));
  auto w = apiclient::errors::NewErrorMsg(cause, "outer %d", 1);
  EXPECT_EQ(w.Message(), "outer 1");
  EXPECT_EQ(w.Cause(), cause);
  EXPECT_EQ(w.Code(), 0);
  EXPECT_EQ(w.StatusCode(), 0);
}

TEST(ApiErrors, ParseBodyTable) {
  // A body counts as an error body only if it is a JSON object whose known keys, matched
  // regardless of case, have the expected types: an integer code and an err that is null.
  // Otherwise the whole body becomes the message with code 0, though a string field may still be
  // read, as the wrong-typed code case shows.
  struct Case {
    const char* name;
    int status;
    std::string body;
    int64_t code;
    std::string message;
    std::string field;
  } cases[] = {
      {"kit error body", 404, R"({"code":100030002,"message":"资源不存在"})", 100030002, "资源不存在", ""},
      {"keys without regard to case", 400, R"({"CODE":7,"Message":"m","FIELD":"name"})", 7, "m", "name"},
      {"status in body replaced", 409, R"({"code":1,"message":"m","statusCode":200})", 1, "m", ""},
      {"plain text", 502, "Bad Gateway", 0, "Bad Gateway", ""},
      {"empty body", 500, "", 0, "", ""},
      {"err null accepted", 400, R"({"code":3,"message":"m","err":null})", 3, "m", ""},
      {"err not null is a mismatch", 400, R"({"code":3,"err":"x"})", 3, R"({"code":3,"err":"x"})", ""},
      {"code of wrong type", 400, R"({"code":"7","field":"f"})", 0, R"({"code":"7","field":"f"})", "f"},
      {"fractional code", 400, R"({"code":1.5})", 0, R"({"code":1.5})", ""},
      {"list is no error body", 400, "[1,2]", 0, "[1,2]", ""},
      {"unknown keys ignored", 400, R"({"reason":"x","message":"m"})", 0, "m", ""},
  };
  for (const auto& c : cases) {
    auto e = ParseBody(c.status, c.body);
    EXPECT_EQ(e.Code(), c.code) << c.name;
    EXPECT_EQ(e.Message(), c.message) << c.name;
    EXPECT_EQ(e.Field(), c.field) << c.name;
    // StatusCode is always the status passed in, even when the body holds a statusCode of its own.
    EXPECT_EQ(e.StatusCode(), c.status) << c.name;
  }
}

// data is kept as schemaless JSON and its number 1 comes back as a float. A data of null yields no
// Data at all.
TEST(ApiErrors, ParseBodyKeepsUntypedData) {
  auto e = ParseBody(400, R"({"code":5,"message":"m","data":{"n":1,"s":"x"}})");
  ASSERT_TRUE(e.Data());
  EXPECT_TRUE((*e.Data())["n"].is_number_float());
  EXPECT_EQ((*e.Data())["s"], "x");
  EXPECT_FALSE(ParseBody(400, R"({"data":null})").Data());
}

// DecodeError returns an empty optional for 200 through 299. From 300 up it parses the body as
// ParseBody does. A read error in the third argument wins: the message is a fixed prefix plus the
// error text, and the status is 0, not the 500 passed in.
TEST(ApiErrors, DecoderPassesOnly2xx) {
  using apiclient::conn::DecodeError;
  EXPECT_FALSE(DecodeError(200, "x", std::nullopt));
  EXPECT_FALSE(DecodeError(299, "x", std::nullopt));
  auto e300 = DecodeError(300, "moved", std::nullopt);
  ASSERT_TRUE(e300);
  EXPECT_EQ(e300->StatusCode(), 300);
  EXPECT_EQ(e300->Message(), "moved");
  auto e404 = DecodeError(404, R"({"code":100030002,"message":"资源不存在"})", std::nullopt);
  ASSERT_TRUE(e404);
  EXPECT_EQ(e404->Code(), 100030002);
  auto read = DecodeError(500, "partial", std::string("connection reset"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Message(), "未知原因,解析响应错误,connection reset");
  EXPECT_EQ(read->StatusCode(), 0);
}

}  // namespace
