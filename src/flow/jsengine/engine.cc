// The engine cache and the call path into an engine; the error codes of script failures.

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "flow/jsengine/jsengine.h"
#include "flow/jsengine/memory.h"
#include "flow/jsengine/runtime.h"
#include "kit/contextx/values.h"
#include "kit/errors/errors.h"
#include "kit/logger/logger.h"

namespace jsengine {
namespace {

// CodeOf maps each ScriptError stage to one of these codes; kCodeHandler is used only by
// HandlerError.
constexpr std::int64_t kCodeSetGlobal = 100040001;
constexpr std::int64_t kCodeLibrary = 100040002;
constexpr std::int64_t kCodeScript = 100040003;
constexpr std::int64_t kCodeHandler = 100040004;
constexpr std::int64_t kCodeCall = 100040005;

// kCall, and any stage value outside the named cases, falls through to kCodeCall.
std::int64_t CodeOf(detail::Stage stage) {
  switch (stage) {
    case detail::Stage::kSetGlobal:
      return kCodeSetGlobal;
    case detail::Stage::kLibrary:
      return kCodeLibrary;
    case detail::Stage::kScript:
      return kCodeScript;
    case detail::Stage::kCall:
      break;
  }
  return kCodeCall;
}

// An interpreter failure as a 400 ResponseError with its stage's code, wrapping the
// interpreter's error (or the Context's error of a stopped run) with no message of its own.
// Called while e is being handled.
[[noreturn]] void ThrowCoded(const detail::ScriptError& e) {
  // A stored cause, such as the Context's error of a stopped run, wins; otherwise the ScriptError
  // itself is wrapped, which std::current_exception finds only inside a catch.
  std::exception_ptr cause = e.Cause() ? e.Cause() : std::current_exception();
  throw kit::errors::WrapResponseWithField(cause, 400, "", CodeOf(e.GetStage()), std::nullopt, "");
}

// Runs f; an interpreter failure leaves as ThrowCoded makes it.
template <class F>
auto Coded(F&& f) -> decltype(f()) {
  // Only ScriptError is recoded; any other exception leaves f unchanged.
  try {
    return f();
  } catch (const detail::ScriptError& e) {
    ThrowCoded(e);
  }
}

// Half the memory the process may use (the machine's, or its container's limit) shared by that
// many threads, within [64 MiB, 1 GiB].
std::size_t DefaultHeapBytes(std::size_t threads) {
  constexpr std::size_t kMin = std::size_t{64} << 20;
  constexpr std::size_t kMax = std::size_t{1} << 30;
  // A reading of 0 means the usable memory is unknown, so the floor is used.
  std::uint64_t usable = detail::UsableMemory();
  if (usable == 0) return kMin;
  // max(1, threads) keeps a zero count from dividing by zero. Example: 16 GiB usable and 40
  // threads gives 16 GiB / 2 / 40 ≈ 205 MiB, inside the clamp.
  std::uint64_t share = usable / 2 / std::max<std::size_t>(1, threads);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(share, kMin, kMax));
}

std::string CacheKey(const Context& ctx, std::string_view id) {
  std::string key = kit::contextx::Project(ctx);
  // The NUL separator keeps project "ab" with id "c" apart from project "a" with id "bc".
  key.push_back('\0');
  key.append(id);
  return key;
}

}  // namespace

// A default-constructed EngineValue has no ref and is never a function.
bool EngineValue::IsFunction() const { return ref_ && ref_->IsFunction(); }

std::string ScriptId(std::string_view script) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest sets len to the digest size, 16 bytes for MD5.
  EVP_Digest(script.data(), script.size(), digest, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // Each byte becomes its high nibble, then its low one: 0x3f gives "3f".
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

const kit::errors::ResponseError& HandlerError() {
  // Built once on the first call, so every throw copies the same record.
  static const kit::errors::ResponseError err = kit::errors::New400Response(kCodeHandler, "脚本函数handler未找到");
  return err;
}

// ---------------------------------------------------------------------------------------------
// Vm and JSvm.

EngineValue Vm::RunScript(const Context& ctx, std::string_view source, std::string_view name) {
  // The empty last argument takes the completion value. LoadHandler passes "handler" there and
  // gets that global back instead.
  return Coded([&] { return core_->RunScript(ctx, detail::Stage::kScript, source, name, {}); });
}

EngineValue Vm::GetGlobal(const Context& ctx, std::string_view key) {
  return Coded([&] { return core_->GetGlobal(ctx, key); });
}

void Vm::SetGlobal(const Context& ctx, std::string_view key, const Arg& value) {
  Coded([&] { core_->SetGlobal(ctx, key, value); });
}

Result Vm::Call(const Context& ctx, const EngineValue& fn, const std::vector<Arg>& args) {
  return Coded([&] { return core_->Call(ctx, fn, args); });
}

Result Vm::Export(const Context& ctx, const EngineValue& value) {
  return Coded([&] { return core_->Export(ctx, value); });
}

// VM is copied under the lock and used after it is released, so the lock is never held while the
// script runs.
void JSvm::SetObj(const Context& ctx, std::string_view key, const Arg& value) {
  std::shared_ptr<Vm> vm;
  {
    std::lock_guard guard(lock);
    vm = VM;
  }
  vm->SetGlobal(ctx, key, value);
}

// ---------------------------------------------------------------------------------------------
// ScriptEngine.

struct ScriptEngine::State {
  struct Entry {
    std::shared_ptr<JSvm> vm;
    // Renewed by every Store, so an entry lives lifetime past its last use.
    std::chrono::steady_clock::time_point expires;
  };

  Options options;
  std::unique_ptr<detail::Runtime> runtime;
  mutable std::mutex mu;
  std::unordered_map<std::string, Entry> cache;
  std::condition_variable_any sweep_cv;
  // Members are destroyed in reverse order, so the sweeper is stopped and joined before the cache,
  // mutex and condition variable it touches are destroyed.
  std::jthread sweeper;  // last: stops first

  // options.clock, when set, replaces the steady clock, so tests can drive expiry by hand.
  std::chrono::steady_clock::time_point Now() const {
    return options.clock ? options.clock() : std::chrono::steady_clock::now();
  }

  std::shared_ptr<JSvm> Lookup(const std::string& key) const {
    std::lock_guard lock(mu);
    auto it = cache.find(key);
    // An entry at or past its expiry counts as absent, although it stays in the map until Sweep
    // removes it.
    if (it == cache.end() || it->second.expires <= Now()) return nullptr;
    return it->second.vm;
  }

  void Store(const std::string& key, std::shared_ptr<JSvm> vm) {
    auto expires = Now() + options.lifetime;
    // Declared before the guard, so it is destroyed after the guard unlocks. Dropping the last
    // reference to an engine then happens outside mu.
    std::shared_ptr<JSvm> replaced;  // released outside the lock
    std::lock_guard lock(mu);
    // operator[] creates the entry when the key is new.
    auto& e = cache[key];
    replaced = std::move(e.vm);
    e = Entry{std::move(vm), expires};
  }

  void Sweep() {
    // Same ordering as in Store. Expired engines are collected here and released after the lock is
    // gone.
    std::vector<std::shared_ptr<JSvm>> gone;  // released outside the lock
    std::lock_guard lock(mu);
    auto now = Now();
    for (auto it = cache.begin(); it != cache.end();) {
      if (it->second.expires <= now) {
        gone.push_back(std::move(it->second.vm));
        // erase returns the next iterator, so the loop neither skips an entry nor reuses an
        // invalid one.
        it = cache.erase(it);
      } else {
        ++it;
      }
    }
  }
};

ScriptEngine::ScriptEngine(Options options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  detail::RuntimeOptions ro;
  // hardware_concurrency may report 0, which gives 8 threads. Example: 8 hardware threads give
  // max(8, 32) = 32 threads, 8 held threads, and a heap sized for 40.
  ro.threads = s.options.threads != 0 ? s.options.threads
                                      : std::max<std::size_t>(8, 4 * std::thread::hardware_concurrency());
  ro.held_threads = s.options.held_threads != 0 ? s.options.held_threads : std::max<std::size_t>(1, ro.threads / 4);
  ro.heap_bytes_per_thread = s.options.heap_bytes_per_thread != 0
                                 ? s.options.heap_bytes_per_thread
                                 : DefaultHeapBytes(ro.threads + ro.held_threads);
  ro.result_bytes = s.options.result_bytes;
  ro.module_folder = s.options.module_folder;
  s.runtime = std::make_unique<detail::Runtime>(ro);
  // The local mutex exists only to satisfy the wait. The predicate is always false, so wait_for
  // returns false both on timeout and on a stop request, and the stop check tells the two apart.
  s.sweeper = std::jthread([&s](std::stop_token stop) {
    std::mutex m;
    std::unique_lock lock(m);
    while (!stop.stop_requested()) {
      if (!s.sweep_cv.wait_for(lock, stop, s.options.sweep_every, [] { return false; })) {
        if (stop.stop_requested()) break;
        s.Sweep();
      }
    }
  });
}

ScriptEngine::~ScriptEngine() {
  State& s = *state_;
  // The sweeper stops first so no Sweep runs while the cache is torn down.
  s.sweeper.request_stop();
  if (s.sweeper.joinable()) s.sweeper.join();
  {
    std::lock_guard lock(s.mu);
    // Cached engines are released before the Runtime that built them is reset.
    s.cache.clear();
  }
  s.runtime.reset();
}

void ScriptEngine::Sweep() { state_->Sweep(); }

std::size_t ScriptEngine::CacheSize() const {
  std::lock_guard lock(state_->mu);
  // Entries that have expired but are not yet swept are counted too.
  return state_->cache.size();
}

std::shared_ptr<Vm> ScriptEngine::GetVm(const Context& ctx) {
  // Each call builds a new engine. It is never cached, and its failures are coded by Coded.
  return Coded([&] { return std::make_shared<Vm>(state_->runtime->NewVm(ctx)); });
}

namespace {

// Runs the script's top level in vm and returns its handler; 100040003 or 100040004 on failure.
EngineValue LoadHandler(const Context& ctx, Vm& vm, detail::VmCore& core, std::string_view script) {
  // A top-level failure becomes 100040003. A completion that is not a function becomes
  // HandlerError's 100040004.
  EngineValue handler = Coded([&] { return core.RunScript(ctx, detail::Stage::kScript, script, "<script>", "handler"); });
  if (!handler.IsFunction()) throw HandlerError();
  return handler;
}

}  // namespace

std::shared_ptr<JSvm> ScriptEngine::GetJsVm(const Context& ctx, std::string_view id, std::string_view script) {
  State& s = *state_;
  std::string key = CacheKey(ctx, id);
  // Script and VM are copied under the entry's own lock, because another caller may be replacing
  // them.
  std::shared_ptr<JSvm> found = s.Lookup(key);
  std::string current;
  std::shared_ptr<Vm> cached;
  if (found) {
    std::lock_guard guard(found->lock);
    current = found->Script;
    cached = found->VM;
  }
  // An engine its thread dropped is built anew, as if it had expired.
  if (found && !cached->Core()->Dropped()) {
    // Comparing lengths first avoids hashing both texts when they differ in length; equal lengths
    // fall back to the MD5 ids.
    if (current.size() != script.size() || ScriptId(current) != ScriptId(script)) {
      // A changed script runs in the same engine: its state and old globals remain.
      std::shared_ptr<detail::VmCore> core = cached->Core();
      // The new script is loaded without holding the lock, and the lock is taken only to publish
      // the new handler and text.
      EngineValue handler = LoadHandler(ctx, *cached, *core, script);
      std::lock_guard guard(found->lock);
      found->Script = std::string(script);
      found->Handler = std::move(handler);
    }
    // Storing again renews the expiry even when the script did not change.
    s.Store(key, found);
    return found;
  }
  auto started = std::chrono::steady_clock::now();
  // An expired, absent or dropped entry reaches here and gets a new engine.
  std::shared_ptr<detail::VmCore> core = Coded([&] { return s.runtime->NewVm(ctx); });
  auto vm = std::make_shared<Vm>(core);
  EngineValue handler = LoadHandler(ctx, *vm, *core, script);
  kit::logger::WithContext(ctx).Debugf(
      "jsengine: built an engine for script %s in %d ms", std::string(id),
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  auto jsvm = std::make_shared<JSvm>();
  jsvm->VM = std::move(vm);
  jsvm->Handler = std::move(handler);
  jsvm->Script = std::string(script);
  // This replaces any older entry under key, for example a dropped one. The old engine is released
  // outside mu.
  s.Store(key, jsvm);
  return jsvm;
}

Result ScriptEngine::RunByIdAndScript(const Context& ctx, std::string_view id, std::string_view script,
                                      const std::vector<Arg>& values) {
  // There are at most two attempts: the second one throws whatever it gets.
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<JSvm> jsvm = GetJsVm(ctx, id, script);
    std::shared_ptr<Vm> vm;
    EngineValue handler;
    {
      // Taking VM and Handler together keeps them from two different script versions.
      std::lock_guard guard(jsvm->lock);
      vm = jsvm->VM;
      handler = jsvm->Handler;
    }
    try {
      // The core is called directly, not through Vm::Call, so the ScriptError reaches this catch
      // uncoded and its NotRun flag can be read.
      return vm->Core()->Call(ctx, handler, values);
    } catch (const detail::ScriptError& e) {
      // Queued behind a run that held the engine's thread, which was retired: the call never
      // ran, and runs once more in the engine built anew.
      if (!e.NotRun() || attempt > 0) ThrowCoded(e);
    }
  }
}

Result ScriptEngine::Run(const Context& ctx, std::string_view script, const std::vector<Arg>& values) {
  return RunByIdAndScript(ctx, ScriptId(script), script, values);
}

// ---------------------------------------------------------------------------------------------
// The process's engine.

namespace {

struct DefaultHolder {
  std::mutex mu;
  Options options;
  // The engine is held by a raw pointer, so only Shutdown deletes it; no static destructor does.
  ScriptEngine* engine = nullptr;  // made on first use, ended by Shutdown() only
  bool shut_down = false;
};

DefaultHolder& Holder() {
  static DefaultHolder h;
  return h;
}

}  // namespace

// The compiled programs are discarded here; the call only forces the one-time compilation and its
// errors.
void Init() { (void)detail::CompiledPrograms(); }

void Configure(Options options) {
  DefaultHolder& h = Holder();
  std::lock_guard lock(h.mu);
  // Options are read only when the engine is created, so a later change could never take effect.
  if (h.engine || h.shut_down) throw std::logic_error("jsengine: Configure after the script engine has started");
  h.options = std::move(options);
}

ScriptEngine& Default() {
  DefaultHolder& h = Holder();
  std::lock_guard lock(h.mu);
  if (h.shut_down) throw std::logic_error("jsengine: the script engine has been shut down");
  // Not a static: JS threads must not be torn down by static destructors at exit.
  if (!h.engine) h.engine = new ScriptEngine(h.options);  // NOLINT(cppcoreguidelines-owning-memory)
  return *h.engine;
}

void Shutdown() {
  DefaultHolder& h = Holder();
  ScriptEngine* engine = nullptr;
  {
    std::lock_guard lock(h.mu);
    // The engine is taken out under the lock and deleted after it is released, so joining its
    // threads never blocks other callers on mu. A second call deletes nullptr.
    engine = h.engine;
    h.engine = nullptr;
    h.shut_down = true;
  }
  delete engine;  // NOLINT(cppcoreguidelines-owning-memory)
}

Result Run(const Context& ctx, std::string_view script, const std::vector<Arg>& values) {
  // Each free function goes through Default, so all of them throw std::logic_error after Shutdown.
  return Default().Run(ctx, script, values);
}

Result RunByIdAndScript(const Context& ctx, std::string_view id, std::string_view script,
                        const std::vector<Arg>& values) {
  return Default().RunByIdAndScript(ctx, id, script, values);
}

std::shared_ptr<JSvm> GetJsVm(const Context& ctx, std::string_view id, std::string_view script) {
  return Default().GetJsVm(ctx, id, script);
}

std::shared_ptr<Vm> GetVm(const Context& ctx) { return Default().GetVm(ctx); }

}  // namespace jsengine
