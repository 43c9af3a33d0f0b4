/*
 * Hands out connections to one node, at most size_ at once. A caller that finds none free waits on
 * cv_ and is woken by Put, by Close, or by a hook that fires when its context ends. open_ counts
 * the connections that are idle, leased or being dialled, and each path that drops one lowers it.
 */
#include "kit/redisdb/pool.h"

#include "kit/redisdb/ctx.h"

namespace kit::redisdb {

std::shared_ptr<Pool> Pool::Make(ConnOptions opts, size_t size,
                                 std::chrono::milliseconds wait_timeout) {
  return std::shared_ptr<Pool>(new Pool(std::move(opts), size == 0 ? 1 : size, wait_timeout));
}

Pool::Lease Pool::Get(const contextx::Context& ctx) {
  // Declared before the lock so that it is removed after the lock is let go: its callback takes
  // the lock.
  std::unique_ptr<detail::EndHook> hook;
  std::unique_lock lock(mu_);
  const auto until = detail::Until(ctx, wait_timeout_);
  for (;;) {
    if (closed_) throw Error("redis: client is closed");
    while (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      if (!conn->Stale()) return Lease(shared_from_this(), std::move(conn));
      --open_;
    }
    if (open_ < size_) break;
    if (auto e = detail::Ended(ctx)) std::rethrow_exception(e);
    if (!hook) {
      // Wakes this waiter when the context ends; taking the lock orders it after our wait.
      hook = detail::OnEnd(ctx, [this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      // Loops so that the pool and the context are checked once more, now with the hook in place,
      // before the first wait.
      continue;
    }
    // A timeout status alone does not end the wait; only a clock past until does, and the
    // context's error is thrown first if the context ended.
    if (cv_.wait_until(lock, until) == std::cv_status::timeout && detail::Clock::now() >= until) {
      if (auto e = detail::Ended(ctx)) std::rethrow_exception(e);
      throw Error("redis: connection pool timeout");
    }
  }
  ++open_;
  lock.unlock();
  // The hook is removed once the lock is let go and before the dial, which may take long.
  hook.reset();
  try {
    return Lease(shared_from_this(), Conn::Dial(ctx, opts_));
  } catch (...) {
    std::lock_guard l(mu_);
    --open_;
    cv_.notify_one();
    throw;
  }
}

void Pool::Put(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  if (closed_ || conn->Broken()) {
    --open_;
    conn.reset();
  } else {
    idle_.push_back(std::move(conn));
  }
  cv_.notify_one();
}

bool Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    // Only the idle connections leave open_ here. Leased ones are counted down by Put when they
    // come back.
    open_ -= idle_.size();
    idle.swap(idle_);
    cv_.notify_all();
  }
  return true;
}

}  // namespace kit::redisdb

