// Internal: a map of texts to values that holds at most `capacity` entries and lets the oldest
// go first when full. Not for concurrent use; callers lock.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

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

}  // namespace kit::auth::detail
