#pragma once

// The script engine: runs user JavaScript that defines a global function `handler`, in engines
// that have the seven libraries of the embedded pack loaded (Buffer, lodash as `_`, CryptoJS,
// moment, xmlJs, formulajs, iconv) and the globals `require`, `console`, `_state` and `apilib`.
//
// Engines are costly to build, so they are cached by (project of the caller's Context, script
// id) and reused; an entry lives 5 minutes after its last use. A SpiderMonkey context belongs to
// one thread, so every engine lives on one of the engine's JS threads: each use of an engine is
// handed to its thread and awaited with the caller's Context. Uses of one engine run one at a
// time, in order; a run whose Context ends is stopped (even in an endless loop) and fails (a
// thread that a native step holds past that is replaced, see Options::held_threads). A run
// is bounded in memory too: past its thread's limit (Options::heap_bytes_per_thread) it is
// stopped with an out-of-memory error no script can catch, and its result is read only up to
// Options::result_bytes; either way the thread goes on with the next run. However a run ends,
// the promise reactions it left queued and the work it started off the thread are dropped: after
// its caller has the answer, before the thread takes another run.
//
// Errors are kit::errors::ResponseError values with status 400:
//   100040001  setting `_state` on a new engine, or a global through SetObj, failed
//   100040002  a library of the pack failed while an engine was built
//   100040003  the script text failed: a syntax error, or its top level threw
//   100040004  the script defines no function `handler` ("脚本函数handler未找到")
//   100040005  `handler` threw, or the run was stopped because its Context ended, its memory went
//              past the limit or its result past its bound
// The wrapped ones carry the interpreter's error text (message and position) or the Context's
// error as their cause.

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/contextx/context.h"
#include "kit/errors/errors.h"

namespace jsengine {

using kit::contextx::Context;

namespace detail {
class ValueRef;
class VmCore;
struct ValueAccess;
}  // namespace detail

// A handler's return value, detached from the engine.
struct Result {
  // The plain value: undefined and null are null; booleans, strings as such; every number a
  // double; arrays lists; Date objects Go's time text (RFC 3339 with fractions, local zone);
  // typed arrays (Buffer) lists of byte values; other objects maps of their own enumerable
  // properties; functions and symbols null.
  nlohmann::json value;
  // What String(value) gives inside the script ("undefined" for undefined).
  std::string text;
};

// A value inside one engine (for example the function `handler`). Copies share it; the engine
// keeps it as long as a copy exists.
class EngineValue {
 public:
  EngineValue() = default;
  bool Empty() const { return ref_ == nullptr; }
  bool IsFunction() const;

 private:
  friend class detail::VmCore;
  friend struct detail::ValueAccess;
  explicit EngineValue(std::shared_ptr<detail::ValueRef> ref) : ref_(std::move(ref)) {}
  std::shared_ptr<detail::ValueRef> ref_;
};

// A date argument: becomes a JavaScript Date.
using Date = std::chrono::system_clock::time_point;

// One argument of a call: a host value (maps become objects, lists arrays, texts strings,
// numbers numbers, booleans booleans, null null), a Date, or an engine value, which reaches the
// handler unchanged when it belongs to the same engine (and as its plain value otherwise).
class Arg {
 public:
  Arg() = default;
  template <class T>
    requires(std::is_constructible_v<nlohmann::json, T &&> &&
             !std::is_same_v<std::remove_cvref_t<T>, Arg> &&
             !std::is_same_v<std::remove_cvref_t<T>, EngineValue> &&
             !std::is_same_v<std::remove_cvref_t<T>, Date>)
  Arg(T&& v) : v_(nlohmann::json(std::forward<T>(v))) {}  // NOLINT(google-explicit-constructor)
  Arg(Date d) : v_(d) {}                                   // NOLINT(google-explicit-constructor)
  Arg(EngineValue v) : v_(std::move(v)) {}                 // NOLINT(google-explicit-constructor)

  const std::variant<nlohmann::json, Date, EngineValue>& Get() const { return v_; }

 private:
  std::variant<nlohmann::json, Date, EngineValue> v_;
};

// One engine: a global environment with the library pack, living on one JS thread. Every method
// runs on that thread and waits with ctx; a failure throws a ResponseError (codes above; a
// script failure of RunScript is 100040003, of Call 100040005, of SetGlobal 100040001).
class Vm {
 public:
  // Runs source at global scope, non-strict; returns its completion value.
  EngineValue RunScript(const Context& ctx, std::string_view source, std::string_view name = "<script>");
  // The global `key` (undefined when absent).
  EngineValue GetGlobal(const Context& ctx, std::string_view key);
  void SetGlobal(const Context& ctx, std::string_view key, const Arg& value);
  // Calls fn with `this` undefined and the arguments; reads the result before returning.
  Result Call(const Context& ctx, const EngineValue& fn, const std::vector<Arg>& args);
  // Reads an engine value into its plain value and text form.
  Result Export(const Context& ctx, const EngineValue& value);

  explicit Vm(std::shared_ptr<detail::VmCore> core) : core_(std::move(core)) {}
  const std::shared_ptr<detail::VmCore>& Core() const { return core_; }

 private:
  std::shared_ptr<detail::VmCore> core_;
};

// A cached engine with the script it runs.
class JSvm {
 public:
  // Guards Handler and Script. Uses of the engine itself are serialised by its thread, so the
  // lock is never held while a script runs and waiting for a busy engine stays bounded by the
  // caller's Context.
  mutable std::mutex lock;
  std::shared_ptr<Vm> VM;
  EngineValue Handler;
  std::string Script;

  // Sets the global key of VM (as an argument is converted); 100040001 on failure.
  void SetObj(const Context& ctx, std::string_view key, const Arg& value);
};

struct Options {
  // At most this many JS threads own the engines; 0: four per hardware thread, at least 8. A
  // thread starts when a new engine finds none without an engine, so up to this many engines
  // each have a thread of their own and run in parallel; more share threads.
  std::size_t threads = 0;
  // A JS thread that a run holds past its end (a native step that takes no interrupt, such as a
  // search through a long text) takes no further run: its engines are built anew on another
  // thread, which takes its place, and it ends when the step returns. At most this many are
  // replaced at a time (past that a held thread stays in service); 0: a quarter of `threads`, at
  // least 1.
  std::size_t held_threads = 0;
  // An engine leaves the cache this long after its last use.
  std::chrono::steady_clock::duration lifetime = std::chrono::minutes(5);
  // Expired entries are removed this often.
  std::chrono::steady_clock::duration sweep_every = std::chrono::minutes(10);
  // Files that `require` may load besides the embedded pack; empty: none.
  std::filesystem::path module_folder;
  // Upper bound of the memory the scripts of one JS thread hold (all its engines): the
  // collected heap and what its values keep outside it (buffer contents, long strings, array
  // elements). A run that goes past it ends with an out-of-memory error; an engine that still
  // holds more once its run is stopped is dropped, state and all, and built anew on next use.
  // 0: sized so that every thread, held ones included, fits in half the memory the process may
  // use at its bound (the machine's, or its container's limit where lower); at most 1 GiB, at
  // least 64 MiB.
  std::size_t heap_bytes_per_thread = 0;
  // Upper bound of one result as host values (about the memory they take: a value 16 bytes, a
  // text or key its length, a map member 64 more); reading a larger one ends the run with an
  // error. The text form counts against the same bound, and so does the text of a thrown value
  // of any kind, which is measured before it is made: one longer than the bound is not made or
  // copied out, the error says so instead.
  std::size_t result_bytes = std::size_t{64} << 20;
  // The clock of the cache's lifetimes (tests set their own).
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// The script engine: JS threads, the engine cache and the settings. The free functions below use
// the process's one engine; tests and benchmarks may make their own.
class ScriptEngine {
 public:
  explicit ScriptEngine(Options options = {});
  ~ScriptEngine();
  ScriptEngine(const ScriptEngine&) = delete;
  ScriptEngine& operator=(const ScriptEngine&) = delete;

  Result Run(const Context& ctx, std::string_view script, const std::vector<Arg>& values = {});
  Result RunByIdAndScript(const Context& ctx, std::string_view id, std::string_view script,
                          const std::vector<Arg>& values = {});
  std::shared_ptr<JSvm> GetJsVm(const Context& ctx, std::string_view id, std::string_view script);
  std::shared_ptr<Vm> GetVm(const Context& ctx = {});

  // Removes expired cache entries now (also done every sweep_every).
  void Sweep();
  // Cache entries, expired ones included until they are swept.
  std::size_t CacheSize() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Compiles the library pack once for the process; throws std::runtime_error with
// "read %s err,%s" or "compile %s err,%s" when a library file cannot be read or compiled.
// Called by the first engine; call it at start-up to fail early.
void Init();

// Sets the options of the process's engine; only before its first use (std::logic_error after).
void Configure(Options options);
ScriptEngine& Default();
// Stops the process's engine (its JS threads and engines) at the end of the program; the free
// functions fail afterwards. Without it the interpreter stays up until the process exits.
void Shutdown();

// The operations of the process's engine (see ScriptEngine).
Result Run(const Context& ctx, std::string_view script, const std::vector<Arg>& values = {});
Result RunByIdAndScript(const Context& ctx, std::string_view id, std::string_view script,
                        const std::vector<Arg>& values = {});
std::shared_ptr<JSvm> GetJsVm(const Context& ctx, std::string_view id, std::string_view script);
std::shared_ptr<Vm> GetVm(const Context& ctx = {});

// The error thrown when a script defines no function `handler` (400, 100040004); copies share
// its record, so kit::errors::Is() recognises it.
const kit::errors::ResponseError& HandlerError();

// MD5 of text as 32 lower-case hex digits: the script id that Run uses.
std::string ScriptId(std::string_view script);

}  // namespace jsengine
