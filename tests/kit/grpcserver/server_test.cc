// Error translation, recovery, limits, deadlines and the extra services of the gRPC server.
#include <gtest/gtest.h>

#include <thread>

#include "apiclient/apicontext/apicontext.h"
#include "apiclient/metadata/metadata.h"
#include "grpc_fixture.h"
#include "kit/errors/errors.h"
#include "kit/grpcserver/status.h"
#include "kit/httpserver/panic.h"

namespace {

using namespace grpctest;
namespace gs = kit::grpcserver;
namespace errors = kit::errors;

// Throws what the test puts into the request's id: a ResponseError by code, or a plain error.
void Fail(const api::UpdateRequest& req) {
  // Fail picks what to throw from the request id alone: each named id throws its own kind of
  // error, and any other id throws a PlainError whose text is the id itself, which the "boom" and
  // "err-N" cases depend on.
  const std::string& id = req.id();
  if (id == "timeout") throw errors::New400Response(130010028, "发送grpc请求响应超时");
  // The JSON parameters fill the catalogue's {{.id}} placeholder, while the %s argument forms the
  // record's own message, so info and detail are built from two different templates.
  if (id == "template") throw errors::New400ErrResponse(130030011, nlohmann::json{{"id", "x1"}}, "驱动实例%s不存在", "x1");
  // The zh catalogue maps 130030012 to an empty string, so for this wrapped error the info falls
  // back to the cause's text.
  if (id == "wrapped") throw errors::Wrap400Err(std::make_exception_ptr(errors::PlainError("cause text")), 130030012);
  // Only zh.yaml lists 130010030, which lets the tests check that an "en" call gets no text from
  // the Chinese catalogue.
  if (id == "zh-only") throw errors::New400Response(130010030, "记录消息");
  // A Panic is recovered as an INTERNAL status rather than translated into a Response.
  if (id == "panic") throw kit::httpserver::Panic("index out of range");
  // A standard logic error is handled like a panic, as CrashesAreNotTranslatedButRecovered checks.
  if (id == "logic") throw std::out_of_range("vector");
  throw errors::PlainError(id);
}

class TranslationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zh texts end in "(目录)", so an expectation can tell catalogue text from the record's own
    // message; 130030012 maps to an empty string on purpose.
    dir_.Write("zh.yaml", "130010028: 发送grpc请求响应超时(目录)\n130030011: 驱动实例{{.id}}不存在(目录)\n130030012: \"\"\n130010030: 目录消息\n");
    // The en catalogue has no entry for 130030012 or 130010030.
    dir_.Write("en.yaml", "130010028: grpc request timed out\n130030011: driver instance {{.id}} not found\n");
    kit::config::Config cfg;
    cfg.LocaleDir = dir_.Path();
    srv_ = Start(cfg);
    // The handler is replaced after start-up; an "ok" id echoes the request data as a successful
    // result, and every other id goes through Fail.
    srv_->svc().change = [](const Context&, const api::UpdateRequest& req, api::Response& out) {
      if (req.id() == "ok") {
        out.set_status(true);
        out.set_result(req.data());
        return;
      }
      Fail(req);
    };
  }

  grpc::Status Call(const std::string& id, const std::string& lang, api::Response* res, std::string data = {}) {
    grpc::ClientContext ctx;
    // The "lang" entry is added only when lang is non-empty, so an empty lang tests the server's
    // default language, which the cases show to be zh.
    if (!lang.empty()) ctx.AddMetadata("lang", lang);
    api::UpdateRequest req;
    req.set_id(id);
    req.set_data(std::move(data));
    // Even when the handler throws, the translated error arrives in *res and the returned status
    // is OK.
    return srv_->stub->ChangeCommand(&ctx, req, res);
  }

  TempDir dir_;
  std::unique_ptr<Started> srv_;
};

TEST_F(TranslationTest, ErrorsBecomeResponsesInTheCallersLanguage) {
  // info holds the catalogue text in the caller's language and detail holds the record's own
  // message; a language with no catalogue file, such as "fr" or "en-US", gives code 400 with the
  // untranslated message.
  struct Case {
    const char* id;
    const char* lang;
    int code;
    std::string info;
    std::string detail;
  } cases[] = {
      {"timeout", "", 130010028, "发送grpc请求响应超时(目录)", "发送grpc请求响应超时"},
      {"timeout", "zh", 130010028, "发送grpc请求响应超时(目录)", "发送grpc请求响应超时"},
      {"timeout", "en", 130010028, "grpc request timed out", "发送grpc请求响应超时"},
      {"timeout", "fr", 400, "发送grpc请求响应超时", "发送grpc请求响应超时"},
      {"timeout", "en-US", 400, "发送grpc请求响应超时", "发送grpc请求响应超时"},
      {"template", "en", 130030011, "driver instance x1 not found", "驱动实例x1不存在"},
      {"template", "", 130030011, "驱动实例x1不存在(目录)", "驱动实例x1不存在"},
      // An empty catalogue text gives the record's message (here the cause's text).
      {"wrapped", "zh", 130030012, "cause text", "cause text"},
      // The call's own catalogue only: no fall-back to the Chinese one.
      {"zh-only", "en", 130010030, "记录消息", "记录消息"},
      {"zh-only", "zh", 130010030, "目录消息", "记录消息"},
      // A foreign error is a bad request; no catalogue holds 400.
      {"boom", "en", 400, "boom", "boom"},
      {"boom", "", 400, "boom", "boom"},
  };
  for (const auto& c : cases) {
    api::Response res;
    grpc::Status st = Call(c.id, c.lang, &res);
    // A translated failure travels inside the reply with status false, not as a gRPC error.
    ASSERT_TRUE(st.ok()) << c.id << " " << c.lang << ": " << st.error_message();
    EXPECT_FALSE(res.status()) << c.id << " " << c.lang;
    EXPECT_EQ(res.code(), c.code) << c.id << " " << c.lang;
    EXPECT_EQ(res.info(), c.info) << c.id << " " << c.lang;
    EXPECT_EQ(res.detail(), c.detail) << c.id << " " << c.lang;
    // A failed reply carries no result and a count of zero.
    EXPECT_TRUE(res.result().empty());
    EXPECT_EQ(res.count(), 0);
  }
}

TEST_F(TranslationTest, QuotesInResultsAreRestoredAndOtherRepliesLeftAlone) {
  api::Response res;
  // The echoed data contains "u+0027" sequences, including two in a row, which the server rewrites
  // in api::Response results.
  ASSERT_TRUE(Call("ok", "", &res, R"({"a":"it u+0027s","b":"u+0027u+0027"})").ok());
  EXPECT_TRUE(res.status());
  EXPECT_EQ(res.result(), R"({"a":"it 's","b":"''"})");

  // The health handler is swapped on the running server, so the next HealthCheck uses it.
  srv_->svc().health = [](const Context&, const driver::HealthCheckRequest&, driver::HealthCheckResponse& out) {
    out.set_status(driver::HealthCheckResponse::NOT_SERVING);
    out.add_errors()->set_message("u+0027");
  };
  grpc::ClientContext ctx;
  driver::HealthCheckRequest req;
  driver::HealthCheckResponse hres;
  ASSERT_TRUE(srv_->stub->HealthCheck(&ctx, req, &hres).ok());
  EXPECT_EQ(hres.status(), driver::HealthCheckResponse::NOT_SERVING);
  ASSERT_EQ(hres.errors_size(), 1);
  // The rewrite applies only to the result of an api::Response, so the health error message keeps
  // the literal sequence.
  EXPECT_EQ(hres.errors(0).message(), "u+0027");
}

// When a HealthCheck handler fails, the bytes on the wire are an api::Response rather than a
// HealthCheckResponse, so the raw reply is read and parsed as api::Response.
TEST_F(TranslationTest, AFailedCallOfAnotherAnswerTypeCarriesTheResponseOnTheWire) {
  srv_->svc().health = [](const Context&, const driver::HealthCheckRequest&, driver::HealthCheckResponse&) {
    throw errors::New400Response(130010028, "发送grpc请求响应超时");
  };
  std::string raw;
  // An empty body is the encoding of a default HealthCheckRequest.
  ASSERT_TRUE(RawUnary(srv_->channel, "/driver.DriverService/HealthCheck", "", &raw).ok());
  api::Response res;
  ASSERT_TRUE(res.ParseFromString(raw));
  EXPECT_FALSE(res.status());
  EXPECT_EQ(res.code(), 130010028);
  // No lang metadata was sent, so the zh catalogue text is used.
  EXPECT_EQ(res.info(), "发送grpc请求响应超时(目录)");
}

TEST_F(TranslationTest, CrashesAreNotTranslatedButRecovered) {
  for (const char* id : {"panic", "logic"}) {
    api::Response res;
    grpc::Status st = Call(id, "", &res);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << id;
    EXPECT_EQ(st.error_message(), "unknown request error") << id;
    // The reason is read back from the status details, where the server stores it for crashes.
    EXPECT_EQ(gs::ReasonOf(st), "UNKNOWN") << id;
  }
  // The server goes on serving.
  api::Response res;
  // The recovery leaves the server able to answer later calls.
  EXPECT_TRUE(Call("ok", "", &res).ok());
}

// Sixteen concurrent calls each fail with their own text; matching pairs show that no call's text
// leaks into another's reply.
TEST_F(TranslationTest, ConcurrentFailuresKeepTheirOwnTexts) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(16);
  for (int i = 0; i < 16; ++i) {
    // Each thread writes only got[i], so sharing the vector needs no lock.
    threads.emplace_back([&, i] {
      api::Response res;
      // If a call fails at the transport level, got[i] stays empty and the check below fails.
      if (Call("err-" + std::to_string(i), "en", &res).ok()) got[i] = res.detail() + "|" + res.info();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 16; ++i) {
    const std::string text = "err-" + std::to_string(i);
    // A foreign error has no catalogue entry, even under "en", so both info and detail are its own
    // text, for example "err-3|err-3".
    EXPECT_EQ(got[i], text + "|" + text);
  }
}

// Start-up throws runtime_error both for a file whose name is not a language catalogue and for a
// catalogue that is not valid YAML.
TEST(Translation, BadLocaleDirectoriesStopStartUp) {
  TempDir bad_name;
  bad_name.Write("README.md", "x");
  TempDir bad_yaml;
  // The flow sequence is never closed, so the YAML cannot be parsed.
  bad_yaml.Write("en.yaml", "a: [1, 2\n");
  for (const auto* d : {&bad_name, &bad_yaml}) {
    kit::config::Config cfg;
    cfg.LocaleDir = d->Path();
    EXPECT_THROW(kit::app::InitGrpcServer(cfg, kit::app::Grpc{std::make_shared<TestRouter>(), {}}),
                 std::runtime_error)
        << d->Path();
  }
}

TEST(NoTranslation, HandlerErrorsLeaveAsStatusErrors) {
  kit::config::Config cfg;
  // A directory that does not exist turns translation off instead of stopping start-up, unlike the
  // bad directories above.
  cfg.LocaleDir = "/nonexistent/locale";
  auto srv = Start(cfg);
  srv->svc().change = [](const Context&, const api::UpdateRequest& req, api::Response&) { Fail(req); };
  struct Case {
    const char* id;
    grpc::StatusCode code;
    const char* text;
  } cases[] = {
      {"timeout", grpc::StatusCode::UNKNOWN, "发送grpc请求响应超时"},
      {"wrapped", grpc::StatusCode::UNKNOWN, "cause text"},
      {"boom", grpc::StatusCode::UNKNOWN, "boom"},
      {"panic", grpc::StatusCode::INTERNAL, "unknown request error"},
  };
  // Without translation, a ResponseError leaves as an UNKNOWN status that carries its message, and
  // a panic is still INTERNAL with the fixed text.
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    api::UpdateRequest req;
    req.set_id(c.id);
    api::Response res;
    grpc::Status st = srv->stub->ChangeCommand(&ctx, req, &res);
    EXPECT_EQ(st.error_code(), c.code) << c.id;
    EXPECT_EQ(st.error_message(), c.text) << c.id;
  }
}

// The handler reads the token and the project from the call's metadata, and the transport
// information gives the full method path and the request headers.
TEST(Metadata, HandlersReadTheCallersIdentity) {
  auto srv = Start(kit::config::Config{});
  std::optional<apiclient::metadata::MetaData> seen;
  gs::Transport transport;
  srv->svc().change = [&](const Context& ctx, const api::UpdateRequest&, api::Response&) {
    seen = apiclient::metadata::GetMetaData(ctx);
    // FromServerContext gives null for a context that has no transport information, so the value
    // is copied only when one is present.
    if (const auto* t = gs::FromServerContext(ctx)) transport = *t;
  };
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer abc.def");
    ctx.AddMetadata("x-request-project", "first");
    // When a key is repeated, only its first value is seen, both in the MetaData and in the
    // transport header map.
    ctx.AddMetadata("x-request-project", "second");
    api::UpdateRequest req;
    api::Response res;
    ASSERT_TRUE(srv->stub->ChangeCommand(&ctx, req, &res).ok());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->Token, "Bearer abc.def");
    EXPECT_EQ(seen->ProjectId, "first");
    EXPECT_EQ(transport.Operation, "/driver.DriverService/ChangeCommand");
    EXPECT_EQ(transport.RequestHeader["x-request-project"], "first");
  }
  {
    // seen is reset so the second call proves that the handler ran again.
    seen.reset();
    grpc::ClientContext ctx;
    api::UpdateRequest req;
    api::Response res;
    ASSERT_TRUE(srv->stub->ChangeCommand(&ctx, req, &res).ok());
    ASSERT_TRUE(seen);
    // Missing metadata yields empty strings instead of a failure.
    EXPECT_EQ(seen->Token, "");
    EXPECT_EQ(seen->ProjectId, "");
  }
}

// Limit is in MiB and bounds both the request and the reply; with Limit 0, these cases show that
// 15 MiB passes and a 17 MiB request fails.
TEST(Limits, MessagesAreBoundedBothWays) {
  struct Case {
    std::int64_t limit_mib;
    std::size_t request_bytes, reply_bytes;
    bool ok;
  } cases[] = {
      {4, 3u << 20, 3u << 20, true},
      {4, 5u << 20, 10, false},
      {4, 10, 5u << 20, false},
      {0, 15u << 20, 15u << 20, true},
      {0, 17u << 20, 10, false},
  };
  for (const auto& c : cases) {
    kit::config::Config cfg;
    cfg.Server.GRPC.Limit = c.limit_mib;
    auto srv = Start(cfg);
    // The handler captures c by reference, so it sends the reply size of the case now running.
    srv->svc().change = [&](const Context&, const api::UpdateRequest&, api::Response& out) {
      out.set_result(std::string(c.reply_bytes, 'r'));
    };
    grpc::ClientContext ctx;
    api::UpdateRequest req;
    req.set_data(std::string(c.request_bytes, 'q'));
    api::Response res;
    grpc::Status st = srv->stub->ChangeCommand(&ctx, req, &res);
    EXPECT_EQ(st.ok(), c.ok) << c.limit_mib << " " << c.request_bytes << " " << c.reply_bytes << ": "
                             << st.error_message();
    if (!c.ok) {
      // Both an oversized request and an oversized reply give RESOURCE_EXHAUSTED.
      EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    }
  }
}

// The handler's remaining time is the smaller of the server's Timeout (in seconds, with 0 meaning
// none) and the client's deadline, and is absent when neither is set.
TEST(Deadlines, UnaryCallsGetTheConfiguredTimeout) {
  struct Case {
    std::int64_t timeout;
    std::optional<std::chrono::seconds> client;
    std::optional<std::chrono::seconds> at_most;  // none: no deadline
  } cases[] = {
      {0, std::nullopt, std::nullopt},
      {2, std::nullopt, std::chrono::seconds(2)},
      {0, std::chrono::seconds(30), std::chrono::seconds(30)},
      {2, std::chrono::seconds(30), std::chrono::seconds(2)},
  };
  for (const auto& c : cases) {
    kit::config::Config cfg;
    cfg.Server.GRPC.Timeout = c.timeout;
    auto srv = Start(cfg);
    std::optional<kit::contextx::Clock::duration> remaining;
    bool had = false;
    srv->svc().change = [&](const Context& ctx, const api::UpdateRequest&, api::Response&) {
      remaining = ctx.Remaining();
      had = true;
    };
    grpc::ClientContext ctx;
    const auto start = std::chrono::steady_clock::now();
    // set_deadline takes a system_clock time point, while the time the call took is measured on
    // steady_clock.
    if (c.client) ctx.set_deadline(std::chrono::system_clock::now() + *c.client);
    api::UpdateRequest req;
    api::Response res;
    ASSERT_TRUE(srv->stub->ChangeCommand(&ctx, req, &res).ok());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(had);
    // For example, with a 2 s timeout and a 30 s client deadline, the remaining time must be at
    // most 3 s and more than 2 s − took − 100 ms; with only a 30 s client deadline, the lower
    // bound is 30 s − took − 10 s − 100 ms.
    if (!c.at_most) {
      EXPECT_FALSE(remaining) << c.timeout;
    } else {
      ASSERT_TRUE(remaining) << c.timeout;
      // gRPC rounds a deadline it sends up to the precision of its timeout header.
      EXPECT_LE(*remaining, *c.at_most + std::chrono::milliseconds(c.client ? 1000 : 0));
      // The server's own time-out counts from the call's arrival, the client's from its sending:
      // either leaves the handler at least the time less what the whole call took.
      EXPECT_GT(*remaining, *c.at_most - took - std::chrono::seconds(c.client && !c.timeout ? 10 : 0) -
                                std::chrono::milliseconds(100));
    }
  }
}

// With a 1 second server timeout, the handler waits until its context ends and then throws the
// context's error, which leaves as DEADLINE_EXCEEDED.
TEST(Deadlines, AnEndedContextLeavesAsItsStatus) {
  kit::config::Config cfg;
  cfg.Server.GRPC.Timeout = 1;
  auto srv = Start(cfg);
  srv->svc().change = [](const Context& ctx, const api::UpdateRequest&, api::Response&) {
    while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.ThrowIfDone();
  };
  grpc::ClientContext ctx;
  api::UpdateRequest req;
  api::Response res;
  grpc::Status st = srv->stub->ChangeCommand(&ctx, req, &res);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

TEST(Deadlines, AClientThatGivesUpEndsTheCallsContext) {
  auto srv = Start(kit::config::Config{});
  std::atomic<bool> ended{false};
  std::atomic<bool> entered{false};
  srv->svc().change = [&](const Context& ctx, const api::UpdateRequest&, api::Response&) {
    entered = true;
    // The 10 s cap stops the handler from waiting forever if the cancellation never arrives; in
    // that case ended stays false.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ctx.Done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ended = ctx.Err() == kit::contextx::ErrKind::kCanceled;
  };
  grpc::ClientContext ctx;
  std::thread canceller([&] {
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.TryCancel();
  });
  api::UpdateRequest req;
  api::Response res;
  EXPECT_EQ(srv->stub->ChangeCommand(&ctx, req, &res).error_code(), grpc::StatusCode::CANCELLED);
  canceller.join();
  srv->transport->Stop(std::chrono::seconds(5));  // waits for the handler
  // ended is read only after Stop has returned, so the handler's store has already happened.
  EXPECT_TRUE(ended);
}

// One bidirectional exchange of raw messages.
std::string RawBidi(const std::shared_ptr<grpc::Channel>& ch, const std::string& method, const std::string& request) {
  // Each step starts one operation and waits for it with cq.Next; because only one operation is
  // ever pending, the tags 1 to 5 are never checked.
  grpc::GenericStub stub(ch);
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  // The deadline limits every wait on the queue if the server never answers.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  void* tag = nullptr;
  bool ok = false;
  auto call = stub.PrepareCall(&ctx, method, &cq);
  call->StartCall(reinterpret_cast<void*>(1));
  cq.Next(&tag, &ok);
  grpc::Slice slice(request);
  grpc::ByteBuffer out(&slice, 1), in;
  call->Write(out, reinterpret_cast<void*>(2));
  cq.Next(&tag, &ok);
  call->Read(&in, reinterpret_cast<void*>(3));
  // ok is false when no message arrived, and the reply then stays empty.
  cq.Next(&tag, &ok);
  std::string reply;
  if (ok) {
    std::vector<grpc::Slice> slices;
    (void)in.Dump(&slices);
    for (const auto& s : slices) reply.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  // The client closes its side of the stream and then collects the final status, which is
  // discarded.
  call->WritesDone(reinterpret_cast<void*>(4));
  cq.Next(&tag, &ok);
  grpc::Status st;
  call->Finish(&st, reinterpret_cast<void*>(5));
  cq.Next(&tag, &ok);
  // The queue is shut down and drained until Next returns false before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return reply;
}

TEST(ExtraServices, HealthAndReflectionAnswer) {
  auto srv = Start(kit::config::Config{});
  std::string raw;
  // An empty body asks about the server as a whole, since the service name is empty.
  ASSERT_TRUE(RawUnary(srv->channel, "/grpc.health.v1.Health/Check", "", &raw).ok());
  EXPECT_EQ(raw, std::string("\x08\x01", 2));  // status: SERVING

  // ServerReflectionRequest{list_services: ""}
  const std::string list = RawBidi(srv->channel, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                   std::string("\x3a\x00", 2));
  // The service names appear as plain strings in the protobuf bytes, so a substring search is
  // enough.
  EXPECT_NE(list.find("driver.DriverService"), std::string::npos);
  EXPECT_NE(list.find("grpc.health.v1.Health"), std::string::npos);
}

TEST(Transport, APortInUseFailsStartAndStopWaitsForRunningCalls) {
  auto first = Start(kit::config::Config{});
  kit::config::Config cfg;
  cfg.Server.GRPC.Host = "127.0.0.1";
  // The second server is set to the port the first one is already bound to.
  cfg.Server.GRPC.Port = first->transport->Port();
  auto second = kit::app::InitGrpcServer(cfg, kit::app::Grpc{std::make_shared<TestRouter>(), {}});
  // Building the second server succeeds; only Start fails, with ListenError.
  EXPECT_THROW(second->Start(), gs::ListenError);

  std::atomic<bool> finished{false}, entered{false};
  first->svc().change = [&](const Context&, const api::UpdateRequest&, api::Response& out) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finished = true;
    out.set_status(true);
  };
  std::thread caller([&] {
    grpc::ClientContext ctx;
    api::UpdateRequest req;
    api::Response res;
    EXPECT_TRUE(first->stub->ChangeCommand(&ctx, req, &res).ok());
  });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  first->transport->Stop(std::chrono::seconds(5));
  // Stop has returned only after the 300 ms handler finished.
  EXPECT_TRUE(finished);
  first->transport->Stop(std::chrono::seconds(5));  // twice is fine
  // The caller is joined after Stop, and its call is expected to have succeeded.
  caller.join();
}

TEST(Status, ReasonsTravelInTheDetails) {
  // The reason is carried in the status details, and a status built without one reports an empty
  // reason.
  auto st = gs::StatusWithReason(grpc::StatusCode::INTERNAL, "m", "SOME_REASON");
  EXPECT_EQ(gs::ReasonOf(st), "SOME_REASON");
  EXPECT_EQ(gs::ReasonOf(grpc::Status(grpc::StatusCode::INTERNAL, "m")), "");
  // Called directly, ToStatus maps a ResponseError to UNKNOWN, while a cancelled context maps to
  // CANCELLED.
  EXPECT_EQ(gs::ToStatus(std::make_exception_ptr(errors::New400Response(1, "x"))).error_code(),
            grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(gs::ToStatus(kit::contextx::Canceled()).error_code(), grpc::StatusCode::CANCELLED);
}

}  // namespace
