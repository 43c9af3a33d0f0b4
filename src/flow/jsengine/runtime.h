#pragma once

// Internal: the JS threads and the engines on them. No SpiderMonkey type appears here; the
// interpreter lives in runtime.cc, the threads in worker.h and worker.cc.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "flow/jsengine/jsengine.h"

namespace jsengine::detail {

// Where a failure happened; the public layer turns it into its error code.
enum class Stage { kSetGlobal, kLibrary, kScript, kCall };

// A failure inside the interpreter. what() is the interpreter's error text (message and
// position); cause, when set, is the real cause instead (the Context's error of a run that was
// stopped).
class ScriptError : public std::runtime_error {
 public:
  // The failed use never ran: its engine's thread was retired (held past a run's end) first, so
  // it may be tried again in an engine built anew.
  static constexpr bool kNotRun = true;

  ScriptError(Stage stage, const std::string& text, std::exception_ptr cause = nullptr, bool not_run = false)
      : std::runtime_error(text), stage_(stage), cause_(std::move(cause)), not_run_(not_run) {}
  Stage GetStage() const { return stage_; }
  const std::exception_ptr& Cause() const { return cause_; }
  bool NotRun() const { return not_run_; }

 private:
  Stage stage_;
  std::exception_ptr cause_;
  bool not_run_;
};

class Worker;

// The compiled library pack, shared by every JS thread as encoded stencils.
struct Program {
  std::string path;
  std::vector<std::uint8_t> encoded;
};
struct Programs {
  Program prelude;                 // require, console, crypto, aliases
  std::vector<Program> libraries;  // in the order engines run them
};
// Compiles once per process (thread-safe); throws std::runtime_error on failure.
const Programs& CompiledPrograms();

// One engine (a global of its own) on a worker thread. Dropping the last reference releases
// the global on its thread.
class VmCore : public std::enable_shared_from_this<VmCore> {
 public:
  VmCore(std::shared_ptr<Worker> worker, std::uint64_t id);
  ~VmCore();
  VmCore(const VmCore&) = delete;
  VmCore& operator=(const VmCore&) = delete;

  EngineValue RunScript(const Context& ctx, Stage stage, std::string_view source,
                        std::string_view name, std::string_view then_global);
  EngineValue GetGlobal(const Context& ctx, std::string_view key);
  void SetGlobal(const Context& ctx, std::string_view key, const Arg& value);
  Result Call(const Context& ctx, const EngineValue& fn, const std::vector<Arg>& args);
  Result Export(const Context& ctx, const EngineValue& value);

  Worker& GetWorker() const { return *worker_; }
  std::uint64_t Id() const { return id_; }
  // Dropped by its thread for holding more than the thread's memory limit; every use fails, so
  // the cache builds the engine anew.
  bool Dropped() const;
  // Wraps a persistent value slot of this engine (the slot was made on its thread).
  EngineValue MakeValue(std::uint64_t slot, bool is_function);

 private:
  std::shared_ptr<Worker> worker_;
  std::uint64_t id_;
};

// A persistent value slot on a worker; released on that thread when the last copy goes.
class ValueRef {
 public:
  ValueRef(std::shared_ptr<VmCore> vm, std::uint64_t slot, bool is_function)
      : vm_(std::move(vm)), slot_(slot), is_function_(is_function) {}
  ~ValueRef();
  ValueRef(const ValueRef&) = delete;
  ValueRef& operator=(const ValueRef&) = delete;
  const std::shared_ptr<VmCore>& Vm() const { return vm_; }
  std::uint64_t Slot() const { return slot_; }
  bool IsFunction() const { return is_function_; }

 private:
  std::shared_ptr<VmCore> vm_;
  std::uint64_t slot_;
  bool is_function_;
};

struct RuntimeOptions {
  std::size_t threads = 2;  // at most this many JS threads; started as engines need them
  // At most this many more, in place of threads that a run holds past its end (see Runtime).
  std::size_t held_threads = 1;
  std::size_t heap_bytes_per_thread = std::size_t{1} << 30;
  std::size_t result_bytes = std::size_t{64} << 20;
  std::filesystem::path module_folder;
};

// The JS threads of one ScriptEngine. A thread whose run goes on past its end by more than a
// short grace (a native step that takes no interrupt) is retired: it takes no further run, its
// engines are built anew elsewhere and another thread takes its place; it ends when the step
// returns. Up to held_threads are retired at a time; past that a held thread stays in service.
// Only a run that started counts: one skipped in the queue (its caller gave up first) holds
// nothing, nor does ending the work a run left off the thread, which comes after its answer.
class Runtime {
 public:
  explicit Runtime(const RuntimeOptions& options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Builds a new engine with the library pack on the least loaded thread. Throws ScriptError
  // (kSetGlobal, kLibrary) or, when ctx ends, ScriptError with the Context's error as cause.
  std::shared_ptr<VmCore> NewVm(const Context& ctx);

 private:
  std::shared_ptr<Worker> StartWorker();
  std::shared_ptr<Worker> Place();
  // Retires the threads held past their runs' end; lets go of retired ones that have ended.
  void RetireHeld();

  RuntimeOptions options_;
  const Programs& programs_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Worker>> workers_;
  std::vector<std::shared_ptr<Worker>> held_;  // retired, until they have ended and are unused
  // Has running scripts' memory measured every few milliseconds.
  std::condition_variable_any memory_watch_cv_;
  std::jthread memory_watch_;
};

// Access to EngineValue's reference for the runtime.
struct ValueAccess {
  static const std::shared_ptr<ValueRef>& Ref(const EngineValue& v);
};

}  // namespace jsengine::detail
