#include "driver/bll/driver_reload_flight.h"

#include <vector>

namespace drvsvc::bll {

using kit::contextx::Context;

// The requests merged into a group's next reload. Each keeps the registration that answers it
// when its own Context ends first; the registrations go with the Pending, never under a lock.
class ReloadFlights::Pending : public std::enable_shared_from_this<Pending> {
 public:
  struct Waiter {
    Done done;  // null once answered
    kit::contextx::Registration onEnd;
  };

  explicit Pending(Later later) : later_(std::move(later)) {}

  // Under the flights' lock, while this is still its group's pending reload (so it has not
  // started): the request and its origin are taken in one step.
  std::shared_ptr<Waiter> Add(const std::string& loc, Done done) {
    auto waiter = std::make_shared<Waiter>();
    waiter->done = std::move(done);
    std::lock_guard lk(mu_);
    grpc_ = grpc_ || loc == "grpc";
    waiters_.push_back(waiter);
    return waiter;
  }

  // After Add, outside every lock: a Context that has been ended runs the callback at once.
  void Watch(const Context& ctx, const std::shared_ptr<Waiter>& waiter) {
    std::weak_ptr<Pending> self = weak_from_this();
    std::weak_ptr<Waiter> weak = waiter;
    auto reg = ctx.OnDone([self, weak, ctx] {
      auto p = self.lock();
      auto w = weak.lock();
      if (p && w) p->Answer(*w, ctx.Error());
    });
    std::lock_guard lk(mu_);
    waiter->onEnd = std::move(reg);
  }

  void Start(Done finish) {
    std::string loc;
    {
      std::lock_guard lk(mu_);
      loc = grpc_ ? "grpc" : "";
    }
    later_(loc, std::move(finish));
  }

  void Finish(const std::exception_ptr& err) {
    std::vector<Done> dones;
    {
      std::lock_guard lk(mu_);
      for (auto& w : waiters_)
        if (w->done) dones.push_back(std::move(w->done));
    }
    for (auto& d : dones) d(err);
  }

 private:
  void Answer(Waiter& w, std::exception_ptr err) {
    Done done;
    {
      std::lock_guard lk(mu_);
      done = std::move(w.done);
      w.done = nullptr;
    }
    if (!err) err = kit::contextx::Canceled();
    if (done) done(std::move(err));
  }

  Later later_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  bool grpc_ = false;
};

void ReloadFlights::Request(const Key& key, const Context& ctx, const std::string& loc, Done done, Now now,
                            Later later) {
  std::shared_ptr<Pending> joined;
  std::shared_ptr<Pending::Waiter> added;
  {
    std::lock_guard lk(mu_);
    auto [it, idle] = groups_.try_emplace(key);
    if (!idle) {
      auto& pending = it->second.pending;
      if (!pending) pending = std::make_shared<Pending>(std::move(later));
      joined = pending;
      added = joined->Add(loc, std::move(done));
    }
  }
  if (joined) {
    joined->Watch(ctx, added);
    return;
  }
  now([this, key, done = std::move(done)](std::exception_ptr err) {
    End(key);
    done(std::move(err));
  });
}

void ReloadFlights::End(const Key& key) {
  std::shared_ptr<Pending> next;
  {
    std::lock_guard lk(mu_);
    auto it = groups_.find(key);
    if (it == groups_.end()) return;
    next = std::move(it->second.pending);
    if (!next) groups_.erase(it);
  }
  if (!next) return;
  next->Start([this, key, next](std::exception_ptr err) {
    End(key);
    next->Finish(err);
  });
}

std::size_t ReloadFlights::Flying() const {
  std::lock_guard lk(mu_);
  return groups_.size();
}

}  // namespace drvsvc::bll
