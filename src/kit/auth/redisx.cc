#include "kit/auth/redisx.h"

namespace kit::auth::redisx {

void Store::Set(const contextx::Context& ctx, const std::string& token, std::chrono::seconds lifetime) {
  (void)Cli->Set(ctx, Prefix + token, "1", lifetime).Result();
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
  if (const auto* ours = dynamic_cast<const redisdb::ClientBase*>(store_.Cli.get()); ours && capacity_ > 0) {
    tracker_ = ours->Track(store_.Prefix, *this, opts);
  }
}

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
  if (at.epoch != 0) {
    bool known = false;
    {
      std::lock_guard lock(mu_);
      const auto* e = entries_.Find(token);
      known = e != nullptr && e->known && e->epoch == at.epoch;
    }
    if (known && tracker_->Settled(at)) {
      local_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }

  // Mark before the read: an invalidation that arrives while it is in flight removes the mark.
  uint64_t mark = 0;
  {
    std::lock_guard lock(mu_);
    if (const auto epoch = tracker_->Begin().epoch; epoch != 0) {
      mark = ++marks_;
      entries_.Put(token) = Entry{epoch, mark, false};
    }
  }
  remote_.fetch_add(1, std::memory_order_relaxed);
  bool revoked = false;
  try {
    revoked = store_.Check(ctx, token);
  } catch (...) {
    std::lock_guard lock(mu_);
    if (const auto* e = entries_.Find(token); mark != 0 && e != nullptr && e->mark == mark) entries_.Erase(token);
    throw;
  }
  if (mark != 0) {
    std::lock_guard lock(mu_);
    if (auto* e = entries_.Find(token); e != nullptr && e->mark == mark) {
      if (revoked) {
        entries_.Erase(token);
      } else {
        e->known = true;
      }
    }
  }
  return revoked;
}

void TrackedStore::Invalidated(const std::vector<std::string>& keys) {
  const std::string_view prefix = store_.Prefix;
  std::lock_guard lock(mu_);
  for (const std::string_view key : keys) {
    if (key.substr(0, prefix.size()) != prefix) continue;
    entries_.Erase(key.substr(prefix.size()));
  }
}

void TrackedStore::Flushed() {
  std::lock_guard lock(mu_);
  entries_.Clear();
}

TrackedStore::Stats TrackedStore::GetStats() const {
  Stats s;
  {
    std::lock_guard lock(mu_);
    s.entries = entries_.Size();
  }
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
