/*
 * Tests a table of one-answer slots keyed by request id. Register gives a ticket, and Put or Fail
 * from another thread fills that id's slot once. Wait blocks on the ticket until its slot is
 * filled or its context ends, while OnReady and Take give a callback-driven path instead. Close
 * wakes every waiter with one error and refuses Register until Reopen. An entry lives as long as
 * its ticket, so dropping the ticket removes it.
 */
#include "kit/sync/mailbox.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "kit/errors/errors.h"

namespace kit::sync {
namespace {

using namespace std::chrono_literals;
// A waiter that is woken at all is woken within this, however busy the machine; one that is not
// waits for good.
constexpr auto kPrompt = 10s;

TEST(MailboxTest, PutWakesTheWaiter) {
  Mailbox<std::string> table;
  auto ticket = table.Register("req-1");
  std::thread driver([&] {
    std::this_thread::sleep_for(20ms);
    // Put reports whether a registered id took the answer; an unknown id gives false.
    EXPECT_TRUE(table.Put("req-1", "answer"));
    EXPECT_FALSE(table.Put("unknown", "x"));
  });
  EXPECT_EQ(ticket.Wait(contextx::Context::Background()), "answer");
  driver.join();
  // Wait leaves the entry in place; only replacing the ticket with an empty one below removes it.
  EXPECT_EQ(table.Size(), 1u);
  ticket = {};
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_FALSE(table.Put("req-1", "late"));  // the waiter is gone: dropped
}

TEST(MailboxTest, AnswerBeforeWaitIsKept) {
  Mailbox<int> table;
  auto ticket = table.Register("r");
  EXPECT_TRUE(table.Put("r", 7));
  EXPECT_FALSE(table.Put("r", 8));  // one slot: a second answer is dropped
  EXPECT_EQ(ticket.Wait(contextx::Context::Background()), 7);
}

TEST(MailboxTest, CancelAndDeadlineWakeTheWaiter) {
  Mailbox<int> table;
  {
    auto [ctx, cancel] = contextx::WithCancel(contextx::Context::Background());
    auto ticket = table.Register("a");
    auto start = std::chrono::steady_clock::now();
    // The 20ms delay lets Wait block before the cancel comes, so the wake-up path is the one
    // tested.
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(20ms);
      c();
    });
    try {
      ticket.Wait(ctx);
      ADD_FAILURE() << "expected the context's error";
    } catch (...) {
      EXPECT_TRUE(errors::Is(std::current_exception(), contextx::Canceled()));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
    canceller.join();
  }
  {
    auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = contextx::WithTimeout(contextx::Context::Background(), 30ms);
    auto ticket = table.Register("b");
    try {
      ticket.Wait(ctx);
      ADD_FAILURE() << "expected the context's error";
    } catch (...) {
      EXPECT_TRUE(errors::Is(std::current_exception(), contextx::DeadlineExceeded()));
    }
    auto took = std::chrono::steady_clock::now() - start;
    // A wait shorter than the deadline would mean it ended for some other reason.
    EXPECT_GE(took, 30ms);
    EXPECT_LT(took, kPrompt);
  }
  // Both tickets left scope with their blocks, so their entries are gone though neither slot got
  // an answer.
  EXPECT_EQ(table.Size(), 0u);
}

TEST(MailboxTest, CloseWakesEveryWaiterWithTheError) {
  Mailbox<int> table;
  auto closed = std::make_exception_ptr(errors::New400Response(130010028, "stream ended"));
  std::vector<std::future<std::exception_ptr>> waiters;
  for (int i = 0; i < 4; ++i) {
    // Held by shared_ptr so that each waiter's lambda keeps the ticket alive by copy.
    auto ticket = std::make_shared<Mailbox<int>::Ticket>(table.Register("w" + std::to_string(i)));
    waiters.push_back(std::async(std::launch::async, [ticket] {
      try {
        ticket->Wait(contextx::Context::Background());
      } catch (...) {
        return std::current_exception();
      }
      return std::exception_ptr();
    }));
  }
  std::this_thread::sleep_for(20ms);
  table.Close(closed);
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(kPrompt), std::future_status::ready);
    // Every waiter gets the very exception_ptr passed to Close, compared by identity.
    EXPECT_EQ(w.get(), closed);
  }
  // A closed table refuses new ids with a ResponseError until Reopen.
  EXPECT_THROW(table.Register("after"), errors::ResponseError);
  table.Reopen();
  EXPECT_NO_THROW(table.Register("after"));
}

TEST(MailboxTest, FailWakesOneWaiterUnlessItsAnswerCameFirst) {
  Mailbox<int> table;
  auto failed = std::make_exception_ptr(std::runtime_error("stream ended"));
  auto a = table.Register("a");
  auto b = table.Register("b");
  auto waiting = std::async(std::launch::async, [&] {
    try {
      a.Wait(contextx::Context::Background());
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  });
  std::this_thread::sleep_for(20ms);
  // Fail targets one id: only a waits with an error, while b stays open for the checks below.
  EXPECT_TRUE(table.Fail("a", failed));
  ASSERT_EQ(waiting.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(waiting.get(), failed);
  EXPECT_FALSE(table.Put("a", 1));  // the failed slot takes no answer

  EXPECT_TRUE(table.Put("b", 2));
  EXPECT_FALSE(table.Fail("b", failed));  // the answer came first and is kept
  EXPECT_EQ(b.Wait(contextx::Context::Background()), 2);
  EXPECT_FALSE(table.Fail("unknown", failed));
}

TEST(MailboxTest, DuplicateIdIsRefused) {
  Mailbox<int> table;
  auto t = table.Register("same");
  // A second Register of a live id throws and leaves the first entry registered.
  EXPECT_THROW(table.Register("same"), std::invalid_argument);
  EXPECT_TRUE(table.Contains("same"));
}

// Sixteen threads register and wait while one loop answers them in an order unrelated to
// registration; each sender checks that it got its own number back.
TEST(MailboxTest, ManySendersAndOneReceiveLoop) {
  Mailbox<int> table;
  constexpr int kSenders = 16;
  std::vector<std::thread> senders;
  std::atomic<int> ok{0};
  std::mutex mu;
  std::vector<std::string> pending;
  std::condition_variable cv;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      auto id = "r" + std::to_string(i);
      auto ticket = table.Register(id);
      {
        std::lock_guard lk(mu);
        pending.push_back(id);
        cv.notify_one();
      }
      // The time-out turns a lost answer into a failed sender instead of a hung test.
      auto [ctx, cancel] = contextx::WithTimeout(contextx::Context::Background(), 10s);
      if (ticket.Wait(ctx) == i) ++ok;
    });
  }
  std::thread receiver([&] {
    for (int n = 0; n < kSenders; ++n) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return !pending.empty(); });
      // Taking from the back answers the newest id first, not in registration order.
      auto id = pending.back();
      pending.pop_back();
      lk.unlock();
      // substr(1) drops the "r", so "r12" is answered with 12, the index of the sender that
      // registered it.
      table.Put(id, std::stoi(id.substr(1)));
    }
  });
  for (auto& s : senders) s.join();
  receiver.join();
  EXPECT_EQ(ok.load(), kSenders);
}

// OnReady: the callback runs once, on the delivering thread (or at once when the answer is there
// already), and Take then gives what Wait would have given.
TEST(MailboxTest, OnReadyRunsOnceWithWhateverEndsTheSlot) {
  const auto failed = std::make_exception_ptr(std::runtime_error("stream ended"));
  const auto closed = std::make_exception_ptr(std::runtime_error("table closed"));
  struct Case {
    const char* name;
    bool before;  // delivered before OnReady
    std::function<void(Mailbox<int>&)> deliver;
    int value;
    std::exception_ptr error;
  };
  const std::vector<Case> cases = {
      {"put", false, [](Mailbox<int>& t) { EXPECT_TRUE(t.Put("r", 7)); }, 7, nullptr},
      {"put before", true, [](Mailbox<int>& t) { EXPECT_TRUE(t.Put("r", 8)); }, 8, nullptr},
      {"fail", false, [&](Mailbox<int>& t) { EXPECT_TRUE(t.Fail("r", failed)); }, 0, failed},
      {"fail before", true, [&](Mailbox<int>& t) { EXPECT_TRUE(t.Fail("r", failed)); }, 0, failed},
      {"close", false, [&](Mailbox<int>& t) { t.Close(closed); }, 0, closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mailbox<int> table;
    auto ticket = table.Register("r");
    // Before anything is delivered Take has nothing to give and throws logic_error.
    EXPECT_THROW(ticket.Take(), std::logic_error);
    int runs = 0;
    std::thread::id ranOn;
    // The before cases fill the slot first, so OnReady finds the answer there and runs the
    // callback at once on this thread.
    if (c.before) c.deliver(table);
    ticket.OnReady([&] {
      ++runs;
      ranOn = std::this_thread::get_id();
    });
    if (!c.before) {
      EXPECT_EQ(runs, 0);
      std::thread::id delivererId;
      std::thread deliverer([&] {
        delivererId = std::this_thread::get_id();
        c.deliver(table);
      });
      // Joining first makes the deliverer's writes to runs and ranOn visible to the checks below.
      deliverer.join();
      EXPECT_EQ(ranOn, delivererId);
    } else {
      EXPECT_EQ(ranOn, std::this_thread::get_id());
    }
    EXPECT_EQ(runs, 1);
    if (c.error) {
      try {
        ticket.Take();
        ADD_FAILURE() << "expected the slot's error";
      } catch (...) {
        EXPECT_EQ(std::current_exception(), c.error);
      }
    } else {
      EXPECT_EQ(ticket.Take(), c.value);
    }
    // The slot is already filled, so this Put must not run the callback again; its result is not
    // checked.
    table.Put("r", 9);
    EXPECT_EQ(runs, 1) << "a second delivery ran the callback again";
  }
}

// A callback whose ticket goes first is dropped unrun, together with what it owns, so a sender
// whose callback owns it is not kept alive by its own slot.
TEST(MailboxTest, OnReadyOfAReleasedTicketIsDropped) {
  Mailbox<int> table;
  // The ticket lives in a unique_ptr so that it can be released at a chosen point, after the
  // callback is set.
  auto ticket = std::make_unique<Mailbox<int>::Ticket>(table.Register("r"));
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  bool ran = false;
  ticket->OnReady([&ran, owned] { ran = true; });
  owned.reset();
  // The callback's copy of owned still keeps the int alive after the local one is reset.
  EXPECT_FALSE(watch.expired());
  ticket.reset();
  // Releasing the ticket destroyed the callback and with it the last owner of the int.
  EXPECT_TRUE(watch.expired());
  // The entry went with its ticket, so the Put finds no id and the callback never runs.
  EXPECT_FALSE(table.Put("r", 1));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kit::sync
