/*
 * These tests drive Driver's Grpc senders against fake driver streams registered in its
 * DriverService. Answering installs a fake whose write callback posts a result to the service's
 * pending table for that kind, so a send completes within its own write. Silent installs a fake
 * that never answers and can leave writes in flight. With it, tests post results, close streams or
 * cancel contexts by hand. Together the cases fix how each sender fills its request and decodes
 * the answer document. They also fix the coded errors for each failure, and how queue bounds,
 * callers that give up, and closed or replaced streams affect pending requests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "driver/bll/driver.h"
#include "driver/registry/support.h"
#include "kit/contextx/context.h"
#include "kit/errors/errors.h"

namespace {

using namespace std::chrono_literals;
using drvsvc::bll::Driver;
using drvsvc::model::StreamKind;
using drvsvc::model::StreamTraits;
using kit::contextx::Context;
using kit::errors::ResponseError;
using registry_test::Answer;
using registry_test::Doc;
using registry_test::Failure;
using registry_test::FakeStream;
using registry_test::Meta;

// A fake stream whose messages are the request type StreamTraits gives for kind K.
template <StreamKind K>
using Fake = FakeStream<typename StreamTraits<K>::Request>;

// A stream of kind K of service p/s1 whose driver answers every request inside the write with the
// document doc(request).
template <StreamKind K>
std::shared_ptr<Fake<K>> Answering(
    Driver& drv, std::function<std::string(const typename StreamTraits<K>::Request&)> doc,
    const std::string& project = "p", const std::string& service = "s1") {
  // Looks the service up again on every write, so the answer goes to whatever entry holds
  // project/service at that moment. Answer carries the written request's id, which is what matches
  // it to its waiter.
  auto fake = std::make_shared<Fake<K>>([&drv, doc, project, service](const auto& req) {
    drv.Service.GetServiceById(project, service)
        ->template Table<K>()
        .Result(Answer<typename StreamTraits<K>::Result>(req.request(), doc(req)));
  });
  // Registered before it is returned, so this fake fills the kind's slot when the test sends.
  drv.Service.AddStream<K>(Meta(project, service), fake);
  return fake;
}

template <StreamKind K>
std::shared_ptr<Fake<K>> Answering(Driver& drv, const std::string& doc) {
  // The same answer document whatever the request.
  return Answering<K>(drv, [doc](const auto&) { return doc; });
}

// A stream of kind K that writes and never answers.
template <StreamKind K>
std::shared_ptr<Fake<K>> Silent(Driver& drv, const std::string& project = "p",
                                const std::string& service = "s1", bool complete_writes = true) {
  // A null callback means writes are accepted but nothing is answered. With complete_writes false,
  // the first write stays in flight and later sends queue behind it.
  auto fake = std::make_shared<Fake<K>>(nullptr, complete_writes);
  drv.Service.AddStream<K>(Meta(project, service), fake);
  return fake;
}

// The text of the plain error f throws.
std::string PlainFailure(const std::function<void()>& f) {
  try {
    f();
  } catch (const ResponseError& e) {
    // Service-not-found is the only coded error accepted here. Any other coded error is flagged,
    // though its text is still returned.
    if (!e.SameRecord(drvsvc::model::ErrServiceNotFound())) ADD_FAILURE() << "coded: " << e.what();
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
  // Reached only when f returned normally. The empty text then also fails the caller's comparison.
  ADD_FAILURE() << "no failure";
  return {};
}

void ExpectCoded(const ResponseError& e, int64_t code, const std::string& text) {
  EXPECT_EQ(e.StatusCode(), 400);
  EXPECT_EQ(e.Code(), code);
  EXPECT_EQ(e.Error(), text);
}

// A bound for waits that should end at once, so that a fault fails the test instead of hanging it.
Context Patient() { return kit::contextx::WithTimeout(Context(), 20s).ctx; }

// Cancelled before it is returned, so a send made with it has given up before it begins.
Context Ended() {
  auto [ctx, cancel] = kit::contextx::WithCancel(Context());
  cancel();
  return ctx;
}

TEST(Senders, EachSendsItsFieldsOnItsStreamAndReadsItsAnswerDocument) {
  Driver drv;
  auto echo = [](const std::string& v) { return Doc(200, "", v); };
  auto schema = Answering<StreamKind::kSchema>(drv, echo("the schema"));
  auto start = Answering<StreamKind::kStart>(drv, [&](const auto& r) { return echo(r.config()); });
  auto run = Answering<StreamKind::kRun>(drv, [&](const auto& r) {
    return echo("run " + r.tableid() + " " + r.id() + " " + r.serialno() + " " + r.command());
  });
  auto tag = Answering<StreamKind::kWriteTag>(
      drv, [&](const auto& r) { return echo("tag " + r.command()); });
  auto batch = Answering<StreamKind::kBatchRun>(drv, [&](const auto& r) {
    std::string ids;
    for (const auto& id : r.id()) ids += id + ",";
    return echo("batch " + r.tableid() + " " + ids + " " + r.serialno() + " " + r.command());
  });
  auto debug =
      Answering<StreamKind::kDebug>(drv, [&](const auto& r) { return echo("debug " + r.data()); });
  auto proxy = Answering<StreamKind::kHttpProxy>(drv, [&](const auto& r) {
    return echo("proxy " + r.type() + " " + r.headers() + " " + r.data());
  });
  Context ctx = Patient();
  EXPECT_EQ(drv.GrpcSchema(ctx, "p", "modbus"), "the schema");
  EXPECT_NO_THROW(drv.GrpcStart(ctx, "p", "s1", R"({"id":"s1"})"));
  // The run answer echoes table id, id, serial number and command, showing each argument reached
  // its own field.
  EXPECT_EQ(drv.GrpcRun(ctx, "p", "s1", "t", "d", "n1", "{}"), "run t d n1 {}");
  EXPECT_EQ(drv.GrpcWriteTag(ctx, "p", "s1", "t", "d", "n2", "w"), "tag w");
  // Ids travel in the order given, so "b,a" and not sorted.
  EXPECT_EQ(drv.GrpcBatchRun(ctx, "p", "s1", "t", {"b", "a"}, "n3", "c"), "batch t b,a, n3 c");
  EXPECT_EQ(drv.GrpcDebug(ctx, "p", "s1", "raw"), "debug raw");
  EXPECT_EQ(drv.GrpcHttpProxy(ctx, "p", "s1", "GET", R"({"A":["1"]})", "body"),
            R"(proxy GET {"A":["1"]} body)");

  // Each request went down its own stream once, under a fresh version-4 id.
  std::vector<std::string> ids = {
      schema->Written().at(0).request(), start->Written().at(0).request(),
      run->Written().at(0).request(),    tag->Written().at(0).request(),
      batch->Written().at(0).request(),  debug->Written().at(0).request(),
      proxy->Written().at(0).request()};
  // Every id must be 36 characters with '4' at index 14, the version digit of a UUID, and appear
  // once among the seven.
  for (const auto& id : ids) {
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1);
  }
  EXPECT_EQ(run->Written().size(), 1u);
  EXPECT_EQ(tag->Written().size(), 1u);
  auto& svc = *drv.Service.GetServiceById("p", "s1");
  // Each answered waiter leaves its table, so the pending sizes add up to zero.
  EXPECT_EQ(
      svc.GetRunRequest().Size() + svc.GetWriteTagRequest().Size() + svc.GetDebugRequest().Size(),
      0u);
}

TEST(Senders, AnswerDocuments) {
  struct Case {
    const char* name;
    std::string doc;
    std::optional<nlohmann::json> result;  // else the failure
    int64_t code = 0;
    std::optional<std::string> message;  // the failure's exact message; none: the decoder's text
  };
  const Case cases[] = {
      {"object result, numbers as doubles", R"({"code":200,"result":{"a":1,"b":[true,"x"]}})",
       nlohmann::json{{"a", 1.0}, {"b", {true, "x"}}}, 0, std::nullopt},
      {"no result is null", R"({"code":200,"error":""})", nlohmann::json(), 0, std::nullopt},
      {"names without regard to case", R"({"Code":200,"RESULT":"ok"})", nlohmann::json("ok"), 0,
       std::nullopt},
      {"integer above 2^53 is the nearest double",
       R"({"code":200,"result":{"n":9007199254740993}})", nlohmann::json{{"n", 9007199254740992.0}},
       0, std::nullopt},
      {"code as a text", R"({"code":"200","result":1})", std::nullopt, 130010029, std::nullopt},
      {"fractional code", R"({"code":200.5})", std::nullopt, 130010029, std::nullopt},
      {"error not a text", R"({"code":500,"error":5})", std::nullopt, 130010029, std::nullopt},
      {"not JSON", "<html>", std::nullopt, 130010029, std::nullopt},
      {"empty answer", "", std::nullopt, 130010029, std::nullopt},
      {"driver failure keeps its text", R"({"code":500,"error":"50% 失败 %s %d"})", std::nullopt,
       130010030, "50% 失败 %s %d"},
      {"failure without text", R"({"code":0})", std::nullopt, 130010030, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver drv;
    // A fresh Driver per case, so no stream or pending entry from an earlier case is left over.
    Answering<StreamKind::kRun>(drv, c.doc);
    if (c.result) {
      auto got = drv.GrpcRun(Patient(), "p", "s1", "t", "d", "n", "{}");
      EXPECT_EQ(got, *c.result) << got.dump();
      // Only the 2^53 case has key n. 9007199254740993 is 2^53+1, which a double cannot hold, so
      // it becomes 9007199254740992, checked here as ldexp(1, 53).
      if (got.contains("n")) {
        EXPECT_EQ(got["n"].get<double>(), std::ldexp(1.0, 53));
      }
      continue;
    }
    // Undecodable documents give 130010029; a decoded document reporting a driver failure gives
    // 130010030.
    auto e = Failure([&] { drv.GrpcRun(Patient(), "p", "s1", "t", "d", "n", "{}"); });
    EXPECT_EQ(e.StatusCode(), 400);
    EXPECT_EQ(e.Code(), c.code);
    // The driver's text is kept as both Message and Error, percent signs included, with no
    // formatting applied.
    if (c.message) {
      EXPECT_EQ(e.Message(), *c.message);
      EXPECT_EQ(e.Error(), *c.message);
    } else {
      // For a decode failure, Message stays empty and Error carries the decoder's own text.
      EXPECT_TRUE(e.Message().empty());
      EXPECT_FALSE(e.Error().empty());  // the decoder's text
    }
  }
}

TEST(Senders, SchemaFailuresArePlainTexts) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;  // the schema, or the failure's text (its beginning when prefix)
    bool ok = false;
    bool prefix = false;
  };
  const Case cases[] = {
      {"text result", R"({"code":200,"result":"{\"type\":\"object\"}"})", R"({"type":"object"})",
       true, false},
      {"no result", R"({"code":200})", "返回数据格式非字符串", false, false},
      {"result not a text", R"({"code":200,"result":{"a":1}})", "返回数据格式非字符串", false,
       false},
      {"driver failure", R"({"code":500,"error":"无 %s 配置"})", "无 %s 配置", false, false},
      {"undecodable", "[", "序列化返回值错误, ", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver drv;
    Answering<StreamKind::kSchema>(drv, c.doc);
    if (c.ok) {
      EXPECT_EQ(drv.GrpcSchema(Patient(), "p", "modbus"), c.want);
      continue;
    }
    // Schema failures reach the caller as plain exceptions, not coded ResponseErrors, so
    // PlainFailure reads them.
    auto text = PlainFailure([&] { drv.GrpcSchema(Patient(), "p", "modbus"); });
    if (c.prefix) {
      EXPECT_EQ(text.rfind(c.want, 0), 0u) << text;
      EXPECT_GT(text.size(), c.want.size());
    } else {
      EXPECT_EQ(text, c.want);
    }
  }

  Driver drv;
  // With no service registered at all, the not-found text is expected.
  EXPECT_EQ(PlainFailure([&] { drv.GrpcSchema(Patient(), "p", "modbus"); }),
            "未找到运行的驱动服务");
  // The service now exists but has no schema stream, which gives a different text from a missing
  // service.
  Silent<StreamKind::kRun>(drv);
  EXPECT_EQ(PlainFailure([&] { drv.GrpcSchema(Patient(), "p", "modbus"); }), "服务为空");
  // Schema is looked up by driver type within the project, and no "opc" service exists in p.
  EXPECT_EQ(PlainFailure([&] { drv.GrpcSchema(Patient(), "p", "opc"); }), "未找到运行的驱动服务");
  auto schema = Silent<StreamKind::kSchema>(drv);
  // An already-ended context gives the timeout text even though the schema stream exists.
  EXPECT_EQ(PlainFailure([&] { drv.GrpcSchema(Ended(), "p", "modbus"); }), "请求超时");
  // A closed stream left in its slot fails the send with a fixed text followed by the close error.
  schema->Close(std::make_exception_ptr(std::runtime_error("EOF")));
  EXPECT_EQ(PlainFailure([&] { drv.GrpcSchema(Patient(), "p", "modbus"); }), "请求错误, EOF");
}

TEST(Senders, NoServiceAndNoStreamOfTheKind) {
  Driver drv;
  auto e = Failure([&] { drv.GrpcRun(Patient(), "p", "s1", "t", "d", "n", "{}"); });
  EXPECT_TRUE(e.SameRecord(drvsvc::model::ErrServiceNotFound()));
  // Only the run slot of p/s1 is filled; start and debug find an empty slot and get 130010026.
  Silent<StreamKind::kRun>(drv);  // registered by its run stream alone
  ExpectCoded(Failure([&] { drv.GrpcStart(Patient(), "p", "s1", "{}"); }), 130010026, "服务为空");
  ExpectCoded(Failure([&] { drv.GrpcDebug(Patient(), "p", "s1", "{}"); }), 130010026, "服务为空");
  // Another project's instance of the same id is not reached.
  EXPECT_TRUE(Failure([&] {
                drv.GrpcRun(Patient(), "q", "s1", "t", "d", "n", "{}");
              }).SameRecord(drvsvc::model::ErrServiceNotFound()));
}

// A caller that gave up never reaches the driver: a request whose context has ended is not
// written at all, and one still queued behind a held-up write is taken back when its wait ends.
TEST(Senders, RequestsOfCallersThatGaveUpAreNeverWritten) {
  Driver drv;
  auto run = Silent<StreamKind::kRun>(drv);
  // The request is neither written nor left in the pending table.
  ExpectCoded(Failure([&] { drv.GrpcRun(Ended(), "p", "s1", "t", "d", "n", "{}"); }), 130010028,
              "发送grpc请求响应超时");
  EXPECT_TRUE(run->Written().empty());
  EXPECT_EQ(drv.Service.GetServiceById("p", "s1")->GetRunRequest().Size(), 0u);

  // A driver that reads nothing: the first write stays in flight, the later requests wait behind
  // it until their callers give up.
  Driver stalled;
  auto held = Silent<StreamKind::kRun>(stalled, "p", "s1", /*complete_writes=*/false);
  auto [ctx, giveUp] = kit::contextx::WithCancel(Patient());
  // Each call runs on its own thread because GrpcRun blocks until an answer or the end of ctx. All
  // calls share one cancellable context.
  const auto call = [&stalled, ctx = ctx](int i) {
    return std::async(std::launch::async, [&stalled, ctx, i] {
      return Failure([&] { stalled.GrpcRun(ctx, "p", "s1", "t", "d", std::to_string(i), "{}"); });
    });
  };
  std::vector<std::future<ResponseError>> calls;
  calls.push_back(call(0));
  // Waiting for the first write to be in flight makes calls 1 to 4 the ones queued behind it,
  // hence Queued() == 4.
  ASSERT_TRUE(held->WaitWritten(1));
  for (int i = 1; i < 5; ++i) calls.push_back(call(i));
  ASSERT_TRUE(registry_test::Eventually([&] { return held->Queued() == 4; })) << held->Queued();
  // One cancel ends all five waits. The four queued requests are withdrawn, and the one in flight
  // stays written.
  giveUp();
  for (auto& c : calls) ExpectCoded(c.get(), 130010028, "发送grpc请求响应超时");
  EXPECT_EQ(held->Written().size(), 1u);
  EXPECT_EQ(held->Queued(), 0u);
  // Completing the held write finds the queue empty, so the written count stays at one.
  held->Complete(true);  // the driver reads again: nothing more is written
  EXPECT_EQ(held->Written().size(), 1u);
}

// A driver that does not keep up fills its stream's queue; the next send fails at once instead
// of queueing without a bound.
TEST(Senders, AFullQueueFailsTheSendAtOnce) {
  Driver drv;
  auto held = Silent<StreamKind::kRun>(drv, "p", "s1", /*complete_writes=*/false);
  // A count limit of 2 means one write in flight plus two queued fills the stream with three
  // callers.
  held->SetQueueLimits({.count = 2, .bytes = 1u << 20});
  auto [ctx, cancel] = kit::contextx::WithCancel(Patient());
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::async(std::launch::async, [&drv, ctx = ctx] {
      Failure([&] { drv.GrpcRun(ctx, "p", "s1", "t", "d", "n", "{}"); });
    }));
  }
  ASSERT_TRUE(held->WaitWritten(1));
  ASSERT_TRUE(registry_test::Eventually([&] { return held->Queued() == 2; })) << held->Queued();
  // The fourth send fails at once with 130010027 and the queue's own text, without waiting.
  ExpectCoded(Failure([&] { drv.GrpcRun(Patient(), "p", "s1", "t", "d", "n", "{}"); }), 130010027,
              "the driver is not keeping up: its stream's send queue is full");
  // Cancelling releases the three blocked callers; afterwards neither the queue nor the pending
  // table keeps an entry.
  cancel();
  for (auto& w : waiting) w.get();
  EXPECT_EQ(held->Queued(), 0u);
  EXPECT_EQ(drv.Service.GetServiceById("p", "s1")->GetRunRequest().Size(), 0u);
}

TEST(Senders, ADeadlineEndsTheWaitAndLeavesNoEntry) {
  Driver drv;
  Silent<StreamKind::kHttpProxy>(drv);
  // A 50 ms deadline against a stream that never answers gives 130010028, and the pending entry is
  // removed.
  auto [ctx, cancel] = kit::contextx::WithTimeout(Context(), 50ms);
  ExpectCoded(Failure([&] { drv.GrpcHttpProxy(ctx, "p", "s1", "GET", "", ""); }), 130010028,
              "发送grpc请求响应超时");
  EXPECT_EQ(drv.Service.GetServiceById("p", "s1")->GetHttpProxyRequest().Size(), 0u);
}

TEST(Senders, AnswersInReverseOrderReachTheirOwnCallers) {
  Driver drv;
  auto run = Silent<StreamKind::kRun>(drv);
  auto call = [&](std::string serial) {
    return std::async(std::launch::async, [&drv, serial] {
      auto [ctx, cancel] = kit::contextx::WithTimeout(Context(), 10s);
      return drv.GrpcRun(ctx, "p", "s1", "t", "d", serial, "{}");
    });
  };
  auto first = call("one");
  ASSERT_TRUE(run->WaitWritten(1));
  auto second = call("two");
  ASSERT_TRUE(run->WaitWritten(2));
  auto& table = drv.Service.GetServiceById("p", "s1")->GetRunRequest();
  auto written = run->Written();
  // Results are posted newest first; each is matched to its caller by request id, not by arrival
  // order.
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    table.Result(
        Answer<::driver::RunResult>(it->request(), Doc(200, "", "answer " + it->serialno())));
  }
  EXPECT_EQ(first.get(), "answer one");
  EXPECT_EQ(second.get(), "answer two");
}

// A stream that ends fails the requests sent on it at once, whatever their contexts; requests on
// the stream that replaced it are not touched, and a request sent before the replacement is still
// answered on the old stream.
TEST(Senders, TheEndOfAStreamFailsItsOwnWaitersAtOnce) {
  Driver drv;
  auto old_run = Silent<StreamKind::kRun>(drv);
  auto call = [&](std::string serial) {
    return std::async(std::launch::async, [&drv, serial]() -> std::optional<ResponseError> {
      try {
        drv.GrpcRun(Patient(), "p", "s1", "t", "d", serial, "{}");
      } catch (const ResponseError& e) {
        return e;
      }
      return std::nullopt;
    });
  };
  auto answered_late = call("a");
  auto failed = call("b");
  ASSERT_TRUE(old_run->WaitWritten(2));
  auto new_run = Silent<StreamKind::kRun>(drv);
  auto on_new = call("c");
  ASSERT_TRUE(new_run->WaitWritten(1));
  auto& table = drv.Service.GetServiceById("p", "s1")->GetRunRequest();
  auto old_written = old_run->Written();
  // The order of calls a and b on the stream is not fixed, so a is picked out by its serial
  // number.
  const auto& a = old_written[0].serialno() == "a" ? old_written[0] : old_written[1];
  // The service's run table still resolves a request written on the old stream after the
  // replacement.
  table.Result(Answer<::driver::RunResult>(a.request(), Doc(200, "", nullptr)));
  EXPECT_EQ(answered_late.get(), std::nullopt);

  // Closing the old stream fails b, the waiter written on it, without waiting for b's context.
  // kStateBound keeps a fault from hanging the test.
  old_run->Close(std::make_exception_ptr(std::runtime_error("rpc error: connection reset")));
  ASSERT_EQ(failed.wait_for(registry_test::kStateBound), std::future_status::ready);
  auto e = failed.get();
  ASSERT_TRUE(e);
  // The close error's text becomes the message under code 130010027.
  ExpectCoded(*e, 130010027, "rpc error: connection reset");
  EXPECT_FALSE(drv.Service.DeleteService("p", "s1", *old_run));  // replaced: removes nothing

  // Call c, on the new stream, is untouched by the old stream's end and is still pending.
  EXPECT_EQ(on_new.wait_for(50ms), std::future_status::timeout);  // still waiting
  table.Result(Answer<::driver::RunResult>(new_run->Written()[0].request(), Doc(200, "", nullptr)));
  EXPECT_EQ(on_new.get(), std::nullopt);
  EXPECT_EQ(table.Size(), 0u);
}

TEST(Senders, FailedSendsAre130010027) {
  Driver drv;
  // The transport reports the write failed.
  auto run = Silent<StreamKind::kRun>(drv, "p", "s1", /*complete_writes=*/false);
  auto pending = std::async(std::launch::async, [&] {
    return Failure([&] { drv.GrpcRun(Patient(), "p", "s1", "t", "d", "n", "{}"); });
  });
  ASSERT_TRUE(run->WaitWritten(1));
  // A failed write closes the stream, and its waiter gets 130010027 with the write-failure text.
  run->Complete(false);
  ASSERT_EQ(pending.wait_for(registry_test::kStateBound), std::future_status::ready);
  ExpectCoded(pending.get(), 130010027, "writing to the driver stream failed");

  // A stream that ended but is still in its slot refuses the send.
  auto batch = Silent<StreamKind::kBatchRun>(drv);
  // The closed stream stays in its slot, so the send is refused without writing or leaving a table
  // entry.
  batch->Close(std::make_exception_ptr(std::runtime_error("EOF")));
  ExpectCoded(Failure([&] { drv.GrpcBatchRun(Patient(), "p", "s1", "t", {"a"}, "n", "{}"); }),
              130010027, "EOF");
  EXPECT_TRUE(batch->Written().empty());
  EXPECT_EQ(drv.Service.GetServiceById("p", "s1")->GetBatchRunRequest().Size(), 0u);
}

}  // namespace
