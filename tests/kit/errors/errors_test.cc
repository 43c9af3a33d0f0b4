/*
 * Tests the response-error package: each constructor fills status, code, message, field, data and
 * cause as expected; the shared predefined errors keep fixed values and causes, even when copied
 * from many threads; Is compares errors by identity and walks through plain stack wrappers but
 * stops at a response record; UnWrapResponse looks only at the outermost error; JSON bodies decode
 * whatever the case of their keys; and the code catalogue answers lookups. Most tests check a
 * table of rows in a loop, with SCOPED_TRACE naming the row that fails.
 */
#include "kit/errors/errors.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "kit/contextx/context.h"
#include "kit/errors/catalogue.h"

namespace errors_test_frames {
// A named function outside the error package, so that its frame can be found in a stack.
[[gnu::noinline]] kit::errors::ResponseError MakeServerError() {
  // Status and code are both 500 and there is no data; StacksOfServerErrorsAndWraps expects this
  // function's name as the first frame after the text "坏了".
  return kit::errors::NewResponse(500, 500, nullptr, "坏了");
}
}  // namespace errors_test_frames

namespace kit::errors {
namespace {

// An error from outside the package, used as a cause; when wrapped, its text is what Error()
// reports, for example "boom" in the WrapResponseWithField row.
std::exception_ptr Foreign(const char* text) {
  return std::make_exception_ptr(std::runtime_error(text));
}

// The expected outcome of one constructor call; text is the expected Error() and what(), which for
// wrapping constructors is the cause's text and not the formatted message.
struct Row {
  const char* name;
  ResponseError err;
  std::int64_t status;
  std::int64_t code;
  const char* message;
  const char* text;
  const char* field;
  // kNone expects Data() to be empty, kEmptyMap an empty JSON object, and kValue the test's own
  // data object.
  enum { kNone, kEmptyMap, kValue } data;
  // Only the wrap given a null cause expects none; errors made from a message alone still expect a
  // cause.
  bool has_cause;
};

TEST(ResponseErrorTest, ConstructorsSetTheirFields) {
  const nlohmann::json data = {{"name", "a"}};
  // Note the defaults: New400ResponseWithField and New400Response with no data give an empty map,
  // while NewResponse with nullptr gives no data at all; the last row checks that a "%" inside an
  // argument is not read again as a format.
  std::vector<Row> rows = {
      {"NewResponse", NewResponse(503, 130010001, data, "实例 %s 失败", "x"), 503, 130010001,
       "实例 x 失败", "实例 x 失败", "", Row::kValue, true},
      {"NewResponse no data", NewResponse(401, 401, nullptr, "无访问权限"), 401, 401, "无访问权限",
       "无访问权限", "", Row::kNone, true},
      {"NewResponseWithField", NewResponseWithField(400, "id", 7, data, "%d 个", 3), 400, 7,
       "3 个", "3 个", "id", Row::kValue, true},
      {"WrapResponseWithField", WrapResponseWithField(Foreign("boom"), 502, "f", 9, data, "m %v", 1),
       502, 9, "m 1", "boom", "f", Row::kValue, true},
      {"WrapResponseWithField without cause",
       WrapResponseWithField(nullptr, 400, "", 130010002, std::nullopt, "响应不成功, %s", "超时"),
       400, 130010002, "响应不成功, 超时", "响应不成功, 超时", "", Row::kNone, false},
      {"Wrap400ResponseWithField", Wrap400ResponseWithField(Foreign("c"), "name", 5, data, "m"),
       400, 5, "m", "c", "name", Row::kValue, true},
      {"Wrap400ErrResponse", Wrap400ErrResponse(Foreign("c"), 6, data, "m"), 400, 6, "m", "c", "",
       Row::kValue, true},
      {"Wrap400Response", Wrap400Response(Foreign("c"), 8, "m %s", "x"), 400, 8, "m x", "c", "",
       Row::kNone, true},
      {"Wrap400Err", Wrap400Err(Foreign("cause text"), 130010007), 400, 130010007, "",
       "cause text", "", Row::kNone, true},
      {"Wrap400ErrWithField", Wrap400ErrWithField(Foreign("c"), "id", 11), 400, 11, "", "c", "id",
       Row::kNone, true},
      {"New400ErrResponseWithField", New400ErrResponseWithField("id", 12, data, "m"), 400, 12, "m",
       "m", "id", Row::kValue, true},
      {"New400ResponseWithField", New400ResponseWithField("id", 13, "m"), 400, 13, "m", "m", "id",
       Row::kEmptyMap, true},
      {"New400ErrResponse", New400ErrResponse(14, data, "m"), 400, 14, "m", "m", "", Row::kValue,
       true},
      {"New400Response", New400Response(130030011, "驱动实例编号为空"), 400, 130030011,
       "驱动实例编号为空", "驱动实例编号为空", "", Row::kEmptyMap, true},
      {"empty message", New400Response(15, ""), 400, 15, "", "", "", Row::kEmptyMap, true},
      {"percent in argument", New400Response(16, "值 %s", "100%"), 400, 16, "值 100%", "值 100%",
       "", Row::kEmptyMap, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.err.StatusCode(), r.status);
    EXPECT_EQ(r.err.Code(), r.code);
    EXPECT_EQ(r.err.Message(), r.message);
    EXPECT_EQ(r.err.Error(), r.text);
    EXPECT_STREQ(r.err.what(), r.text);
    EXPECT_EQ(r.err.Field(), r.field);
    EXPECT_EQ(r.err.Cause() != nullptr, r.has_cause);
    // ASSERT_TRUE guards each dereference; on failure it returns from the whole test, so the
    // remaining rows go unchecked.
    switch (r.data) {
      case Row::kNone:
        EXPECT_FALSE(r.err.Data().has_value());
        break;
      case Row::kEmptyMap:
        ASSERT_TRUE(r.err.Data().has_value());
        EXPECT_EQ(*r.err.Data(), nlohmann::json::object());
        break;
      case Row::kValue:
        ASSERT_TRUE(r.err.Data().has_value());
        EXPECT_EQ(*r.err.Data(), data);
        break;
    }
  }
}

// Points at the shared error rather than copying it, so each check reads the shared object itself;
// empty_map means Data() should hold an empty object, otherwise no value.
struct Shared {
  const char* name;
  const ResponseError* err;
  std::int64_t status;
  std::int64_t code;
  const char* message;
  bool empty_map;
};

TEST(ResponseErrorTest, SharedValues) {
  // ErrNotFound is the only row whose code (100030002) differs from its status (400).
  const Shared rows[] = {
      {"ErrBadRequest", &ErrBadRequest, 400, 400, "请求发生错误", true},
      {"ErrInvalidParent", &ErrInvalidParent, 400, 400, "无效的父级节点", true},
      {"ErrNotAllowDeleteWithChild", &ErrNotAllowDeleteWithChild, 400, 400, "含有子级，不能删除", true},
      {"ErrNotAllowDelete", &ErrNotAllowDelete, 400, 400, "资源不允许删除", true},
      {"ErrInvalidUserName", &ErrInvalidUserName, 400, 400, "无效的用户名", true},
      {"ErrInvalidPassword", &ErrInvalidPassword, 400, 400, "无效的密码", true},
      {"ErrInvalidUser", &ErrInvalidUser, 400, 400, "无效的用户", true},
      {"ErrUserDisable", &ErrUserDisable, 400, 400, "用户被禁用，请联系管理员", true},
      {"ErrNoPerm", &ErrNoPerm, 401, 401, "无访问权限", false},
      {"ErrInvalidToken", &ErrInvalidToken, 401, 401, "令牌失效", false},
      {"ErrNotToken", &ErrNotToken, 401, 401, "未找到令牌", false},
      {"ErrNotFound", &ErrNotFound, 400, 100030002, "资源不存在", false},
      {"ErrMethodNotAllow", &ErrMethodNotAllow, 405, 405, "方法不被允许", false},
      {"ErrTooManyRequests", &ErrTooManyRequests, 429, 429, "请求过于频繁", false},
      {"ErrInternalServer", &ErrInternalServer, 500, 500, "服务器发生错误", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.err->StatusCode(), r.status);
    EXPECT_EQ(r.err->Code(), r.code);
    EXPECT_EQ(r.err->Message(), r.message);
    EXPECT_EQ(r.err->Error(), r.message);
    // Each shared cause has the message as its text.
    EXPECT_EQ(Text(r.err->Cause()), r.message);
    EXPECT_TRUE(r.err->Field().empty());
    EXPECT_EQ(r.err->Data().has_value(), r.empty_map);
    if (r.empty_map) {
      EXPECT_EQ(*r.err->Data(), nlohmann::json::object());
    }
  }
  // The not-found cause keeps its call stack; so does the internal-server cause.
  EXPECT_NE(TextWithStack(ErrNotFound.Cause()), "资源不存在");
  EXPECT_NE(TextWithStack(ErrInternalServer.Cause()), "服务器发生错误");
}

TEST(ResponseErrorTest, IdentitySurvivesCopyThrowAndWrapping) {
  std::exception_ptr caught;
  try {
    // A copy of the shared value is thrown, yet Is still matches it, so identity survives the
    // copy.
    throw ErrNotFound;
  } catch (const ResponseError& e) {
    EXPECT_TRUE(Is(e, ErrNotFound));
    EXPECT_FALSE(Is(e, ErrBadRequest));
    caught = std::current_exception();
  }
  EXPECT_TRUE(Is(caught, ErrNotFound));
  // Same text and code, but another record: not the same error.
  ResponseError lookalike(ErrNotFound.Fields());
  EXPECT_FALSE(Is(std::make_exception_ptr(lookalike), ErrNotFound));

  // Through plain wrappers the walk goes on.
  auto wrapped = std::make_exception_ptr(WithStack(caught, CallStack::Capture()));
  auto twice = std::make_exception_ptr(WithStack(wrapped, CallStack::Capture()));
  EXPECT_TRUE(Is(twice, ErrNotFound));
  EXPECT_TRUE(Is(twice, caught));

  // A record exposes no cause: Is stops at it.
  auto root = Foreign("root");
  auto rec = std::make_exception_ptr(Wrap400Err(root, 1));
  EXPECT_TRUE(Is(rec, rec));
  // Is does not descend into the record's cause, so the root is not found from the record.
  EXPECT_FALSE(Is(rec, root));
  // But the record's own cause chain keeps the root's identity.
  EXPECT_TRUE(Is(UnWrapResponse(rec)->Cause(), root));

  // The context's shared errors compare by identity too.
  auto ctx_err = std::make_exception_ptr(WithStack(contextx::Canceled(), CallStack::Capture()));
  EXPECT_TRUE(Is(ctx_err, contextx::Canceled()));
  EXPECT_FALSE(Is(ctx_err, contextx::DeadlineExceeded()));
}

TEST(ResponseErrorTest, UnWrapResponseDoesNotLookIntoCauses) {
  // An empty pointer, a foreign error and a response hidden under WithStack all give no value;
  // only a response at the top is returned.
  EXPECT_FALSE(UnWrapResponse(std::exception_ptr()).has_value());
  EXPECT_FALSE(UnWrapResponse(Foreign("x")).has_value());
  auto inner = std::make_exception_ptr(New400Response(5, "inner"));
  auto foreign_wrapping = std::make_exception_ptr(WithStack(inner, CallStack::Capture()));
  EXPECT_FALSE(UnWrapResponse(foreign_wrapping).has_value());
  auto got = UnWrapResponse(inner);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Code(), 5);
}

// Eight threads each make 200 variants from ErrBadRequest.Fields(); the checks after the join show
// that changing the returned fields never reaches the shared value.
TEST(ResponseErrorTest, SharedValuesStayUnchangedUnderConcurrentUse) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        // What a reply writer does with a foreign error: a variant of ErrBadRequest.
        auto f = ErrBadRequest.Fields();
        f.ERR = Foreign("foreign");
        f.Message = "foreign";
        ResponseError variant(std::move(f));
        EXPECT_EQ(variant.Error(), "foreign");
        // A variant has a new identity, so Is does not match it to ErrBadRequest.
        EXPECT_FALSE(Is(std::make_exception_ptr(variant), ErrBadRequest));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ErrBadRequest.Message(), "请求发生错误");
  EXPECT_EQ(Text(ErrBadRequest.Cause()), "请求发生错误");
}

TEST(ResponseErrorTest, StacksOfServerErrorsAndWraps) {
  auto server = errors_test_frames::MakeServerError();
  std::string s = TextWithStack(std::make_exception_ptr(server));
  // The text, then the stack beginning with the function that made the error.
  EXPECT_EQ(s.rfind("坏了\nerrors_test_frames::MakeServerError()", 0), 0u) << s;
  // A client error made from a message has no stack; a wrap keeps one.
  EXPECT_EQ(TextWithStack(New400Response(1, "客户端").Cause()), "客户端");
  auto w = Wrap400Err(Foreign("底层"), 1);
  std::string ws = TextWithStack(w.Cause());
  EXPECT_EQ(ws.rfind("底层\n", 0), 0u) << ws;
  EXPECT_EQ(Text(w.Cause()), "底层");
  // New keeps its stack too.
  EXPECT_NE(TextWithStack(New("x")), "x");
}

TEST(ResponseErrorTest, DecodedFromJSONBodiesWithoutRegardToCase) {
  // The code arrives as a float (130010028.0) and is still read as an integer; "MESSAGE" in upper
  // case is matched, and the unused "detail" key does not stop decoding.
  auto e = ResponseErrorFromJSON(
      nlohmann::json::parse(R"({"code":130010028.0,"MESSAGE":"超时","field":"id","detail":"d"})"));
  EXPECT_EQ(e.Code(), 130010028);
  EXPECT_EQ(e.Message(), "超时");
  EXPECT_EQ(e.Field(), "id");
  // The body has no status, so it stays 0; there is no cause, and Error() falls back to the
  // message.
  EXPECT_EQ(e.StatusCode(), 0);
  EXPECT_EQ(e.Cause(), nullptr);
  EXPECT_EQ(e.Error(), "超时");
}

TEST(CatalogueTest, KitCodes) {
  struct C {
    std::int64_t code, status;
    const char* message;
  };
  // Catalogue messages keep their format placeholders, such as "%s", unfilled.
  const C rows[] = {
      {100010002, 401, "无效令牌或者签名方法"}, {100010003, 401, "store错误,%s"},
      {100020001, 400, "解析请求参数发生错误 - %s"}, {100030002, 400, "资源不存在"},
      {100030003, 404, "未找到请求路由"},        {100030004, 429, "请求过于频繁"},
      {100050041, 400, "加密字符串错误！"},
  };
  for (const auto& r : rows) {
    const auto* e = LookupCode(r.code);
    ASSERT_NE(e, nullptr) << r.code;
    EXPECT_EQ(e->status, r.status);
    EXPECT_EQ(e->message, r.message);
  }
  // An unknown code gives nullptr; AreaOf gives 0 for a plain HTTP-sized code such as 400.
  EXPECT_EQ(LookupCode(123), nullptr);
  EXPECT_EQ(AreaOf(130010028), code::kOperationArea);
  EXPECT_EQ(AreaOf(400), 0);
}

}  // namespace
}  // namespace kit::errors
