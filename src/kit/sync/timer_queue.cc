#include "kit/sync/timer_queue.h"

namespace kit::sync {

TimerQueue::TimerQueue(ErrorHandler on_error)
    : on_error_(std::move(on_error)), thread_([this] { Loop(); }) {}

TimerQueue::~TimerQueue() { Stop(); }

TimerQueue::Id TimerQueue::At(Clock::time_point when, std::function<void()> fn,
                              Clock::duration period) {
  std::lock_guard lk(mu_);
  if (stopping_) return 0;
  Id id = next_id_++;
  if (period < Clock::duration::zero()) period = Clock::duration::zero();
  entries_.emplace(id, Entry{std::move(fn), when, period});
  bool first = order_.empty() || when < order_.begin()->first;
  order_.emplace(when, id);
  if (first) cv_.notify_one();
  return id;
}

bool TimerQueue::Cancel(Id id) {
  std::function<void()> dropped;  // destroyed outside the lock: it may own contexts or timers
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  order_.erase({it->second.when, id});
  dropped = std::move(it->second.fn);
  entries_.erase(it);
  return true;
}

void TimerQueue::Stop() {
  std::map<Id, Entry> dropped;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    dropped.swap(entries_);
    order_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::size_t TimerQueue::Pending() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void TimerQueue::Loop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (order_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto [when, id] = *order_.begin();
    if (Clock::now() < when) {
      cv_.wait_until(lk, when);
      continue;
    }
    order_.erase(order_.begin());
    auto it = entries_.find(id);
    if (it == entries_.end()) continue;
    const bool repeating = it->second.period > Clock::duration::zero();
    std::function<void()> fn;
    if (repeating) {
      fn = it->second.fn;  // the entry stays so that Cancel() can still find it while it runs
    } else {
      fn = std::move(it->second.fn);
      entries_.erase(it);
    }
    lk.unlock();
    try {
      fn();
    } catch (...) {
      if (on_error_) {
        try {
          on_error_(std::current_exception());
        } catch (...) {
        }
      }
    }
    fn = nullptr;
    lk.lock();
    if (!repeating || stopping_) continue;
    it = entries_.find(id);
    if (it == entries_.end()) continue;  // cancelled while running
    auto next = it->second.when + it->second.period;
    auto now = Clock::now();
    if (next <= now) {
      auto missed = (now - next) / it->second.period + 1;
      next += missed * it->second.period;
    }
    it->second.when = next;
    order_.emplace(next, id);
  }
}

}  // namespace kit::sync
