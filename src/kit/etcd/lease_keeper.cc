/*
 * Keeps a lease alive on a background thread and writes its kept keys again whenever a new lease
 * must be granted. The constructor starts Run, which waits on cv_ until the next renewal. It then
 * renews with KeepAliveOnce, or grants a new lease with back-off once lease_id_ is 0. Put, Delete
 * and re-grants serialise on write_mu_, always taken before mu_, which guards the id, ttl, flags
 * and keys_. Stop ends the thread first, then clears the state and revokes the lease.
 */
#include "kit/etcd/lease_keeper.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "kit/contextx/wait.h"
#include "kit/etcd/detail/conn.h"
#include "kit/logger/logger.h"

namespace kit::etcd {

using namespace std::chrono_literals;
using Clock = contextx::Clock;

namespace {

// Each renewal or grant attempt gets a third of the time to live, but at least two seconds.
Clock::duration AttemptTimeout(int64_t ttl) { return std::max<Clock::duration>(std::chrono::seconds(ttl) / 3, 2s); }

// With ttl 30 renewals come every 10 s; with ttl 1 the third (333 ms) is raised to the 500 ms
// floor.
Clock::duration RenewInterval(int64_t ttl) {
  return std::max<Clock::duration>(std::chrono::seconds(ttl) / 3, 500ms);
}

// 0.5 s, 1 s, 2 s ... up to 5 s between attempts to get a lost lease back.
Clock::duration RegrantBackoff(int64_t failures) {
  // failures 1 gives 500 ms, 2 gives 1 s, 3 gives 2 s, 4 gives 4 s; from 5 on the shift stays at 4
  // (8 s), which the min caps at 5 s.
  auto d = 500ms * (1LL << std::min<int64_t>(failures > 0 ? failures - 1 : 0, 4));
  return std::min<Clock::duration>(d, 5s);
}

}  // namespace

// ttl_ falls back to the requested ttl when the server reported none.
LeaseKeeper::LeaseKeeper(std::shared_ptr<Client> client, std::shared_ptr<detail::Conn> conn,
                         KeepAliveOptions options, Lease lease)
    : client_(std::move(client)), conn_(std::move(conn)), options_(options), lease_id_(lease.id),
      ttl_(lease.ttl > 0 ? lease.ttl : options.ttl) {
  // Derived from the connection's life, so closing the client also ends Run.
  auto [ctx, cancel] = contextx::WithCancel(conn_->Life());
  ctx_ = ctx;
  cancel_ = cancel;
  // Started last, so Run sees ctx_, cancel_ and the lease already set.
  thread_ = std::thread([this] { Run(); });
}

// Stop gets its own 3 s bound, as there is no caller context. StopThread runs again in case Stop
// threw before reaching its own; after a join the thread is no longer joinable.
LeaseKeeper::~LeaseKeeper() {
  try {
    auto [ctx, cancel] = contextx::WithTimeout(contextx::Context::Background(), 3s);
    Stop(ctx);
    cancel();
  } catch (const std::exception& e) {
    logger::Warnf("etcd lease keeper: revoking the lease failed: %s", std::string(e.what()));
  }
  StopThread();
}

int64_t LeaseKeeper::LeaseID() const {
  std::lock_guard lock(mu_);
  return lease_id_;
}

bool LeaseKeeper::Alive() const {
  std::lock_guard lock(mu_);
  return alive_;
}

// Holding write_mu_ throughout keeps a re-grant from copying keys_ between this write and its
// record.
void LeaseKeeper::Put(const contextx::Context& ctx, const std::string& key, const std::string& value) {
  std::lock_guard write(write_mu_);
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || !alive_) throw Error(Error::Kind::kClosed, "etcd put " + key + ": the lease keeper has stopped");
    id = lease_id_;
  }
  if (id != 0) {
    try {
      client_->Put(ctx, key, value, id);
      std::lock_guard lock(mu_);
      // Recorded only after the server accepted it, so a failed write keeps nothing.
      keys_[key] = value;
      return;
    } catch (const Error& e) {
      // Only a server NOT_FOUND means the lease is gone; any other error reaches the caller with
      // keys_ unchanged.
      if (e.kind() != Error::Kind::kServer || e.grpc_code() != static_cast<int>(grpc::StatusCode::NOT_FOUND)) throw;
      // The lease went between two renewals: get a new one now, with this key among its keys.
    }
  }
  // A kept key gets its old value back if the re-grant fails; a new key is dropped.
  std::optional<std::string> before;
  {
    std::lock_guard lock(mu_);
    if (auto it = keys_.find(key); it != keys_.end()) before = it->second;
    keys_[key] = value;
  }
  try {
    // write_mu_ is already held, so Regrant would deadlock on the non-recursive mutex.
    RegrantLocked(ctx);
  } catch (...) {
    std::lock_guard lock(mu_);
    if (before) {
      keys_[key] = *before;
    } else {
      keys_.erase(key);
    }
    throw;
  }
}

// Dropped from keys_ first, so even if the delete throws, no re-grant writes it again.
void LeaseKeeper::Delete(const contextx::Context& ctx, const std::string& key) {
  std::lock_guard write(write_mu_);
  {
    std::lock_guard lock(mu_);
    keys_.erase(key);
  }
  client_->Delete(ctx, key);
}

// Flags first, so Put refuses at once; cancelling ctx_ also ends the attempt contexts Run derives
// from it.
void LeaseKeeper::StopThread() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    alive_ = false;
  }
  cancel_();
  if (thread_.joinable()) thread_.join();
}

void LeaseKeeper::Stop(const contextx::Context& ctx) {
  // The thread stops before the lease is taken, so Run cannot grant a new lease after the revoke.
  StopThread();
  int64_t id;
  {
    std::lock_guard write(write_mu_);
    std::lock_guard lock(mu_);
    id = lease_id_;
    lease_id_ = 0;
    keys_.clear();
  }
  // A second Stop finds id 0 and revokes nothing; with a closed connection the keys lapse with the
  // lease.
  if (id != 0 && !conn_->Closed()) client_->Revoke(ctx, id);
}

void LeaseKeeper::Regrant(const contextx::Context& ctx) {
  std::lock_guard write(write_mu_);
  RegrantLocked(ctx);
}

// The id is published only after every kept key is written under the new lease. Copying keys_ once
// suffices, since each change to it holds write_mu_.
void LeaseKeeper::RegrantLocked(const contextx::Context& ctx) {
  Lease lease = client_->Grant(ctx, options_.ttl);
  std::map<std::string, std::string> keys;
  {
    std::lock_guard lock(mu_);
    keys = keys_;
  }
  try {
    for (const auto& [k, v] : keys) client_->Put(ctx, k, v, lease.id);
  } catch (...) {
    // Do not leave a half-written lease behind; the next attempt starts over.
    try {
      // Swallowed so the caller sees the put's error.
      client_->Revoke(ctx, lease.id);
    } catch (...) {
    }
    throw;
  }
  std::lock_guard lock(mu_);
  lease_id_ = lease.id;
  ttl_ = lease.ttl > 0 ? lease.ttl : options_.ttl;
  cv_.notify_all();
  logger::Infof("etcd lease %x granted anew with %d s to live; %d keys written again", lease.id, ttl_,
                static_cast<int64_t>(keys.size()));
}

void LeaseKeeper::Run() {
  // Sets alive_ false on every return or break out of Run, so Alive() and Put see the end.
  struct Ended {
    LeaseKeeper& k;
    ~Ended() {
      std::lock_guard lock(k.mu_);
      k.alive_ = false;
    }
  } ended{*this};
  auto last_renewed = Clock::now();
  auto next = last_renewed + RenewInterval(ttl_);
  int64_t failures = 0;

  while (!ctx_.Done()) {
    int64_t id, ttl;
    {
      std::unique_lock lock(mu_);
      // Sleep until the next renewal; a Put that found the lease gone wakes us early.
      contextx::WaitFor(ctx_, cv_, lock, next - Clock::now(), [&] { return lease_id_ == 0; });
      // Checked again, as cancellation also ends the wait.
      if (ctx_.Done()) break;
      id = lease_id_;
      ttl = ttl_;
    }

    if (id == 0) {
      // The requested ttl is used, as a lost lease has no server ttl; with ttl 30 each attempt
      // gets 10 s.
      auto [actx, cancel] = contextx::WithTimeout(ctx_, AttemptTimeout(options_.ttl));
      try {
        Regrant(actx);
        cancel();
        failures = 0;
        last_renewed = Clock::now();
        next = last_renewed + RenewInterval(options_.ttl);
      } catch (const std::exception& e) {
        cancel();
        // A stop during the attempt is not counted as a failure.
        if (ctx_.Done()) break;
        ++failures;
        // failures counts consecutive failures only; max_retry 5 gives up at the fifth, max_retry
        // 0 or 1 at the first.
        if (failures >= options_.max_retry) {
          logger::Errorf("etcd lease keeper: giving up after %d failed attempts to get the lease back: %s", failures,
                         std::string(e.what()));
          return;
        }
        logger::Warnf("etcd lease keeper: getting the lease back failed (attempt %d): %s", failures,
                      std::string(e.what()));
        next = Clock::now() + RegrantBackoff(failures);
      }
      continue;
    }

    auto [actx, cancel] = contextx::WithTimeout(ctx_, AttemptTimeout(ttl));
    try {
      // left is the seconds remaining; 0 or less means the server no longer has the lease.
      int64_t left = client_->KeepAliveOnce(actx, id);
      cancel();
      if (left <= 0) {
        logger::Warnf("etcd lease %x is gone; granting a new one", id);
        std::lock_guard lock(mu_);
        // Cleared only if no Put has re-granted meanwhile, so its fresh lease is kept.
        if (lease_id_ == id) lease_id_ = 0;
        next = Clock::now();
        continue;
      }
      last_renewed = Clock::now();
      // Scheduled from the reported time left: with 20 s left the next renewal is about 6.7 s
      // away.
      next = last_renewed + RenewInterval(left);
    } catch (const std::exception& e) {
      cancel();
      if (ctx_.Done()) break;
      // With ttl 30 and the last renewal at t=0, failures retry every 500 ms until the first at or
      // after t=30 marks the lease lost.
      if (Clock::now() - last_renewed >= std::chrono::seconds(ttl)) {
        // Unrenewed for a whole time to live: the server has dropped it by now.
        logger::Warnf("etcd lease %x could not be renewed for %d s (%s); granting a new one", id, ttl,
                      std::string(e.what()));
        std::lock_guard lock(mu_);
        if (lease_id_ == id) lease_id_ = 0;
        next = Clock::now();
      } else {
        logger::Warnf("etcd lease %x: renewal failed, trying again: %s", id, std::string(e.what()));
        next = Clock::now() + 500ms;
      }
    }
  }
}

}  // namespace kit::etcd
