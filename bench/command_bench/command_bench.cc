// Command runs through the whole path beside the bare sender round trip, in one program.
//
//   BM_Command/threads:T   Driver::Run of a command with one number parameter: the definition
//                          from the played platform (one gRPC call per try, as the service does),
//                          the value converted, instruction record, relation and status report
//                          in SQLite, the "send" and "success" flow triggers (flows, record and
//                          table columns from the flow caches over the real Redis), the driver
//                          answering at once, the operation-log entry on the played platform
//   BM_CommandFullSync/threads:T    the same with SQLite committing to the disk before it answers
//                          (synchronous=FULL; the others: NORMAL)
//   BM_CommandNoIdle/threads:T      the same with the settings' default pool, which keeps no idle
//                          connection (the others keep 32)
//   BM_CommandPostgres/threads:T    the same with the records on the PostgreSQL test server
//   BM_CommandNoRecords/threads:T   the same with CloseDriverInstruct set: no SQL writes
//   BM_Sender/threads:T    GrpcRun alone to the same driver (the round trip of registry_bench)
//
// Both report items per second and the callers' p50 and p99 latency in microseconds (each
// caller's percentile, averaged over the callers). Needs TEST_ETCD_ENDPOINTS, TEST_REDIS_ADDR and
// TEST_PG_* (scripts/services start etcd redis postgres; source $DRIVER_SERVICES_DIR/env).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/bll/driver.h"
#include "driver/bll/driver_instruct.h"
#include "driver/config/config.h"
#include "facade.h"
#include "flow/interfaces/interfaces.h"
#include "kit/logger/logger.h"
#include "kit/redisdb/client.h"
#include "store/gormdb/gormdb.h"
#include "store/gormdb/support.h"

namespace {

using drvsvc::bll::Driver;

// Where the records go.
enum class Store { kSQLite, kSQLiteFullSync, kSQLiteNoIdle, kPostgres };
using kit::contextx::Context;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kDoc = R"({"code":200,"error":"","result":"ok"})";

// The command every run sends.
drvsvc::entity::Command Command() {
  drvsvc::entity::Command cmd;
  cmd.Table = "t1";
  cmd.TableData = "d1";
  cmd.Name = "set";
  cmd.Params = {{"speed", 12.5}};
  return cmd;
}

// A run stream whose driver answers every request inside the write.
class PlayedStream : public drvsvc::model::RunStream {
 public:
  drvsvc::model::RunRequest* table = nullptr;

 protected:
  void WriteMessage(const ::driver::RunRequest& msg) override {
    ::driver::RunResult answer;
    answer.set_request(msg.request());
    answer.set_message(kDoc);
    WriteDone(true);
    table->Result(std::move(answer));
  }
};

// The played platform, Redis, the store of one dialect and one connected driver, built once.
struct Env {
  explicit Env(Store where) {
    kit::logger::SetLevel(2);  // errors only: the log must not be what is measured
    drvsvc::config::C.Service.Timeout = 30;
    platform.rec.SetAnswer([](const std::string& method, grpc::ServerContext*, ::api::Response* r) {
      r->set_status(true);
      if (method == "/core.TableDataService/FindCommandByID") {
        r->set_result(R"([{"name":"set","params":{},"form":[{"type":"number","fixed":1,
            "tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":4095}}]}])");
      } else if (method == "/flow.FlowService/Query") {
        r->set_result("[]");
      } else if (method == "/core.TableDataService/Get") {
        r->set_result(R"({"id":"d1"})");
      } else if (method == "/core.TableSchemaService/Get") {
        r->set_result(R"({"id":"t1","schema":{}})");
      } else {
        r->set_result(R"({"id":"x"})");
      }
      return grpc::Status::OK;
    });
    kit::redisdb::Options o;
    o.addrs = {apitest::RequiredEnv("TEST_REDIS_ADDR")};
    redis = kit::redisdb::NewRedisDB(o, false);
    // As a deployment sets it: idle connections for the callers, else every statement connects.
    constexpr std::int64_t kIdle = 32;
    if (where == Store::kSQLiteFullSync) {
      gormdb::Config c;
      c.DBType = "sqlite3";
      c.DSN = (dir.path() / "full.db").string();
      c.MaxIdleConns = kIdle;
      c.SQLiteFullSync = true;
      auto opened = gormdb::New(c);
      store = {std::make_shared<gormdb::gormdb>(opened.db, kit::config::DBConfig::kDefaultQueryMaxLength),
               opened.cleanup};
    } else {
      kit::config::DBConfig settings = gormdb::testing::StoreSettings(
          where == Store::kPostgres ? gormdb::driver::Dialect::kPostgres : gormdb::driver::Dialect::kSQLite, dir);
      settings.MaxIdleConns = where == Store::kSQLiteNoIdle ? 0 : kIdle;
      store = gormdb::NewDB(settings);
    }
    store.client->DropDB("project");  // every run starts from empty tables
    auto records = std::make_shared<drvsvc::model::DriverInstruct>(store.client, platform.facade.client);
    auto reports = std::make_shared<drvsvc::model::DriverInstructLog>(store.client);
    instructs = std::make_shared<drvsvc::bll::DriverInstruct>(records, reports);
    reportBll = std::make_shared<drvsvc::bll::DriverInstructLog>(reports);
    dac = interfaces::NewDataAquisitionClient(platform.facade.client);
    drv.DriverInstructBll = instructs.get();
    drv.DriverInstructLogBll = reportBll.get();
    drv.CacheCli = dac.get();
    drv.ApiClient = platform.facade.client.get();
    drv.RedisCli = redis.client.get();
    drv.srvIdConfig.Store("project_t1", "svc1");
    auto stream = std::make_shared<PlayedStream>();
    auto svc = drv.Service.AddRunStreamServer({"project", "modbus", "Modbus", "svc1"}, stream);
    stream->table = &svc->GetRunRequest();
    // The first command creates the namespace and the tables: not part of what is measured.
    drv.Run(Context(), "user", "10.0.0.1", "project", "u1", Command());
  }

  apitest::FacadePlatform platform;
  kit::redisdb::RedisDB redis;
  gormdb::testing::TempDir dir;
  gormdb::NewDBResult store;
  std::shared_ptr<drvsvc::bll::DriverInstruct> instructs;
  std::shared_ptr<drvsvc::bll::DriverInstructLog> reportBll;
  std::shared_ptr<interfaces::DataAquisitionClient> dac;
  Driver drv;
};

Env& Shared(Store where = Store::kSQLite) {
  switch (where) {
    case Store::kPostgres: {
      static Env env(Store::kPostgres);
      return env;
    }
    case Store::kSQLiteFullSync: {
      static Env env(Store::kSQLiteFullSync);
      return env;
    }
    case Store::kSQLiteNoIdle: {
      static Env env(Store::kSQLiteNoIdle);
      return env;
    }
    default: {
      static Env env(Store::kSQLite);
      return env;
    }
  }
}

// Each caller's own latencies; its percentiles are averaged over the callers.
void Report(benchmark::State& state, std::vector<double>& us, std::int64_t failures) {
  state.SetItemsProcessed(state.iterations());
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  state.counters["failures"] = benchmark::Counter(static_cast<double>(failures));
}

template <class F>
void Timed(benchmark::State& state, F&& once) {
  std::vector<double> us;
  us.reserve(1 << 16);
  std::int64_t failures = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    try {
      once();
    } catch (const std::exception&) {
      ++failures;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Report(state, us, failures);
}

void RunCommand(benchmark::State& state, bool records, Store where = Store::kSQLite) {
  Env& env = Shared(where);
  // Written before the start barrier of the loop, read only inside it.
  if (state.thread_index() == 0) drvsvc::config::C.Service.CloseDriverInstruct = !records;
  const drvsvc::entity::Command cmd = Command();
  Context ctx;
  const size_t callsBefore = state.threads() == 1 ? env.platform.rec.Calls().size() : 0;
  Timed(state, [&] {
    auto got = env.drv.Run(ctx, "user", "10.0.0.1", "project", "u1", cmd);
    benchmark::DoNotOptimize(got);
  });
  // Where the time goes besides SQLite: the platform calls one command makes.
  if (state.threads() == 1 && state.iterations() > 0)
    state.counters["platform_calls"] =
        static_cast<double>(env.platform.rec.Calls().size() - callsBefore) / static_cast<double>(state.iterations());
}

void BM_Command(benchmark::State& state) { RunCommand(state, true); }
void BM_CommandFullSync(benchmark::State& state) { RunCommand(state, true, Store::kSQLiteFullSync); }
void BM_CommandNoIdle(benchmark::State& state) { RunCommand(state, true, Store::kSQLiteNoIdle); }
void BM_CommandPostgres(benchmark::State& state) { RunCommand(state, true, Store::kPostgres); }
// The same path without instruction record, relation and status report: the platform, flow and
// driver share of the time.
void BM_CommandNoRecords(benchmark::State& state) { RunCommand(state, false); }

void BM_Sender(benchmark::State& state) {
  Env& env = Shared();
  Context ctx;
  Timed(state, [&] {
    auto got = env.drv.GrpcRun(ctx, "project", "svc1", "t1", "d1", "serial", R"({"params":{"speed":125}})");
    benchmark::DoNotOptimize(got);
  });
}

BENCHMARK(BM_Sender)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_Command)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_CommandFullSync)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_CommandNoIdle)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_CommandPostgres)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_CommandNoRecords)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
