#include "kit/sync/executor.h"

#include <pthread.h>

#include "kit/errors/stack.h"
#include "kit/logger/logger.h"

namespace kit::sync {

void RunLogged(const std::string& what, const std::function<void()>& task) noexcept {
  try {
    task();
  } catch (...) {
    try {
      logger::Errorf("%s failed: %s", what, errors::Text(std::current_exception()));
    } catch (...) {
    }
  }
}

Executor::Executor() : Executor(Options{}) {}

Executor::Executor(Options options) : opt_(std::move(options)), name_(opt_.name) {
  if (opt_.max_threads == 0) opt_.max_threads = 1;
}

Executor::~Executor() { Stop(); }

bool Executor::Submit(std::function<void()> task) {
  std::unique_lock lk(mu_);
  if (stopping_) return false;
  JoinFinished(lk);
  // Idle threads take queued tasks at once, so they do not count against the cap.
  if (opt_.max_queue > 0 && queue_.size() >= opt_.max_queue + idle_) return false;
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    work_cv_.notify_one();
  } else if (threads_.size() < opt_.max_threads) {
    boost::thread::attributes attrs;
    if (opt_.stack_size > 0) attrs.set_stack_size(opt_.stack_size);
    boost::thread t(attrs, [this] { Worker(); });
    auto id = t.get_id();
    threads_.emplace(id, std::move(t));
  } else {
    work_cv_.notify_one();  // all busy: the queue waits for the next free thread
  }
  return true;
}

void Executor::Worker() {
  // Named after the pool, not after the thread that happened to start it (at most 15 bytes).
  if (!name_.empty()) pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool got = work_cv_.wait_for(lk, opt_.idle_timeout,
                                   [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!got) break;  // idle too long
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lk.unlock();
    RunLogged(name_ + " task", task);
    task = nullptr;  // its captures go before the count says it is done
    lk.lock();
    --running_;
    if (queue_.empty() && running_ == 0) done_cv_.notify_all();
  }
  // Leave: hand our own thread object over to be joined by someone else.
  auto it = threads_.find(boost::this_thread::get_id());
  if (it != threads_.end()) {
    finished_.push_back(std::move(it->second));
    threads_.erase(it);
  }
  done_cv_.notify_all();
}

void Executor::JoinFinished(std::unique_lock<std::mutex>& lk) {
  if (finished_.empty()) return;
  std::vector<boost::thread> done;
  done.swap(finished_);
  lk.unlock();
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
  lk.lock();
}

void Executor::Stop() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  const auto self = boost::this_thread::get_id();
  const bool inside = threads_.count(self) > 0;
  // Wait until every other thread has left (the queue is drained by them first).
  done_cv_.wait(lk, [&] { return threads_.size() == (inside ? 1u : 0u); });
  std::vector<boost::thread> done;
  done.swap(finished_);
  lk.unlock();
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
}

std::size_t Executor::Threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

std::size_t Executor::Pending() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

std::size_t Executor::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

bool Executor::Stopped() const {
  std::lock_guard lk(mu_);
  return stopping_;
}

}  // namespace kit::sync
