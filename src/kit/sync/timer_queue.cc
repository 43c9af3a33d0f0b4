#include "kit/sync/timer_queue.h"

#include <algorithm>

#include "kit/sync/runners.h"

namespace kit::sync {

namespace {

// How long the thread sleeps at most while timers are pending. A timer due later than the
// thread's next look then never wakes it: with many short-lived deadlines of mixed lengths, the
// earliest changes with nearly every new one, and a wake-up each time costs more than a look
// every tenth of a second.
constexpr auto kLongestSleep = std::chrono::milliseconds(100);

}  // namespace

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
  order_.emplace(when, id);
  // Only a timer due before the thread's next look needs to wake it.
  if (when < wake_at_) {
    wake_at_ = Clock::time_point::min();
    cv_.notify_one();
  }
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
      wake_at_ = Clock::time_point::max();
      cv_.wait(lk);
      wake_at_ = Clock::time_point::min();
      continue;
    }
    auto [when, id] = *order_.begin();
    if (auto now = Clock::now(); now < when) {
      wake_at_ = std::min(when, now + kLongestSleep);
      cv_.wait_until(lk, wake_at_);
      wake_at_ = Clock::time_point::min();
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
    RunHandled(fn, on_error_);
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
