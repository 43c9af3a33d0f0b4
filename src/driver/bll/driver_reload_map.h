// A map that many tasks read and write at once without a further lock; each key's value is
// replaced as a whole.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace drvsvc::bll {

template <class K, class V>
class SyncMap {
 public:
  void Store(const K& key, V value) {
    std::unique_lock lk(mu_);
    map_[key] = std::move(value);
  }
  std::optional<V> Load(const K& key) const {
    std::shared_lock lk(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  // The value under key, or make(), stored in the same step so that no key gets two.
  template <class Make>
  V LoadOrStore(const K& key, Make&& make) {
    std::unique_lock lk(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) it = map_.emplace(key, make()).first;
    return it->second;
  }
  // False when key was absent.
  bool Delete(const K& key) {
    std::unique_lock lk(mu_);
    return map_.erase(key) > 0;
  }
  std::map<K, V> Snapshot() const {
    std::shared_lock lk(mu_);
    return map_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<K, V> map_;
};

}  // namespace drvsvc::bll
