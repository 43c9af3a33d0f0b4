#pragma once

// The pending-request table: one one-slot mailbox per request id. The sender registers an id,
// sends its request and waits; the receive loop puts the answer under that id, which wakes the
// sender at once. A waiter is also woken when its Context ends, when its own request fails
// (Fail: the stream it was sent on ended) and when the table is closed with an error.
//
//   auto ticket = table.Register(request_id);     // before sending
//   stream.Send(request);
//   Result r = ticket.Wait(ctx);                  // throws the close error or the context's error
//
// The ticket removes its entry when it goes away, so a late answer is dropped. A sender that
// must not hold a thread while it waits asks to be called instead:
//
//   ticket.OnReady([op] { Result r = op->ticket.Take(); ... });   // on the delivering thread

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/contextx/wait.h"

namespace kit::sync {

template <class T>
class Mailbox {
  struct Slot {
    std::condition_variable_any cv;
    std::optional<T> value;
    std::exception_ptr error;  // set by Fail
    std::function<void()> ready;  // OnReady's, run once by whoever delivers
  };
  struct Table {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Slot>> slots;
    std::exception_ptr closed;  // set while the table is closed
  };

 public:
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        Release();
        table_ = std::move(o.table_);
        slot_ = std::move(o.slot_);
        id_ = std::move(o.id_);
      }
      return *this;
    }
    ~Ticket() { Release(); }

    const std::string& ID() const { return id_; }

    // Waits for the answer. Throws the error given to Fail, the table's close error, or the
    // context's error (contextx::Canceled() / DeadlineExceeded()) when ctx ends first. An answer
    // that is there already wins over all of them. One answer per ticket.
    T Wait(const contextx::Context& ctx) {
      if (!table_) throw std::logic_error("mailbox ticket is empty");
      std::unique_lock lk(table_->mu);
      if (contextx::Wait(ctx, slot_->cv, lk, [&] { return ReadyLocked(); })) return TakeLocked();
      lk.unlock();
      if (auto e = ctx.Error()) std::rethrow_exception(e);
      std::rethrow_exception(contextx::DeadlineExceeded());
    }

    // Runs fn once the answer, the ticket's failure or the table's close is there: at once on
    // this thread when it is there already, else on the thread that delivers it (Put, Fail or
    // Close), outside the table's lock, so fn must be short and must not wait. Take() then gives
    // it without waiting. One fn per ticket; it is dropped unrun when the ticket goes first.
    void OnReady(std::function<void()> fn) {
      if (!table_) throw std::logic_error("mailbox ticket is empty");
      {
        std::lock_guard lk(table_->mu);
        if (!ReadyLocked()) {
          slot_->ready = std::move(fn);
          return;
        }
      }
      fn();
    }

    // What Wait would give once OnReady's fn has run, without waiting; std::logic_error before.
    T Take() {
      if (!table_) throw std::logic_error("mailbox ticket is empty");
      std::lock_guard lk(table_->mu);
      if (!ReadyLocked()) throw std::logic_error("mailbox answer is not there yet");
      return TakeLocked();
    }

   private:
    friend class Mailbox;
    Ticket(std::shared_ptr<Table> t, std::shared_ptr<Slot> s, std::string id)
        : table_(std::move(t)), slot_(std::move(s)), id_(std::move(id)) {}
    bool ReadyLocked() const { return slot_->value.has_value() || slot_->error || table_->closed; }
    // With the table's lock held and ReadyLocked().
    T TakeLocked() {
      if (slot_->value) {
        T v = std::move(*slot_->value);
        slot_->value.reset();
        return v;
      }
      if (slot_->error) std::rethrow_exception(slot_->error);
      std::rethrow_exception(table_->closed);
    }
    void Release() {
      if (!table_) return;
      std::function<void()> unrun;  // destroyed outside the lock: it may own this ticket's owner
      {
        std::lock_guard lk(table_->mu);
        auto it = table_->slots.find(id_);
        if (it != table_->slots.end() && it->second == slot_) table_->slots.erase(it);
        unrun = std::move(slot_->ready);
      }
      table_.reset();
      slot_.reset();
    }
    std::shared_ptr<Table> table_;
    std::shared_ptr<Slot> slot_;
    std::string id_;
  };

  Mailbox() : table_(std::make_shared<Table>()) {}

  // Opens the slot of id. Throws the close error while the table is closed, and
  // std::invalid_argument when id is pending already.
  Ticket Register(std::string id) {
    auto slot = std::make_shared<Slot>();
    std::lock_guard lk(table_->mu);
    if (table_->closed) std::rethrow_exception(table_->closed);
    if (!table_->slots.emplace(id, slot).second) {
      throw std::invalid_argument("request id is pending already: " + id);
    }
    return Ticket(table_, std::move(slot), std::move(id));
  }

  // Delivers the answer of id. False when nobody waits under id or its slot is full (the
  // answer is dropped).
  bool Put(const std::string& id, T value) {
    std::shared_ptr<Slot> slot;
    std::function<void()> ready;
    {
      std::lock_guard lk(table_->mu);
      auto it = table_->slots.find(id);
      if (it == table_->slots.end() || it->second->value || it->second->error) return false;
      it->second->value.emplace(std::move(value));
      slot = it->second;
      ready = std::move(slot->ready);
    }
    // After the unlock, so that the woken waiter does not run into the table's lock.
    slot->cv.notify_all();
    if (ready) ready();
    return true;
  }

  // Wakes the waiter of id with err (which must not be null) unless its answer is there
  // already; a later answer is dropped. False when nobody waits under id or the slot is full.
  bool Fail(const std::string& id, std::exception_ptr err) {
    if (!err) err = std::make_exception_ptr(std::runtime_error("request failed"));
    std::function<void()> ready;
    {
      std::lock_guard lk(table_->mu);
      auto it = table_->slots.find(id);
      if (it == table_->slots.end() || it->second->value || it->second->error) return false;
      it->second->error = std::move(err);
      it->second->cv.notify_all();
      ready = std::move(it->second->ready);
    }
    if (ready) ready();
    return true;
  }

  // Wakes every waiter with err (which must not be null); Register throws it until Reopen().
  void Close(std::exception_ptr err) {
    if (!err) err = std::make_exception_ptr(std::runtime_error("mailbox closed"));
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lk(table_->mu);
      table_->closed = std::move(err);
      for (auto& [id, slot] : table_->slots) {
        slot->cv.notify_all();
        if (slot->ready) ready.push_back(std::move(slot->ready));
      }
    }
    for (auto& fn : ready) fn();
  }

  // Accepts registrations again after Close().
  void Reopen() {
    std::lock_guard lk(table_->mu);
    table_->closed = nullptr;
  }

  bool Closed() const {
    std::lock_guard lk(table_->mu);
    return table_->closed != nullptr;
  }

  bool Contains(const std::string& id) const {
    std::lock_guard lk(table_->mu);
    return table_->slots.count(id) > 0;
  }

  std::size_t Size() const {
    std::lock_guard lk(table_->mu);
    return table_->slots.size();
  }

 private:
  std::shared_ptr<Table> table_;
};

}  // namespace kit::sync
