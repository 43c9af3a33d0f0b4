#include "driver/model/registry.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "kit/contextx/context.h"
#include "kit/json/codec.h"
#include "driver/registry/support.h"

namespace {

using drvsvc::model::DriverError;
using drvsvc::model::DriverService;
using drvsvc::model::ErrServiceNotFound;
using drvsvc::model::ServiceKey;
using registry_test::Answer;
using registry_test::FakeStream;
using registry_test::Meta;

using RunFake = FakeStream<::driver::RunRequest>;
using StartFake = FakeStream<::driver::StartRequest>;

template <class F>
void ExpectNotFound(F&& f) {
  auto e = registry_test::Failure(f);
  EXPECT_TRUE(e.SameRecord(ErrServiceNotFound()));
  EXPECT_EQ(e.StatusCode(), 400);
  EXPECT_EQ(e.Code(), 130010012);
  EXPECT_EQ(e.Error(), "未找到运行的驱动服务");
}

TEST(Registry, ReplacedStreamsEndRemovesNothingCurrentOnesEndRemovesTheEntry) {
  DriverService reg;
  auto run1 = std::make_shared<RunFake>();
  auto svc = reg.AddRunStreamServer(Meta("p", "s1"), run1);
  // The first stream of a service may be any kind: only its slot is filled.
  EXPECT_EQ(svc->GetRunStreamServer(), run1);
  EXPECT_EQ(svc->GetStartStreamServer(), nullptr);
  EXPECT_EQ(reg.GetServiceById("p", "s1"), svc);

  // A later stream joins the entry without changing its identity.
  auto start = std::make_shared<StartFake>();
  EXPECT_EQ(reg.AddStartStreamServer(Meta("p", "s1", "modbus", "renamed"), start), svc);
  EXPECT_EQ(svc->Meta.DriverName, "Modbus");

  auto run2 = std::make_shared<RunFake>();
  EXPECT_EQ(reg.AddRunStreamServer(Meta("p", "s1"), run2), svc);
  EXPECT_EQ(svc->GetRunStreamServer(), run2);
  EXPECT_FALSE(reg.DeleteService("p", "s1", *run1));  // replaced: its end removes nothing
  EXPECT_EQ(reg.GetServiceById("p", "s1"), svc);

  EXPECT_TRUE(reg.DeleteService("p", "s1", *start));  // the current start stream ends
  ExpectNotFound([&] { reg.GetServiceById("p", "s1"); });
  EXPECT_FALSE(reg.DeleteService("p", "s1", *run2));  // the entry is gone already

  // The run stream that registers next makes a fresh entry holding only itself.
  auto run3 = std::make_shared<RunFake>();
  auto fresh = reg.AddRunStreamServer(Meta("p", "s1", "modbus", "again"), run3);
  EXPECT_NE(fresh, svc);
  EXPECT_EQ(fresh->Meta.DriverName, "again");
  EXPECT_EQ(fresh->GetStartStreamServer(), nullptr);
  EXPECT_EQ(fresh->GetRunStreamServer(), run3);

  reg.DeleteService("p", "unknown");  // nothing
  reg.DeleteService("other", "s1");
  EXPECT_EQ(reg.Services(), (std::vector<ServiceKey>{{"p", "s1"}}));
  reg.DeleteService("p", "s1");
  EXPECT_TRUE(reg.Services().empty());
}

TEST(Registry, KeyedByProjectAndServiceId) {
  DriverService reg;
  auto a = reg.AddRunStreamServer(Meta("p1", "same", "modbus", "M1"), std::make_shared<RunFake>());
  auto b = reg.AddRunStreamServer(Meta("p2", "same", "opc", ""), std::make_shared<RunFake>());
  auto c = reg.AddRunStreamServer(Meta("p1", "other", "modbus", "M2"), std::make_shared<RunFake>());
  EXPECT_NE(a, b);
  EXPECT_EQ(reg.GetServiceById("p1", "same"), a);
  EXPECT_EQ(reg.GetServiceById("p2", "same"), b);
  EXPECT_EQ(reg.GetServiceByIdInAnyProject("same"), a);
  ExpectNotFound([&] { reg.GetServiceById("p3", "same"); });
  ExpectNotFound([&] { reg.GetServiceByIdInAnyProject("none"); });

  // Two services of one driver type in one project: listed twice, either may be chosen.
  auto drivers = reg.Drivers("p1");
  std::sort(drivers.begin(), drivers.end(), [](auto& x, auto& y) { return x.Name < y.Name; });
  EXPECT_EQ(drivers, (std::vector<drvsvc::entity::Driver>{{"modbus", "M1"}, {"modbus", "M2"}}));
  auto chosen = reg.GetService("p1", "modbus");
  EXPECT_TRUE(chosen == a || chosen == c);
  EXPECT_EQ(kit::json::Marshal(reg.Drivers("p2")), R"([{"id":"opc","name":""}])");
  EXPECT_EQ(kit::json::Marshal(reg.Drivers("nobody")), "[]");
  ExpectNotFound([&] { reg.GetService("p2", "modbus"); });  // another project's driver type

  // A group's view: only the project's own services among the ids asked for.
  using Ids = std::unordered_set<std::string>;
  EXPECT_EQ(reg.Connected("p1", {"same", "other", "gone"}), (Ids{"same", "other"}));
  EXPECT_EQ(reg.Connected("p2", {"other", "same"}), (Ids{"same"}));
  EXPECT_EQ(reg.Connected("p3", {"same"}), Ids{});
  auto modbus = reg.ServiceIdsOf("p1", "modbus");
  std::sort(modbus.begin(), modbus.end());
  EXPECT_EQ(modbus, (std::vector<std::string>{"other", "same"}));
  EXPECT_EQ(reg.ServiceIdsOf("p2", "modbus"), std::vector<std::string>{});
  EXPECT_EQ(reg.ServiceIdsOf("p2", "opc"), std::vector<std::string>{"same"});

  auto copy = reg.ServiceMap();
  reg.DeleteService("p1", "same");
  EXPECT_EQ(copy.size(), 3u);  // a copy: later changes do not show
  EXPECT_EQ(copy.at(ServiceKey{"p1", "same"}), a);
  EXPECT_EQ(reg.ServiceMap().size(), 2u);
}

TEST(PendingTable, UnknownIdDroppedSecondAnswerKeepsTheFirst) {
  drvsvc::model::RunRequest table;
  auto waiter = table.Add("r1");
  table.Result(Answer<::driver::RunResult>("nobody", "x"));  // dropped, nothing else changes
  table.Result(Answer<::driver::RunResult>("r1", "first"));
  table.Result(Answer<::driver::RunResult>("r1", "second"));
  EXPECT_EQ(waiter.Wait(kit::contextx::Context()).message(), "first");
  EXPECT_TRUE(table.Contains("r1"));
  waiter = {};
  EXPECT_EQ(table.Size(), 0u);
  table.Result(Answer<::driver::RunResult>("r1", "late"));  // its waiter left: dropped
  EXPECT_EQ(table.Size(), 0u);
}

TEST(DriverError, GetReturnsEachErrorOnceInOrderPerProjectAndService) {
  DriverError errs;
  auto err = [](::driver::Error_ErrorCode code, std::string msg) {
    ::driver::Error e;
    e.set_code(code);
    e.set_message(std::move(msg));
    return e;
  };
  errs.Set("p", "s", err(::driver::Error::Start, "one"));
  errs.Set("p", "s", err(::driver::Error::Start, "two"));
  errs.Set("q", "s", err(::driver::Error::Start, "other project"));
  auto got = errs.Get("p", "s");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message(), "one");
  EXPECT_EQ(got[1].message(), "two");
  EXPECT_TRUE(errs.Get("p", "s").empty());
  EXPECT_TRUE(errs.Get("p", "never").empty());
  ASSERT_EQ(errs.Get("q", "s").size(), 1u);
}

// Runs f on a thread with a stack of 512 KiB.
void OnSmallStack(std::function<void()> f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &f), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// The write queue of a stream handle.
TEST(StreamHandle, OneWriteInFlightInOrderAndCloseDoesNotWaitForIt) {
  RunFake stream({}, /*complete_writes=*/false);
  auto msg = [](std::string id) {
    ::driver::RunRequest m;
    m.set_request(std::move(id));
    return m;
  };
  stream.Send(msg("a"));
  stream.Send(msg("b"));
  stream.Send(msg("c"));
  ASSERT_EQ(stream.Written().size(), 1u);  // b and c wait behind the write in flight
  EXPECT_EQ(stream.Queued(), 2u);
  stream.Complete(true);
  ASSERT_EQ(stream.Written().size(), 2u);
  EXPECT_EQ(stream.Written()[1].request(), "b");

  // "b" is held up (a peer that reads nothing); the end of the stream does not wait for it.
  stream.Close(std::make_exception_ptr(std::runtime_error("EOF")));
  EXPECT_TRUE(stream.Closed());
  EXPECT_EQ(stream.Queued(), 0u);  // "c" is never written
  EXPECT_TRUE(stream.EndToken().stop_requested());
  try {
    stream.Send(msg("d"));
    ADD_FAILURE() << "sent on a closed stream";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "EOF");
  }
  stream.Complete(false);  // the transport gives the held write up later
  EXPECT_EQ(stream.Written().size(), 2u);
  EXPECT_STREQ(kit::errors::Text(stream.Error()).c_str(), "EOF");  // the first end counts
}

TEST(StreamHandle, WritesCompletedInsideTheWriteLoopAndAFailedWriteEndsTheStream) {
  // A driver that answers each write with the next send, every write completing at once: the
  // queue is drained in a loop, not by recursion, which would overrun this thread's small stack.
  constexpr int kChain = 100000;
  int sent = 1;
  std::shared_ptr<RunFake> chained;
  chained = std::make_shared<RunFake>([&](const ::driver::RunRequest&) {
    if (sent < kChain) {
      ++sent;
      chained->Send(::driver::RunRequest());
    }
  });
  OnSmallStack([&] { chained->Send(::driver::RunRequest()); });
  EXPECT_EQ(chained->Written().size(), static_cast<std::size_t>(kChain));
  EXPECT_EQ(chained->Queued(), 0u);
  chained.reset();

  RunFake failing({}, false);
  failing.Send(::driver::RunRequest());
  failing.Send(::driver::RunRequest());
  failing.Complete(false);
  EXPECT_TRUE(failing.Closed());
  EXPECT_EQ(failing.Written().size(), 1u);
  EXPECT_EQ(kit::errors::Text(failing.Error()), "writing to the driver stream failed");
}

// Requests whose senders gave up never reach the driver, and the queue has a bound.
TEST(StreamHandle, GivenUpRequestsAreNotWrittenAndTheQueueIsBounded) {
  RunFake stream({}, /*complete_writes=*/false);
  stream.SetQueueLimits({.count = 3, .bytes = 1000});
  auto msg = [](std::string id, std::size_t pad = 0) {
    ::driver::RunRequest m;
    m.set_request(std::move(id));
    m.set_command(std::string(pad, 'x'));
    return m;
  };
  auto [gone, cancel] = kit::contextx::WithCancel(kit::contextx::Context());
  stream.Send(msg("a"));  // in flight
  stream.Send(msg("b"), gone);
  auto c = stream.Send(msg("c"));
  stream.Send(msg("d"));
  EXPECT_EQ(stream.Queued(), 3u);
  // Past the count a send fails at once, and the queue is as it was.
  EXPECT_THROW(stream.Send(msg("e")), std::runtime_error);
  try {
    stream.Send(msg("e"));
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "the driver is not keeping up: its stream's send queue is full");
  }
  EXPECT_EQ(stream.Queued(), 3u);
  EXPECT_FALSE(stream.Closed());

  cancel();                           // b's sender gave up
  EXPECT_TRUE(stream.Withdraw(c));    // c's sender took it back
  EXPECT_FALSE(stream.Withdraw(c));
  EXPECT_EQ(stream.Queued(), 2u);
  // Past the bytes a send fails as well, whatever the count.
  EXPECT_THROW(stream.Send(msg("big", 1000)), std::runtime_error);
  stream.Complete(true);
  stream.Complete(true);
  std::vector<std::string> written;
  for (const auto& m : stream.Written()) written.push_back(m.request());
  EXPECT_EQ(written, (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(stream.Queued(), 0u);
  EXPECT_EQ(stream.QueuedBytes(), 0u);
  // A write already begun is not taken back; an empty queue takes a message of any size.
  EXPECT_FALSE(stream.Withdraw(1));
  stream.Send(msg("huge", 5000));
  EXPECT_EQ(stream.Written().back().request(), "huge");
}

}  // namespace

// A request above the send limit would end the whole stream once its write began; it is refused
// before it is queued, with a text that names the limit, and the stream goes on.
TEST(StreamHandle, ARequestAboveTheSendLimitIsRefusedAndTheStreamStaysOpen) {
  ::driver::RunRequest probe;
  probe.set_command(std::string(500, 'x'));
  const std::size_t limit = probe.ByteSizeLong();
  struct Case {
    const char* name;
    std::size_t pad;  // command bytes beyond the probe's
    bool busy;        // a write in flight
    bool refused;
  };
  const std::vector<Case> cases = {
      {"at the limit, empty queue", 0, false, false},
      {"at the limit, behind a write", 0, true, false},
      {"one byte over, empty queue", 1, false, true},
      {"far over, behind a write", 100000, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFake stream({}, /*complete_writes=*/false);
    stream.SetQueueLimits({.count = 8, .bytes = 1u << 20, .message = limit});
    if (c.busy) stream.Send(::driver::RunRequest());
    ::driver::RunRequest m;
    m.set_command(std::string(500 + c.pad, 'x'));
    const auto bytes = m.ByteSizeLong();
    try {
      stream.Send(std::move(m));
      EXPECT_FALSE(c.refused);
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_EQ(std::string(e.what()), "the request of " + std::to_string(bytes) +
                                           " bytes is larger than the driver stream's send limit of " +
                                           std::to_string(limit) + " bytes");
    }
    EXPECT_FALSE(stream.Closed());
    EXPECT_EQ(stream.Written().size() + stream.Queued(), (c.busy ? 1u : 0u) + (c.refused ? 0u : 1u));
  }
  // The bounds a stream starts with.
  EXPECT_EQ(RunFake().Limits(), (drvsvc::model::QueueLimits{.count = 256, .bytes = 16u << 20, .message = 16u << 20}));
}
