// The script engine's two costs: a call into a prepared (cached) engine, and building a fresh
// engine with the whole library pack.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <vector>

#include "flow/jsengine/jsengine.h"

namespace {

using jsengine::Context;

jsengine::ScriptEngine& Engine() {
  static const std::unique_ptr<jsengine::ScriptEngine> engine = [] {
    jsengine::Options o;
    o.threads = 2;
    return std::make_unique<jsengine::ScriptEngine>(o);
  }();
  return *engine;
}

constexpr const char* kScript = R"(
function handler(v) {
  var total = _.sumBy(v.items, 'n');
  var names = _.map(_.filter(v.items, function (i) { return i.n > 1; }), 'name');
  return {
    total: total,
    names: names.join(','),
    day: moment(v.at).add(1, 'days').format('YYYY-MM-DD HH:mm')
  };
}
)";

void BM_PreparedEngineRun(benchmark::State& state) {
  Context ctx;
  nlohmann::json arg = {{"at", 1704160800000.0},
                        {"items", {{{"name", "a"}, {"n", 1}}, {{"name", "b"}, {"n", 2}}, {{"name", "c"}, {"n", 3}}}}};
  std::vector<jsengine::Arg> args{arg};
  Engine().Run(ctx, kScript, args);  // builds and caches the engine
  for (auto _ : state) {
    auto r = Engine().Run(ctx, kScript, args);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PreparedEngineRun)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_FreshEngine(benchmark::State& state) {
  Context ctx;
  Engine().GetVm(ctx);  // the pack is compiled once per process, before the first engine
  for (auto _ : state) {
    auto vm = Engine().GetVm(ctx);
    benchmark::DoNotOptimize(vm);
  }
}
BENCHMARK(BM_FreshEngine)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Resident memory that each kept engine adds (all on one thread, so no thread start is counted).
long ResidentKB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_EngineMemory(benchmark::State& state) {
  jsengine::Options o;
  o.threads = 1;
  jsengine::ScriptEngine engine(o);
  Context ctx;
  engine.GetVm(ctx);
  for (auto _ : state) {
    long before = ResidentKB();
    std::vector<std::shared_ptr<jsengine::Vm>> kept;
    for (int i = 0; i < 20; ++i) {
      auto vm = engine.GetVm(ctx);
      vm->RunScript(ctx, "_.sum([1]); moment(); CryptoJS.MD5('a'); Buffer.from('a'); 1");
      kept.push_back(std::move(vm));
    }
    state.counters["MiB_per_engine"] = static_cast<double>(ResidentKB() - before) / 1024.0 / 20.0;
  }
}
BENCHMARK(BM_EngineMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
