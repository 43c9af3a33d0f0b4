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
    : store_(std::move(cli), std::move(prefix)), capacity_(capacity) {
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
      const auto it = entries_.find(token);
      known = it != entries_.end() && it->second.known && it->second.epoch == at.epoch;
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
      auto it = entries_.find(token);
      if (it == entries_.end()) {
        while (entries_.size() >= capacity_ && !order_.empty()) EraseLocked(entries_.find(order_.front()));
        order_.push_back(token);
        it = entries_.emplace(std::string_view(order_.back()), Entry{}).first;
        it->second.order = std::prev(order_.end());
      }
      it->second.epoch = epoch;
      it->second.mark = mark;
      it->second.known = false;
    }
  }
  remote_.fetch_add(1, std::memory_order_relaxed);
  bool revoked = false;
  try {
    revoked = store_.Check(ctx, token);
  } catch (...) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(token); mark != 0 && it != entries_.end() && it->second.mark == mark) EraseLocked(it);
    throw;
  }
  if (mark != 0) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(token); it != entries_.end() && it->second.mark == mark) {
      if (revoked) {
        EraseLocked(it);
      } else {
        it->second.known = true;
      }
    }
  }
  return revoked;
}

void TrackedStore::EraseLocked(std::unordered_map<std::string_view, Entry>::iterator it) {
  if (it == entries_.end()) return;
  const auto order = it->second.order;
  entries_.erase(it);
  order_.erase(order);
}

void TrackedStore::Invalidated(const std::vector<std::string>& keys) {
  const std::string_view prefix = store_.Prefix;
  std::lock_guard lock(mu_);
  for (const std::string_view key : keys) {
    if (key.substr(0, prefix.size()) != prefix) continue;
    EraseLocked(entries_.find(key.substr(prefix.size())));
  }
}

void TrackedStore::Flushed() {
  std::lock_guard lock(mu_);
  entries_.clear();
  order_.clear();
}

TrackedStore::Stats TrackedStore::GetStats() const {
  Stats s;
  {
    std::lock_guard lock(mu_);
    s.entries = entries_.size();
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
