// The JS threads of one engine: started as engines need them, retired when a run holds one past
// its end, and their scripts' memory measured every few milliseconds.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "flow/jsengine/runtime.h"
#include "flow/jsengine/worker.h"
#include "kit/logger/logger.h"

namespace jsengine::detail {
namespace {

// How often a running script's memory is measured besides after each collection: collections
// come further apart as the heap grows, and a script fills its buffers in between.
constexpr auto kMemoryCheckEvery = std::chrono::milliseconds(10);

// A run stopped at its end leaves its thread within milliseconds, unless a native step that
// takes no interrupt holds it; past this grace the thread is retired (see Runtime).
constexpr auto kHeldGrace = std::chrono::milliseconds(500);

}  // namespace

Runtime::Runtime(const RuntimeOptions& options) : options_(options), programs_(CompiledPrograms()) {
  options_.threads = std::max<std::size_t>(1, options_.threads);
  workers_.push_back(StartWorker());
  memory_watch_ = std::jthread([this](std::stop_token stop) {
    std::mutex m;
    std::unique_lock lock(m);
    while (!stop.stop_requested()) {
      memory_watch_cv_.wait_for(lock, stop, kMemoryCheckEvery, [] { return false; });
      {
        std::lock_guard workers(mu_);
        for (auto& w : workers_) w->CheckMemorySoon();
      }
      RetireHeld();
    }
  });
}

Runtime::~Runtime() {
  // First: it reaches into the workers' contexts.
  memory_watch_.request_stop();
  if (memory_watch_.joinable()) memory_watch_.join();
  std::lock_guard lock(mu_);
  for (auto& w : workers_) w->Stop();
  for (auto& w : held_) w->Stop();  // waits for the steps that hold them
}

void Runtime::RetireHeld() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Worker>> retire, gone;
  {
    std::lock_guard lock(mu_);
    // Only this list still refers to one that has ended: it goes, here and not on its own thread.
    for (auto it = held_.begin(); it != held_.end();) {
      if ((*it)->Ended() && it->use_count() == 1) {
        gone.push_back(std::move(*it));
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
    // The bound counts the threads still held; an ended one that an engine still refers to
    // costs nothing but its record.
    auto held = static_cast<std::size_t>(
        std::count_if(held_.begin(), held_.end(), [](const auto& w) { return !w->Ended(); }));
    for (auto it = workers_.begin(); it != workers_.end() && held < options_.held_threads;) {
      if ((*it)->HeldPast(now, kHeldGrace)) {
        ++held;
        retire.push_back(*it);
        held_.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : retire) {
    w->Retire();
    kit::logger::Warnf("jsengine: a JS thread still runs more than %d ms past its run's end; another takes its place",
                       std::chrono::duration_cast<std::chrono::milliseconds>(kHeldGrace).count());
  }
}

std::shared_ptr<Worker> Runtime::StartWorker() {
  auto w = std::make_shared<Worker>(programs_, options_);
  w->Start();
  return w;
}

std::shared_ptr<Worker> Runtime::Place() {
  std::lock_guard lock(mu_);
  // An engine gets a thread of its own while there are fewer engines than the thread limit, so
  // calls of different engines run in parallel; beyond it engines share the least loaded thread.
  std::shared_ptr<Worker> chosen;
  for (auto& w : workers_) {
    if (w->Engines() == 0) {
      chosen = w;
      break;
    }
  }
  if (!chosen && workers_.size() < options_.threads) {
    workers_.push_back(StartWorker());
    chosen = workers_.back();
  }
  if (!chosen) {
    chosen = *std::min_element(workers_.begin(), workers_.end(), [](const auto& a, const auto& b) {
      return std::pair(a->Engines(), a->Queued()) < std::pair(b->Engines(), b->Queued());
    });
  }
  chosen->BuildStarted();  // under the lock, so a concurrent placement sees it
  return chosen;
}

std::shared_ptr<VmCore> Runtime::NewVm(const Context& ctx) {
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<Worker> w = Place();
    // Counted as building until the job is gone, run or not.
    auto building = std::shared_ptr<Worker>(w.get(), [keep = w](Worker* p) { p->BuildEnded(); });
    try {
      // The engine is made on its thread: when the caller has left, dropping it releases the
      // global there.
      return w->Await(ctx, Stage::kLibrary,
                      [w, building](Job&) { return std::make_shared<VmCore>(w, w->BuildRealm()); });
    } catch (const ScriptError& e) {
      // Queued on a thread retired meanwhile: the next placement finds another.
      if (!e.NotRun() || attempt > 0) throw;
    }
  }
}

}  // namespace jsengine::detail
