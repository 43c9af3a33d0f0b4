// The script engine's two costs: a call into a prepared (cached) engine, and building a fresh
// engine with the whole library pack.

#include <benchmark/benchmark.h>

#include <memory>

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

}  // namespace

BENCHMARK_MAIN();
