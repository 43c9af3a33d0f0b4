// Internal: a map of texts to values that holds at most `capacity` entries and lets the oldest
// go first when full (FifoMap, not for concurrent use), and the same split into shards with a
// lock each, so that checks on many threads do not queue behind one lock (ShardedFifoMap).
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kit::auth::detail {

template <class V>
class FifoMap {
 public:
  explicit FifoMap(size_t capacity) : capacity_(capacity) {}

  V* Find(std::string_view key) {
    const auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.value;
  }

  // The entry of key, made (with V{}) when absent, the oldest ones evicted to make room.
  V& Put(std::string_view key) {
    if (auto* v = Find(key)) return *v;
    while (!order_.empty() && map_.size() >= capacity_) Erase(order_.front());
    order_.emplace_back(key);
    auto& slot = map_[std::string_view(order_.back())];
    slot.order = std::prev(order_.end());
    return slot.value;
  }

  void Erase(std::string_view key) {
    const auto it = map_.find(key);
    if (it == map_.end()) return;
    const auto order = it->second.order;
    map_.erase(it);
    order_.erase(order);
  }

  void Clear() {
    map_.clear();
    order_.clear();
  }

  size_t Size() const { return map_.size(); }

 private:
  struct Slot {
    V value{};
    std::list<std::string>::iterator order;
  };
  const size_t capacity_;
  std::list<std::string> order_;  // the keys, oldest first; owns the map's key texts
  std::unordered_map<std::string_view, Slot> map_;
};

template <class V>
class ShardedFifoMap {
 public:
  static constexpr size_t kMaxShards = 16;

  // At most capacity entries in all; the oldest of a shard goes first.
  explicit ShardedFifoMap(size_t capacity) {
    const size_t n = std::clamp<size_t>(capacity, 1, kMaxShards);
    for (size_t i = 0; i < n; ++i) shards_.push_back(std::make_unique<Shard>(capacity / n));
  }

  // Runs f(FifoMap<V>&) with the lock of key's shard held and returns what it returns.
  template <class F>
  decltype(auto) With(std::string_view key, F&& f) {
    auto& s = *shards_[std::hash<std::string_view>{}(key) % shards_.size()];
    std::lock_guard lock(s.mu);
    return f(s.map);
  }

  void Clear() {
    for (auto& s : shards_) {
      std::lock_guard lock(s->mu);
      s->map.Clear();
    }
  }

  size_t Size() const {
    size_t n = 0;
    for (const auto& s : shards_) {
      std::lock_guard lock(s->mu);
      n += s->map.Size();
    }
    return n;
  }

 private:
  struct Shard {
    explicit Shard(size_t capacity) : map(capacity) {}
    mutable std::mutex mu;
    FifoMap<V> map;
  };
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace kit::auth::detail
