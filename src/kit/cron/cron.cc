/*
 * Runs the scheduler. Entries live in a shared State guarded by mu. Each armed entry holds one
 * timer on the timer engine, whose callback reaches State through a weak pointer and an arming
 * token, so a superseded timer does nothing. Fire advances the entry, re-arms it, and Dispatch
 * hands one run to the executor. The shared Runs record counts handed-over runs and stop epochs,
 * so Stop can drop runs still waiting and StopSignal can await the rest.
 */
#include "kit/cron/cron.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "kit/cron/errors.h"
#include "kit/errors/stack.h"
#include "kit/logger/logger.h"
#include "kit/sync/executor.h"
#include "kit/sync/timer_engine.h"
#include "kit/util/timex/time.h"

namespace kit::cron {

// ---- skip-if-still-running ----

namespace {

// busy_ is per wrapper, so every Run of one wrapped job, from any thread, sees the same flag.
class SkipJob final : public Job {
 public:
  explicit SkipJob(std::shared_ptr<Job> inner) : inner_(std::move(inner)) {}
  void Run() override {
    // exchange sets the flag and returns the old value in one step, so only one of two racing
    // calls proceeds.
    if (busy_.exchange(true)) return;  // the previous run is still going: dropped
    // The destructor clears the flag even when inner_->Run() throws, so one failure never blocks
    // every later run.
    struct Release {
      std::atomic<bool>& busy;
      ~Release() { busy.store(false); }
    } release{busy_};
    inner_->Run();
  }

 private:
  std::shared_ptr<Job> inner_;
  std::atomic<bool> busy_{false};
};

}  // namespace

JobWrapper SkipIfStillRunning() {
  return [](std::shared_ptr<Job> job) -> std::shared_ptr<Job> {
    return std::make_shared<SkipJob>(std::move(job));
  };
}

// ---- stop signal ----

bool StopSignal::WaitFor(std::chrono::milliseconds bound) const {
  // The predicate guards against spurious wakeups. The result is false when the bound expires with
  // runs still under way.
  std::unique_lock lk(runs_->mu);
  return runs_->cv.wait_for(lk, bound, [&] { return runs_->under_way == 0; });
}

bool StopSignal::Done() const {
  std::lock_guard lk(runs_->mu);
  return runs_->under_way == 0;
}

// ---- scheduler ----

struct Cron::State {
  // Whether a firing of an entry is waiting for a thread or running, and how many firings came
  // meanwhile and were skipped. Shared with the task, which may outlive the entry.
  struct Firing {
    // Set by Dispatch; cleared by the task when it ends, or at once when the executor refuses it.
    std::atomic<bool> busy{false};
    std::atomic<std::uint64_t> skipped{0};
  };

  struct Item {
    std::shared_ptr<const cron::Schedule> schedule;
    // Empty while stopped, or when the schedule has no further time.
    std::optional<TimePoint> next;
    std::optional<TimePoint> prev;
    std::shared_ptr<Job> wrapped;
    std::shared_ptr<Job> job;
    sync::TimerEngine::Handle timer = 0;
    std::uint64_t arm = 0;  // which arming the pending timer belongs to
    std::shared_ptr<Firing> firing = std::make_shared<Firing>();
  };

  // Not owned: Cron holds them, and after Stop() nothing here touches them.
  sync::TimerEngine* timers = nullptr;
  sync::Executor* executor = nullptr;
  Parser parser = SecondsParser();
  std::vector<JobWrapper> chain;
  std::chrono::seconds max_wait{60};
  // Weak, so pending timer callbacks never keep State alive after the scheduler is gone.
  std::weak_ptr<State> self;

  mutable std::mutex mu;
  std::condition_variable stopped;
  bool running = false;
  // Starts at 1 because id 0 names no entry; ids are never reused after Remove.
  EntryID next_id = 1;
  // Starts at 1 because arm 0 means no timer is pending.
  std::uint64_t next_arm = 1;
  std::map<EntryID, Item> entries;
  std::shared_ptr<StopSignal::Runs> runs = std::make_shared<StopSignal::Runs>();

  // With mu held. False when it already ran.
  bool StartLocked() {
    if (running) return false;
    running = true;
    const TimePoint now = Clock::now();
    for (auto& [id, item] : entries) {
      // Next is taken from now, so times that passed while stopped are not run.
      item.next = item.schedule->Next(now);
      Arm(id, item);
    }
    return true;
  }

  // With mu held.
  void Arm(EntryID id, Item& item) {
    // Disarm first, so an entry never has two timers pending.
    Disarm(item);
    if (!running || !item.next) return;
    auto wait = *item.next - Clock::now();
    // Past times fire at once, and long waits are cut: next in 10 minutes with max_wait 60 s arms
    // a 60 s timer, and Fire re-arms until next is reached.
    wait = std::clamp<Clock::duration>(wait, Clock::duration::zero(), max_wait);
    const std::uint64_t token = next_arm++;
    item.arm = token;
    item.timer = timers->After(std::chrono::duration_cast<sync::TimerEngine::Clock::duration>(wait),
                               [weak = self, id, token] {
                                 if (auto s = weak.lock()) s->Fire(id, token);
                               });
  }

  void Disarm(Item& item) {
    // Resetting arm to 0 makes any callback of the old timer that still reaches Fire fail the
    // token check.
    if (item.timer != 0) timers->Cancel(item.timer);
    item.timer = 0;
    item.arm = 0;
  }

  void Fire(EntryID id, std::uint64_t token) {
    std::lock_guard lk(mu);
    if (!running) return;
    const auto it = entries.find(id);
    // Ignores callbacks for a removed entry, for a re-armed one (token mismatch), or for one with
    // no next time.
    if (it == entries.end() || it->second.arm != token || !it->second.next) return;
    Item& item = it->second;
    item.timer = 0;
    const TimePoint now = Clock::now();
    if (now < *item.next) {  // a capped wait, or the wall clock was set back
      Arm(id, item);
      return;
    }
    // Next is computed from now, not from the old next, so missed times collapse into one run. For
    // an hourly entry due at 10:00 that fires at 12:30, one run happens and next becomes 13:00.
    item.prev = item.next;
    item.next = item.schedule->Next(now);
    // Re-armed before dispatching, so the next timer never depends on how long this run takes.
    Arm(id, item);
    Dispatch(id, item);
  }

  // With mu held: the run becomes a task of its own, unless one of the entry's is still waiting
  // or running. Only one firing per entry is ever handed over, so however long runs take and
  // however busy the executor is, what waits stays bounded by the number of entries.
  void Dispatch(EntryID id, const Item& item) {
    if (item.firing->busy.exchange(true)) {
      ++item.firing->skipped;
      return;
    }
    std::uint64_t epoch = 0;
    {
      // under_way is counted before submitting, so a Stop in between already waits for this run.
      // The epoch is captured so the task can tell whether a stop came meanwhile.
      std::lock_guard rl(runs->mu);
      ++runs->under_way;
      epoch = runs->epoch;
    }
    // The task holds only what it needs, never the scheduler, so it can outlive it.
    auto task = [runs = runs, job = item.wrapped, firing = item.firing, id, epoch] {
      bool stopped_since = false;
      {
        std::lock_guard rl(runs->mu);
        stopped_since = runs->epoch != epoch;
      }
      // After a stop the job is skipped, but busy and under_way are still settled below, so
      // StopSignal can end.
      if (!stopped_since) {
        // exchange(0) reads and clears the count together, so each skipped firing is reported
        // once.
        if (const auto n = firing->skipped.exchange(0)) {
          logger::Warnf("cron: entry %d skipped %d firings while its previous run waited or ran", id,
                        static_cast<std::int64_t>(n));
        }
        try {
          job->Run();
        } catch (...) {
          logger::Errorf("cron: the job of entry %d failed: %s", id,
                         errors::Text(std::current_exception()));
        }
      }
      firing->busy.store(false);
      std::lock_guard rl(runs->mu);
      if (--runs->under_way == 0) runs->cv.notify_all();
    };
    // A refused task would never settle its counts, so they are undone here; otherwise StopSignal
    // would never end and the entry would never fire again.
    if (!executor->Submit(std::move(task))) {
      logger::Errorf("cron: the run of entry %d was dropped: the executor is stopped", id);
      item.firing->busy.store(false);
      std::lock_guard rl(runs->mu);
      if (--runs->under_way == 0) runs->cv.notify_all();
    }
  }

  cron::Entry Snapshot(EntryID id, const Item& item) const {
    cron::Entry e;
    e.id = id;
    e.schedule = item.schedule;
    e.next = item.next;
    e.prev = item.prev;
    e.wrapped_job = item.wrapped;
    e.job = item.job;
    return e;
  }
};

Cron::Cron() : Cron(Options{}) {}

Cron::Cron(Options options)
    : timers_(std::move(options.timers)),
      executor_(std::move(options.executor)),
      state_(std::make_shared<State>()) {
  if (!timers_) timers_ = std::make_shared<sync::TimerEngine>(2);
  if (!executor_) {
    executor_ = std::make_shared<sync::Executor>(
        sync::Executor::Options{64, std::chrono::milliseconds(30000), "cron"});
  }
  state_->timers = timers_.get();
  state_->executor = executor_.get();
  state_->parser = std::move(options.parser);
  state_->chain = std::move(options.chain);
  // At least one second, so a zero or negative max_wait cannot clamp every wait to zero.
  state_->max_wait = std::max(options.max_wait, std::chrono::seconds{1});
  // Must be set before any Arm, whose callbacks capture self.
  state_->self = state_;
}

Cron::~Cron() { Stop(); }

EntryID Cron::AddFunc(std::string_view spec, std::function<void()> cmd) {
  return AddJob(spec, std::make_shared<FuncJob>(std::move(cmd)));
}

EntryID Cron::AddJob(std::string_view spec, std::shared_ptr<Job> job) {
  return Schedule(state_->parser.Parse(spec), std::move(job));
}

EntryID Cron::Schedule(std::shared_ptr<const cron::Schedule> schedule, std::shared_ptr<Job> job) {
  if (!schedule || !job) throw std::invalid_argument("cron: an entry needs a schedule and a job");
  std::shared_ptr<Job> wrapped = job;
  // Applied from the last wrapper to the first, so chain {A, B} gives A(B(job)). The wrappers run
  // before mu is taken.
  for (auto w = state_->chain.rbegin(); w != state_->chain.rend(); ++w) wrapped = (*w)(wrapped);

  std::lock_guard lk(state_->mu);
  const EntryID id = state_->next_id++;
  State::Item& item = state_->entries[id];
  item.schedule = std::move(schedule);
  item.wrapped = std::move(wrapped);
  item.job = std::move(job);
  // While stopped, the entry only waits; StartLocked computes its next time.
  if (state_->running) {
    item.next = item.schedule->Next(Clock::now());
    state_->Arm(id, item);
  }
  return id;
}

std::vector<cron::Entry> Cron::Entries() const {
  std::vector<cron::Entry> out;
  {
    std::lock_guard lk(state_->mu);
    out.reserve(state_->entries.size());
    for (const auto& [id, item] : state_->entries) out.push_back(state_->Snapshot(id, item));
  }
  // Entries with equal next times keep the map's id order; entries without a next time go last.
  std::stable_sort(out.begin(), out.end(), [](const cron::Entry& a, const cron::Entry& b) {
    if (a.next && b.next) return *a.next < *b.next;
    return a.next.has_value() && !b.next.has_value();
  });
  return out;
}

cron::Entry Cron::Entry(EntryID id) const {
  std::lock_guard lk(state_->mu);
  const auto it = state_->entries.find(id);
  if (it == state_->entries.end()) return {};
  return state_->Snapshot(id, it->second);
}

std::string Cron::Location() const { return "Local"; }

void Cron::Remove(EntryID id) {
  std::lock_guard lk(state_->mu);
  const auto it = state_->entries.find(id);
  if (it == state_->entries.end()) return;
  state_->Disarm(it->second);
  // A task already dispatched holds its own references to the wrapped job and firing, so the run
  // under way finishes.
  state_->entries.erase(it);
}

void Cron::Start() {
  std::lock_guard lk(state_->mu);
  state_->StartLocked();
}

void Cron::Run() {
  std::unique_lock lk(state_->mu);
  // Returns at once when the scheduler already runs; otherwise the wait below releases mu until
  // Stop notifies.
  if (!state_->StartLocked()) return;
  state_->stopped.wait(lk, [&] { return !state_->running; });
}

StopSignal Cron::Stop() {
  std::lock_guard lk(state_->mu);
  // A repeated Stop changes nothing but still returns a signal on the same Runs.
  if (state_->running) {
    state_->running = false;
    {
      std::lock_guard rl(state_->runs->mu);
      // Bumping the epoch makes tasks still queued on the executor skip their job.
      ++state_->runs->epoch;
    }
    for (auto& [id, item] : state_->entries) {
      state_->Disarm(item);
      // Cleared so snapshots show no next time while stopped; Start recomputes it.
      item.next.reset();
    }
    state_->stopped.notify_all();
  }
  return StopSignal(state_->runs);
}

bool Cron::Running() const {
  std::lock_guard lk(state_->mu);
  return state_->running;
}

namespace {

// Executors whose runs outlasted a stop. Never freed (nor destroyed at exit, which would wait):
// their threads may still be inside a job that does not return.
void KeepUntilExit(std::shared_ptr<sync::Executor> executor) {
  // Heap-allocated and never deleted, so no static destructor runs at exit.
  static auto* mu = new std::mutex;
  static auto* kept = new std::vector<std::shared_ptr<sync::Executor>>;
  std::lock_guard lk(*mu);
  kept->push_back(std::move(executor));
}

}  // namespace

void Cron::AbandonRuns() {
  std::lock_guard lk(state_->mu);
  // Only after Stop, and only once: executor_ is null after the first call.
  if (state_->running || !executor_) return;
  // Moving executor_ out means the scheduler no longer holds this reference; the kept copy lives
  // until the process ends.
  KeepUntilExit(std::move(executor_));
}

// ---- InitCron, CustomCron ----

InitCronResult InitCron(std::shared_ptr<sync::TimerEngine> timers,
                        std::shared_ptr<sync::Executor> executor,
                        std::chrono::milliseconds stop_wait) {
  Cron::Options options;
  options.timers = std::move(timers);
  options.executor = std::move(executor);
  options.parser = SecondsParser();
  options.chain = {SkipIfStillRunning()};
  auto scheduler = std::make_shared<Cron>(std::move(options));
  scheduler->Start();
  auto cleanup = [scheduler, stop_wait] {
    const StopSignal done = scheduler->Stop();
    // When runs outlast stop_wait, the stop is logged and the executor abandoned rather than
    // waited on.
    if (!done.WaitFor(stop_wait)) {
      logger::Errorf("cron stop error: %s",
                     "runs still under way after " + std::to_string(stop_wait.count()) + "ms");
      scheduler->AbandonRuns();
    }
  };
  return {std::move(scheduler), std::move(cleanup)};
}

CustomCron InitCustomCron(std::shared_ptr<Cron> scheduler) {
  return CustomCron(std::move(scheduler));
}

EntryID CustomCron::AddFuncExt(std::string_view spec, std::function<void()> cmd) {
  Extension ext = Extension::Split(spec);
  // Copied before ext is moved into the job in the same call, since the order in which arguments
  // are evaluated is unspecified.
  const std::string expression = ext.expression;
  return Cron->AddJob(expression, std::make_shared<ExtensionJob>(std::move(ext), std::move(cmd)));
}

void ExtensionJob::Run() {
  // The extension is checked each time the run starts, so a refused time does nothing, yet it
  // still counts as a firing and updates prev.
  if (ext_.Allows(timex::Time::Now().TimePoint()) && cmd_) cmd_();
}

}  // namespace kit::cron
