/*
 * Runs tasks under one cancellable context, on an executor or on a thread each, and keeps the
 * first exception. active_ counts the tasks not yet finished; WaitAll waits for it to reach 0,
 * then joins the threads. Wait and the destructor both cancel the context after that.
 */
#include "kit/sync/err_group.h"

namespace kit::sync {

ErrGroup::ErrGroup(const contextx::Context& parent, Executor* executor) : executor_(executor) {
  auto [ctx, cancel] = contextx::WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

ErrGroup::~ErrGroup() {
  WaitAll();
  cancel_();
}

void ErrGroup::Run(const std::function<void(const contextx::Context&)>& task) {
  std::exception_ptr err;
  try {
    task(ctx_);
  } catch (...) {
    err = std::current_exception();
  }
  bool cancel = false;
  {
    std::lock_guard lk(mu_);
    // Only the first failure is kept and triggers the cancel; later ones are dropped.
    if (err && !first_) {
      first_ = err;
      cancel = true;
    }
  }
  if (cancel) cancel_();
  std::lock_guard lk(mu_);
  // The count drops only after the failure is recorded, so a waiter woken at 0 sees it.
  if (--active_ == 0) cv_.notify_all();
}

void ErrGroup::Go(std::function<void(const contextx::Context&)> task) {
  {
    std::lock_guard lk(mu_);
    // Counted before the task is submitted, so WaitAll cannot see 0 before the task starts.
    ++active_;
  }
  if (executor_ != nullptr) {
    if (executor_->Submit([this, task = std::move(task)] { Run(task); })) return;
    // A stopped executor: fail this task as if it had thrown.
    Run([](const contextx::Context&) { throw std::runtime_error("executor is stopped"); });
    return;
  }
  std::lock_guard lk(mu_);
  threads_.emplace_back([this, task = std::move(task)] { Run(task); });
}

void ErrGroup::WaitAll() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return active_ == 0; });
    threads.swap(threads_);
  }
  // The threads are joined outside the lock, because their Run takes mu_ on its way out.
  for (auto& t : threads) t.join();
}

void ErrGroup::Wait() {
  WaitAll();
  // The context is cancelled after the tasks end, even when none failed.
  cancel_();
  std::exception_ptr err = FirstError();
  if (err) std::rethrow_exception(err);
}

std::exception_ptr ErrGroup::FirstError() const {
  std::lock_guard lk(mu_);
  return first_;
}

}  // namespace kit::sync
