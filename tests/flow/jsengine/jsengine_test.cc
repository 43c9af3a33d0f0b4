#include "flow/jsengine/jsengine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "flow/jsengine/memory.h"
#include "kit/contextx/values.h"
#include "kit/errors/errors.h"
#include "kit/logger/logger.h"

namespace jsengine {
namespace {

using namespace std::chrono_literals;
using kit::errors::ResponseError;
using nlohmann::json;

// One engine for the tests that need no settings of their own; tests keep apart by script text
// or project. Ended with the test program, so the interpreter shuts down cleanly.
std::unique_ptr<ScriptEngine>& SharedSlot() {
  static std::unique_ptr<ScriptEngine> engine;
  return engine;
}
ScriptEngine& Shared() {
  auto& e = SharedSlot();
  if (!e) {
    Options o;
    o.threads = 3;
    e = std::make_unique<ScriptEngine>(o);
  }
  return *e;
}
class SharedEngineEnvironment : public testing::Environment {
 public:
  void TearDown() override { SharedSlot().reset(); }
};
[[maybe_unused]] testing::Environment* const kSharedEnvironment =
    testing::AddGlobalTestEnvironment(new SharedEngineEnvironment);

Context Project(const std::string& p) { return kit::contextx::WithProject(Context::Background(), p); }

// The ResponseError that f throws; fails the test when it throws nothing.
template <class F>
ResponseError ErrorOf(F&& f) {
  try {
    f();
  } catch (const ResponseError& e) {
    return e;
  }
  ADD_FAILURE() << "no ResponseError thrown";
  return ResponseError();
}

std::string CauseText(const ResponseError& e) { return e.Error(); }

TEST(Libraries, EachLibraryWorksUnderItsAliasAndGlobal) {
  struct Case {
    const char* expr;
    json want;
  };
  const Case cases[] = {
      {"_.sum([1, 2, 3]) + lodash.max([4, 9])", 15.0},
      {"moment('2024-01-02T03:04:05Z').utc().add(1, 'days').format('YYYY-MM-DD HH:mm:ss')", "2024-01-03 03:04:05"},
      {"CryptoJS.MD5('abc').toString() === cryptoJs.MD5('abc').toString() && CryptoJS.MD5('abc').toString()",
       "900150983cd24fb0d6963f7d28e17f72"},
      {"CryptoJS.SHA256('abc').toString(CryptoJS.enc.Hex).slice(0, 16)", "ba7816bf8f01cfea"},
      {"CryptoJS.AES.decrypt(CryptoJS.AES.encrypt('secret', 'k').toString(), 'k').toString(CryptoJS.enc.Utf8)",
       "secret"},
      {"CryptoJS.lib.WordArray.random(16).sigBytes", 16.0},
      {"Buffer.from('hi').toString('hex') + Buffer.from('aGk=', 'base64').toString()", "6869hi"},
      {"xmlJs.js2xml(xmlJs.xml2js('<a x=\"1\"><b>t</b></a>'))", "<a x=\"1\"><b>t</b></a>"},
      {"xmlJs.xml2js('<a><b>t</b></a>', {compact: true}).a.b._text", "t"},
      {"formulajs.SUM([1, 2], 3) + formulajsformulajs.ROUND(2.345, 2)", 8.35},
      {"iconv.encode('中文', 'gbk').toString('hex')", "d6d0cec4"},
      {"iconvLite.decode(Buffer.from('d6d0cec4', 'hex'), 'gbk')", "中文"},
      {"iconv.decode(iconv.encode('é', 'utf8'), 'utf8')", "é"},
  };
  for (const auto& c : cases) {
    std::string script = std::string("function handler() { return ") + c.expr + "; }";
    Result r = Shared().Run(Context(), script);
    if (c.want.is_number()) {
      ASSERT_TRUE(r.value.is_number()) << c.expr << " gave " << r.value.dump();
      EXPECT_NEAR(r.value.get<double>(), c.want.get<double>(), 1e-9) << c.expr;
    } else {
      EXPECT_EQ(r.value, c.want) << c.expr;
    }
  }
}

TEST(Libraries, ScriptsSeeEveryGlobal) {
  Result r = Shared().Run(Context(), R"(
    function handler() {
      var names = ['_', 'lodash', 'CryptoJS', 'cryptoJs', 'Buffer', 'moment', 'xmlJs', 'formulajs',
                   'formulajsformulajs', 'iconv', 'iconvLite', 'apilib', 'console', 'require', '_state'];
      var out = {};
      names.forEach(function (n) { out[n] = typeof globalThis[n]; });
      out.bufferIsClass = typeof Buffer.from === 'function' && Buffer.from('a') instanceof Buffer;
      out.aliases = _ === lodash && CryptoJS === cryptoJs && formulajs === formulajsformulajs && iconv === iconvLite;
      out.sleep = typeof apilib.SleepMill;
      out.consoleMethods = [typeof console.log, typeof console.warn, typeof console.error].join();
      out.required = require('lodash') === _ && require('moment') === moment && require('buffer').Buffer === Buffer;
      return out;
    })");
  for (const char* n : {"CryptoJS", "cryptoJs", "formulajs", "formulajsformulajs", "iconv", "iconvLite", "xmlJs",
                        "apilib", "console", "_state"}) {
    EXPECT_EQ(r.value[n], "object") << n << " " << r.value.dump();
  }
  for (const char* n : {"_", "lodash", "moment", "Buffer"}) EXPECT_EQ(r.value[n], "function") << n;
  EXPECT_EQ(r.value["require"], "function");
  EXPECT_EQ(r.value["bufferIsClass"], true);
  EXPECT_EQ(r.value["aliases"], true);
  EXPECT_EQ(r.value["sleep"], "function");
  EXPECT_EQ(r.value["consoleMethods"], "function,function,function");
  EXPECT_EQ(r.value["required"], true);
}

TEST(Values, HostValuesInAndPlainValuesOut) {
  json arg = {{"n", 3}, {"f", 0.5}, {"s", "中文"}, {"b", true}, {"z", nullptr}, {"list", {1, "x", {{"k", 2}}}}};
  Result r = Shared().Run(Context(), R"(
    function handler(v, d) {
      return {
        types: [typeof v.n, typeof v.f, typeof v.s, typeof v.b, v.z === null, Array.isArray(v.list)].join(),
        sum: v.n + v.f, echo: v, nested: v.list[2].k,
        date: d instanceof Date && d.getTime(),
        when: new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 600)),
        whole: new Date(Date.UTC(2024, 0, 2, 3, 4, 5)),
        fn: function () {}, missing: undefined, buf: Buffer.from('ab'), boxed: new Number(4)
      };
    })",
                          {arg, Date(std::chrono::milliseconds(1704164645123))});
  EXPECT_EQ(r.value["types"], "number,number,string,boolean,true,true");
  EXPECT_EQ(r.value["sum"], 3.5);
  EXPECT_EQ(r.value["echo"]["s"], "中文");
  EXPECT_TRUE(r.value["echo"]["n"].is_number_float()) << "numbers come back as doubles";
  EXPECT_EQ(r.value["echo"]["list"], json({1.0, "x", {{"k", 2.0}}}));
  EXPECT_EQ(r.value["nested"], 2.0);
  EXPECT_EQ(r.value["date"], 1704164645123.0);
  // Go's text of the time, in the process's zone (the tests run in Asia/Shanghai).
  EXPECT_EQ(r.value["when"], "2024-01-02T11:04:05.6+08:00");
  EXPECT_EQ(r.value["whole"], "2024-01-02T11:04:05+08:00");
  EXPECT_TRUE(r.value["fn"].is_null());
  EXPECT_TRUE(r.value["missing"].is_null());
  EXPECT_EQ(r.value["buf"], json({97.0, 98.0}));
  EXPECT_EQ(r.value["boxed"], 4.0);
  EXPECT_EQ(r.text, "[object Object]");
}

TEST(Values, TextForms) {
  struct Case {
    const char* ret;
    json value;
    const char* text;
  };
  const Case cases[] = {
      {"", nullptr, "undefined"},           {"return null", nullptr, "null"},
      {"return 1.5", 1.5, "1.5"},           {"return [1, 'a']", json({1.0, "a"}), "1,a"},
      {"return 'x\\u0000y'", std::string("x\0y", 3), std::string("x\0y", 3).c_str()},
      {"return Symbol('s')", nullptr, "Symbol(s)"},
      {"return {toString: function () { return 'T'; }}", json{{"toString", nullptr}}, "T"},
      {"return 10n", 10.0, "10"},
  };
  for (const auto& c : cases) {
    Result r = Shared().Run(Context(), std::string("function handler() { ") + c.ret + " }");
    EXPECT_EQ(r.value, c.value) << c.ret;
    if (std::string_view(c.ret).find("\\u0000") != std::string_view::npos) {
      EXPECT_EQ(r.text, std::string("x\0y", 3));
    } else {
      EXPECT_EQ(r.text, c.text) << c.ret;
    }
  }
}

TEST(Values, ResultsThatCannotBeReadFail) {
  auto e = ErrorOf([] { Shared().Run(Context(), "function handler() { var a = {}; a.self = a; return a; }"); });
  EXPECT_EQ(e.Code(), 100040005);
  EXPECT_NE(CauseText(e).find("cyclic"), std::string::npos) << CauseText(e);
  e = ErrorOf([] { Shared().Run(Context(), "function handler() { return {get x() { throw new Error('getter'); }}; }"); });
  EXPECT_EQ(e.Code(), 100040005);
  EXPECT_NE(CauseText(e).find("getter"), std::string::npos);
}

TEST(Values, EngineValueReachesTheHandlerUnchanged) {
  auto vm = Shared().GetJsVm(Context(), "engine-value", "var marker = {tag: 1}; function handler(x) { return x === marker; }");
  EngineValue marker = vm->VM->GetGlobal(Context(), "marker");
  EXPECT_FALSE(marker.IsFunction());
  EXPECT_TRUE(vm->Handler.IsFunction());
  EXPECT_EQ(vm->VM->Call(Context(), vm->Handler, {marker}).value, true);
  EXPECT_EQ(vm->VM->Call(Context(), vm->Handler, {json{{"tag", 1}}}).value, false);
  // From another engine it arrives as its plain value.
  auto other = Shared().GetJsVm(Context(), "engine-value-2", "function handler(x) { return x.tag; }");
  EXPECT_EQ(other->VM->Call(Context(), other->Handler, {marker}).value, 1.0);
  EXPECT_EQ(Shared().Run(Context(), "function handler() { return arguments.length; }").value, 0.0);
}

TEST(State, KeptAcrossRunsOfOneScriptAndNotShared) {
  const std::string counter = "var calls = 0; function handler() { calls++; _state.n = (_state.n || 0) + 1; return [calls, _state.n]; }";
  EXPECT_EQ(Shared().Run(Project("p1"), counter).value, json({1.0, 1.0}));
  EXPECT_EQ(Shared().Run(Project("p1"), counter).value, json({2.0, 2.0}));
  // Another project has an engine of its own.
  EXPECT_EQ(Shared().Run(Project("p2"), counter).value, json({1.0, 1.0}));
  // Another script text never sees the first one's state.
  EXPECT_EQ(Shared().Run(Project("p1"), "function handler() { return _state.n === undefined; }").value, true);
  EXPECT_EQ(Shared().Run(Project("p1"), counter).value, json({3.0, 3.0}));
}

TEST(State, EntryExpiresAfterItsLifetimeWithoutCalls) {
  std::atomic<std::int64_t> offset_min{0};
  Options o;
  o.threads = 1;
  o.clock = [&] { return std::chrono::steady_clock::time_point(std::chrono::minutes(1000 + offset_min.load())); };
  ScriptEngine engine(o);
  const std::string s = "var c = 0; function handler() { return ++c; }";
  EXPECT_EQ(engine.Run(Context(), s).value, 1.0);
  offset_min = 4;
  EXPECT_EQ(engine.Run(Context(), s).value, 2.0);  // each call renews the lifetime
  offset_min = 8;
  EXPECT_EQ(engine.Run(Context(), s).value, 3.0);
  offset_min = 14;
  EXPECT_EQ(engine.Run(Context(), s).value, 1.0) << "rebuilt after 5 minutes without a call";
  EXPECT_EQ(engine.CacheSize(), 1u);
  offset_min = 30;
  engine.Sweep();
  EXPECT_EQ(engine.CacheSize(), 0u);
}

TEST(Errors, EveryCodeWithItsText) {
  auto syntax = ErrorOf([] { Shared().Run(Context(), "function handler( {"); });
  EXPECT_EQ(syntax.StatusCode(), 400);
  EXPECT_EQ(syntax.Code(), 100040003);
  EXPECT_NE(CauseText(syntax).find("SyntaxError"), std::string::npos) << CauseText(syntax);
  EXPECT_NE(CauseText(syntax).find("<script>:1:"), std::string::npos) << CauseText(syntax);

  auto top = ErrorOf([] { Shared().Run(Context(), "throw new Error('top level'); function handler() {}"); });
  EXPECT_EQ(top.Code(), 100040003);
  EXPECT_NE(CauseText(top).find("Error: top level"), std::string::npos) << CauseText(top);

  for (const char* s : {"var x = 1;", "var handler = 5;", "var handler = {};"}) {
    std::size_t before = Shared().CacheSize();
    auto e = ErrorOf([&] { Shared().Run(Context(), s); });
    EXPECT_EQ(e.StatusCode(), 400);
    EXPECT_EQ(e.Code(), 100040004);
    EXPECT_EQ(e.Error(), "脚本函数handler未找到");
    EXPECT_TRUE(kit::errors::Is(std::make_exception_ptr(e), HandlerError()));
    EXPECT_EQ(Shared().CacheSize(), before) << "a failed build caches nothing";
  }

  const std::string throwing = "var calls = 0; function handler(x) { calls++; if (x) throw new TypeError('bad ' + x); return calls; }";
  auto thrown = ErrorOf([&] { Shared().Run(Context(), throwing, {"input"}); });
  EXPECT_EQ(thrown.Code(), 100040005);
  EXPECT_NE(CauseText(thrown).find("TypeError: bad input"), std::string::npos) << CauseText(thrown);
  EXPECT_EQ(Shared().Run(Context(), throwing, {false}).value, 2.0) << "the engine stays cached and usable";
  auto value = ErrorOf([&] { Shared().Run(Context(), "function handler() { throw 'plain'; }"); });
  EXPECT_EQ(value.Code(), 100040005);
  EXPECT_EQ(CauseText(value).rfind("plain", 0), 0u) << CauseText(value);

  // Runaway recursion and too deep a result fail cleanly instead of exhausting the stack.
  auto deep = ErrorOf([] { Shared().Run(Context(), "function f(n) { return f(n + 1) + 1; } function handler() { return f(0); }"); });
  EXPECT_EQ(deep.Code(), 100040005);
  EXPECT_NE(CauseText(deep).find("recursion"), std::string::npos) << CauseText(deep);
  auto nested = ErrorOf([] { Shared().Run(Context(), "function handler() { var a = []; for (var i = 0; i < 5000; i++) a = [a]; return a; }"); });
  EXPECT_EQ(nested.Code(), 100040005);
  EXPECT_NE(CauseText(nested).find("nested too deeply"), std::string::npos) << CauseText(nested);
  json tower = json::array();
  for (int i = 0; i < 5000; ++i) tower = json::array({tower});
  EXPECT_EQ(ErrorOf([&] { Shared().Run(Context(), "function handler(x) { return 1; }", {tower}); }).Code(), 100040005);

  auto vm = Shared().GetJsVm(Context(), "setobj",
                             "Object.defineProperty(globalThis, 'locked', {set: function () { throw new Error('locked'); }});"
                             "function handler() { return typeof free; }");
  auto set = ErrorOf([&] { vm->SetObj(Context(), "locked", 1); });
  EXPECT_EQ(set.Code(), 100040001);
  EXPECT_NE(CauseText(set).find("locked"), std::string::npos);
  vm->SetObj(Context(), "free", json{{"a", 1}});
  EXPECT_EQ(Shared().RunByIdAndScript(Context(), "setobj", vm->Script).value, "object");
}

TEST(Errors, LibraryFailureWhileBuilding) {
  // A heap too small for the pack makes a library fail with its code.
  Options o;
  o.threads = 1;
  o.heap_bytes_per_thread = 1u << 20;
  std::unique_ptr<ScriptEngine> engine;
  try {
    engine = std::make_unique<ScriptEngine>(o);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "engine could not start with a tiny heap: " << e.what();
  }
  auto e = ErrorOf([&] { engine->GetVm(Context()); });
  EXPECT_EQ(e.Code(), 100040002) << CauseText(e);
  // The heap's own limit or the bound of all a thread's memory, whichever is reached first.
  EXPECT_EQ(CauseText(e).rfind("out of memory", 0), 0u) << CauseText(e);
}

TEST(Scripts, ChangedScriptUnderOneIdRunsInTheSameEngine) {
  const std::string a = "var loads = (typeof loads === 'number' ? loads : 0) + 1; function handler() { _state.a = 1; return 'a'; }";
  const std::string b = "var loads = (typeof loads === 'number' ? loads : 0) + 1; function handler() { return [loads, _state.a]; }";
  EXPECT_EQ(Shared().RunByIdAndScript(Context(), "same-id", a).value, "a");
  EXPECT_EQ(Shared().RunByIdAndScript(Context(), "same-id", b).value, json({2.0, 1.0}));
  EXPECT_EQ(Shared().RunByIdAndScript(Context(), "same-id", b).value, json({2.0, 1.0})) << "only handler runs";
  // A changed script that fails keeps the previous one.
  EXPECT_EQ(ErrorOf([] { Shared().RunByIdAndScript(Context(), "same-id", "syntax error here"); }).Code(), 100040003);
  auto vm = Shared().GetJsVm(Context(), "same-id", b);
  EXPECT_EQ(vm->Script, b);
}

TEST(Scripts, NonStrictScriptsAndPromises) {
  EXPECT_EQ(Shared().Run(Context(), "function handler(v) { with (v) { return a + b; } }", {json{{"a", 1}, {"b", 2}}}).value, 3.0);
  EXPECT_EQ(Shared().Run(Context(), "function handler() { var r = 0; Promise.resolve(7).then(function (v) { r = v; }); _state.p = function () { return r; }; return 1; }").value, 1.0);
}

TEST(Scripts, ConsoleWritesOneLineToStandardError) {
  testing::internal::CaptureStderr();
  Shared().Run(Context(), "function handler() { console.log('hello %s', 'world', 1, {a: 1}); console.error('e'); }");
  kit::logger::Flush();  // the standard error's writer has written it
  std::string out = testing::internal::GetCapturedStderr();
  // 2024/01/02 15:04:05 hello world 1 {"a":1}
  ASSERT_GE(out.size(), 20u) << out;
  EXPECT_EQ(out[4], '/');
  EXPECT_EQ(out[19], ' ');
  EXPECT_NE(out.find(" hello world 1 {\"a\":1}\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" e\n"), std::string::npos) << out;
}

TEST(Scripts, SleepMill) {
  auto start = std::chrono::steady_clock::now();
  Shared().Run(Context(), "function handler() { apilib.SleepMill(0); apilib.SleepMill(-5); return 1; }");
  Shared().Run(Context(), "function handler() { apilib.SleepMill(200); return 1; }");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

class Modules : public testing::Test {
 protected:
  void SetUp() override {
    base_ = std::filesystem::temp_directory_path() / ("jsengine-modules-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_ / "mods" / "lib");
    std::filesystem::create_directories(base_ / "mods" / "node_modules" / "pkg");
    Write("mods/greet.js", "var lib = require('./lib/util'); module.exports = function (n) { return lib.prefix + n; };");
    Write("mods/lib/util.js", "exports.prefix = 'hi ' + require('../data.json').who + ' ';");
    Write("mods/data.json", R"({"who": "there"})");
    Write("mods/node_modules/pkg/package.json", R"({"main": "main.js"})");
    Write("mods/node_modules/pkg/main.js", "module.exports = 'pkg';");
    Write("secret.js", "module.exports = 'secret';");
    std::filesystem::create_symlink(base_ / "secret.js", base_ / "mods" / "link.js");
    Options o;
    o.threads = 1;
    o.module_folder = base_ / "mods";
    engine_ = std::make_unique<ScriptEngine>(o);
  }
  void TearDown() override {
    engine_.reset();
    std::filesystem::remove_all(base_);
  }
  void Write(const std::string& rel, const std::string& text) { std::ofstream(base_ / rel) << text; }

  std::filesystem::path base_;
  std::unique_ptr<ScriptEngine> engine_;
};

TEST_F(Modules, LoadsFromTheModuleFolder) {
  EXPECT_EQ(engine_->Run(Context(), "function handler() { return require('./greet')('you'); }").value, "hi there you");
  EXPECT_EQ(engine_->Run(Context(), "function handler() { return require('pkg') + require('greet.js')('x'); }").value,
            "pkghi there x");
  EXPECT_EQ(engine_->Run(Context(), "function handler() { return require('util').format('%d-%s', 1, 'a'); }").value, "1-a");
}

TEST_F(Modules, RefusesPathsOutsideTheAllowedFolders) {
  const std::string outside = (base_ / "secret.js").string();
  for (std::string id : {std::string("../secret.js"), std::string("./lib/../../secret"), outside,
                         std::string("/etc/passwd"), std::string("./link.js")}) {
    auto e = ErrorOf([&] {
      engine_->Run(Context(), "function handler(id) { return require(id); }", {id});
    });
    EXPECT_EQ(e.Code(), 100040005) << id;
    EXPECT_NE(CauseText(e).find("outside the allowed module folder"), std::string::npos) << id << ": " << CauseText(e);
  }
  auto missing = ErrorOf([&] { engine_->Run(Context(), "function handler() { return require('./nothing'); }"); });
  EXPECT_NE(CauseText(missing).find("Cannot find module './nothing'"), std::string::npos) << CauseText(missing);
  // Without a module folder nothing but the embedded pack and the native modules loads.
  auto none = ErrorOf([&] { Shared().Run(Context(), "function handler() { return require('./greet'); }"); });
  EXPECT_NE(CauseText(none).find("Cannot find module"), std::string::npos);
}

TEST(Deadline, EndlessLoopEndsWithTheCallersContext) {
  const std::string loop = "var runs = 0; function handler(spin) { runs++; while (spin) {} return runs; }";
  Shared().GetJsVm(Context(), ScriptId(loop), loop);  // built first: the call is what gets stopped
  auto [ctx, cancel] = kit::contextx::WithTimeout(Context::Background(), 300ms);
  auto e = ErrorOf([&] { Shared().Run(ctx, loop, {true}); });
  EXPECT_EQ(e.Code(), 100040005);
  EXPECT_TRUE(kit::errors::Is(e.Cause(), kit::contextx::DeadlineExceeded())) << e.Error();
  EXPECT_EQ(e.Error(), "context deadline exceeded");
  // The engine was stopped, not lost: the next call runs in it.
  EXPECT_EQ(Shared().Run(Context(), loop, {false}).value, 2.0);

  const std::string sleeper = "function handler() { apilib.SleepMill(60000); }";
  Shared().GetJsVm(Context(), ScriptId(sleeper), sleeper);  // built first: the call is what gets cancelled
  auto [sleepy, stop] = kit::contextx::WithCancel(Context::Background());
  std::thread canceller([stop = stop] {
    std::this_thread::sleep_for(100ms);
    stop();
  });
  auto c = ErrorOf([&] { Shared().Run(sleepy, sleeper); });
  canceller.join();
  EXPECT_EQ(c.Code(), 100040005);
  EXPECT_TRUE(kit::errors::Is(c.Cause(), kit::contextx::Canceled())) << c.Error();

  auto [done, end] = kit::contextx::WithCancel(Context::Background());
  end();
  EXPECT_EQ(ErrorOf([&] { Shared().Run(done, "function handler() { return 1; }"); }).Code(), 100040002)
      << "a new engine is not built for an ended context";
}

// The growth of the process's resident memory at its peak while f runs, in bytes; none when the
// kernel's peak cannot be reset here.
template <class F>
std::optional<std::int64_t> PeakGrowth(F&& f) {
  auto read_kb = [](const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
    }
    return -1LL;
  };
  bool reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush);
  long long before = read_kb("VmRSS:");
  f();
  long long peak = read_kb("VmHWM:");
  if (!reset || before < 0 || peak < 0) return std::nullopt;
  return (peak - before) * 1024;
}

TEST(Bounds, RunsPastTheirBoundsEndWithAnErrorAndTheThreadStaysUsable) {
  constexpr std::size_t kHeap = std::size_t{128} << 20;
  const std::string buffers = "var keep = []; for (;;) keep.push(new Uint8Array(64 << 20).fill(1));";
  struct Case {
    const char* name;
    std::string body;
    std::size_t result_bytes;
    std::chrono::milliseconds deadline;
    const char* want;  // in the cause's text; empty: the Context's deadline
  };
  const Case cases[] = {
      {"long list", "var a = []; a.length = 300000000; return a;", Options().result_bytes, 30s, "result larger than"},
      {"long list, unbounded, stopped by the Context", "var a = []; a.length = 300000000; return a;",
       std::numeric_limits<std::size_t>::max(), 300ms, ""},
      {"long text form", "return {toString: function () { return 'x'.repeat(2 << 20); }};", 1 << 20, 30s,
       "result larger than"},
      {"buffers", buffers, Options().result_bytes, 30s, "out of memory"},
      {"buffers, the error caught", "try { " + buffers + " } catch (e) { return 'caught ' + e; }",
       Options().result_bytes, 30s, "out of memory"},
      // Kept past the limit: the engine is dropped, or the thread would stay full.
      {"buffers kept in the engine's state", "_state.keep = []; for (;;) _state.keep.push(new Uint8Array(64 << 20));",
       Options().result_bytes, 30s, "out of memory"},
      {"buffers in a promise reaction", "Promise.resolve().then(function () { " + buffers + " }); return 1;",
       Options().result_bytes, 30s, "out of memory"},
      // Made in a few steps as a rope of 1 GiB; reading it must not flatten it first.
      {"long text returned", "return 'x'.repeat(2 ** 30 - 2);", Options().result_bytes, 30s, "result larger than"},
      // Thrown, its text is not copied out either.
      {"long text thrown", "throw 'x'.repeat(2 ** 30 - 2);", Options().result_bytes, 30s, "longer than"},
      {"long error message", "throw new Error('x'.repeat(2 ** 30 - 2));", Options().result_bytes, 30s,
       "longer than"},
      // Thrown values of other kinds are measured before any text is made of them.
      {"long text in a thrown list", "throw [['a', 'x'.repeat(2 ** 28)]];", Options().result_bytes, 30s, "longer than"},
      {"long text of a thrown object", "throw {toString: function () { return 'x'.repeat(2 ** 28); }};",
       Options().result_bytes, 30s, "longer than"},
      {"long name of a thrown error", "var e = new Error('m'); e.name = 'x'.repeat(2 ** 28); throw e;",
       Options().result_bytes, 30s, "longer than"},
      {"long thrown typed array", "throw new Uint8Array(100 << 20);", Options().result_bytes, 30s, "longer than"},
      {"a thrown object whose toString never returns", "throw {toString: function () { for (;;) {} }};",
       Options().result_bytes, 300ms, ""},
      // Each reaction queues the next before it spins: stopping the running one is not enough.
      {"promise reactions that queue themselves",
       "function f() { Promise.resolve().then(f); for (var i = 0; i < 1e9; i++) {} } f(); return 1;",
       Options().result_bytes, 300ms, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.threads = 1;  // the run after it is on the same thread
    o.heap_bytes_per_thread = kHeap;
    o.result_bytes = c.result_bytes;
    ScriptEngine engine(o);
    const std::string script = "function handler() { " + c.body + " }";
    engine.GetJsVm(Context(), ScriptId(script), script);  // built first: the run is what is bounded
    auto [ctx, cancel] = kit::contextx::WithTimeout(Context::Background(), c.deadline);
    ResponseError e;
    auto growth = PeakGrowth([&] { e = ErrorOf([&] { engine.Run(ctx, script); }); });
    EXPECT_EQ(e.Code(), 100040005);
    if (*c.want == '\0') {
      EXPECT_TRUE(kit::errors::Is(e.Cause(), kit::contextx::DeadlineExceeded())) << CauseText(e);
    } else {
      EXPECT_NE(CauseText(e).find(c.want), std::string::npos) << CauseText(e).substr(0, 200);
    }
    EXPECT_LT(CauseText(e).size(), 200u) << "a short error";
    if (growth) {
      EXPECT_LT(*growth, static_cast<std::int64_t>(2 * kHeap)) << "the run held far more than its limit";
    }
    // The thread is free again at once, not busy with what the stopped run left.
    auto [quick, stop] = kit::contextx::WithTimeout(Context::Background(), 10s);
    auto value = [&, quick = quick](const std::string& s) {
      try {
        return engine.Run(quick, s).value;
      } catch (const std::exception& failed) {
        ADD_FAILURE() << failed.what();
        return json();
      }
    };
    EXPECT_EQ(value("function handler() { return 'next'; }"), "next");
    // And so is a run that needs most of the limit, after what the stopped engine kept: it runs
    // long enough for its memory to be measured.
    const std::string most =
        "function handler() { var b = new Uint8Array(96 << 20); var t = Date.now(); while (Date.now() - t < 30) {} "
        "return b.length; }";
    EXPECT_EQ(value(most), double(96 << 20));
  }
}

// A module of that many functions, each of ops steps, as `bytes`: compiled off the thread for long
// enough that the run has returned before the compilation settles.
std::string WasmModule(int functions, int ops = 200) {
  return R"(
    function uleb(v, out) { do { var b = v & 0x7f; v >>>= 7; if (v) b |= 0x80; out.push(b); } while (v); }
    var bytes = (function (n, ops) {
      var head = [0, 0x61, 0x73, 0x6d, 1, 0, 0, 0, 1, 5, 1, 0x60, 0, 1, 0x7f, 3];
      var types = []; uleb(n, types); for (var i = 0; i < n; i++) types.push(0);
      uleb(types.length, head); head = head.concat(types);
      var body = [0]; for (var k = 0; k < ops; k++) body.push(0x41, 1, 0x1a); body.push(0x41, 1, 0x0b);
      var entry = []; uleb(body.length, entry); entry = new Uint8Array(entry.concat(body));
      var count = []; uleb(n, count);
      var size = []; uleb(count.length + n * entry.length, size);
      head = head.concat([10], size, count);
      var out = new Uint8Array(head.length + n * entry.length);
      out.set(head, 0);
      for (var i = 0, at = head.length; i < n; i++, at += entry.length) out.set(entry, at);
      return out;
    })()" + std::to_string(functions) + ", " + std::to_string(ops) + ");\n";
}


// A reaction (or off-thread work) that one run leaves behind, however it ends, must never run in
// a later run: not in the same engine, not in another project's engine on the same thread.
TEST(Runs, NothingOfOneRunExecutesInALaterOne) {
  // Counts in the engine's own state every time it runs, whichever run that is.
  const std::string mark = "function mark() { _state.marks = (_state.marks || 0) + 1; }\n";
  struct Case {
    const char* name;
    std::string body;
    bool fails;
  };
  const Case cases[] = {
      {"a reaction queued, then a throw", "Promise.resolve().then(mark); throw new Error('thrown');", true},
      {"a reaction queued by a getter of the result", "return {get x() { Promise.resolve().then(mark); return 1; }};", false},
      {"a reaction queued by the result's toString",
       "return {toString: function () { Promise.resolve().then(mark); return 't'; }};", false},
      {"a reaction queued by the thrown value's toString",
       "throw {toString: function () { Promise.resolve().then(mark); return 't'; }};", true},
      {"a reaction queued by a reaction, then the run stopped by its memory bound",
       "Promise.resolve().then(function () { Promise.resolve().then(mark); var keep = []; for (;;) keep.push(new Uint8Array(64 << 20)); }); return 1;",
       true},
      {"an asynchronous compilation", "WebAssembly.compile(bytes).then(mark); return 1;", false},
  };
  Options o;
  o.threads = 1;  // every engine on the one thread
  o.heap_bytes_per_thread = std::size_t{256} << 20;
  ScriptEngine engine(o);
  const std::string other = "function handler() { return 'other'; }";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = mark + WasmModule(4000) + "function handler(check) { if (check) return _state.marks || 0; " + c.body + " }";
    const Context project = Project(std::string("leftover-") + c.name);
    bool failed = false;
    try {
      engine.Run(project, script, {false});
    } catch (const ResponseError& e) {
      failed = true;
      EXPECT_EQ(e.Code(), 100040005);
    }
    EXPECT_EQ(failed, c.fails);
    // Runs of another project's engine and of its own; they start once the compilation has ended.
    EXPECT_EQ(engine.Run(Project("leftover-other"), other).value, "other");
    // Twice: a reaction left over would run after the first check has read the state.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(engine.Run(project, script, {true}).value, 0.0) << "a reaction of an earlier run ran in a later one";
    }
  }
  // Within the run itself the compilation settles and its reaction runs before the result is read.
  const std::string within = mark + WasmModule(1) +
                             "function handler() { WebAssembly.compile(bytes).then(mark); apilib.SleepMill(1000);"
                             " return {get marks() { return _state.marks; }}; }";
  EXPECT_EQ(engine.Run(Context(), within).value, json({{"marks", 1.0}}));
}

TEST(Deadline, AThreadHeldPastARunsEndTakesNoFurtherRun) {
  Options o;
  o.threads = 1;  // both engines on the one thread, which the held run then holds
  ScriptEngine engine(o);
  // A search that takes no interrupt and goes on for seconds (a few megabytes of memory).
  const std::string held =
      "var text = 'x'.repeat(2 ** 24), pattern = 'y' + 'x'.repeat(200);"
      "function handler(search) { return search ? text.indexOf(pattern) : 'held'; }";
  const std::string counter = "var calls = 0; function handler() { return ++calls; }";
  engine.GetJsVm(Context(), ScriptId(held), held);
  EXPECT_EQ(engine.Run(Context(), counter).value, 1.0);

  auto [short_ctx, cancel_short] = kit::contextx::WithTimeout(Context::Background(), 100ms);
  auto start = std::chrono::steady_clock::now();
  auto e = ErrorOf([&, c = short_ctx] { engine.Run(c, held, {true}); });
  EXPECT_TRUE(kit::errors::Is(e.Cause(), kit::contextx::DeadlineExceeded())) << CauseText(e);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the caller leaves at its deadline, not with the search";

  // Queued behind the held run (which goes on for longer than these runs wait): the thread is
  // retired, and the run goes to an engine built anew on the thread that takes its place (its
  // state starts over).
  auto run = [&](const std::string& script, const std::vector<Arg>& args) {
    auto [ctx, cancel] = kit::contextx::WithTimeout(Context::Background(), 3s);
    try {
      return engine.Run(ctx, script, args).value;
    } catch (const std::exception& failed) {
      ADD_FAILURE() << failed.what();
      return json();
    }
  };
  EXPECT_EQ(run(counter, {}), 1.0);
  EXPECT_EQ(run(counter, {}), 2.0);
  // The held script's engine too is built anew and answers.
  EXPECT_EQ(run(held, {false}), "held");
}

// Counts its runs in the engine's state: a thread retired builds its engines anew, and the count
// starts over.
constexpr const char* kCounter = "function handler() { _state.n = (_state.n || 0) + 1; return _state.n; }";

TEST(Deadline, CallersThatGaveUpInTheQueueHoldNoThread) {
  Options o;
  o.threads = 1;  // every engine on the one thread
  ScriptEngine engine(o);
  const std::string busy = "function handler(ms) { var t = Date.now(); while (Date.now() - t < ms) {} return 'done'; }";
  const std::string quick = "function handler() { return 'quick'; }";
  EXPECT_EQ(engine.Run(Context(), kCounter).value, 1.0);
  engine.GetJsVm(Context(), ScriptId(busy), busy);
  engine.GetJsVm(Context(), ScriptId(quick), quick);
  auto long_run = std::async(std::launch::async, [&] { return engine.Run(Context(), busy, {3000}); });
  // Callers on 1 ms deadlines queue behind the run and give up there, until it returns.
  std::atomic<int> gave_up{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      while (long_run.wait_for(0s) != std::future_status::ready) {
        auto [ctx, cancel] = kit::contextx::WithTimeout(Context::Background(), 1ms);
        try {
          engine.Run(ctx, quick);
        } catch (const ResponseError&) {
          ++gave_up;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(long_run.get().value, "done");
  EXPECT_GT(gave_up.load(), 0);
  EXPECT_EQ(engine.Run(Context(), kCounter).value, 2.0) << "the thread was retired and its engines built anew";
}

TEST(Deadline, AThrownValueIsMeasuredWithinItsRun) {
  Options o;
  o.threads = 1;
  ScriptEngine engine(o);
  // Small in memory, but a tree of 2^40 short lists when walked.
  const std::string tree = "function handler() { var a = []; for (var i = 0; i < 40; i++) a = [a, a]; throw a; }";
  EXPECT_EQ(engine.Run(Context(), kCounter).value, 1.0);
  engine.GetJsVm(Context(), ScriptId(tree), tree);
  // Stopped at its end wherever the measure is in the value; the thread is free again.
  auto [ctx, cancel] = kit::contextx::WithTimeout(Context::Background(), 300ms);
  auto stopped = ErrorOf([&, c = ctx] { engine.Run(c, tree); });
  EXPECT_EQ(stopped.Code(), 100040005);
  EXPECT_TRUE(kit::errors::Is(stopped.Cause(), kit::contextx::DeadlineExceeded()) ||
              CauseText(stopped).find("larger than") != std::string::npos)
      << CauseText(stopped);
  EXPECT_EQ(engine.Run(Context(), kCounter).value, 2.0) << "the thread was held past the run's end and retired";
  // Without a deadline every list it walks counts against the one result bound.
  auto bounded = ErrorOf([&] { engine.Run(Context(), tree); });
  EXPECT_EQ(bounded.Code(), 100040005);
  EXPECT_NE(CauseText(bounded).find("larger than the bound of"), std::string::npos) << CauseText(bounded);
  EXPECT_EQ(engine.Run(Context(), kCounter).value, 3.0);
}

TEST(Runs, ACallerIsAnsweredBeforeWhatItsRunLeftIsDropped) {
  Options o;
  o.threads = 1;
  ScriptEngine engine(o);
  const std::string compile = WasmModule(1) + "function handler() { for (var i = 0; i < 300; i++) WebAssembly.compile(bytes); return 42; }";
  EXPECT_EQ(engine.Run(Context(), kCounter).value, 1.0);
  engine.GetJsVm(Context(), ScriptId(compile), compile);  // its top level makes the module's bytes
  // The run returns once the compilations have started, within tens of milliseconds on a busy
  // machine; they go on for several times longer than this deadline.
  auto [ctx, cancel] = kit::contextx::WithTimeout(Context::Background(), 500ms);
  try {
    EXPECT_EQ(engine.Run(ctx, compile).value, 42.0);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "a run that returned failed: " << e.what();
  }
  EXPECT_EQ(engine.Run(Context(), kCounter).value, 2.0) << "the thread was counted as held and retired";
}

TEST(Bounds, TheDefaultMemoryBoundSharesTheMachineAmongTheThreads) {
  // So many threads that each one's share is below the floor of 64 MiB (the threads start only
  // as engines need them: one here).
  Options o;
  o.threads = std::size_t{1} << 20;
  ScriptEngine engine(o);
  const std::string buffers =
      "function handler() { var keep = []; for (var i = 0; i < 4; i++) keep.push(new Uint8Array(32 << 20).fill(1));"
      " var t = Date.now(); while (Date.now() - t < 50) {} return keep.length; }";
  auto e = ErrorOf([&] { engine.Run(Context(), buffers); });
  EXPECT_EQ(e.Code(), 100040005);
  EXPECT_NE(CauseText(e).find("out of memory"), std::string::npos) << CauseText(e);
}

// The files of a control group's memory limit, under a folder that stands for the root.
TEST(Bounds, TheMemoryLimitOfTheProcesssControlGroup) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"v2", {{"proc/self/cgroup", "0::/app\n"}, {"sys/fs/cgroup/app/memory.max", "1073741824\n"}}, 1u << 30},
      {"v2, a group of its own namespace", {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/memory.max", "268435456\n"}},
       256u << 20},
      {"v2, the limit of a group above it",
       {{"proc/self/cgroup", "0::/a/b\n"},
        {"sys/fs/cgroup/a/memory.max", "536870912\n"},
        {"sys/fs/cgroup/a/b/memory.max", "max\n"}},
       512u << 20},
      {"v2, no limit", {{"proc/self/cgroup", "0::/app\n"}, {"sys/fs/cgroup/app/memory.max", "max\n"}}, std::nullopt},
      {"v1",
       {{"proc/self/cgroup", "12:cpu,cpuacct:/docker/x\n4:memory:/docker/x\n"},
        {"sys/fs/cgroup/memory/docker/x/memory.limit_in_bytes", "2147483648\n"}},
       std::uint64_t{2} << 30},
      {"v1, the group mounted at the top", {{"proc/self/cgroup", "4:blkio,memory:/docker/x\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "104857600\n"}}, 100u << 20},
      {"hybrid: the memory controller in v1",
       {{"proc/self/cgroup", "4:memory:/g\n0::/g\n"},
        {"sys/fs/cgroup/memory/g/memory.limit_in_bytes", "67108864\n"},
        {"sys/fs/cgroup/g/memory.max", "max\n"}},
       64u << 20},
      {"no control group", {}, std::nullopt},
  };
  const auto base = std::filesystem::temp_directory_path() / ("jsengine-cgroup-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(base);
    for (const auto& [path, text] : c.files) {
      std::filesystem::create_directories((base / path).parent_path());
      std::ofstream(base / path) << text;
    }
    EXPECT_EQ(detail::CgroupMemoryLimit(base), c.want);
    // The host's memory is used where the group sets a higher limit or none.
    std::uint64_t host = detail::UsableMemory(base / "none");
    EXPECT_EQ(detail::UsableMemory(base), c.want ? std::min(host, *c.want) : host);
  }
  std::filesystem::remove_all(base);
}

TEST(Concurrency, RunsOfOneScriptAreSerialised) {
  const std::string s = R"(function handler() {
    _state.active = (_state.active || 0) + 1;
    var seen = _state.active;
    apilib.SleepMill(20);
    _state.active--;
    _state.n = (_state.n || 0) + 1;
    return [seen, _state.n];
  })";
  Shared().Run(Project("serial"), s);
  std::vector<std::future<Result>> runs;
  for (int i = 0; i < 6; ++i) runs.push_back(std::async(std::launch::async, [&] { return Shared().Run(Project("serial"), s); }));
  std::set<double> counts;
  for (auto& f : runs) {
    Result r = f.get();
    EXPECT_EQ(r.value[0], 1.0) << "two calls were inside one engine at once";
    counts.insert(r.value[1].get<double>());
  }
  EXPECT_EQ(counts, (std::set<double>{2, 3, 4, 5, 6, 7}));
}

// Calls script in ctx's project until one waits behind a run that holds its engine and gives up
// at its deadline (far above what a call takes on a busy machine); returns how many ran first.
int CallsBeforeBusy(ScriptEngine& engine, const Context& ctx, const std::string& script) {
  for (int ran = 0;; ++ran) {
    auto [probe, cancel] = kit::contextx::WithTimeout(ctx, 1s);
    try {
      engine.Run(probe, script, {0});
    } catch (const ResponseError& e) {
      EXPECT_TRUE(kit::errors::Is(e.Cause(), kit::contextx::DeadlineExceeded())) << CauseText(e);
      return ran;
    }
  }
}

TEST(Concurrency, WaitingForABusyEngineEndsWithTheCallersContext) {
  const std::string s = "function handler(ms) { _state.calls = (_state.calls || 0) + 1; apilib.SleepMill(ms); return _state.calls; }";
  Shared().Run(Project("busy"), s, {0});
  auto [busy_ctx, stop_busy] = kit::contextx::WithCancel(Project("busy"));
  auto busy = std::async(std::launch::async, [&, c = busy_ctx] { return ErrorOf([&] { Shared().Run(c, s, {60000}); }); });
  const int ran = CallsBeforeBusy(Shared(), Project("busy"), s);
  stop_busy();
  EXPECT_TRUE(kit::errors::Is(busy.get().Cause(), kit::contextx::Canceled()));
  // The call that gave up never ran.
  EXPECT_EQ(Shared().Run(Project("busy"), s, {0}).value, 3.0 + ran);
}

TEST(Concurrency, DifferentScriptsRunInParallel) {
  Options o;
  o.threads = 2;  // an engine on each
  ScriptEngine engine(o);
  const std::string a = "function handler(ms) { apilib.SleepMill(ms); return 'a'; }";
  const std::string b = "function handler() { return 'b'; }";
  engine.GetJsVm(Context(), ScriptId(a), a);
  engine.GetJsVm(Context(), ScriptId(b), b);
  auto [a_ctx, stop_a] = kit::contextx::WithCancel(Context::Background());
  auto fa = std::async(std::launch::async, [&, c = a_ctx] { return ErrorOf([&] { engine.Run(c, a, {60000}); }); });
  CallsBeforeBusy(engine, Context::Background(), a);
  // While a's run holds its thread, b answers on the other.
  auto [ctx, cancel] = kit::contextx::WithTimeout(Context::Background(), 10s);
  try {
    EXPECT_EQ(engine.Run(ctx, b).value, "b");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "b waited for a: " << e.what();
  }
  stop_a();
  EXPECT_TRUE(kit::errors::Is(fa.get().Cause(), kit::contextx::Canceled()));
}

TEST(Ids, ScriptIdIsTheMd5Hex) {
  EXPECT_EQ(ScriptId("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(ScriptId(""), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace jsengine
