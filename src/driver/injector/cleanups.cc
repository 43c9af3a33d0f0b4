/*
 * Implements the clean-up table: Add appends entries under mu_, Sorted orders them by stage and
 * then newest first, and Order and Run both take that order under the lock; Run does so once only.
 */
#include "driver/injector/cleanups.h"

#include <exception>

#include "kit/errors/stack.h"
#include "kit/logger/logger.h"

namespace drvsvc::injector {

void CleanUps::Add(Stage stage, std::string name, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  entries_.push_back({stage, std::move(name), std::move(fn)});
}

// Takes no lock itself, so callers hold mu_. For example, adding resource "redis", work
// "executor", then resource "db" gives executor, db, redis.
std::vector<CleanUps::Entry> CleanUps::Sorted() const {
  std::vector<Entry> out;
  for (Stage s : {kWork, kResource}) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->stage == s) out.push_back(*it);
    }
  }
  return out;
}

std::vector<std::string> CleanUps::Order() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> names;
  for (const auto& e : Sorted()) names.push_back(e.name);
  return names;
}

void CleanUps::Run() noexcept {
  std::vector<Entry> todo;
  {
    std::lock_guard lk(mu_);
    if (ran_) return;
    // Set before any entry runs, so a second or concurrent Run returns at once.
    ran_ = true;
    todo = Sorted();
  }
  // Entries run after mu_ is released, so an entry that calls Add or Order does not block.
  for (const auto& e : todo) {
    try {
      kit::logger::Infof("释放资源: %s", e.name);
      if (e.fn) e.fn();
    } catch (...) {
      kit::logger::Errorf("释放资源[%s]错误: %s", e.name, kit::errors::Text(std::current_exception()));
    }
  }
}

}  // namespace drvsvc::injector
