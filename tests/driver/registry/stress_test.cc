// Many senders, played drivers answering from their own threads (twice or with unknown ids now
// and then) and streams that are replaced and end, all at once. Run under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/bll/driver.h"
#include "driver/bll/driver_reload_flight.h"
#include "driver/registry/support.h"
#include "kit/errors/errors.h"

namespace {

using namespace std::chrono_literals;
using drvsvc::bll::Driver;
using drvsvc::model::Service;
using registry_test::Answer;
using registry_test::Doc;
using registry_test::Failure;
using registry_test::FakeStream;
using registry_test::Meta;
using RunFake = FakeStream<::driver::RunRequest>;

// Which service a stream's answers go to; known only once the stream is registered.
struct Owner {
  std::mutex mu;
  bool set = false;
  std::weak_ptr<Service> svc;
};

// The played drivers: requests written on any stream are answered by a few threads.
class Drivers {
 public:
  explicit Drivers(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this, i] { Loop(i); });
  }
  ~Drivers() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Push(std::shared_ptr<Owner> owner, ::driver::RunRequest req) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back({std::move(owner), std::move(req)});
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    std::shared_ptr<Owner> owner;
    ::driver::RunRequest req;
  };
  void Loop(int seed) {
    std::mt19937 rnd(seed);
    for (;;) {
      Item item;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      std::shared_ptr<Service> svc;
      {
        std::lock_guard lk(item.owner->mu);
        if (!item.owner->set) {
          Push(item.owner, std::move(item.req));  // registered a moment from now
          continue;
        }
        svc = item.owner->svc.lock();
      }
      if (!svc) continue;  // the entry is gone, nobody can wait for this one
      auto& table = svc->GetRunRequest();
      const std::string doc = Doc(200, "", "ok " + item.req.serialno());
      int dice = static_cast<int>(rnd() % 20);
      if (dice == 0) table.Result(Answer<::driver::RunResult>("no-such-request", doc));
      table.Result(Answer<::driver::RunResult>(item.req.request(), doc));
      if (dice == 1)
        table.Result(Answer<::driver::RunResult>(item.req.request(), Doc(500, "twice", nullptr)));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

TEST(Stress, SendersAnswersReplacementsAndStreamEndsAtOnce) {
  constexpr int kServices = 12, kSenders = 8, kCalls = 150, kChaos = 120;
  Driver drv;
  Drivers drivers(3);
  std::mutex seen_mu;
  std::vector<std::shared_ptr<Service>> seen;  // every entry ever made
  std::vector<std::vector<std::shared_ptr<RunFake>>> open(
      kServices);  // per service: its open streams

  auto connect = [&](int s) {
    auto owner = std::make_shared<Owner>();
    auto stream = std::make_shared<RunFake>(
        [&drivers, owner](const ::driver::RunRequest& r) { drivers.Push(owner, r); });
    auto svc = drv.Service.AddRunStreamServer(Meta("p", "s" + std::to_string(s)), stream);
    {
      std::lock_guard lk(owner->mu);
      owner->set = true;
      owner->svc = svc;
    }
    std::lock_guard lk(seen_mu);
    seen.push_back(svc);
    open[s].push_back(stream);
  };
  for (int s = 0; s < kServices; ++s) connect(s);

  std::atomic<bool> done{false};
  std::thread chaos([&] {
    std::mt19937 rnd(7);
    for (int i = 0; i < kChaos; ++i) {
      int s = static_cast<int>(rnd() % kServices);
      if (rnd() % 2) {
        connect(s);  // a reconnect before the old connection's end is noticed
      } else {
        // The driver's connection breaks: all its streams end, each end removing the entry
        // only while it is current; then it connects again.
        std::vector<std::shared_ptr<RunFake>> ending;
        {
          std::lock_guard lk(seen_mu);
          ending.swap(open[s]);
        }
        for (auto& st : ending) {
          st->Close(std::make_exception_ptr(std::runtime_error("connection reset")));
          drv.Service.DeleteService("p", "s" + std::to_string(s), *st);
        }
        connect(s);
      }
      std::this_thread::sleep_for(1ms);
    }
    done = true;
  });

  std::atomic<int> answered{0}, lost{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      std::mt19937 rnd(100 + t);
      for (int i = 0; i < kCalls; ++i) {
        const std::string serial = std::to_string(t) + "-" + std::to_string(i);
        const bool hurried = rnd() % 10 == 0;
        auto [ctx, cancel] =
            kit::contextx::WithTimeout(kit::contextx::Context(), hurried ? 1ms : 20s);
        try {
          auto got = drv.GrpcRun(ctx, "p", "s" + std::to_string(rnd() % kServices), "t", "d",
                                 serial, "{}");
          if (got == "ok " + serial) {
            ++answered;
          } else {
            ADD_FAILURE() << "answer of another request: " << got.dump() << " for " << serial;
          }
        } catch (const kit::errors::ResponseError& e) {
          // Only an ended stream or a vanished entry may fail a patient caller; an unanswered
          // wait would mean a waiter that nobody woke.
          static const std::set<int64_t> allowed = {130010012, 130010027};
          if (e.Code() == 130010028 && hurried) continue;
          if (!allowed.count(e.Code())) {
            ++lost;
            ADD_FAILURE() << e.Code() << " " << e.Error();
          }
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  chaos.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(lost.load(), 0);
  EXPECT_GT(answered.load(), kSenders * kCalls / 2);
  std::lock_guard lk(seen_mu);
  for (auto& svc : seen) EXPECT_EQ(svc->GetRunRequest().Size(), 0u);
}

}  // namespace

namespace {

// A configuration push waits in a start stream's queue behind a write the driver is slow to
// take; that write completes right at the queued push's deadline, racing the deadline thread.
// The completion looks at the queued push's Context under the stream's lock, and the push's
// end takes that lock again: observing the deadline must never end the push there. The rounds
// run on a thread of their own, so a deadlock fails the test instead of hanging it (the stuck
// thread and what it uses are left behind).
TEST(Stress, AWriteCompletingAtAQueuedPushsDeadlineNeverDeadlocks) {
  constexpr int kRounds = 1000;
  using StartFake = FakeStream<::driver::StartRequest>;
  struct Rounds {
    Driver drv;
    std::shared_ptr<StartFake> stream = std::make_shared<StartFake>(nullptr, /*complete_writes=*/false);
    std::atomic<int> done{0};

    // The outcome a push's done gets, waited for with a bound.
    static std::exception_ptr Outcome(std::future<std::exception_ptr>& f) {
      if (f.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "a push never ended";
        return nullptr;
      }
      return f.get();
    }
    static std::function<void(std::exception_ptr)> Into(std::shared_ptr<std::promise<std::exception_ptr>> p) {
      return [p](std::exception_ptr err) { p->set_value(std::move(err)); };
    }
    void Run() {
      drv.Service.AddStream<drvsvc::model::StreamKind::kStart>(Meta("p", "s1"), stream);
      for (int i = 0; i < kRounds; ++i) {
        auto slow = std::make_shared<std::promise<std::exception_ptr>>();
        auto queued = std::make_shared<std::promise<std::exception_ptr>>();
        auto slowDone = slow->get_future(), queuedDone = queued->get_future();
        auto [first, endFirst] = kit::contextx::WithTimeout(kit::contextx::Context(), 20s);
        drv.GrpcStartThen(first, "p", "s1", "{}", Into(slow));  // in flight, not yet taken
        auto [second, endSecond] = kit::contextx::WithTimeout(kit::contextx::Context(), 200us);
        drv.GrpcStartThen(second, "p", "s1", "{}", Into(queued));
        while (std::chrono::steady_clock::now() < *second.Deadline()) {
        }
        stream->Complete(true);
        const auto err = Outcome(queuedDone);
        ASSERT_TRUE(err) << "round " << i;
        EXPECT_EQ(Failure([&] { std::rethrow_exception(err); }).Code(), 130010028) << "round " << i;
        endFirst();
        ASSERT_TRUE(Outcome(slowDone)) << "round " << i;
        // The push whose caller was told it failed never reached the driver.
        ASSERT_EQ(stream->Written().size(), static_cast<std::size_t>(i + 1)) << "round " << i;
        ++done;
      }
    }
  };
  auto rounds = std::make_shared<Rounds>();
  auto finished = std::make_shared<std::promise<void>>();
  auto all = finished->get_future();
  std::thread([rounds, finished] {
    rounds->Run();
    finished->set_value();
  }).detach();
  // A round takes far below a second even under ThreadSanitizer; one that has not ended after
  // 30 s never will.
  int seen = -1;
  auto lastProgress = std::chrono::steady_clock::now();
  while (all.wait_for(1s) != std::future_status::ready) {
    if (rounds->done.load() != seen) {
      seen = rounds->done.load();
      lastProgress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastProgress > 30s) {
      FAIL() << "deadlocked in round " << seen;
    }
  }
  EXPECT_EQ(rounds->done.load(), kRounds);
  EXPECT_EQ(rounds->drv.Service.GetServiceById("p", "s1")->GetStartRequest().Size(), 0u);
}

}  // namespace

namespace {

// Reloads of a few groups asked for from many threads at once, flights ending on other threads,
// callers giving up now and then: one flight per group at a time, every request answered once,
// nothing left in flight at the end.
TEST(Stress, ReloadFlightsOfManyRequestersAtOnce) {
  using drvsvc::bll::ReloadFlights;
  constexpr int kGroups = 3, kThreads = 6, kRequests = 200;
  ReloadFlights flights;
  std::atomic<int> flying[kGroups] = {};
  std::atomic<int> overlaps{0}, answered{0}, twice{0};
  // The drivers' answers: flights end on these threads, later, in no particular order.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> endings;
  bool stop = false;
  std::vector<std::thread> enders;
  for (int i = 0; i < 2; ++i) {
    enders.emplace_back([&] {
      for (;;) {
        std::function<void()> end;
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return stop || !endings.empty(); });
          if (endings.empty()) return;
          end = std::move(endings.front());
          endings.pop_front();
        }
        end();
      }
    });
  }
  auto flight = [&](int g, ReloadFlights::Done finish) {
    if (flying[g].fetch_add(1) != 0) ++overlaps;
    {
      std::lock_guard lk(mu);
      endings.push_back([&, g, finish = std::move(finish)] {
        flying[g].fetch_sub(1);
        finish(nullptr);
      });
    }
    cv.notify_one();
  };
  std::vector<std::thread> requesters;
  for (int t = 0; t < kThreads; ++t) {
    requesters.emplace_back([&, t] {
      std::mt19937 rnd(t);
      for (int i = 0; i < kRequests; ++i) {
        const int g = static_cast<int>(rnd() % kGroups);
        auto [ctx, cancel] = kit::contextx::WithTimeout(kit::contextx::Context(), rnd() % 4 == 0 ? 100us : 20s);
        auto once = std::make_shared<std::atomic<int>>(0);
        flights.Request(
            {"p", "g" + std::to_string(g)}, ctx, i % 2 ? "grpc" : "", [&, once](std::exception_ptr) {
              if (once->fetch_add(1) != 0) ++twice;
              ++answered;
            },
            [&, g](ReloadFlights::Done finish) { flight(g, std::move(finish)); },
            [&, g](const std::string&, ReloadFlights::Done finish) { flight(g, std::move(finish)); });
        if (rnd() % 8 == 0) cancel();
      }
    });
  }
  for (auto& r : requesters) r.join();
  registry_test::Eventually([&] { return answered.load() >= kThreads * kRequests && flights.Flying() == 0; });
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  cv.notify_all();
  for (auto& e : enders) e.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(twice.load(), 0);
  EXPECT_EQ(answered.load(), kThreads * kRequests);
  EXPECT_EQ(flights.Flying(), 0u);
}

// A request that joins a group's pending reload while the flight before it ends, over and over:
// the pending reload always starts with the origin of the request merged into it.
TEST(Stress, MergedReloadKeepsItsRequestsOrigin) {
  using drvsvc::bll::ReloadFlights;
  constexpr int kRounds = 30000;
  ReloadFlights flights;
  const ReloadFlights::Key key{"p", "g"};
  const kit::contextx::Context ctx;
  auto ignore = [](std::exception_ptr) {};
  // The flight's end, played on a thread of its own, a little earlier or later each round.
  std::atomic<int> round{-1}, endedRound{-1};
  ReloadFlights::Done finish;
  std::thread ender([&] {
    for (int r = 0; r < kRounds; ++r) {
      while (round.load(std::memory_order_acquire) < r) std::this_thread::yield();
      for (int spin = 0, n = r % 64; spin < n; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      finish(nullptr);
      endedRound.store(r, std::memory_order_release);
    }
  });
  std::atomic<int> merged{0}, lost{0}, flights_now{0};
  for (int r = 0; r < kRounds; ++r) {
    std::atomic<bool> ended{false};
    flights.Request(key, ctx, "", ignore, [&](ReloadFlights::Done f) { finish = std::move(f); },
                    [](const std::string&, ReloadFlights::Done f) { f(nullptr); });
    ASSERT_EQ(flights.Flying(), 1u);
    round.store(r, std::memory_order_release);
    for (int spin = 0, n = (r / 64) % 64; spin < n; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
    flights.Request(
        key, ctx, "grpc", [&](std::exception_ptr) { ended = true; },
        [&](ReloadFlights::Done f) {
          ++flights_now;
          f(nullptr);
        },
        [&](const std::string& loc, ReloadFlights::Done f) {
          ++merged;
          if (loc != "grpc") ++lost;
          f(nullptr);
        });
    while (!ended.load() || endedRound.load(std::memory_order_acquire) < r || flights.Flying() != 0)
      std::this_thread::yield();
  }
  ender.join();
  EXPECT_EQ(merged.load() + flights_now.load(), kRounds);
  EXPECT_EQ(lost.load(), 0) << "of " << merged.load() << " merged reloads";
}

}  // namespace
