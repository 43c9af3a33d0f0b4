/*
 * Hands out connections to one node, at most size_ at once: Get reuses an idle one, dials a new
 * one while open_ is below size_, or waits until Put, Shut, the context or the time-out wakes it.
 * Every path that drops a connection lowers open_ and wakes a waiter.
 */
#include "kit/redisdb/pool.h"

#include "kit/contextx/wait.h"
#include "kit/redisdb/ctx.h"

namespace kit::redisdb {

std::shared_ptr<Pool> Pool::Make(ConnOptions opts, size_t size,
                                 std::chrono::milliseconds wait_timeout) {
  return std::shared_ptr<Pool>(new Pool(std::move(opts), size == 0 ? 1 : size, wait_timeout));
}

Pool::Lease Pool::Get(const contextx::Context& ctx) {
  std::unique_lock lock(mu_);
  const auto until = detail::Until(ctx, wait_timeout_);
  for (;;) {
    // Checked before closed_, because a retired pool is closed too; this way its callers get the
    // not-sent NetError rather than the closed error.
    if (retired_) throw NetError(NetError("redis: the pool of " + opts_.addr + " is retired").SetNotSent());
    if (closed_) throw Error("redis: client is closed");
    while (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      // The most recently returned connection is tried first. A stale one is discarded and its
      // slot freed, and the loop tries the next.
      if (!conn->Stale()) return Lease(shared_from_this(), std::move(conn));
      --open_;
    }
    if (open_ < size_) break;
    if (auto e = detail::Ended(ctx)) std::rethrow_exception(e);
    const auto left = until - detail::Clock::now();
    const bool ready = left > detail::Clock::duration::zero() &&
                       contextx::WaitFor(ctx, cv_, lock, left,
                                         [&] { return closed_ || !idle_.empty() || open_ < size_; });
    // A false result while time is left and the context lives is an early wake-up, so the loop
    // checks the pool again.
    if (!ready) {
      if (auto e = detail::Ended(ctx)) std::rethrow_exception(e);
      if (detail::Clock::now() >= until) throw Error("redis: connection pool timeout");
    }
  }
  // The slot is reserved under the lock and the dial runs without it, so other callers are not
  // held up. A failed dial gives the slot back and wakes one waiter.
  ++open_;
  lock.unlock();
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
  // A connection that comes back broken, or to a closed pool, is destroyed and its slot freed.
  if (closed_ || conn->Broken()) {
    --open_;
    conn.reset();
  } else {
    idle_.push_back(std::move(conn));
  }
  cv_.notify_one();
}

bool Pool::Close() { return Shut(false); }

bool Pool::Retire() { return Shut(true); }

bool Pool::Shut(bool retired) {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    retired_ = retired;
    open_ -= idle_.size();
    // The idle connections are moved out under the lock and destroyed when idle leaves scope,
    // after the lock is let go.
    idle.swap(idle_);
    cv_.notify_all();
  }
  return true;
}

bool Pool::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace kit::redisdb

