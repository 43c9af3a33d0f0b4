// The transport: keep-alive, the body and head limits, 100-continue, the request deadline, HEAD,
// a port that is taken, the graceful stop, clients that go away or half-close, and deep input.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include <boost/asio.hpp>

#include "kit/contextx/wait.h"
#include "kit/ginx/ginx.h"
#include "kit/httpserver/support.h"
#include "kit/json/reader.h"
#include "kit/wait.h"

namespace kit::httpserver {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::atomic<int> g_waiting{0};
// Requests of /p/gone whose Context ended before their minute was up.
std::atomic<int> g_gone_ended{0};

// Holds the handlers of /p/hold until the test lets them go (or their Context ends, or a minute
// passes): a request that blocks for as long as the test needs, and no longer.
struct Hold {
  std::mutex mu;
  std::condition_variable_any cv;
  bool released = false;
  int held = 0;
  void Reset() {
    std::lock_guard lk(mu);
    released = false;
    held = 0;
  }
  // True when released, false when ctx ended first.
  bool Wait(const contextx::Context& ctx) {
    auto [bounded, cancel] = contextx::WithTimeout(ctx, 60s);
    std::unique_lock lk(mu);
    ++held;
    cv.notify_all();
    bool got = contextx::Wait(bounded, cv, lk, [&] { return released; });
    --held;
    return got;
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  int Held() {
    std::lock_guard lk(mu);
    return held;
  }
};
Hold g_hold;

void ServerRoutes(Engine& e) {
  auto g = e.Group("/p");
  g.GET("/hello", [](Context& c) { ginx::ResSuccess(c, nlohmann::json{{"hello", "world"}}); });
  g.HEAD("/hello", [](Context& c) { ginx::ResSuccess(c, nlohmann::json{{"hello", "world"}}); });
  g.POST("/echo", [](Context& c) { c.Data(200, "application/octet-stream", c.Body()); });
  g.GET("/deadline", [](Context& c) {
    auto left = c.Ctx().Remaining();
    ginx::ResSuccess(c, nlohmann::json{{"has", left.has_value()},
                                       {"ms", left ? std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() : 0}});
  });
  g.GET("/gone", [](Context& c) {
    ++g_waiting;
    if (!contextx::SleepFor(c.Ctx(), 60s)) ++g_gone_ended;
    ginx::ResSuccess(c, nlohmann::json{{"full", true}});
  });
  g.GET("/pause", [](Context& c) {
    bool full = contextx::SleepFor(c.Ctx(), 300ms);
    ginx::ResSuccess(c, nlohmann::json{{"full", full}});
  });
  g.GET("/step/:n", [](Context& c) {
    bool full = contextx::SleepFor(c.Ctx(), 20ms);
    ginx::ResSuccess(c, nlohmann::json{{"full", full}, {"n", c.Param("n")}});
  });
  // Request input read by the kit's JSON reader, kept (copied) and written back: the body, and a
  // query value.
  g.POST("/deep", [](Context& c) {
    nlohmann::json v;
    ginx::ParseJSON(c, v);
    const nlohmann::json kept = v;
    ginx::ResSuccess(c, kept);
  });
  g.GET("/deep", [](Context& c) {
    try {
      ginx::ResSuccess(c, json::Parse(c.Query("query")));
    } catch (const json::DecodeError& e) {
      c.String(400, e.what());
    }
  });
  g.GET("/hold", [](Context& c) { ginx::ResSuccess(c, nlohmann::json{{"full", g_hold.Wait(c.Ctx())}}); });
  g.GET("/wait", [](Context& c) {
    // Blocks until the request's context ends, or 3 s.
    ++g_waiting;
    bool full = contextx::SleepFor(c.Ctx(), 3s);
    ginx::ResSuccess(c, nlohmann::json{{"full", full}});
  });
}

TEST(Server, KeepAliveServesManyRequestsOnOneConnection) {
  Running srv(TestConfig(), "/p", ServerRoutes);
  std::vector<Request> reqs(20, Request{"GET", "/p/hello", {}, {}});
  long connects = 0;
  auto replies = FetchKeepAlive(srv.Port(), reqs, &connects);
  for (auto& r : replies) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"hello":"world"})");
    EXPECT_EQ(r.Header("content-length"), "17");
    EXPECT_FALSE(r.Header("date").empty());
  }
  EXPECT_EQ(connects, 1);
}

// Raw requests on one connection: pipelined, and one that arrives in pieces right after a reply.
TEST(Server, PipelinedAndPartialRequestsOnOneConnection) {
  namespace net = boost::asio;
  Running srv(TestConfig(), "/p", ServerRoutes);
  net::io_context ioc;
  net::ip::tcp::socket sock(ioc);
  sock.connect({net::ip::make_address("127.0.0.1"), srv.Port()});
  const std::string get = "GET /p/hello HTTP/1.1\r\nHost: x\r\n\r\n";
  auto read_replies = [&](int n) {
    std::string all;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + kittest::kStateBound;
    while (std::chrono::steady_clock::now() < deadline) {
      std::size_t count = 0, pos = 0;
      while ((pos = all.find("{\"hello\":\"world\"}", pos)) != std::string::npos) {
        ++count;
        ++pos;
      }
      if (static_cast<int>(count) >= n) return all;
      boost::system::error_code ec;
      std::size_t got = sock.read_some(net::buffer(buf), ec);
      if (ec) break;
      all.append(buf, got);
    }
    return all;
  };
  net::write(sock, net::buffer(get + get + get));
  auto three = read_replies(3);
  EXPECT_EQ(std::count(three.begin(), three.end(), '{'), 3) << three;
  // The next request comes in two parts, the second after the server stopped waiting for it.
  std::string post = "POST /p/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhel";
  net::write(sock, net::buffer(post.substr(0, 20)));
  std::this_thread::sleep_for(50ms);
  net::write(sock, net::buffer(post.substr(20)));
  std::this_thread::sleep_for(50ms);
  net::write(sock, net::buffer(std::string("lo") + get));
  auto rest = read_replies(1);
  EXPECT_NE(rest.find("\r\n\r\nhello"), std::string::npos) << rest;
  EXPECT_NE(rest.find("{\"hello\":\"world\"}"), std::string::npos) << rest;
}

TEST(Server, HeadHasTheLengthButNoBody) {
  Running srv(TestConfig(), "/p", ServerRoutes);
  auto r = Fetch(srv.Port(), {"HEAD", "/p/hello", {}, {}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-length"), "17");
  EXPECT_EQ(r.body, "");
}

TEST(Server, BodyLimit) {
  auto cfg = TestConfig();
  cfg.Server.HTTP.MaxContentLength = 1000;
  Running srv(cfg, "/p", ServerRoutes);
  std::string ok(1000, 'a'), big(1001, 'b');
  auto r = Fetch(srv.Port(), {"POST", "/p/echo", {}, ok});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, ok);
  r = Fetch(srv.Port(), {"POST", "/p/echo", {}, big});
  EXPECT_EQ(r.status, 413);
  // A chunked body over the limit is refused while it is read.
  r = Fetch(srv.Port(), {"POST", "/p/echo", {"Transfer-Encoding: chunked"}, big});
  EXPECT_EQ(r.status, 413);
  // The server goes on serving.
  EXPECT_EQ(Get(srv.Port(), "/p/hello").status, 200);
}

// A header or trailer field, or a whole head or trailer, beyond its bound is answered 431 and
// ends only its own connection: the next client is served. 65 534 bytes is where the header
// container of the HTTP library gives up by throwing.
TEST(Server, HeadsAndTrailersBeyondTheirBoundsEndOnlyTheirConnection) {
  const std::string kGet = "GET /p/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  auto field = [&](const std::string& name, const std::string& value) {
    return kGet + name + ": " + value + "\r\n\r\n";
  };
  auto many = [](int n, std::size_t size) {
    std::string fields;
    for (int i = 0; i < n; ++i) fields += "X-" + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n";
    return fields;
  };
  auto trailer = [](const std::string& fields) {
    return "POST /p/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
           "5\r\nhello\r\n0\r\n" + fields + "\r\n";
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::size_t kField = 8 * 1024;  // the default bound of one field, name and value
  const std::vector<Case> cases = {
      {"value of 65533", field("X-Long", std::string(65533, 'a')), 431},
      {"value of 65534", field("X-Long", std::string(65534, 'a')), 431},
      {"value of 200000", field("X-Long", std::string(200000, 'a')), 431},
      {"name of 65533", field(std::string(65533, 'a'), "v"), 431},
      {"name of 65534", field(std::string(65534, 'a'), "v"), 431},
      {"name of 200000", field(std::string(200000, 'a'), "v"), 431},
      {"field at its bound", field("X-Long", std::string(kField - 6, 'a')), 200},
      {"field past its bound", field("X-Long", std::string(kField - 5, 'a')), 431},
      {"head past its bound", kGet + many(200, 6000) + "\r\n", 431},
      {"trailer field at its bound", trailer("X-Long: " + std::string(kField - 6, 'a') + "\r\n"), 200},
      {"trailer field of 200000", trailer("X-Long: " + std::string(200000, 'a') + "\r\n"), 431},
      {"trailer past the head's bound", trailer(many(200, 6000)), 431},
      {"trailer that never ends", trailer("X-Long: " + std::string(3 * 1024 * 1024, 'a')), 431},
  };
  Running srv(TestConfig(), "/p", ServerRoutes);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto reply = RawExchange(srv.Port(), tc.request, true);
    EXPECT_EQ(RawStatus(reply), tc.status) << reply.substr(0, 200);
    if (tc.status == 431) { EXPECT_NE(reply.find("431 Request Header Fields Too Large"), std::string::npos); }
    EXPECT_EQ(Get(srv.Port(), "/p/hello").status, 200);
  }

  // A field bound set above what the header container holds: the container's own limit refuses.
  auto cfg = TestConfig();
  cfg.Server.HTTP.MaxHeaderFieldLength = 200000;
  Running wide(cfg, "/p", ServerRoutes);
  for (const Case& tc : {Case{"value of 65533", field("X-Long", std::string(65533, 'a')), 200},
                         Case{"value of 65534", field("X-Long", std::string(65534, 'a')), 431},
                         Case{"name of 65534", field(std::string(65534, 'a'), "v"), 431}}) {
    SCOPED_TRACE("wide bound, " + tc.name);
    EXPECT_EQ(RawStatus(RawExchange(wide.Port(), tc.request, true)), tc.status);
    EXPECT_EQ(Get(wide.Port(), "/p/hello").status, 200);
  }
}

// The bodies of a raw stream of replies, in order; "?" for one that is not a whole 200.
std::vector<std::string> ReplyBodies(const std::string& stream) {
  std::vector<std::string> bodies;
  std::size_t at = 0;
  while (at < stream.size()) {
    auto end = stream.find("\r\n\r\n", at);
    auto len = stream.find("Content-Length: ", at);
    if (stream.compare(at, 15, "HTTP/1.1 200 OK") != 0 || end == std::string::npos || len > end) {
      bodies.push_back("?");
      break;
    }
    std::size_t n = std::stoul(stream.substr(len + 16, end - len - 16));
    bodies.push_back(stream.substr(end + 4, n));
    at = end + 4 + n;
  }
  return bodies;
}

// Requests written at once and then a half-close: every one is answered in full and in order
// before the connection closes, also those with a body. Many rounds, since the watch of the
// connection races with them.
TEST(Server, PipelinedRequestsBeforeAHalfCloseAreAllAnswered) {
  Running srv(TestConfig(), "/p", ServerRoutes);
  auto step = [](int n) { return "GET /p/step/" + std::to_string(n) + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
  auto stepped = [](int n) { return R"({"full":true,"n":")" + std::to_string(n) + R"("})"; };
  const std::string with_length = "POST /p/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  const std::string chunked =
      "POST /p/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nbye\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string requests;
    std::vector<std::string> bodies;
  };
  const std::vector<Case> cases = {
      {"two", step(1) + step(2), {stepped(1), stepped(2)}},
      {"three", step(1) + step(2) + step(3), {stepped(1), stepped(2), stepped(3)}},
      {"three with bodies", step(1) + with_length + chunked, {stepped(1), "hello", "bye"}},
  };
  for (const auto& tc : cases) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::string(tc.name) + ", round " + std::to_string(round));
      auto reply = RawExchange(srv.Port(), tc.requests, true);
      EXPECT_EQ(ReplyBodies(reply), tc.bodies) << reply;
    }
  }
}

// Input nested as deep as the JSON reader allows, in a body and in a query value, is read and
// written back on a handler's thread; one level more is refused.
TEST(Server, InputAsDeepAsTheReaderAllowsIsServed) {
  Running srv(TestConfig(), "/p", ServerRoutes);
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  auto encoded = [](int levels) {
    std::string q;
    for (int i = 0; i < levels; ++i) q += "%5B";
    for (int i = 0; i < levels; ++i) q += "%5D";
    return q;
  };
  for (int levels : {10000, 10001}) {
    SCOPED_TRACE(levels);
    const int status = levels <= 10000 ? 200 : 400;
    auto r = Fetch(srv.Port(), {"POST", "/p/deep", {"Content-Type: application/json"}, nested(levels)});
    EXPECT_EQ(r.status, status);
    if (status == 200) { EXPECT_EQ(r.body, nested(levels)); }
    r = Get(srv.Port(), "/p/deep?query=" + encoded(levels));
    EXPECT_EQ(r.status, status);
    if (status == 200) { EXPECT_EQ(r.body, nested(levels)); }
  }
}

TEST(Server, ExpectContinueGetsTheBody) {
  Running srv(TestConfig(), "/p", ServerRoutes);
  std::string body(3 * 1024 * 1024, 'x');
  auto r = Fetch(srv.Port(), {"POST", "/p/echo", {"Expect: 100-continue"}, body});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), body.size());
}

TEST(Server, RequestDeadlineFromTimeout) {
  auto cfg = TestConfig();
  cfg.Server.HTTP.Timeout = 1;
  Running srv(cfg, "/p", ServerRoutes);
  // The deadline is set once the request is in: what is left of it in the handler is at least
  // the second less the time the whole exchange took.
  auto start = std::chrono::steady_clock::now();
  auto r = Get(srv.Port(), "/p/deadline");
  const auto took = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(r.Json()["has"], true);
  EXPECT_GE(r.Json()["ms"].get<int>(), 1000 - took.count() - 1);
  EXPECT_LE(r.Json()["ms"].get<int>(), 1000);
  // Ended by the deadline, not held for its minute.
  g_hold.Reset();
  start = std::chrono::steady_clock::now();
  r = Get(srv.Port(), "/p/hold");
  EXPECT_EQ(r.Json()["full"], false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(Server, BlockingHandlersDoNotStallOthers) {
  Running srv(TestConfig(), "/p", ServerRoutes);
  g_hold.Reset();
  std::vector<std::future<Reply>> holds;
  std::future<Reply> hello;
  struct LetGo {
    ~LetGo() { g_hold.Release(); }
  } let_go;  // before the calls are waited for and the server stops, whatever fails
  for (int i = 0; i < 8; ++i) {
    holds.push_back(std::async(std::launch::async, [&] { return Get(srv.Port(), "/p/hold"); }));
  }
  ASSERT_TRUE(kittest::Eventually([] { return g_hold.Held() == 8; }));
  // Answered while the eight handlers still block, as they do until released.
  hello = std::async(std::launch::async, [&] { return Get(srv.Port(), "/p/hello"); });
  ASSERT_EQ(hello.wait_for(kittest::kStateBound), std::future_status::ready) << "stalled by blocking handlers";
  EXPECT_EQ(hello.get().status, 200);
  EXPECT_EQ(g_hold.Held(), 8);
  g_hold.Release();
  for (auto& h : holds) {
    auto r = h.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Json()["full"], true);
  }
}

TEST(Server, PortTakenFailsClearly) {
  Running first(TestConfig(), "/p", ServerRoutes);
  auto cfg = TestConfig();
  cfg.Server.HTTP.Port = first.Port();
  auto second = InitHttpServer(cfg, Http{std::make_shared<FuncRouter>("/p", ServerRoutes), {}});
  try {
    second->Start();
    ADD_FAILURE() << "second server bound a taken port";
  } catch (const ListenError& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("127.0.0.1:" + std::to_string(first.Port())), std::string::npos) << text;
    EXPECT_NE(text.find("bind"), std::string::npos) << text;
  }
  second->Stop();
}

TEST(Server, StopLetsRunningRequestsFinish) {
  auto srv = InitHttpServer(TestConfig(), Http{std::make_shared<FuncRouter>("/p", ServerRoutes), {}});
  srv->Start();
  auto port = srv->Port();
  int before = g_waiting;
  auto running = std::async(std::launch::async, [port] { return Get(port, "/p/wait"); });
  ASSERT_TRUE(kittest::Eventually([&] { return g_waiting != before; }));
  auto start = std::chrono::steady_clock::now();
  srv->Stop();
  // The running request was answered (its wait ran out), and Stop waited for it.
  auto r = running.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json()["full"], true);
  EXPECT_GT(std::chrono::steady_clock::now() - start, 1s);
  srv->Stop();  // idempotent
}

// A client that closes or resets its connection while its handler runs ends the request's
// Context, whether it goes at once or after the server has looked at the connection a few times;
// a reset does so after a pipelined next request too, and after a half-close behind one. The
// bytes of a pipelined request are not taken for a close, and a close behind a whole pipelined
// request is a half-close: the client still waits for its answers.
TEST(Server, AClientThatGoesAwayEndsItsRequestsContext) {
  namespace net = boost::asio;
  Running srv(TestConfig(), "/p", ServerRoutes);
  net::io_context ioc;
  struct Case {
    const char* name;
    bool reset;
    std::chrono::milliseconds before_close;
    bool pipelined;
    bool half_close = false;
  };
  for (const Case& tc : {Case{"close", false, 0ms, false}, Case{"reset", true, 0ms, false},
                         Case{"close later", false, 200ms, false}, Case{"reset later", true, 200ms, false},
                         Case{"reset after a pipelined request", true, 200ms, true},
                         Case{"reset after a half-close behind a pipelined request", true, 200ms, true, true}}) {
    SCOPED_TRACE(tc.name);
    net::ip::tcp::socket sock(ioc);
    sock.connect({net::ip::make_address("127.0.0.1"), srv.Port()});
    const int before = g_waiting, ended = g_gone_ended;
    net::write(sock, net::buffer(std::string("GET /p/gone HTTP/1.1\r\nHost: x\r\n\r\n")));
    ASSERT_TRUE(kittest::Eventually([&] { return g_waiting > before; }));
    std::this_thread::sleep_for(tc.before_close);
    if (tc.pipelined) {
      net::write(sock, net::buffer(std::string("GET /p/hello HTTP/1.1\r\nHost: x\r\n\r\n")));
      std::this_thread::sleep_for(tc.before_close);
      EXPECT_EQ(g_gone_ended.load(), ended);  // the next request is no close
    }
    if (tc.half_close) {
      sock.shutdown(net::socket_base::shutdown_send);
      std::this_thread::sleep_for(tc.before_close);
      EXPECT_EQ(g_gone_ended.load(), ended);  // nor is the half-close behind it
    }
    if (tc.reset) sock.set_option(net::socket_base::linger(true, 0));
    sock.close();
    kittest::Eventually([&] { return g_gone_ended != ended; });
    EXPECT_EQ(g_gone_ended.load(), ended + 1);
  }

  // A pipelined request behind a running one: both are answered, the first in full.
  net::ip::tcp::socket sock(ioc);
  sock.connect({net::ip::make_address("127.0.0.1"), srv.Port()});
  net::write(sock, net::buffer(std::string("GET /p/pause HTTP/1.1\r\nHost: x\r\n\r\n"
                                           "GET /p/hello HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string all;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + kittest::kStateBound;
  while (all.find("{\"hello\":\"world\"}") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    std::size_t got = sock.read_some(net::buffer(buf), ec);
    if (ec) break;
    all.append(buf, got);
  }
  EXPECT_NE(all.find("\"full\":true"), std::string::npos) << all;
  EXPECT_NE(all.find("{\"hello\":\"world\"}"), std::string::npos) << all;
}

}  // namespace
}  // namespace kit::httpserver
