// The HTTP client against a tiny HTTP server registered in the real etcd.
#include <gtest/gtest.h>

#include "apiclient/conn/rest_conn.h"
#include "support.h"

namespace {

using namespace apitest;
using apiclient::conn::CreateRestConn;
using apiclient::conn::HttpRequest;

// Runs f and returns the ResponseError it throws. Any other exception passes through. If f returns
// normally, a test failure is recorded and a default error returned.
template <class F>
kit::errors::ResponseError ErrorOf(F f) {
  try {
    f();
  } catch (const kit::errors::ResponseError& e) {
    return e;
  }
  ADD_FAILURE() << "no ResponseError";
  return {};
}

// The instance also lists a grpc endpoint, yet the request must reach the http one. Each
// middleware receives the next handler and may change the request before passing it on. The
// context it sees carries the client transport.
TEST(RestConn, SendsToTheRegisteredHttpEndpointThroughTheMiddlewares) {
  auto name = UniqueName("rest");
  HttpServer server([](const SeenRequest&) { return HttpAnswer(200, R"({"ok":1})"); });
  Instance in(name, {"grpc://127.0.0.1:1", server.Endpoint()});
  std::vector<std::string> order;
  apiclient::conn::HttpMiddleware mark = [&](apiclient::conn::HttpHandler next) {
    return [&, next](const Context& ctx, HttpRequest& req) {
      order.push_back("mark");
      EXPECT_NE(apiclient::conn::ClientTransportFrom(ctx), nullptr);
      req.Headers["X-Mark"] = "1";
      return next(ctx, req);
    };
  };
  auto rest = CreateRestConn(name, Settings(), NewRegistry(), {mark});
  nlohmann::json args = {{"a", "<b>"}};
  // Invoke sends args as the JSON body and parses the answer, so the number 1 comes back as 1.0.
  auto v = rest->Invoke(Bg(), "POST", "/api/v1/x?q=1", &args);
  EXPECT_EQ(v["ok"], 1.0);
  ASSERT_EQ(server.Requests().size(), 1u);
  auto r = server.Requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/x?q=1");
  EXPECT_EQ(r.headers["x-mark"], "1");
  EXPECT_EQ(r.body, R"({"a":"\u003cb\u003e"})");
  EXPECT_EQ(order, std::vector<std::string>{"mark"});
}

// Do returns the reply for statuses below 300, here 299. From 300 up it throws ResponseError: a
// JSON error body gives code and message, otherwise the raw text becomes the message with code 0.
TEST(RestConn, ErrorAnswersBecomeResponseErrors) {
  auto name = UniqueName("rest");
  HttpServer server([](const SeenRequest& r) {
    if (r.target == "/404") return HttpAnswer(404, R"({"code":100030002,"message":"资源不存在"})");
    if (r.target == "/502") return HttpAnswer(502, "upstream down", "text/plain");
    if (r.target == "/299") return HttpAnswer(299, "fine");
    if (r.target == "/300") return HttpAnswer(300, "");
    // The head promises more body than comes.
    return std::string("HTTP/1.1 500 X\r\nContent-Length: 100\r\n\r\npartial");
  });
  Instance in(name, {server.Endpoint()});
  auto rest = CreateRestConn(name, Settings(), NewRegistry(), {});
  auto get = [&](const std::string& path) {
    HttpRequest req;
    req.Path = path;
    return rest->Do(Bg(), req);
  };
  EXPECT_EQ(get("/299").Body, "fine");
  auto e404 = ErrorOf([&] { get("/404"); });
  EXPECT_EQ(e404.Code(), 100030002);
  EXPECT_EQ(e404.Message(), "资源不存在");
  EXPECT_EQ(e404.StatusCode(), 404);
  auto e502 = ErrorOf([&] { get("/502"); });
  EXPECT_EQ(e502.Code(), 0);
  EXPECT_EQ(e502.Message(), "upstream down");
  EXPECT_EQ(e502.StatusCode(), 502);
  auto e300 = ErrorOf([&] { get("/300"); });
  EXPECT_EQ(e300.Message(), "");
  EXPECT_EQ(e300.StatusCode(), 300);
  // /cut falls to the last answer, which declares 100 body bytes but sends 7. Reading fails, the
  // message starts with the fixed prefix and the status is 0.
  auto cut = ErrorOf([&] { get("/cut"); });
  EXPECT_EQ(cut.Message().rfind("未知原因,解析响应错误,", 0), 0u) << cut.Message();
  EXPECT_EQ(cut.StatusCode(), 0);
}

// With no instance, or none passing the metadata filter, Do throws at once with status 503 and the
// server receives no request.
TEST(RestConn, NoNodeFailsAtOnce) {
  auto rest = CreateRestConn(UniqueName("rest"), Settings(60), NewRegistry(), {});
  auto e = ErrorOf([&] { rest->Do(Bg(), HttpRequest{}); });
  EXPECT_EQ(e.StatusCode(), 503);

  auto name = UniqueName("rest");
  HttpServer server([](const SeenRequest&) { return HttpAnswer(200, "{}"); });
  Instance in(name, {server.Endpoint()}, {{"zone", "b"}});
  auto cfg = Settings(60);
  cfg.Metadata = {{"zone", "a"}};
  auto filtered = CreateRestConn(name, cfg, NewRegistry(), {});
  EXPECT_EQ(ErrorOf([&] { filtered->Do(Bg(), HttpRequest{}); }).StatusCode(), 503);
  EXPECT_TRUE(server.Requests().empty());
}

// An exception of an unexpected type thrown inside a middleware comes back as a ResponseError with
// status 500.
TEST(RestConn, UnexpectedMiddlewareFailureIsAnInternalError) {
  auto name = UniqueName("rest");
  HttpServer server([](const SeenRequest&) { return HttpAnswer(200, "{}"); });
  Instance in(name, {server.Endpoint()});
  apiclient::conn::HttpMiddleware boom = [](apiclient::conn::HttpHandler) -> apiclient::conn::HttpHandler {
    return [](const Context&, HttpRequest&) -> apiclient::conn::HttpReply { throw std::out_of_range("boom"); };
  };
  auto rest = CreateRestConn(name, Settings(), NewRegistry(), {boom});
  auto e = ErrorOf([&] { rest->Do(Bg(), HttpRequest{}); });
  EXPECT_EQ(e.StatusCode(), 500);
}

// Settings(1) limits the whole request to 1 s. The server sleeping 1.5 s makes Do throw
// TransportError, not ResponseError.
TEST(RestConn, TimeoutBoundsTheWholeRequest) {
  auto name = UniqueName("rest");
  HttpServer server([](const SeenRequest&) {
    std::this_thread::sleep_for(1500ms);
    return HttpAnswer(200, "{}");
  });
  Instance in(name, {server.Endpoint()});
  auto rest = CreateRestConn(name, Settings(1), NewRegistry(), {});
  EXPECT_THROW(rest->Do(Bg(), HttpRequest{}), apiclient::conn::TransportError);
}

}  // namespace
