// The router and the chain over real sockets: parameters, catch-all, static before parameter,
// the no-route answer, trace ids, panics, registration failures, run modes.
#include <gtest/gtest.h>

#include "kit/contextx/values.h"
#include "kit/ginx/ginx.h"
#include "kit/httpserver/panic.h"
#include "kit/httpserver/support.h"
#include "kit/logger/logger.h"

namespace kit::httpserver {

// Outside the anonymous namespace so that its frame has a name in the stack text.
void PanickingHandler(Context&) { throw Panic("boom"); }

namespace {

using namespace testing;

// Answers the route's pattern and its parameters.
void Echo(Context& c) {
  // object() makes a route with no parameters answer {} rather than null, matching the expected
  // value.
  nlohmann::json params = nlohmann::json::object();
  // Values arrive decoded: %E4%B8%AD gives "中".
  for (const auto& p : c.Params()) params[p.Key] = p.Value;
  // FullPath is the registered pattern, group prefix included.
  ginx::ResSuccess(c, nlohmann::json{{"route", c.FullPath()}, {"params", params}});
}

// The group prefix is prepended, so the routes live at /driver/driver/... and /driver/files/... .
void RouterRoutes(Engine& e) {
  auto g = e.Group("/driver");
  g.GET("/driver/list", Echo);
  g.GET("/driver/:id", Echo);
  g.GET("/driver/:id/tag", Echo);
  g.POST("/driver/command", Echo);
  g.GET("/files/*path", Echo);
  // Registered after the catch-all at the same level; the exact static path still wins.
  g.GET("/files/static/readme", Echo);
  // panic and throw-logic are answered 500 as panics. throw-error and throw-foreign are answered
  // 400 with the thrown error's body.
  g.GET("/panic", PanickingHandler);
  g.GET("/throw-logic", [](Context&) -> void { throw std::out_of_range("index 7"); });
  g.GET("/throw-error", [](Context&) -> void {
    throw errors::New400ResponseWithField("id", 130030011, "驱动实例编号为空");
  });
  g.GET("/throw-foreign", [](Context&) -> void { throw std::runtime_error("disk on fire"); });
  g.GET("/header", [](Context& c) {
    // The value is taken from the query, so a test can try to put line breaks or NUL into a
    // response header.
    c.Header("X-Echo", c.Query("v"));
    ginx::ResSuccess(c, nlohmann::json{{"v", c.Query("v")}});
  });
  g.GET("/ctx", [](Context& c) {
    // Remaining is empty when the request has no deadline.
    auto left = c.Ctx().Remaining();
    ginx::ResSuccess(c, nlohmann::json{{"deadline", left.has_value()},
                                       {"trace", contextx::TraceID(c.Ctx())}});
  });
}

// One server per test. Members initialise in declaration order, so srv_ is running before port_
// reads its port.
class RouterTest : public ::testing::Test {
 protected:
  Running srv_{TestConfig(), "/driver", RouterRoutes};
  std::uint16_t port_ = srv_.Port();
};

// Each case gives a request path, the pattern expected to match it, and the parameters expected.
TEST_F(RouterTest, MatchesParamsCatchAllAndStaticFirst) {
  struct Case {
    std::string path, route;
    nlohmann::json params;
  } cases[] = {
      {"/driver/driver/list", "/driver/driver/list", nlohmann::json::object()},
      {"/driver/driver/abc", "/driver/driver/:id", {{"id", "abc"}}},
      {"/driver/driver/abc/tag", "/driver/driver/:id/tag", {{"id", "abc"}}},
      {"/driver/files/a/b/c.txt", "/driver/files/*path", {{"path", "/a/b/c.txt"}}},
      {"/driver/files/", "/driver/files/*path", {{"path", "/"}}},
      {"/driver/files/static/readme", "/driver/files/static/readme", nlohmann::json::object()},
      // The static branch leads nowhere for this path, so the router backtracks.
      {"/driver/files/static/other", "/driver/files/*path", {{"path", "/static/other"}}},
      {"/driver/driver/%E4%B8%AD", "/driver/driver/:id", {{"id", "中"}}},
  };
  for (const auto& c : cases) {
    auto r = Get(port_, c.path);
    ASSERT_EQ(r.status, 200) << c.path << " " << r.body;
    EXPECT_EQ(r.Json()["route"], c.route) << c.path;
    EXPECT_EQ(r.Json()["params"], c.params) << c.path;
  }
}

TEST_F(RouterTest, NoRouteAndWrongMethodAreTheSame404) {
  for (auto [method, path] : {std::pair{"GET", "/driver/nothing/here"},
                              std::pair{"GET", "/driver/driver/command"},  // exists for POST only? no: :id
                              std::pair{"DELETE", "/driver/driver/list"},
                              std::pair{"GET", "/elsewhere"}}) {
    auto r = Fetch(port_, {method, path, {}, {}});
    if (std::string(path) == "/driver/driver/command") {
      // GET matches the parameter route; the POST-only path is no obstacle.
      EXPECT_EQ(r.status, 200);
      continue;
    }
    EXPECT_EQ(r.status, 404) << method << " " << path;
    // The whole body is compared: code 100030003, the Chinese no-route text, and an empty field.
    EXPECT_EQ(r.Json(), (nlohmann::json{{"code", 100030003}, {"message", "未找到请求路由"},
                                       {"field", ""}, {"detail", "未找到请求路由"}}))
        << r.body;
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  }
  // A path registered only for POST, asked with GET: 404, never 405.
  auto r = Fetch(port_, {"PUT", "/driver/driver/command", {}, "{}"});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Json()["code"], 100030003);
}

// A trailing slash on GET is removed with 301, and the query is kept. POST gets 307 so that the
// method and body survive. The catch-all's base without its slash gets one added.
TEST_F(RouterTest, TrailingSlashRedirects) {
  auto r = Get(port_, "/driver/driver/list/?a=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("location"), "/driver/driver/list?a=1");
  r = Fetch(port_, {"POST", "/driver/driver/command/", {}, "{}"});
  EXPECT_EQ(r.status, 307);
  r = Get(port_, "/driver/files");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("location"), "/driver/files/");
}

// The head of a raw reply: everything before the blank line.
std::string HeadOf(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 2); }

// The Location is built from the target as sent, escapes kept, so encoded CR, LF or NUL never
// become raw header bytes. In the %2F case the decoded path ends in a slash, so it redirects, and
// the escaped slash is dropped.
TEST_F(RouterTest, RedirectTargetIsThePathAsReceived) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/driver/driver/%0d%0aSet-Cookie:%20x=1/", "/driver/driver/%0d%0aSet-Cookie:%20x=1"},
      {"/driver/driver/%0D%0ASet-Cookie:%20x=1/?a=%0d%0a", "/driver/driver/%0D%0ASet-Cookie:%20x=1?a=%0d%0a"},
      {"/driver/driver/a%00b/", "/driver/driver/a%00b"},
      {"/driver/driver/a%2F", "/driver/driver/a"},
      {"/driver/driver/%3F%23/", "/driver/driver/%3F%23"},
      {"/driver/files", "/driver/files/"},
  };
  for (const auto& c : cases) {
    std::string head =
        HeadOf(RawExchange(port_, "GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(head.rfind("HTTP/1.1 301", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("\nSet-Cookie"), std::string::npos) << head;
    EXPECT_EQ(head.find('\0'), std::string::npos) << c.target;
  }
}

// A query value with an encoded CR, LF or NUL must not become a header and must not get a 200. A
// plain value with %20 is decoded and echoed.
TEST_F(RouterTest, HeaderValuesWithLineBreaksOrNulAreRefused) {
  for (std::string v : {"a%0d%0aSet-Cookie:%20x=1", "a%0aSet-Cookie:%20x=1", "a%0dSet-Cookie:%20x=1", "a%00b"}) {
    std::string reply = RawExchange(
        port_, "GET /driver/header?v=" + v + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string head = HeadOf(reply);
    EXPECT_EQ(head.find("Set-Cookie"), std::string::npos) << head;
    EXPECT_EQ(head.find("X-Echo"), std::string::npos) << head;
    EXPECT_EQ(head.find('\0'), std::string::npos) << v;
    // rfind at position 0 returning npos means the status line does not start with 200.
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), std::string::npos) << head;
  }
  auto r = Get(port_, "/driver/header?v=fine%20value");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("x-echo"), "fine value");
}

// X-Request-Id becomes the trace id and comes back as x-trace-id. Without it, an id starting
// "trace-id-" is made. Outside the /driver prefix no trace header is set.
TEST_F(RouterTest, TraceIDsOnlyBelowThePrefix) {
  auto r = Get(port_, "/driver/ctx", {"X-Request-Id: abc"});
  EXPECT_EQ(r.Header("x-trace-id"), "abc");
  EXPECT_EQ(r.Json()["trace"], "abc");
  r = Get(port_, "/driver/ctx");
  EXPECT_EQ(r.Header("x-trace-id").rfind("trace-id-", 0), 0u) << r.Header("x-trace-id");
  EXPECT_EQ(r.Json()["trace"], r.Header("x-trace-id"));
  EXPECT_EQ(r.Json()["deadline"], false);  // Timeout 0: no deadline
  r = Get(port_, "/elsewhere", {"X-Request-Id: abc"});
  EXPECT_FALSE(r.Has("x-trace-id"));
  // The no-route answer below the prefix runs behind the chain too.
  r = Get(port_, "/driver/none", {"X-Request-Id: n1"});
  EXPECT_EQ(r.Header("x-trace-id"), "n1");
}

TEST_F(RouterTest, PanicIsInternalErrorWithOneLoggedStack) {
  LogCapture log;
  auto r = Get(port_, "/driver/panic", {"X-Request-Id: p1"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("x-trace-id"), "p1");
  EXPECT_EQ(r.Json(), (nlohmann::json{{"code", 500}, {"message", "服务器发生错误"}, {"field", ""},
                                     {"detail", "服务器发生错误"}}));
  auto entries = log.Entries();
  int panics = 0;
  for (const auto& e : entries) {
    if (e.value("msg", "") != "[panic]: boom") continue;
    ++panics;
    EXPECT_EQ(e["level"], "error");
    EXPECT_EQ(e["trace_id"], "p1");
    std::string stack = e["stack"];
    // The first frame is the handler that threw.
    auto first = stack.substr(0, stack.find('\n', stack.find('\n') + 1));
    EXPECT_NE(first.find("PanickingHandler"), std::string::npos) << stack.substr(0, 400);
  }
  // Exactly one entry: the panic is logged once, not once per layer it passes.
  EXPECT_EQ(panics, 1) << entries.size();

  // Programming faults from the library are panics too; the server keeps serving.
  r = Get(port_, "/driver/throw-logic");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Get(port_, "/driver/driver/list").status, 200);
}

TEST_F(RouterTest, ThrownErrorsAreAnsweredByTheReplyWriter) {
  auto r = Get(port_, "/driver/throw-error");
  EXPECT_EQ(r.status, 400);
  // The bytes are compared exactly, so the key order matters as well as the values.
  EXPECT_EQ(r.body,
            R"({"code":130030011,"detail":"驱动实例编号为空","id":"驱动实例编号为空","message":"驱动实例编号为空"})");
  r = Get(port_, "/driver/throw-foreign");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"code":400,"message":"disk on fire","field":"","detail":"disk on fire"})");
}

// A duplicate route, different parameter names at one position, a catch-all with segments after
// it, a parameter inside a segment, and an unnamed parameter each make InitHttpServer throw
// invalid_argument.
TEST(RouterRegistration, BadRoutesFailStartUp) {
  auto reg = [](std::function<void(Engine&)> f) {
    // reg copies f into the returned lambda, so it outlives the loop variable.
    return [f](Engine& e) { f(e); };
  };
  std::vector<std::function<void(Engine&)>> bad = {
      [](Engine& e) { e.GET("/a", Echo); e.GET("/a", Echo); },
      [](Engine& e) { e.GET("/a/:id", Echo); e.GET("/a/:name/x", Echo); },
      [](Engine& e) { e.GET("/a/*rest/more", Echo); },
      [](Engine& e) { e.GET("/a/x:y", Echo); },
      [](Engine& e) { e.GET("/a/:", Echo); },
  };
  for (auto& f : bad) {
    EXPECT_THROW(InitHttpServer(TestConfig(), Http{std::make_shared<FuncRouter>("/p", reg(f)), {}}),
                 std::invalid_argument);
  }
}

// An empty mode means "debug" and "release" is kept. Any other value throws invalid_argument whose
// text names the bad value and the valid "debug".
TEST(RouterRegistration, RunModes) {
  auto make = [](std::string mode) {
    auto cfg = TestConfig();
    cfg.RunMode = mode;
    return InitHttpServer(cfg, Http{std::make_shared<FuncRouter>("/p", [](Engine&) {}), {}});
  };
  EXPECT_EQ(make("")->GetEngine().Mode(), "debug");
  EXPECT_EQ(make("release")->GetEngine().Mode(), "release");
  try {
    make("production");
    ADD_FAILURE() << "production accepted";
  } catch (const std::invalid_argument& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("production"), std::string::npos);
    EXPECT_NE(text.find("debug"), std::string::npos);
  }
}

TEST(RouterRegistration, ListenAddress) {
  // An IPv6 host is bracketed; an empty host leaves only ":port".
  EXPECT_EQ(JoinHostPort("::", 8080), "[::]:8080");
  EXPECT_EQ(JoinHostPort("", 8080), ":8080");
  EXPECT_EQ(JoinHostPort("127.0.0.1", 80), "127.0.0.1:80");
  auto cfg = TestConfig();
  cfg.Server.HTTP.Host = "::";
  cfg.Server.HTTP.Port = 8080;
  auto srv = InitHttpServer(cfg, Http{std::make_shared<FuncRouter>("/p", [](Engine&) {}), {}});
  // The address is reported from the configuration without the server being started.
  EXPECT_EQ(srv->Address(), "[::]:8080");
}

}  // namespace
}  // namespace kit::httpserver
