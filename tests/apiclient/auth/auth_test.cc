// Service tokens on calls, against spm and core played by in-process servers.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "apiclient/apitransport/apitransport.h"
#include "kit/util/timex/time.h"
#include "platform.h"

namespace {

using namespace apitest;

TEST(ServiceToken, FetchedOnceForTenConcurrentCallersAndPutOnEveryCall) {
  Platform p(KeyPair("tenant"));
  p.spmUser.delay_ = 200ms;
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 10; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      std::string seen;
      // The calls' own metadata stays off the token call.
      auto st = p.Get(kit::contextx::WithOutgoingMetadata(Bg(), {{"x-request-project", "p1"}}), &seen);
      EXPECT_TRUE(st.ok()) << st.error_message();
      return seen;
    }));
  for (auto& c : calls) EXPECT_EQ(c.get(), "tenant-1");
  EXPECT_EQ(p.spmUser.Count(), 1u);
  EXPECT_EQ(p.spmUser.last_ak_, "ak-1");
  EXPECT_EQ(p.spmUser.last_sk_, "sk-secret-1");
  // The token call itself carries neither a token nor a project.
  auto fetch = p.spmUser.Calls()[0].metadata;
  EXPECT_EQ(fetch.count("authorization"), 0u);
  EXPECT_EQ(fetch.count("x-request-project"), 0u);
  for (auto& c : p.app.Calls()) EXPECT_EQ(c.metadata["authorization"], "tenant-1");
}

TEST(ServiceToken, ProjectKeyAsksCoreWithTheProject) {
  Platform p(KeyPair("project"));
  std::string seen;
  ASSERT_TRUE(p.Get(Bg(), &seen).ok());
  EXPECT_EQ(seen, "project-1");
  EXPECT_EQ(p.spmUser.Count(), 0u);
  auto calls = p.app.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "/core.AppService/GetToken");
  EXPECT_EQ(calls[0].metadata["x-request-project"], "p9");
  EXPECT_EQ(calls[0].metadata.count("authorization"), 0u);
}

TEST(ServiceToken, RefetchedAtExpiryNotBefore) {
  const int64_t expires = 2000000000;
  Platform p(KeyPair("tenant"));
  p.spmUser.answer_ = IssueTokens("t", expires);
  {
    kit::timex::ScopedClock clock(std::chrono::system_clock::from_time_t(expires - 10));
    std::string seen;
    ASSERT_TRUE(p.Get(Bg(), &seen).ok());
    ASSERT_TRUE(p.Get(Bg(), &seen).ok());
    EXPECT_EQ(seen, "t1");
    EXPECT_EQ(p.spmUser.Count(), 1u);
  }
  {
    // ExpiresAt equal to the current second: a new token.
    kit::timex::ScopedClock clock(std::chrono::system_clock::from_time_t(expires));
    std::string seen;
    ASSERT_TRUE(p.Get(Bg(), &seen).ok());
    EXPECT_EQ(seen, "t2");
    EXPECT_EQ(p.spmUser.Count(), 2u);
  }
  // A token that is already expired when fetched is fetched again for every call.
  kit::timex::ScopedClock later(std::chrono::system_clock::from_time_t(expires + 100));
  p.spmUser.answer_ = IssueTokens("old", 0);
  ASSERT_TRUE(p.Get(Bg()).ok());
  ASSERT_TRUE(p.Get(Bg()).ok());
  EXPECT_EQ(p.spmUser.Count(), 4u);
}

TEST(ServiceToken, RefusedTokenIsDroppedAndTheNextCallFetchesAFreshOne) {
  Platform p(KeyPair("tenant"));
  p.app.refuse_ = "tenant-1";
  auto st = p.Get(Bg());
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  std::string seen;
  ASSERT_TRUE(p.Get(Bg(), &seen).ok());
  EXPECT_EQ(seen, "tenant-2");
  ASSERT_TRUE(p.Get(Bg(), &seen).ok());
  EXPECT_EQ(seen, "tenant-2");
  EXPECT_EQ(p.spmUser.Count(), 2u);
}

TEST(ServiceToken, CallersOwnAuthorizationIsKept) {
  Platform p(KeyPair("tenant"));
  std::string seen;
  ASSERT_TRUE(p.Get(kit::contextx::WithOutgoingMetadata(Bg(), {{"authorization", "user-token"}}), &seen).ok());
  EXPECT_EQ(seen, "user-token");
  EXPECT_EQ(p.spmUser.Count(), 0u);
  // An empty one does not count: the service token goes instead.
  ASSERT_TRUE(p.Get(kit::contextx::WithOutgoingMetadata(Bg(), {{"authorization", ""}}), &seen).ok());
  EXPECT_EQ(seen, "tenant-1");
}

TEST(ServiceToken, FailuresFailTheCallBeforeItIsSent) {
  struct Case {
    const char* name;
    std::string type;
    TokenAnswer answer;
    std::string want;
  } cases[] = {
      {"type differs in case", "Tenant", nullptr, "未知ak、sk类型"},
      {"empty type", "", nullptr, "未知ak、sk类型"},
      {"refused key pair", "tenant",
       [](const ::api::TokenRequest&, ::api::Response* r) {
         r->set_status(false);
         r->set_info("bad key");
         r->set_detail("no such ak");
         return grpc::Status::OK;
       },
       "响应token不成功, bad key no such ak"},
      {"token service error", "tenant",
       [](const ::api::TokenRequest&, ::api::Response*) { return grpc::Status(grpc::StatusCode::INTERNAL, "down"); },
       "请求token错误, rpc error: code = Internal desc = down"},
      {"result not a token", "tenant",
       [](const ::api::TokenRequest&, ::api::Response* r) {
         r->set_status(true);
         r->set_result("not json");
         return grpc::Status::OK;
       },
       "解析 token 请求结果错误, "},
  };
  for (const auto& c : cases) {
    Platform p(KeyPair(c.type));
    if (c.answer) p.spmUser.answer_ = c.answer;
    auto st = p.Get(Bg());
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << c.name;
    EXPECT_NE(st.error_message().find(c.want), std::string::npos) << c.name << ": " << st.error_message();
    EXPECT_EQ(p.app.Count(), 0u) << c.name << ": nothing is sent";
    try {
      p.tokens->Token(Bg());
      ADD_FAILURE() << c.name;
    } catch (const kit::errors::ResponseError& e) {
      EXPECT_EQ(e.Message().rfind(c.want, 0), 0u) << c.name << ": " << e.Message();
      EXPECT_EQ(e.Code(), 0);
      EXPECT_EQ(e.StatusCode(), 0);
    }
  }
}

TEST(ServiceToken, StreamsFailBeforeSendingWhenNoTokenCanBeHad) {
  Platform p(KeyPair("nobody"));
  auto backup = p.core.client->GetBackupServiceClient();
  {
    auto s = backup->OpenStream(Bg());
    ::api::Response resp;
    auto writer = s.stub->Upload(s.context.get(), &resp);
    ::core::UploadFileRequest chunk;
    chunk.set_data("abc");
    EXPECT_FALSE(writer->Write(chunk));
    writer->WritesDone();
    auto st = writer->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_NE(st.error_message().find("未知ak、sk类型"), std::string::npos) << st.error_message();
  }
  {
    auto s = backup->OpenStream(Bg());
    auto reader = s.stub->Download(s.context.get(), ::api::GetOrDeleteRequest{});
    ::core::DownloadFileResponse chunk;
    EXPECT_FALSE(reader->Read(&chunk));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
}

TEST(ServiceToken, HealthChecksAndOwnTokensWorkWhileTheTokenServiceIsAway) {
  Platform p(KeyPair("tenant", 3), /*with_spm=*/false);
  std::string seen;
  ASSERT_TRUE(p.Get(kit::contextx::WithOutgoingMetadata(Bg(), {{"authorization", "user-token"}}), &seen).ok());
  EXPECT_EQ(seen, "user-token");
  auto st = p.Get(Bg());
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_NE(st.error_message().find("请求token错误, rpc error: code = DeadlineExceeded"), std::string::npos)
      << st.error_message();
}

// No token service registered: a fetch would wait for one up to the token calls' own time-out
// (60 s here). Each caller waits only within its own context, whether it is fetching the token or
// waiting for another caller's fetch.
TEST(ServiceToken, AWaitForATokenEndsWithTheCallersOwnContext) {
  Platform p(KeyPair("tenant", 60), /*with_spm=*/false);
  auto [first, cancelFirst] = kit::contextx::WithCancel(Bg());
  auto fetching = std::async(std::launch::async, [&, ctx = first] { return p.Get(ctx); });
  ASSERT_EQ(fetching.wait_for(300ms), std::future_status::timeout);

  auto [second, cancelSecond] = kit::contextx::WithTimeout(Bg(), 300ms);
  auto waiting = std::async(std::launch::async, [&, ctx = second] { return p.Get(ctx); });
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready) << "held by the other caller's fetch";
  EXPECT_FALSE(waiting.get().ok());
  EXPECT_EQ(fetching.wait_for(0s), std::future_status::timeout);

  cancelFirst();
  ASSERT_EQ(fetching.wait_for(30s), std::future_status::ready) << "the caller waited past its own context";
  auto st = fetching.get();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_NE(st.error_message().find("请求token错误, rpc error: code = Canceled desc = context canceled"),
            std::string::npos)
      << st.error_message();
  cancelSecond();
  EXPECT_EQ(p.app.Count(), 0u);
}

// The fetch that callers share is no caller's own: the one that started it may leave, and the
// others still get the token when the token service answers.
TEST(ServiceToken, WaitersGetTheTokenWhenTheCallerThatStartedTheFetchLeaves) {
  Platform p(KeyPair("tenant"));
  p.spmUser.delay_ = 600ms;
  auto [starter, cancelStarter] = kit::contextx::WithCancel(Bg());
  auto started = std::async(std::launch::async, [&, ctx = starter] { return p.Get(ctx); });
  ASSERT_TRUE(Eventually([&] { return p.spmUser.Count() == 1; })) << "the fetch never reached the token service";
  std::vector<std::future<std::string>> waiters;
  std::vector<kit::contextx::WithCancelResult> contexts;
  for (int i = 0; i < 4; ++i) {
    contexts.push_back(kit::contextx::WithTimeout(Bg(), 20s));
    waiters.push_back(std::async(std::launch::async, [&, ctx = contexts.back().ctx] {
      std::string seen;
      auto st = p.Get(ctx, &seen);
      EXPECT_TRUE(st.ok()) << st.error_message();
      return seen;
    }));
  }
  std::this_thread::sleep_for(300ms);
  cancelStarter();
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready) << "the starter waited past its own context";
  EXPECT_NE(started.get().error_message().find("context canceled"), std::string::npos);
  for (auto& w : waiters) EXPECT_EQ(w.get(), "tenant-1");
  EXPECT_EQ(p.spmUser.Count(), 1u);
  for (auto& c : contexts) c.cancel();
}

// Every caller gives up before the token service answers; the token it then issues is kept, so
// the callers after the answer have it at once, and no caller starts a fetch of its own beside the
// one under way.
TEST(ServiceToken, CallersShorterThanTheTokenServiceGetTheTokenOnceItAnswered) {
  Platform p(KeyPair("tenant"));
  p.spmUser.delay_ = 300ms;
  using SteadyClock = std::chrono::steady_clock;
  std::atomic<SteadyClock::rep> answered{0};
  p.spmUser.answer_ = [issue = IssueTokens("tenant-", 4102444800), &answered](const ::api::TokenRequest& req,
                                                                          ::api::Response* resp) {
    auto st = issue(req, resp);
    SteadyClock::rep none = 0;
    answered.compare_exchange_strong(none, SteadyClock::now().time_since_epoch().count());
    return st;
  };
  struct Outcome {
    SteadyClock::time_point start;
    bool ok;
    std::string error;
  };
  std::mutex mu;
  std::vector<Outcome> outcomes;
  // The callers go on until well after the answer reached the client, however slow the machine.
  const auto deadline = SteadyClock::now() + 30s;
  const auto answer = [&] { return SteadyClock::time_point{SteadyClock::duration(answered.load())}; };
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      while (SteadyClock::now() < deadline) {
        const bool after = answered.load() != 0;
        if (after && SteadyClock::now() > answer() + 1500ms) break;
        // Shorter than the token service before its answer; after it, a caller that fetched
        // again would show in the count of fetches, so a slow machine needs no short bound.
        auto [ctx, cancel] = kit::contextx::WithTimeout(Bg(), after ? 10s : 200ms);
        const auto start = SteadyClock::now();
        auto st = p.Get(ctx);
        cancel();
        std::lock_guard lock(mu);
        outcomes.push_back({start, st.ok(), st.error_message()});
      }
    });
  for (auto& c : callers) c.join();
  ASSERT_NE(answered.load(), 0) << "no token was issued";
  std::size_t after = 0;
  for (const auto& o : outcomes) {
    if (o.start < answer() + 1s) continue;  // the answer is on its way to the client
    ++after;
    EXPECT_TRUE(o.ok) << o.error;
  }
  EXPECT_GT(after, 0u);
  EXPECT_EQ(p.spmUser.Count(), 1u);
}

// The token client's stop ends a fetch under way and every wait for it, however long the callers
// would wait; later callers fail at once.
TEST(ServiceToken, TheTokenClientsStopEndsTheFetch) {
  Platform p(KeyPair("tenant", 60), /*with_spm=*/false);
  auto waiting = std::async(std::launch::async, [&] { return p.Get(Bg()); });
  ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  p.tokens->Stop();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "the fetch outlived the token client's stop";
  EXPECT_EQ(waiting.get().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_THROW(p.tokens->Token(Bg()), kit::errors::ResponseError);
  EXPECT_EQ(p.app.Count(), 0u);
}

// The first fetch makes the token service's connection, and that reads the registry: with etcd
// no longer answering, the fetch still ends within its own bound (2 s here), and the token
// client's stop ends it at once. The registry's own limit, 10 s, is what a hang shows.
TEST(ServiceToken, ARegistryThatStopsAnsweringHoldsTheFetchOnlyWithinItsBound) {
  std::string endpoint = RequiredEnv("TEST_ETCD_ENDPOINTS");
  if (endpoint.rfind("http://", 0) == 0) endpoint = endpoint.substr(7);
  const auto colon = endpoint.rfind(':');
  const auto cfg = KeyPair("tenant", 2);
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "the token client stops" : "nobody stops it");
    TcpProxy proxy(endpoint.substr(0, colon), std::stoi(endpoint.substr(colon + 1)));
    kit::etcd::Config c;
    c.Endpoints = {proxy.Address()};
    c.DialTimeout = 5;
    auto etcd = kit::etcd::Client::Connect(Bg(), c);
    const std::string prefix = "/" + UniqueName("apitest");
    auto registry = std::make_shared<apiclient::conn::Registry>(etcd, prefix);
    auto tokens = apiclient::auth::NewClient(cfg);
    auto spm = apiclient::spm::NewClient(cfg, registry, {}, {});
    tokens->SetClient(spm.client, nullptr);
    proxy.Arm(TcpProxy::Fault::kHold, prefix);  // the registry read goes out, and no answer comes back
    const auto start = std::chrono::steady_clock::now();
    auto caller = std::async(std::launch::async, [&] {
      try {
        tokens->Token(Bg());  // a caller with no bound of its own
        return std::string("a token");
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
    ASSERT_TRUE(Eventually([&] { return proxy.Applied() == 1; })) << "the registry read never reached etcd";
    if (stop) {
      const auto stopping = std::chrono::steady_clock::now();
      tokens->Stop();
      EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s) << "the stop waited for the registry";
    }
    ASSERT_EQ(caller.wait_for(30s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 7s) << "the caller waited past the fetch's bound";
    EXPECT_NE(caller.get(), "a token");
    tokens->Stop();
    spm.cleanup();
  }
}

TEST(ServiceToken, CredentialNeedsTheCallsRequestInformation) {
  Platform p(KeyPair("tenant"));
  try {
    p.cred->GetRequestMetadata(Bg(), {});
    FAIL();
  } catch (const kit::errors::ResponseError& e) {
    EXPECT_EQ(e.Message(), "客户端上下文错误");
  }
  EXPECT_FALSE(p.cred->RequireTransportSecurity());
  for (const char* exempt : {"/spm.UserService/GetToken", "/core.AppService/GetToken", "/grpc.health.v1.Health/Watch"}) {
    auto ctx = apiclient::conn::WithRequestInfo(Bg(), {exempt});
    EXPECT_TRUE(p.cred->GetRequestMetadata(ctx, {}).empty()) << exempt;
  }
  EXPECT_EQ(p.spmUser.Count(), 0u);
  auto md = p.cred->GetRequestMetadata(apiclient::conn::WithRequestInfo(Bg(), {"/core.LogService/Get"}), {});
  EXPECT_EQ(md, (StringMap{{"Authorization", "tenant-1"}}));
}

TEST(HttpToken, HeadersOfTheTransportThenServiceTypeThenBearerToken) {
  Platform p(KeyPair("tenant"));
  auto rest = p.core.client->GetRestClient();
  apiclient::apitransport::Transport tr;
  tr.ReqHeader = {{"Request-Type", "user"}, {"x-request-project", "p1"}};
  rest->Do(apiclient::apitransport::NewClientContext(Bg(), tr), {});
  auto r = p.coreHttp.Requests().back();
  EXPECT_EQ(r.headers["request-type"], "service");
  EXPECT_EQ(r.headers["x-request-project"], "p1");
  EXPECT_EQ(r.headers["authorization"], "Bearer tenant-1");

  // A caller's Authorization is kept and no token is fetched for it.
  Platform q(KeyPair("tenant"));
  tr.ReqHeader = {{"Authorization", "Bearer user"}};
  q.core.client->GetRestClient()->Do(apiclient::apitransport::NewClientContext(Bg(), tr), {});
  EXPECT_EQ(q.coreHttp.Requests().back().headers["authorization"], "Bearer user");
  EXPECT_EQ(q.spmUser.Count(), 0u);
}

TEST(HttpToken, NoClientTransportOrNoTokenFailsBeforeSending) {
  Platform p(KeyPair("nobody"));
  auto handler = p.cred->HttpToken()([](const Context&, apiclient::conn::HttpRequest&) -> apiclient::conn::HttpReply {
    ADD_FAILURE() << "must not be sent";
    return {};
  });
  apiclient::conn::HttpRequest req;
  try {
    handler(Bg(), req);
    FAIL();
  } catch (const kit::errors::ResponseError& e) {
    EXPECT_EQ(e.Message(), "客户端上下文错误");
  }
  try {
    p.core.client->GetRestClient()->Do(Bg(), {});
    FAIL();
  } catch (const kit::errors::ResponseError& e) {
    EXPECT_EQ(e.Message(), "未知ak、sk类型");
  }
  EXPECT_TRUE(p.coreHttp.Requests().empty());
}

TEST(HttpToken, UnauthorizedAnswerDropsTheToken) {
  Platform p(KeyPair("tenant"));
  p.http = [](const SeenRequest& r) {
    return r.headers.at("authorization") == "Bearer tenant-1" ? HttpAnswer(401, R"({"code":401,"message":"令牌失效"})")
                                                               : HttpAnswer(200, "{}");
  };
  auto rest = p.core.client->GetRestClient();
  EXPECT_THROW(rest->Do(Bg(), {}), kit::errors::ResponseError);
  EXPECT_NO_THROW(rest->Do(Bg(), {}));
  EXPECT_EQ(p.coreHttp.Requests().back().headers["authorization"], "Bearer tenant-2");
}

TEST(ServiceToken, SecretsStayOutOfTheLog) {
  LogCapture log;
  {
    Platform p(KeyPair("tenant"));
    ASSERT_TRUE(p.Get(Bg()).ok());
    p.core.client->GetRestClient()->Do(Bg(), {});
  }
  std::string text = log.Text();
  EXPECT_NE(text.find("core grpc client cc, "), std::string::npos);
  EXPECT_NE(text.find("core http client createConn, "), std::string::npos);
  for (const char* secret : {"sk-secret-1", "ak-1", "tenant-1"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

}  // namespace
