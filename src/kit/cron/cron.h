// The cron scheduler and CustomCron, its wrapper with the year field and "L" (extension.h).
//
//   auto [scheduler, cleanup] = cron::InitCron();          // started; cleanup() stops it
//   cron::CustomCron c = cron::InitCustomCron(scheduler);
//   cron::EntryID id = c.AddFuncExt("0 0 2 L * * 2024-2026", [] { ... });  // throws on a bad spec
//   c.Remove(id);
//
// Expressions are those of schedule.h. Each entry waits on the timer engine for its next time;
// each run is a task of its own on the scheduler's executor, so runs of different entries
// overlap freely. An entry has at most one firing waiting for a thread or running: a firing that
// comes meanwhile is skipped (dropped, not queued), and the count of skipped firings is logged
// when the entry next runs. So two runs of one entry never overlap, and however long runs take,
// what waits on the executor stays bounded by the number of entries. The job chain given at
// construction wraps every job when it is added; InitCron uses skip-if-still-running only. A job
// that throws is caught and logged; it never ends the process.
//
// All operations may be called from any thread while the scheduler runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/cron/extension.h"
#include "kit/cron/schedule.h"

namespace kit::sync {
class Executor;
class TimerEngine;
}  // namespace kit::sync

namespace kit::cron {

using EntryID = std::int64_t;  // positive; 0 names no entry

class Job {
 public:
  virtual ~Job() = default;
  virtual void Run() = 0;
};

class FuncJob final : public Job {
 public:
  explicit FuncJob(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Run() override {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

// Decorates a job when it is added (the job chain).
using JobWrapper = std::function<std::shared_ptr<Job>(std::shared_ptr<Job>)>;

// A run of the wrapped job that comes while its previous run is still going is dropped silently.
JobWrapper SkipIfStillRunning();

// A snapshot of one entry.
struct Entry {
  EntryID id = 0;                             // 0: no such entry
  std::shared_ptr<const Schedule> schedule;
  std::optional<TimePoint> next;              // none while the scheduler is stopped, or never
  std::optional<TimePoint> prev;              // none before the first run
  std::shared_ptr<Job> wrapped_job;           // what runs: the job inside the chain
  std::shared_ptr<Job> job;                   // as added
  bool Valid() const { return id != 0; }
};

// Ends once the runs that were under way when the scheduler stopped have finished.
class StopSignal {
 public:
  // True when they finished within the bound.
  bool WaitFor(std::chrono::milliseconds bound) const;
  bool Done() const;

 private:
  friend class Cron;
  struct Runs {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::int64_t under_way = 0;  // handed to the executor and not finished
    std::uint64_t epoch = 0;     // counts stops; a run handed over before a stop is dropped
  };
  explicit StopSignal(std::shared_ptr<const Runs> runs) : runs_(std::move(runs)) {}
  std::shared_ptr<const Runs> runs_;
};

class Cron {
 public:
  struct Options {
    // Null: the scheduler makes its own.
    std::shared_ptr<sync::TimerEngine> timers;
    std::shared_ptr<sync::Executor> executor;
    Parser parser = SecondsParser();
    std::vector<JobWrapper> chain;  // the first wraps outermost
    // The longest single wait on the timer engine: a wall clock that is set forward is noticed
    // within this time.
    std::chrono::seconds max_wait{60};
  };

  Cron();
  explicit Cron(Options options);
  // Stops. Runs under way are awaited only when the executor goes with the scheduler (its own,
  // or a given one it holds the last reference to). A given timer engine and executor must
  // outlive the scheduler's use of them, which ends with Stop().
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Throw kit::errors::ResponseError (400) for an expression the parser refuses; nothing is added.
  EntryID AddFunc(std::string_view spec, std::function<void()> cmd);
  EntryID AddJob(std::string_view spec, std::shared_ptr<Job> job);
  EntryID Schedule(std::shared_ptr<const cron::Schedule> schedule, std::shared_ptr<Job> job);

  // All entries, soonest first (entries without a next time last).
  std::vector<cron::Entry> Entries() const;
  // The entry, or an empty one (id 0).
  cron::Entry Entry(EntryID id) const;
  // The scheduler's zone: always the process's local time.
  std::string Location() const;
  // An id that names no entry is ignored. A run under way finishes.
  void Remove(EntryID id);

  // Starts the scheduler; nothing when it already runs.
  void Start();
  // Starts it and blocks the caller until Stop(); returns at once when it already runs.
  void Run();
  // No run starts after this (runs waiting for a thread are dropped); the signal ends when the
  // runs under way have finished.
  StopSignal Stop();
  bool Running() const;

  // After Stop() and a bounded wait that ran out: the executor is left to the end of the
  // process, so that dropping the scheduler does not hang on a run that never ends.
  void AbandonRuns();

 private:
  struct State;
  // Declared before state_ so that they go after it.
  std::shared_ptr<sync::TimerEngine> timers_;
  std::shared_ptr<sync::Executor> executor_;
  std::shared_ptr<State> state_;
};

// The process's scheduler: six fields with seconds, descriptors, skip-if-still-running; started.
// The clean-up stops it and waits up to stop_wait for runs under way, so that no job outlives
// what it uses; runs that outlast the bound are logged ("cron stop error: %s") and abandoned.
struct InitCronResult {
  std::shared_ptr<Cron> cron;
  std::function<void()> cleanup;
};
InitCronResult InitCron(std::shared_ptr<sync::TimerEngine> timers = nullptr,
                        std::shared_ptr<sync::Executor> executor = nullptr,
                        std::chrono::milliseconds stop_wait = std::chrono::seconds{30});

// The scheduler's operations unchanged, plus AddFuncExt.
class CustomCron {
 public:
  CustomCron() = default;
  explicit CustomCron(std::shared_ptr<cron::Cron> scheduler) : Cron(std::move(scheduler)) {}

  std::shared_ptr<cron::Cron> Cron;

  // spec: six fields (or a descriptor), optionally a seventh of years, "L" as the whole
  // day-of-month field (extension.h). Throws kit::errors::ResponseError (400) when the parser
  // refuses the expression; nothing is added then.
  EntryID AddFuncExt(std::string_view spec, std::function<void()> cmd);

  EntryID AddFunc(std::string_view spec, std::function<void()> cmd) {
    return Cron->AddFunc(spec, std::move(cmd));
  }
  EntryID AddJob(std::string_view spec, std::shared_ptr<Job> job) {
    return Cron->AddJob(spec, std::move(job));
  }
  EntryID Schedule(std::shared_ptr<const cron::Schedule> schedule, std::shared_ptr<Job> job) {
    return Cron->Schedule(std::move(schedule), std::move(job));
  }
  std::vector<cron::Entry> Entries() const { return Cron->Entries(); }
  cron::Entry Entry(EntryID id) const { return Cron->Entry(id); }
  std::string Location() const { return Cron->Location(); }
  void Remove(EntryID id) { Cron->Remove(id); }
  void Run() { Cron->Run(); }
  void Start() { Cron->Start(); }
  StopSignal Stop() { return Cron->Stop(); }
};

CustomCron InitCustomCron(std::shared_ptr<Cron> cron);

// The job AddFuncExt adds: the year and last-day checks (at the local time the run starts), then
// cmd.
class ExtensionJob final : public Job {
 public:
  ExtensionJob(Extension ext, std::function<void()> cmd)
      : ext_(std::move(ext)), cmd_(std::move(cmd)) {}
  void Run() override;
  const Extension& Ext() const { return ext_; }

 private:
  Extension ext_;
  std::function<void()> cmd_;
};

}  // namespace kit::cron
