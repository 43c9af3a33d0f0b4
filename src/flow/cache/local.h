// The process-local level of the object caches: a key-value map whose entries each live for a
// lifetime given when they are stored. A lookup never returns an expired entry; expired entries
// are dropped by Sweep(), which the caches' one sweeping task runs (see sweep.h). The clock is
// injectable so that lifetimes can be tested without waiting.
//
// Values are kept as shared immutable objects and handed out as they are: every caller that hits
// an entry gets the same object.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace cache {

using Clock = std::chrono::steady_clock;
using NowFn = std::function<Clock::time_point()>;

template <class V>
class Local {
 public:
  using Value = std::shared_ptr<const V>;

  explicit Local(NowFn now = &Clock::now) : now_(std::move(now)) {}
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;

  // The live entry of key, or null.
  Value Get(const std::string& key) const {
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || !Live(it->second, now_())) return nullptr;
    return it->second.value;
  }

  // Stores (or replaces) the entry of key for lifetime from now; a hit does not extend it.
  void Set(const std::string& key, Value value, Clock::duration lifetime) {
    std::unique_lock lock(mu_);
    items_[key] = Item{std::move(value), now_() + lifetime};
  }

  // Drops every expired entry.
  void Sweep() {
    std::unique_lock lock(mu_);
    const auto now = now_();
    std::erase_if(items_, [&](const auto& kv) { return !Live(kv.second, now); });
  }

  // Entries held, expired ones included until swept.
  size_t Len() const {
    std::shared_lock lock(mu_);
    return items_.size();
  }

  // Replaces the clock (tests); entries keep their expiry instants.
  void SetClock(NowFn now) {
    std::unique_lock lock(mu_);
    now_ = std::move(now);
  }

 private:
  struct Item {
    Value value;
    Clock::time_point expires;
  };
  static bool Live(const Item& item, Clock::time_point now) { return now < item.expires; }

  mutable std::shared_mutex mu_;
  NowFn now_;
  std::unordered_map<std::string, Item> items_;
};

}  // namespace cache
