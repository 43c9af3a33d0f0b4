// The interpreter side: process start-up, the contexts of the JS threads, the compiled library
// pack, an engine's set-up (its global, the library pack and the host functions) and the runs in
// it. The JS threads themselves are in worker.cc, the text of a thrown value in thrown.cc.

#include "flow/jsengine/runtime.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "flow/jsengine/api/lib.h"
#include "flow/jsengine/embedded.h"
#include "flow/jsengine/modules.h"
#include "flow/jsengine/prelude.h"
#include "flow/jsengine/sm.h"
#include "flow/jsengine/thrown.h"
#include "flow/jsengine/worker.h"
#include "kit/contextx/wait.h"
#include "kit/logger/logger.h"

namespace jsengine::detail {
namespace {

// 12 << 20 = 12,582,912 bytes of native stack that each context may use (set in NewContext); past
// it the engine raises an over-recursion error.
constexpr std::size_t kStackQuota = std::size_t{12} << 20;

// The size limit of crypto.getRandomValues, as in the Web Crypto API.
constexpr std::size_t kMaxRandomBytes = 65536;

// Appends the id without its terminating NUL (sizeof minus one); false only when the append cannot
// allocate. Encoded stencils carry this id and decode only where the same id is set.
bool BuildId(JS::BuildIdCharVector* id) {
  static const char kId[] = "driver-jsengine-102";
  return id->append(kId, sizeof kId - 1);
}

// Contexts alive in the process: the engine is shut down at exit only when none is left.
std::atomic<int> live_contexts{0};

// Callers racing to the first call wait for one initialisation; if the lambda throws, the flag
// stays unset and the next call tries again.
void InitProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Stencils are encoded for sharing between threads, which needs the build id first.
    JS::SetProcessBuildIdOp(BuildId);
    if (!JS_Init()) throw std::runtime_error("jsengine: the JavaScript engine failed to initialise");
    // Registered after the library's own statics, so it runs before they are destroyed.
    std::atexit([] {
      // With a context still alive at exit (a JS thread not yet joined, say) the engine is left
      // up, since it may not be shut down under a live context.
      if (live_contexts.load() == 0) JS_ShutDown();
    });
  });
}

}  // namespace

// Pairs with the increment in NewContext; every context made there must end here for the exit
// handler to see zero.
void DestroyContext(JSContext* cx) {
  JS_DestroyContext(cx);
  live_contexts.fetch_sub(1);
}

JSContext* NewContext(std::size_t heap_bytes, PromiseJobs* jobs) {
  // The heap limit is a uint32_t, so larger sizes are clamped: 8 GiB (8,589,934,592) becomes
  // 4,294,967,295.
  auto max = static_cast<uint32_t>(std::min<std::size_t>(heap_bytes, std::numeric_limits<uint32_t>::max()));
  JSContext* cx = JS_NewContext(max);
  if (!cx) throw std::runtime_error("jsengine: cannot create a JavaScript context");
  live_contexts.fetch_add(1);
  JS_SetNativeStackQuota(cx, kStackQuota);
  // The thread's own queue is installed before self-hosted code initialises; without one, the
  // engine's internal queue is used instead, as for the compile context.
  if (jobs) jobs->Attach(cx);
  if ((!jobs && !js::UseInternalJobQueues(cx)) || !JS::InitSelfHostedCode(cx)) {
    // Undone in reverse order: the queue is detached while the context still exists, then the
    // context is destroyed, which also takes back the live count.
    if (jobs) jobs->Detach(cx);
    DestroyContext(cx);
    throw std::runtime_error("jsengine: cannot initialise a JavaScript context");
  }
  return cx;
}

// The one global class, used both for the compile realm and for every engine's realm.
const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

namespace {

// Compiles one program at global scope (non-strict) and encodes it for the JS threads.
Program CompileProgram(JSContext* cx, std::string path, std::string_view source) {
  JS::CompileOptions opts(cx);
  // opts keeps path.c_str(), so path is moved into the Program only at the end, after compiling
  // and encoding are done.
  opts.setFileAndLine(path.c_str(), 1);
  // Bytecode for every function: otherwise each engine parses again what it first calls.
  opts.setForceFullParse();
  JS::SourceText<mozilla::Utf8Unit> text;
  RefPtr<JS::Stencil> stencil;
  // Borrowed: source must outlive the compile, which it does since both finish inside this call. A
  // failed init leaves stencil null and takes the same error path.
  if (text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) {
    stencil = JS::CompileGlobalScriptToStencil(cx, opts, text);
  }
  if (!stencil) {
    throw std::runtime_error("compile " + path + " err," + TakeErrorText(cx).text);
  }
  JS::TranscodeBuffer buffer;
  if (JS::EncodeStencil(cx, stencil, buffer) != JS::TranscodeResult::Ok) {
    // A failed encode can leave an exception pending on the context; clearing it keeps the next
    // CompileProgram from seeing it.
    JS_ClearPendingException(cx);
    throw std::runtime_error("compile " + path + " err,cannot encode the compiled program");
  }
  return Program{std::move(path), std::vector<std::uint8_t>(buffer.begin(), buffer.end())};
}

Programs CompileAll() {
  // Runs once, through the static in CompiledPrograms. The work happens on a fresh thread that is
  // joined before returning, and any exception is carried back through error and rethrown on the
  // caller's thread.
  InitProcess();
  Programs programs;
  std::exception_ptr error;
  // A context of its own, on a thread of its own: a thread may hold only one context.
  BigThread t([&] {
    JSContext* cx = nullptr;
    try {
      // 256 << 20 = 268,435,456 bytes of heap, for compiling only.
      cx = NewContext(std::size_t{256} << 20);
      // Process-wide settings, made once before any JS thread starts. The libraries' top levels
      // run once per engine: compiling them to machine code early costs more than it saves;
      // hot script code still reaches the JIT.
      JS_SetGlobalJitCompilerOption(cx, JSJITCOMPILER_BASELINE_INTERPRETER_WARMUP_TRIGGER, 100);
      JS_SetGlobalJitCompilerOption(cx, JSJITCOMPILER_BASELINE_WARMUP_TRIGGER, 1000);
      // Compilation needs a realm.
      JS::RealmOptions options;
      JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
      if (!global) throw std::runtime_error("jsengine: cannot create a global");
      JSAutoRealm ar(cx, global);
      programs.prelude = CompileProgram(cx, "jsengine/prelude.js", PreludeSource());
      // The order in which the libraries are compiled and kept in programs.libraries: buffer
      // first, iconv-lite last.
      static const char* const kOrder[] = {"packages/buffer.js",    "packages/lodash.js",
                                           "packages/crypto-js.js", "packages/moment.js",
                                           "packages/xml-js.js",    "packages/formulajs.js",
                                           "packages/iconv-lite.js"};
      auto files = EmbeddedPackages();
      for (const char* path : kOrder) {
        auto it = std::find_if(files.begin(), files.end(), [&](const EmbeddedFile& f) { return f.path == path; });
        if (it == files.end()) throw std::runtime_error(std::string("read ") + path + " err,file does not exist");
        programs.libraries.push_back(CompileProgram(cx, path, it->data));
      }
    } catch (...) {
      error = std::current_exception();
    }
    // Destroyed on every path, including after a throw, so live_contexts returns to the value it
    // had before the call.
    if (cx) DestroyContext(cx);
  });
  t.Join();
  if (error) std::rethrow_exception(error);
  return programs;
}

}  // namespace

const Programs& CompiledPrograms() {
  // A function-local static: the first caller compiles, concurrent callers wait, and later ones
  // get the same Programs. If CompileAll throws, initialisation is not complete and the next call
  // tries again.
  static const Programs programs = CompileAll();
  return programs;
}

namespace {

bool ArgString(JSContext* cx, const JS::CallArgs& args, unsigned i, std::string& out) {
  // args.get(i) past the passed arguments is undefined, so a missing argument becomes the text
  // 'undefined' rather than an error.
  JS::RootedString s(cx, JS::ToString(cx, args.get(i)));
  return s && ToUtf8(cx, s, out);
}

bool DefineString(JSContext* cx, JS::HandleObject obj, const char* name, std::string_view text) {
  JS::RootedValue v(cx);
  return FromUtf8(cx, text, &v) && JS_DefineProperty(cx, obj, name, v, JSPROP_ENUMERATE);
}

// host.resolve(dir|null, id) -> {path, dir, source, json}
bool NativeResolve(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string dir, id;
  // null or undefined leaves dir empty, which ResolveModule takes as the module folder itself; the
  // prelude's top-level require (dir null) reaches the folder that way.
  if (!args.get(0).isNullOrUndefined() && !ArgString(cx, args, 0, dir)) return false;
  if (!ArgString(cx, args, 1, id)) return false;
  ModuleFile m;
  try {
    m = ResolveModule(ThisWorker(cx).Options().module_folder, dir, id);
  } catch (const std::exception& e) {
    // The ModuleError text, such as Cannot find module 'x', becomes the script's exception
    // message; passing it through %s keeps a % in an id from being read as a format.
    JS_ReportErrorUTF8(cx, "%s", e.what());
    return false;
  }
  JS::RootedObject out(cx, JS_NewPlainObject(cx));
  if (!out || !DefineString(cx, out, "path", m.path) || !DefineString(cx, out, "dir", m.dir) ||
      !DefineString(cx, out, "source", m.source) ||
      !JS_DefineProperty(cx, out, "json", m.json, JSPROP_ENUMERATE))
    return false;
  args.rval().setObject(*out);
  return true;
}

// host.compile(source, path) -> function (exports, require, module, __filename, __dirname)
bool NativeCompile(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string source, path;
  if (!ArgString(cx, args, 0, source) || !ArgString(cx, args, 1, path)) return false;
  static const char* const kArgs[] = {"exports", "require", "module", "__filename", "__dirname"};
  JS::CompileOptions opts(cx);
  opts.setFileAndLine(path.c_str(), 1);
  JS::SourceText<mozilla::Utf8Unit> text;
  if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) return false;
  JS::RootedObjectVector env(cx);
  // Compiled as a function body with the five parameter names and no enclosing scope objects, so
  // the module's top-level variables stay local to it; the prelude calls it with this set to
  // module.exports.
  JSFunction* fn = JS::CompileFunction(cx, env, opts, "module", 5, kArgs, text);
  if (!fn) return false;
  args.rval().setObject(*JS_GetFunctionObject(fn));
  return true;
}

// host.write(text): one console line on standard error, behind the local date and time. Queued
// for the stream's writer: the script's thread never waits for the stream.
bool NativeWrite(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string text;
  if (!ArgString(cx, args, 0, text)) return false;
  kit::logger::PlainLog(text);
  args.rval().setUndefined();
  return true;
}

// host.random(integerTypedArray): fills it from OpenSSL's generator and returns it.
bool NativeRandom(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // Anything but a typed array is refused here; a DataView is an ArrayBufferView but not a typed
  // array.
  if (!args.get(0).isObject() || !JS_IsTypedArrayObject(&args.get(0).toObject())) {
    JS_ReportErrorASCII(cx, "crypto.getRandomValues: the argument must be an integer typed array");
    return false;
  }
  JS::RootedObject arr(cx, &args.get(0).toObject());
  // Only the two float element types are turned away; every other typed array type falls to
  // default and is filled.
  switch (JS_GetArrayBufferViewType(arr)) {
    case js::Scalar::Float32:
    case js::Scalar::Float64:
      JS_ReportErrorASCII(cx, "crypto.getRandomValues: the argument must be an integer typed array");
      return false;
    default:
      break;
  }
  // Bytes, not elements: a Uint32Array of 16384 elements is 65536 bytes and passes; one of 16385
  // elements is refused.
  std::size_t len = JS_GetArrayBufferViewByteLength(arr);
  if (len > kMaxRandomBytes) {
    JS_ReportErrorASCII(cx, "crypto.getRandomValues: %zu bytes asked, at most 65536 allowed", len);
    return false;
  }
  bool ok = true;
  {
    // The data pointer stays valid only while no GC can run, and nogc marks the block where
    // RAND_bytes writes through it. The cast to int cannot overflow since len is at most 65536,
    // and a zero-length array skips the call and succeeds.
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    void* data = JS_GetArrayBufferViewData(arr, &shared, nogc);
    if (len > 0) ok = RAND_bytes(static_cast<unsigned char*>(data), static_cast<int>(len)) == 1;
  }
  if (!ok) {
    JS_ReportErrorASCII(cx, "crypto.getRandomValues: the random generator failed");
    return false;
  }
  args.rval().setObject(*arr);
  return true;
}

}  // namespace

// apilib.SleepMill(ms): blocks the engine's thread, ending early when the run's Context ends.
bool NativeSleepMill(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  double ms = 0;
  if (!JS::ToNumber(cx, args.get(0), &ms)) return false;
  args.rval().setUndefined();
  // !(ms >= 1) also catches NaN, for which every comparison is false; 0.5 returns at once too.
  if (!(ms >= 1)) return true;  // 0, negative and NaN return at once
  Worker& w = ThisWorker(cx);
  Job* job = w.Current();
  Context ctx = job ? job->ctx : Context::Background();
  // Clamped to 1e12 ms before the cast so the conversion to int64_t is defined; the fraction is
  // cut, so 2.9 sleeps 2 ms.
  auto millis = static_cast<std::int64_t>(std::min(ms, 1e12));
  // false without an exception stops the script; the run then fails with the Context's error.
  return api::Lib::Shared().SleepMill(ctx, millis);
}

std::uint64_t Worker::BuildRealm() {
  JSContext* cx = Cx();
  JS::RealmOptions options;
  // Every engine of this worker gets its own compartment in the anchor's zone rather than a zone
  // of its own.
  options.creationOptions().setNewCompartmentInExistingZone(anchor_->get());
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) Fail(Stage::kLibrary);
  JSAutoRealm ar(cx, global);

  // Instantiates the stencil into the current realm and executes it; false on either failure, with
  // the exception left pending.
  auto run = [&](RefPtr<JS::Stencil>& stencil, JS::MutableHandleValue rval) {
    JS::InstantiateOptions io;
    JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, io, stencil));
    return script && JS_ExecuteScript(cx, script, rval);
  };

  // require, console and crypto.
  JS::RootedValue setup(cx), finish(cx);
  // The prelude's completion value is its outer function (setup). Calling it with host yields
  // finish, which must wait until the libraries have run.
  if (!run(prelude_, &setup)) Fail(Stage::kLibrary);
  JS::RootedObject host(cx, JS_NewPlainObject(cx));
  if (!host || !JS_DefineFunction(cx, host, "resolve", NativeResolve, 2, 0) ||
      !JS_DefineFunction(cx, host, "compile", NativeCompile, 2, 0) ||
      !JS_DefineFunction(cx, host, "write", NativeWrite, 1, 0) ||
      !JS_DefineFunction(cx, host, "random", NativeRandom, 1, 0))
    Fail(Stage::kLibrary);
  JS::RootedValueArray<1> setup_args(cx);
  setup_args[0].setObject(*host);
  if (!JS::Call(cx, JS::UndefinedHandleValue, setup, setup_args, &finish)) Fail(Stage::kLibrary);

  // _state, before any library runs.
  JS::RootedObject state(cx, JS_NewPlainObject(cx));
  if (!state || !JS_DefineProperty(cx, global, "_state", state, JSPROP_ENUMERATE)) Fail(Stage::kSetGlobal);

  JS::RootedValue ignored(cx);
  // Run in the compiled order, so a library's top level sees the globals that the earlier
  // libraries defined.
  for (auto& lib : libraries_) {
    if (!run(lib, &ignored)) Fail(Stage::kLibrary);
  }
  // The aliases, and the libraries as modules of require.
  if (!JS::Call(cx, JS::UndefinedHandleValue, finish, JS::HandleValueArray::empty(), &ignored))
    Fail(Stage::kLibrary);

  JS::RootedObject apilib(cx, JS_NewPlainObject(cx));
  if (!apilib || !JS_DefineFunction(cx, apilib, "SleepMill", NativeSleepMill, 1, JSPROP_ENUMERATE) ||
      !JS_DefineProperty(cx, global, "apilib", apilib, JSPROP_ENUMERATE))
    Fail(Stage::kLibrary);

  // Ids only grow, so a released realm's id is not handed out again.
  std::uint64_t id = next_realm_++;
  realms_.emplace(id, std::make_unique<JS::PersistentRootedObject>(cx, global));
  return id;
}

// ---------------------------------------------------------------------------------------------
// VmCore and values.

VmCore::VmCore(std::shared_ptr<Worker> worker, std::uint64_t id) : worker_(std::move(worker)), id_(id) {
  worker_->EngineMade();
}

VmCore::~VmCore() {
  Worker* w = worker_.get();
  w->EngineGone();
  std::uint64_t id = id_;
  // The realm lives in the worker's context, so its release is posted to the worker's thread. The
  // lambda takes w and id by value because this is gone when it runs.
  w->Post([w, id] { w->ReleaseRealm(id); });
}

ValueRef::~ValueRef() {
  Worker* w = &vm_->GetWorker();
  std::uint64_t slot = slot_;
  // vm_ goes after this post, so the value is released before its engine.
  w->Post([w, slot] { w->ReleaseSlot(slot); });
}

bool VmCore::Dropped() const { return worker_->Dropped(id_); }

const std::shared_ptr<ValueRef>& ValueAccess::Ref(const EngineValue& v) { return v.ref_; }

EngineValue VmCore::MakeValue(std::uint64_t slot, bool is_function) {
  return EngineValue(std::make_shared<ValueRef>(shared_from_this(), slot, is_function));
}

namespace {

// Arguments on the engine's thread: foreign engine values arrive as their plain values; a
// uint64_t is a value slot of this thread.
using LocalArg = std::variant<nlohmann::json, Date, std::uint64_t>;

// Runs on the caller's thread before the job is posted. JSON and Date values are copied and a
// value of this worker travels as its slot. A value of another worker is exported through its own
// engine, which waits on that worker, and arrives as JSON. An empty EngineValue becomes null.
std::vector<LocalArg> Localize(const Context& ctx, const Worker& here, const std::vector<Arg>& args) {
  std::vector<LocalArg> out;
  out.reserve(args.size());
  for (const Arg& a : args) {
    const auto& v = a.Get();
    if (const auto* j = std::get_if<nlohmann::json>(&v)) {
      out.emplace_back(std::in_place_type<nlohmann::json>, *j);
    } else if (const auto* d = std::get_if<Date>(&v)) {
      out.emplace_back(std::in_place_type<Date>, *d);
    } else {
      const auto& ev = std::get<EngineValue>(v);
      const auto& ref = ValueAccess::Ref(ev);
      if (!ref) {
        out.emplace_back(std::in_place_type<nlohmann::json>, nullptr);
      } else if (&ref->Vm()->GetWorker() == &here) {
        out.emplace_back(std::in_place_type<std::uint64_t>, ref->Slot());
      } else {
        out.emplace_back(std::in_place_type<nlohmann::json>, ref->Vm()->Export(ctx, ev).value);
      }
    }
  }
  return out;
}

bool ToEngine(JSContext* cx, Worker& w, const LocalArg& a, JS::MutableHandleValue out) {
  if (const auto* j = std::get_if<nlohmann::json>(&a)) return ImportJson(cx, *j, out);
  if (const auto* d = std::get_if<Date>(&a)) {
    // Milliseconds since the epoch, with any finer part cut off; TimeClip turns values beyond
    // ±8.64e15 ms into NaN, an invalid Date.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d->time_since_epoch()).count();
    JSObject* date = JS::NewDateObject(cx, JS::TimeClip(static_cast<double>(ms)));
    if (!date) return false;
    out.setObject(*date);
    return true;
  }
  return w.SlotValue(std::get<std::uint64_t>(a), out);
}

bool ToId(JSContext* cx, std::string_view key, JS::MutableHandleId id) {
  JS::RootedValue v(cx);
  if (!FromUtf8(cx, key, &v)) return false;
  JS::RootedString s(cx, v.toString());
  return JS_StringToId(cx, s, id);
}

}  // namespace

EngineValue VmCore::RunScript(const Context& ctx, Stage stage, std::string_view source, std::string_view name,
                              std::string_view then_global) {
  // self keeps this VmCore alive inside the job, and the views are copied into strings owned by
  // the lambda, which runs on the worker's thread.
  auto self = shared_from_this();
  return worker_->Await(ctx, stage,
                        [self, stage, src = std::string(source), nm = std::string(name),
                         key = std::string(then_global)](Job&) -> EngineValue {
                          Worker& w = *self->worker_;
                          JSContext* cx = w.Cx();
                          JS::RootedObject global(cx, w.Global(self->id_));
                          JSAutoRealm ar(cx, global);
                          JS::CompileOptions opts(cx);
                          opts.setFileAndLine(nm.c_str(), 1);
                          JS::SourceText<mozilla::Utf8Unit> text;
                          JS::RootedValue rv(cx);
                          if (!text.init(cx, src.data(), src.size(), JS::SourceOwnership::Borrowed) ||
                              !JS::Evaluate(cx, opts, text, &rv))
                            w.Fail(stage);
                          // Reactions the script queued run before the result is read, so a
                          // then_global set inside a .then is already there.
                          if (!w.RunPromiseJobs()) w.Fail(stage);
                          // With then_global set, the run's value is that global's value instead
                          // of the script's completion value.
                          if (!key.empty()) {
                            JS::RootedId id(cx);
                            if (!ToId(cx, key, &id) || !JS_GetPropertyById(cx, global, id, &rv)) w.Fail(stage);
                          }
                          bool fn = rv.isObject() && JS::IsCallable(&rv.toObject());
                          // The value is kept in a slot of this worker and the EngineValue only
                          // refers to it; its ValueRef releases the slot when the last copy goes.
                          return self->MakeValue(w.Keep(self->id_, rv), fn);
                        });
}

EngineValue VmCore::GetGlobal(const Context& ctx, std::string_view key) {
  auto self = shared_from_this();
  return worker_->Await(ctx, Stage::kCall, [self, k = std::string(key)](Job&) -> EngineValue {
    Worker& w = *self->worker_;
    JSContext* cx = w.Cx();
    JS::RootedObject global(cx, w.Global(self->id_));
    JSAutoRealm ar(cx, global);
    JS::RootedId id(cx);
    JS::RootedValue rv(cx);
    if (!ToId(cx, k, &id) || !JS_GetPropertyById(cx, global, id, &rv)) w.Fail(Stage::kCall);
    bool fn = rv.isObject() && JS::IsCallable(&rv.toObject());
    return self->MakeValue(w.Keep(self->id_, rv), fn);
  });
}

void VmCore::SetGlobal(const Context& ctx, std::string_view key, const Arg& value) {
  auto local = Localize(ctx, *worker_, {value});
  auto self = shared_from_this();
  worker_->Await(ctx, Stage::kSetGlobal, [self, k = std::string(key), local = std::move(local)](Job&) {
    Worker& w = *self->worker_;
    JSContext* cx = w.Cx();
    JS::RootedObject global(cx, w.Global(self->id_));
    JSAutoRealm ar(cx, global);
    JS::RootedId id(cx);
    JS::RootedValue v(cx);
    if (!ToId(cx, k, &id) || !ToEngine(cx, w, local[0], &v) || !JS_SetPropertyById(cx, global, id, v))
      w.Fail(Stage::kSetGlobal);
  });
}

Result VmCore::Call(const Context& ctx, const EngineValue& fn, const std::vector<Arg>& args) {
  auto local = Localize(ctx, *worker_, args);
  const auto& ref = ValueAccess::Ref(fn);
  // Checked by worker, not by engine: a function of another engine on the same worker is accepted,
  // since slots belong to the worker.
  if (!ref || &ref->Vm()->GetWorker() != worker_.get())
    throw ScriptError(Stage::kCall, "TypeError: handler is not a function of this engine");
  auto self = shared_from_this();
  return worker_->Await(ctx, Stage::kCall, [self, fn, local = std::move(local)](Job& job) -> Result {
    Worker& w = *self->worker_;
    JSContext* cx = w.Cx();
    JS::RootedObject global(cx, w.Global(self->id_));
    JSAutoRealm ar(cx, global);
    JS::RootedValueVector argv(cx);
    JS::RootedValue v(cx), f(cx), rv(cx);
    for (const auto& a : local) {
      if (!ToEngine(cx, w, a, &v) || !argv.append(v)) w.Fail(Stage::kCall);
    }
    if (!w.SlotValue(ValueAccess::Ref(fn)->Slot(), &f)) w.Fail(Stage::kCall);
    if (!JS::Call(cx, JS::UndefinedHandleValue, f, JS::HandleValueArray(argv), &rv)) w.Fail(Stage::kCall);
    // Promise reactions run before the export, so a result filled in by .then callbacks is
    // complete when read.
    if (!w.RunPromiseJobs()) w.Fail(Stage::kCall);
    Result r;
    // The limits for ExportValue and TextOf come from the job, and both conversions share this one
    // budget.
    ResultBudget budget = w.Budget(job);
    if (!ExportValue(cx, rv, r.value, budget) || !TextOf(cx, rv, r.text, budget)) w.Fail(Stage::kCall);
    return r;
  });
}

Result VmCore::Export(const Context& ctx, const EngineValue& value) {
  const auto& ref = ValueAccess::Ref(value);
  if (!ref) return Result{nullptr, "undefined"};
  // A value of another worker is exported by its own engine, on that worker's thread.
  if (&ref->Vm()->GetWorker() != worker_.get()) return ref->Vm()->Export(ctx, value);
  auto self = shared_from_this();
  return worker_->Await(ctx, Stage::kCall, [self, value](Job& job) -> Result {
    Worker& w = *self->worker_;
    JSContext* cx = w.Cx();
    std::uint64_t slot = ValueAccess::Ref(value)->Slot();
    // The realm is the slot's own, which may belong to another engine on this worker rather than
    // to this one.
    JS::RootedObject global(cx, w.Global(w.SlotRealm(slot)));
    JSAutoRealm ar(cx, global);
    JS::RootedValue v(cx);
    Result r;
    ResultBudget budget = w.Budget(job);
    if (!w.SlotValue(slot, &v) || !ExportValue(cx, v, r.value, budget) || !TextOf(cx, v, r.text, budget))
      w.Fail(Stage::kCall);
    return r;
  });
}

}  // namespace jsengine::detail
