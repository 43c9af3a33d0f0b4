#include "kit/sync/runners.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace kit::sync {

Runners::Runners(std::size_t max_threads, ErrorHandler on_error)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), on_error_(std::move(on_error)) {}

Runners::~Runners() { Stop(); }

bool Runners::Post(std::function<void()> fn) {
  std::unique_lock lk(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(fn));
  // Each queued callback needs a thread of its own: one that was woken but has not taken its
  // callback yet still counts as idle.
  if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
    lk.unlock();
    cv_.notify_one();
    return true;
  }
  try {
    threads_.emplace_back([this] { Loop(); });
    return true;
  } catch (const std::system_error&) {
    if (!threads_.empty()) {
      lk.unlock();
      cv_.notify_one();
      return true;
    }
  }
  // No thread at all could be started: the caller's thread is the only one left to run it.
  std::function<void()> mine = std::move(queue_.back());
  queue_.pop_back();
  lk.unlock();
  RunHandled(mine, on_error_);
  return true;
}

void Runners::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

std::size_t Runners::Threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

void RunHandled(const std::function<void()>& fn, const std::function<void(std::exception_ptr)>& on_error) noexcept {
  try {
    fn();
  } catch (...) {
    if (on_error) {
      try {
        on_error(std::current_exception());
      } catch (...) {
      }
    }
  }
}

void Runners::Loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    RunHandled(fn, on_error_);
    fn = nullptr;  // what it holds goes outside the lock
    lk.lock();
  }
}

}  // namespace kit::sync
