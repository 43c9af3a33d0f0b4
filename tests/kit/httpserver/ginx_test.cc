// The request and response functions over real sockets: tokens and projects, the body parser
// with its substitutions, the reply substitutions, error bodies, the Count header.
#include <gtest/gtest.h>

#include <future>

#include "kit/ginx/ginx.h"
#include "kit/httpserver/support.h"

namespace kit::httpserver {
namespace {

using namespace testing;

struct Form {
  std::string Name;
  std::map<std::string, std::string> Tags;
  nlohmann::json Extra;
  KIT_FIELDS(Form, KIT_FIELD(Name, "name"), KIT_FIELD(Tags, "tags", json::omitempty),
             KIT_FIELD(Extra, "extra", json::omitempty))
};

// Decodes the body and answers what was stored, without the reply substitutions.
void Store(Context& c) {
  Form f;
  ginx::ParseJSON(c, f);
  c.Data(200, "application/json", json::Marshal(f));
}

void GinxRoutes(Engine& e) {
  e.GET("/who", [](Context& c) {
    ginx::ResSuccess(c, nlohmann::json{{"token", ginx::GetToken(c)}, {"project", ginx::GetProjectID(c)}});
  });
  for (const char* p : {"/core/things", "/core/dataRecord/x", "/driver/things", "/report/r", "/warning/w"}) {
    e.POST(p, Store);
    e.PUT(p, Store);
  }
  // The kind of value that "extra" holds after decoding.
  e.POST("/driver/kinds", [](Context& c) {
    Form f;
    ginx::ParseJSON(c, f);
    c.Data(200, "text/plain", f.Name + " " + f.Extra.type_name());
  });
  e.POST("/untyped", [](Context& c) {
    nlohmann::json v;
    ginx::ParseJSON(c, v);
    c.Data(200, "application/json", json::Marshal(v));
  });
  e.Any("/reply", [](Context& c) {
    ginx::ResSuccess(c, nlohmann::json{{"img", "__project_id__/img.png"}, {"text", "a u+0027 b"},
                                       {"html", "<b>&"}});
  });
  e.GET("/list", [](Context& c) {
    ginx::SetCount(c, 42);
    ginx::ResSuccess(c, nlohmann::json::array({1, 2}));
  });
  e.GET("/ok", [](Context& c) { ginx::ResOK(c); });
  e.GET("/inserted", [](Context& c) { ginx::ResSuccess(c, schema::NewInsertedIDResult("a1")); });
  e.GET("/id", [](Context& c) { ginx::ResSuccess(c, schema::NewIDResult("a2")); });
  e.GET("/err/:kind", [](Context& c) {
    std::string k = c.Param("kind");
    if (k == "field") return ginx::ResError(c, errors::New400ResponseWithField("id", 130030011, "驱动实例编号为空"));
    if (k == "nofield") return ginx::ResError(c, errors::New400Response(130030011, "驱动实例编号为空"));
    if (k == "wrap") {
      return ginx::ResError(c, errors::Wrap400Err(std::make_exception_ptr(std::runtime_error("x")), 130010007));
    }
    if (k == "none") return ginx::ResError(c, std::exception_ptr());
    if (k == "status0") return ginx::ResError(c, errors::ResponseError(errors::ResponseFields{0, "平台调用失败", 0, nullptr, "", std::nullopt}));
    if (k == "given") return ginx::ResError(c, errors::ErrBadRequest, 409);
    if (k == "quote") return ginx::ResError(c, errors::New400Response(130030011, "名称 au+0027b 无效"));
    // A foreign error of its own text, per request.
    return ginx::ResError(c, std::make_exception_ptr(std::runtime_error("foreign " + k)));
  });
}

class GinxTest : public ::testing::Test {
 protected:
  Running srv_{TestConfig(), "/", GinxRoutes};
  std::uint16_t port_ = srv_.Port();
};

TEST_F(GinxTest, TokenAndProject) {
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    std::string token, project;
  } cases[] = {
      {"/who", {"Authorization: Bearer t1"}, "t1", "default"},
      {"/who?token=q1", {"Authorization: t1"}, "", "default"},  // no prefix: no token, query unread
      {"/who?token=Bearer%20q2", {}, "q2", "default"},
      {"/who?token=q3", {}, "q3", "default"},
      {"/who", {"Authorization: bearer t1"}, "", "default"},  // the prefix is case-sensitive
      {"/who?x-request-project=p2", {"x-request-project: p1"}, "", "p1"},
      {"/who?x-request-project=p2", {}, "", "p2"},
  };
  for (const auto& c : cases) {
    auto r = Get(port_, c.path, c.headers);
    EXPECT_EQ(r.Json()["token"], c.token) << c.path;
    EXPECT_EQ(r.Json()["project"], c.project) << c.path;
  }
}

TEST_F(GinxTest, ParseJSONSubstitutions) {
  const std::string body = R"({"name":"p1-a'b"})";
  struct Case {
    std::string method, path, stored;
  } cases[] = {
      {"POST", "/core/things", R"({"name":"__project_id__-au+0027b"})"},
      {"PUT", "/core/things", R"({"name":"__project_id__-au+0027b"})"},
      {"POST", "/core/dataRecord/x", R"({"name":"p1-a'b"})"},
      {"POST", "/driver/things", R"({"name":"p1-au+0027b"})"},
      {"POST", "/report/r", R"({"name":"__project_id__-au+0027b"})"},
      {"POST", "/warning/w", R"({"name":"__project_id__-au+0027b"})"},
  };
  for (const auto& c : cases) {
    auto r = Fetch(port_, {c.method, c.path, {"x-request-project: p1"}, body});
    EXPECT_EQ(r.status, 200) << c.path << " " << r.body;
    EXPECT_EQ(r.body, c.stored) << c.method << " " << c.path;
  }
  // Map keys are substituted too, and the old key does not survive beside the new one.
  auto r = Fetch(port_, {"POST", "/driver/things", {}, R"({"name":"n","tags":{"a'b":"c'd"}})"});
  EXPECT_EQ(r.body, R"({"name":"n","tags":{"au+0027b":"cu+0027d"}})");
  // An empty list or object that the re-encoded text leaves out stays what the body gave, with
  // and without a substitution; an absent one stays absent.
  for (const auto& [body, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"name":"a'b","extra":[]})", "au+0027b array"},
           {R"({"name":"ab","extra":[]})", "ab array"},
           {R"({"name":"a'b","extra":{}})", "au+0027b object"},
           {R"({"name":"a'b"})", "au+0027b null"},
           {R"({"name":"a'b","extra":["x'y"]})", "au+0027b array"},
       }) {
    r = Fetch(port_, {"POST", "/driver/kinds", {}, body});
    EXPECT_EQ(r.body, want) << body;
  }
  // Untyped bodies: numbers come back as doubles in Go's forms.
  r = Fetch(port_, {"POST", "/untyped", {}, R"({"n":10,"big":1e21,"s":"it's"})"});
  EXPECT_EQ(r.body, R"({"big":1e+21,"n":10,"s":"itu+0027s"})");
}

TEST_F(GinxTest, ParseJSONFailures) {
  auto r = Fetch(port_, {"POST", "/driver/things", {}, ""});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["code"], 100020001);
  EXPECT_EQ(r.Json()["message"], "解析请求参数发生错误 - EOF");
  r = Fetch(port_, {"POST", "/driver/things", {}, R"({"name":5})"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["code"], 100020001);
  EXPECT_EQ(r.Json()["message"].get<std::string>().rfind("解析请求参数发生错误 - ", 0), 0u);
  // A project id that breaks the JSON text fails the second decoding.
  r = Fetch(port_, {"POST", "/core/things", {"x-request-project: \""}, R"({"name":"a\"b"})"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["message"].get<std::string>().rfind("替换特殊符号时解序列化请求参数发生错误 - ", 0), 0u)
      << r.body;
}

TEST_F(GinxTest, ReplySubstitutions) {
  auto r = Get(port_, "/reply", {"x-request-project: p1"});
  EXPECT_EQ(r.body, R"({"html":"\u003cb\u003e\u0026","img":"p1/img.png","text":"a ' b"})");
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  r = Fetch(port_, {"POST", "/reply", {"x-request-project: p1"}, "{}"});
  EXPECT_EQ(r.body, R"({"html":"\u003cb\u003e\u0026","img":"__project_id__/img.png","text":"a ' b"})");
  // A project id is written as JSON text, so it cannot end the string it lands in.
  r = Get(port_, "/reply", {R"(x-request-project: a"b)"});
  EXPECT_EQ(r.Json()["img"], R"(a"b/img.png)");
}

TEST_F(GinxTest, SuccessBodiesAndCount) {
  EXPECT_EQ(Get(port_, "/ok").body, R"({"status":"OK"})");
  EXPECT_EQ(Get(port_, "/inserted").body, R"({"InsertedID":"a1"})");
  EXPECT_EQ(Get(port_, "/id").body, R"({"id":"a2"})");
  auto r = Get(port_, "/list");
  EXPECT_EQ(r.Header("count"), "42");
  EXPECT_EQ(r.body, "[1,2]");
}

TEST_F(GinxTest, ErrorBodies) {
  struct Case {
    std::string kind;
    long status;
    std::string body;
  } cases[] = {
      {"field", 400, R"({"code":130030011,"detail":"驱动实例编号为空","id":"驱动实例编号为空","message":"驱动实例编号为空"})"},
      {"nofield", 400, R"({"code":130030011,"message":"驱动实例编号为空","field":"","detail":"驱动实例编号为空"})"},
      {"wrap", 400, R"({"code":130010007,"message":"x","field":"","detail":"x"})"},
      {"none", 500, R"({"code":500,"message":"服务器发生错误","field":"","detail":"服务器发生错误"})"},
      // A record without a status is a bad request, never a success.
      {"status0", 400, R"({"code":0,"message":"平台调用失败","field":"","detail":"平台调用失败"})"},
      {"given", 409, R"({"code":400,"message":"请求发生错误","field":"","detail":"请求发生错误"})"},
      {"quote", 400, R"({"code":130030011,"message":"名称 a'b 无效","field":"","detail":"名称 a'b 无效"})"},
      {"boom", 400, R"({"code":400,"message":"foreign boom","field":"","detail":"foreign boom"})"},
  };
  for (const auto& c : cases) {
    auto r = Get(port_, "/err/" + c.kind);
    EXPECT_EQ(r.status, c.status) << c.kind;
    EXPECT_EQ(r.body, c.body) << c.kind;
  }
  // The shared record is untouched by the foreign errors answered above.
  EXPECT_EQ(errors::ErrBadRequest.Message(), "请求发生错误");
}

TEST_F(GinxTest, ConcurrentForeignErrorsKeepTheirOwnText) {
  std::vector<std::future<Reply>> f;
  for (int i = 0; i < 16; ++i) {
    f.push_back(std::async(std::launch::async, [this, i] { return Get(port_, "/err/e" + std::to_string(i)); }));
  }
  for (int i = 0; i < 16; ++i) {
    auto r = f[i].get();
    EXPECT_EQ(r.Json()["message"], "foreign e" + std::to_string(i));
    EXPECT_EQ(r.Json()["detail"], "foreign e" + std::to_string(i));
  }
}

TEST_F(GinxTest, ErrorLoggingByStatus) {
  LogCapture log;
  Get(port_, "/err/nofield");   // cause: logged at error level with its text
  Get(port_, "/err/status0");   // no cause: not logged
  Get(port_, "/err/none");      // 500: logged with the stack
  std::vector<nlohmann::json> errs;
  for (auto& e : log.Entries()) {
    if (e["level"] == "error") errs.push_back(e);
  }
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0]["msg"], "驱动实例编号为空");
  EXPECT_FALSE(errs[0].contains("stack"));
  EXPECT_EQ(errs[1]["msg"], "服务器发生错误");
  EXPECT_TRUE(errs[1].contains("stack"));
}

}  // namespace
}  // namespace kit::httpserver
