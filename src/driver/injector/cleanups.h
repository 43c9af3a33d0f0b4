// The clean-up table of the start-up: what was opened, in the order it was opened, and how to
// undo it.
//
//   CleanUps table;
//   table.Add(CleanUps::kResource, "redis", closeRedis);
//   table.Add(CleanUps::kWork, "executor", [ex] { ex->Stop(); });
//   table.Run();   // every kWork entry newest first, then every kResource entry newest first
//
// Two stages, because the build order is not the safe stop order: the kit's cron scheduler is
// opened before the SQL store, yet its jobs use the store. Everything that runs tasks (servers'
// helpers, schedulers, the timer engine, the executor) stops first, then every resource those
// tasks use closes, so no task outlives what it uses. A failing entry is logged and the others
// still run.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace drvsvc::injector {

class CleanUps {
 public:
  enum Stage { kWork, kResource };

  CleanUps() = default;
  CleanUps(const CleanUps&) = delete;
  CleanUps& operator=(const CleanUps&) = delete;

  void Add(Stage stage, std::string name, std::function<void()> fn);
  // Runs every entry once, in the order above; later calls do nothing.
  void Run() noexcept;
  // The names in the order Run runs them.
  std::vector<std::string> Order() const;

 private:
  struct Entry {
    Stage stage;
    std::string name;
    std::function<void()> fn;
  };
  std::vector<Entry> Sorted() const;

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  bool ran_ = false;
};

}  // namespace drvsvc::injector
