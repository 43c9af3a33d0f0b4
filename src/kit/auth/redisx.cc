/*
 * Keeps revoked tokens in Redis and, optionally, a local view of tokens known not to be revoked.
 * Store turns each call into one Redis command on Prefix + token. TrackedStore forwards Set and
 * Delete to it. Its Check answers locally only for an entry read as not revoked under the
 * tracker's current epoch, and only while the tracker reports settled. Otherwise it marks the
 * entry, asks Redis and keeps the answer only if the mark survived. The tracker calls Invalidated
 * and Flushed to drop entries.
 */
#include "kit/auth/redisx.h"

namespace kit::auth::redisx {

namespace {

// Redis keeps expiries in milliseconds; a lifetime past this bound (a token that expires a
// century from now or later) is kept for good, so that no expiry can end a revocation early.
constexpr std::chrono::seconds kLongestLifetime = std::chrono::hours(24 * 366 * 100);

}  // namespace

void Store::Set(const contextx::Context& ctx, const std::string& token, std::chrono::seconds lifetime) {
  // A zero duration is passed both for a lifetime of 0 and for one above the bound, and the header
  // documents both as no expiry.
  const auto expiry = lifetime > kLongestLifetime ? redisdb::Duration::zero()
                                                  : std::chrono::duration_cast<redisdb::Duration>(lifetime);
  (void)Cli->Set(ctx, Prefix + token, "1", expiry).Result();
}

bool Store::Check(const contextx::Context& ctx, const std::string& token) {
  return Cli->Exists(ctx, {Prefix + token}).Result() > 0;
}

bool Store::Delete(const contextx::Context& ctx, const std::string& token) {
  return Cli->Del(ctx, {Prefix + token}).Result() > 0;
}

std::shared_ptr<Store> NewStore(std::shared_ptr<redisdb::Client> cli, std::string prefix) {
  return std::make_shared<Store>(std::move(cli), std::move(prefix));
}

TrackedStore::TrackedStore(std::shared_ptr<redisdb::Client> cli, std::string prefix, size_t capacity,
                           const redisdb::TrackerOptions& opts)
    : store_(std::move(cli), std::move(prefix)), capacity_(capacity), entries_(capacity) {
  // Tracking needs a ClientBase client and a nonzero capacity; otherwise tracker_ stays null and
  // every Check goes to Redis.
  if (const auto* ours = dynamic_cast<const redisdb::ClientBase*>(store_.Cli.get()); ours && capacity_ > 0) {
    tracker_ = ours->Track(store_.Prefix, *this, opts);
  }
}

// Resetting in the body stops the tracker's calls into Invalidated and Flushed before any member
// is destroyed.
TrackedStore::~TrackedStore() { tracker_.reset(); }

void TrackedStore::Set(const contextx::Context& ctx, const std::string& token, std::chrono::seconds lifetime) {
  store_.Set(ctx, token, lifetime);
}

bool TrackedStore::Delete(const contextx::Context& ctx, const std::string& token) {
  return store_.Delete(ctx, token);
}

bool TrackedStore::Check(const contextx::Context& ctx, const std::string& token) {
  if (!tracker_) {
    remote_.fetch_add(1, std::memory_order_relaxed);
    return store_.Check(ctx, token);
  }
  const auto at = tracker_->Begin();
  // Epoch 0 means no local answer is possible; a known entry counts only if its epoch equals the
  // current one.
  if (at.epoch != 0) {
    const bool known = entries_.With(token, [&](auto& m) {
      const auto* e = m.Find(token);
      return e != nullptr && e->known && e->epoch == at.epoch;
    });
    if (known && tracker_->Settled(at)) {
      local_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }

  // Mark before the read: an invalidation that arrives while it is in flight removes the mark.
  const uint64_t mark = entries_.With(token, [&](auto& m) -> uint64_t {
    const auto epoch = tracker_->Begin().epoch;
    if (epoch == 0) return 0;
    // Marks start at 1 and are never reused, so settle can tell its own entry from one written by
    // a later Check of the same token.
    const uint64_t mine = marks_.fetch_add(1) + 1;
    m.Put(token) = Entry{epoch, mine, false};
    return mine;
  });
  remote_.fetch_add(1, std::memory_order_relaxed);
  // After the read: keep the answer only while the mark is still there.
  auto settle = [&](bool keep) {
    if (mark == 0) return;
    entries_.With(token, [&](auto& m) {
      // If an invalidation erased the entry or a newer Check replaced it, the mark differs and
      // nothing is changed.
      if (auto* e = m.Find(token); e != nullptr && e->mark == mark) {
        if (keep) {
          e->known = true;
        } else {
          m.Erase(token);
        }
      }
    });
  };
  bool revoked = false;
  try {
    revoked = store_.Check(ctx, token);
  } catch (...) {
    // A failed read drops the marked entry so it is never taken as known, then rethrows.
    settle(false);
    throw;
  }
  // Only a not-revoked answer is kept; a revoked token's entry is erased, so its later checks go
  // to Redis.
  settle(!revoked);
  return revoked;
}

void TrackedStore::Invalidated(const std::vector<std::string>& keys) {
  const std::string_view prefix = store_.Prefix;
  for (const std::string_view key : keys) {
    // Keys outside the prefix are skipped; with prefix "rv:", key "rv:abc" erases entry "abc".
    if (key.substr(0, prefix.size()) != prefix) continue;
    const auto token = key.substr(prefix.size());
    entries_.With(token, [&](auto& m) { m.Erase(token); });
  }
}

void TrackedStore::Flushed() { entries_.Clear(); }

TrackedStore::Stats TrackedStore::GetStats() const {
  Stats s;
  s.entries = entries_.Size();
  s.local = local_.load();
  s.remote = remote_.load();
  s.live = tracker_ && tracker_->Begin().epoch != 0;
  return s;
}

std::shared_ptr<TrackedStore> NewTrackedStore(std::shared_ptr<redisdb::Client> cli, std::string prefix,
                                              size_t capacity, const redisdb::TrackerOptions& opts) {
  return std::make_shared<TrackedStore>(std::move(cli), std::move(prefix), capacity, opts);
}

}  // namespace kit::auth::redisx
