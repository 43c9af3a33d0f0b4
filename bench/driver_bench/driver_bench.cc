// The driver service's gRPC side under load, with the drivers in a separate process
// (driver_bench_client, built beside this program):
//   BM_ConnectedDrivers/N  N drivers, each with its seven streams open and its configuration
//                          pushed: the time, the service's CPU time, its resident memory and
//                          threads; then the whole fleet leaving (the time until every service
//                          has left and its group's push has ended, and the errors kept);
//   BM_BareConnect/N       the same drivers connecting to a bare gRPC server that only keeps
//                          their streams open: the floor of the connect time on this machine;
//   BM_CommandRoundTrip    GrpcRun through a loopback run stream to a driver that answers at once,
//   BM_BareEcho            beside a bare gRPC bidi echo between the same two processes;
//                          both report p50 and p99 in microseconds.
// The platform is played in process (it needs etcd: source the services' env first), driver
// instances are stored in SQLite on /dev/shm. The file-descriptor limit is raised to its hard
// limit, since 10 000 drivers hold 10 000 connections.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include "driver/bll/driver.h"
#include "driver/bll/driver_instance.h"
#include "driver/grpc/provider/provider.h"
#include "driver/model/driver_instance.h"
#include "driver_id.h"
#include "facade.h"
#include "kit/grpcserver/server.h"
#include "kit/logger/logger.h"
#include "kit/sync/executor.h"
#include "process_cpu.h"
#include "store/gormdb/gormdb.h"

namespace {

using namespace std::chrono_literals;
using drvsvc::model::StreamKind;
using kit::contextx::Context;
using Clock = std::chrono::steady_clock;

long StatusField(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(k, 0) == 0) return std::stol(line.substr(k.size()));
  return -1;
}
double RssMiB() { return StatusField("VmRSS") / 1024.0; }
long Threads() { return StatusField("Threads"); }

void RaiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// The drivers' process: its standard input is the benchmark's pipe, whose end ends it.
class Drivers {
 public:
  Drivers(const std::string& address, int first, int count, bool echo) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<std::string> args = {DRIVER_BENCH_CLIENT, address, "bench", std::to_string(first),
                                       std::to_string(count)};
      if (echo) args.push_back("echo");
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    out_ = fdopen(out[0], "r");
    char line[128];
    while (std::fgets(line, sizeof line, out_)) {
      std::string l(line);
      if (l.rfind("echo ", 0) == 0) echoPort = std::stoi(l.substr(5));
      if (l.rfind("started", 0) == 0) return;
    }
    throw std::runtime_error("the drivers' process did not start: " DRIVER_BENCH_CLIENT);
  }
  ~Drivers() {
    close(stdin_);
    int st = 0;
    waitpid(pid_, &st, 0);
    std::fclose(out_);
  }

  int echoPort = 0;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
};

// The service's default threads of its admission and push lanes.
constexpr std::size_t kLaneThreads = 16;

kit::sync::Executor::Options Lane(const std::string& name, std::size_t queue) {
  kit::sync::Executor::Options o;
  o.name = name + " lane";
  o.max_threads = kLaneThreads;
  o.max_queue = queue;
  return o;
}

// The service side: store, played platform, Driver, provider on a loopback gRPC server.
class Service {
 public:
  Service() {
    kit::logger::SetLevel(static_cast<std::int64_t>(kit::logger::Level::kFatal));
    dir_ = std::filesystem::path("/dev/shm") / ("driver_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    kit::config::DBConfig c;
    c.DBType = "sqlite3";
    c.Sqlite3.Path = (dir_ / "store.db").string();
    // As a deployment keeps them: a connection per thread of the admission and push lanes stays
    // open between look-ups (fewer kept would open the database, read its schema and a cold
    // cache for a statement of every thread beyond them).
    c.MaxIdleConns = 2 * kLaneThreads;
    db_ = gormdb::NewDB(c);
    platform_.rec.SetAnswer(apitest::Succeed("[]"));  // every group's tables: none
    store_ = std::make_shared<drvsvc::model::DriverInstance>(db_.client, platform_.facade.client);
    base_ = std::make_shared<drvsvc::bll::DriverInstanceBase>(store_, drvsvc::bll::OperationService({}));
    drv_.DriverInstanceBaseBll = base_.get();
    drv_.ApiClient = &platform_.client();
    // The admission and push lanes as the service builds them with their default caps.
    executor_ = std::make_shared<kit::sync::Executor>(Lane("admission", 100000));
    pushes_ = std::make_shared<kit::sync::Executor>(Lane("push", 10000));
    drv_.Pushes = pushes_;
    provider_ =
        drvsvc::provider::NewDriverProvider(nullptr, drv_, nullptr, nullptr, nullptr, executor_, 60s, pushes_);
    kit::grpcserver::ServerOptions opts;
    opts.Host = "127.0.0.1";
    server_ = std::make_unique<kit::grpcserver::Server>(opts);
    provider_->Register(*server_);
    server_->Start();
  }
  ~Service() {
    server_->Stop(1s);
    executor_->Stop();
    pushes_->Stop();
    if (db_.cleanup) db_.cleanup();
    std::filesystem::remove_all(dir_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

  // Instances d0 .. d<count-1>, each in a group of its own.
  void StoreInstances(int count) {
    for (; stored_ < count; ++stored_) {
      drvsvc::entity::DriverInstance row;
      row.ID = DriverId(stored_);
      row.Name = row.ID;
      row.GroupID = "g" + row.ID;
      row.DriverType = "bench";
      row.RunMode = "one";
      row.Distributed = "all";
      store_->Create(Context(), "bench", &row);
    }
  }

  // Services whose seven streams are all registered.
  int Complete() {
    int n = 0;
    for (const auto& [key, svc] : drv_.Service.ServiceMap())
      n += svc->Stream<StreamKind::kSchema>() && svc->Stream<StreamKind::kStart>() &&
           svc->Stream<StreamKind::kRun>() && svc->Stream<StreamKind::kWriteTag>() &&
           svc->Stream<StreamKind::kBatchRun>() && svc->Stream<StreamKind::kDebug>() &&
           svc->Stream<StreamKind::kHttpProxy>();
    return n;
  }
  bool Idle() const {
    return executor_->Pending() == 0 && executor_->Running() == 0 && pushes_->Pending() == 0 &&
           pushes_->Running() == 0 && provider_->PushesInFlight() == 0 && drv_.reloadFlights.Flying() == 0;
  }
  // The errors kept for drivers d0 .. d<count-1> to read at their next health check (taken).
  std::size_t TakeErrors(int count) {
    std::size_t n = 0;
    for (int i = 0; i < count; ++i) n += drv_.Error.Get("bench", DriverId(i)).size();
    return n;
  }
  size_t Registered() { return drv_.Service.ServiceMap().size(); }

  drvsvc::bll::Driver drv_;

 private:
  std::filesystem::path dir_;
  gormdb::NewDBResult db_;
  apitest::FacadePlatform platform_;
  std::shared_ptr<drvsvc::model::DriverInstance> store_;
  std::shared_ptr<drvsvc::bll::DriverInstanceBase> base_;
  std::shared_ptr<kit::sync::Executor> executor_;
  std::shared_ptr<kit::sync::Executor> pushes_;
  std::unique_ptr<drvsvc::provider::DriverProvider> provider_;
  std::unique_ptr<kit::grpcserver::Server> server_;
  int stored_ = 0;
};

Service& TheService() {
  static Service s;
  return s;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds bound) {
  const auto end = Clock::now() + bound;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// Starts n drivers against address and waits until connected() holds: the time ("connect_s",
// "connected_per_s") and this process's CPU time meanwhile ("service_cpu_s"; the drivers run in
// a child). Null, with the benchmark failed, when they do not all connect.
std::unique_ptr<Drivers> Connect(benchmark::State& state, const std::string& address, int n,
                                 const std::function<bool()>& connected) {
  const auto t0 = Clock::now();
  const double cpu0 = bench::ProcessCpuSeconds();
  auto drivers = std::make_unique<Drivers>(address, 0, n, false);
  if (!WaitFor(connected, 600s)) {
    state.SkipWithError("the drivers did not all connect");
    return nullptr;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  state.counters["service_cpu_s"] = bench::ProcessCpuSeconds() - cpu0;
  state.counters["connect_s"] = secs;
  state.counters["connected_per_s"] = n / secs;
  return drivers;
}

void BM_ConnectedDrivers(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto& svc = TheService();
  svc.StoreInstances(n);
  const double rss0 = RssMiB();
  const long threads0 = Threads();
  for (auto _ : state) {
    // Connected, seven streams each, and every start stream's push answered (none in flight).
    auto drivers = Connect(state, svc.Address(), n, [&] { return svc.Complete() == n && svc.Idle(); });
    if (!drivers) break;
    std::this_thread::sleep_for(1s);  // idle threads of the connect burst may leave
    state.counters["streams"] = 7.0 * n;
    state.counters["rss_MiB"] = RssMiB();
    state.counters["rss_delta_MiB"] = RssMiB() - rss0;
    state.counters["threads"] = static_cast<double>(Threads());
    state.counters["threads_before"] = static_cast<double>(threads0);
    // The whole fleet goes at once (its process ends): every service leaves the registry and
    // every group is pushed again, which fails with none of its drivers connected.
    const auto t1 = Clock::now();
    drivers.reset();
    WaitFor([&] { return svc.Registered() == 0 && svc.Idle(); }, 600s);
    state.counters["leave_s"] = std::chrono::duration<double>(Clock::now() - t1).count();
    state.counters["errors_kept"] = static_cast<double>(svc.TakeErrors(n));
  }
}
BENCHMARK(BM_ConnectedDrivers)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The floor of BM_ConnectedDrivers: a bare gRPC server on the same driver service whose seven
// streams do nothing but wait for their driver's end; no admission, registry or push.
class BareStreams final : public ::driver::DriverService::CallbackService {
 public:
  std::atomic<long> opened{0};

  template <class Result, class Request>
  class Idle final : public grpc::ServerBidiReactor<Result, Request> {
   public:
    explicit Idle(std::atomic<long>& opened) {
      opened.fetch_add(1);
      this->StartRead(&in_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) {
        this->Finish(grpc::Status::OK);
        return;
      }
      this->StartRead(&in_);
    }
    void OnDone() override { delete this; }

   private:
    Result in_;  // a service stream reads the driver's results
  };
  template <class Result, class Request>
  grpc::ServerBidiReactor<Result, Request>* Open() {
    return new Idle<Result, Request>(opened);
  }

  grpc::ServerBidiReactor<::driver::SchemaResult, ::driver::SchemaRequest>* SchemaStream(
      grpc::CallbackServerContext*) override {
    return Open<::driver::SchemaResult, ::driver::SchemaRequest>();
  }
  grpc::ServerBidiReactor<::driver::StartResult, ::driver::StartRequest>* StartStream(
      grpc::CallbackServerContext*) override {
    return Open<::driver::StartResult, ::driver::StartRequest>();
  }
  grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest>* RunStream(grpc::CallbackServerContext*) override {
    return Open<::driver::RunResult, ::driver::RunRequest>();
  }
  grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest>* WriteTagStream(
      grpc::CallbackServerContext*) override {
    return Open<::driver::RunResult, ::driver::RunRequest>();
  }
  grpc::ServerBidiReactor<::driver::BatchRunResult, ::driver::BatchRunRequest>* BatchRunStream(
      grpc::CallbackServerContext*) override {
    return Open<::driver::BatchRunResult, ::driver::BatchRunRequest>();
  }
  grpc::ServerBidiReactor<::driver::Debug, ::driver::Debug>* DebugStream(grpc::CallbackServerContext*) override {
    return Open<::driver::Debug, ::driver::Debug>();
  }
  grpc::ServerBidiReactor<::driver::HttpProxyResult, ::driver::HttpProxyRequest>* HttpProxyStream(
      grpc::CallbackServerContext*) override {
    return Open<::driver::HttpProxyResult, ::driver::HttpProxyRequest>();
  }
};

void BM_BareConnect(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  BareStreams streams;
  int port = 0;
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&streams);
  auto server = b.BuildAndStart();
  const double rss0 = RssMiB();
  for (auto _ : state) {
    auto drivers = Connect(state, "127.0.0.1:" + std::to_string(port), n,
                           [&] { return streams.opened.load() == 7L * n; });
    if (!drivers) break;
    state.counters["rss_delta_MiB"] = RssMiB() - rss0;
  }
  server->Shutdown(std::chrono::system_clock::now() + 1s);
}
BENCHMARK(BM_BareConnect)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_CommandRoundTrip(benchmark::State& state) {
  auto& svc = TheService();
  svc.StoreInstances(1);
  Drivers drivers(svc.Address(), 0, 1, false);
  if (!WaitFor([&] { return svc.Complete() == 1 && svc.Idle(); }, 60s)) {
    state.SkipWithError("the driver did not connect");
    return;
  }
  std::vector<double> us;
  const Context ctx;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = svc.drv_.GrpcRun(ctx, "bench", "d0", "T1", "r1", "sn", R"({"name":"open"})");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(r);
  }
  Percentiles(state, us);
}
BENCHMARK(BM_CommandRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareEcho(benchmark::State& state) {
  auto& svc = TheService();
  Drivers drivers(svc.Address(), 0, 0, true);
  auto stub = ::driver::DriverService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(drivers.echoPort), grpc::InsecureChannelCredentials()));
  grpc::ClientContext c;
  auto rw = stub->DebugStream(&c);
  ::driver::Debug msg, back;
  msg.set_request("00000000-0000-4000-8000-000000000000");
  msg.set_data(R"({"name":"open"})");
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!rw->Write(msg) || !rw->Read(&back)) {
      state.SkipWithError("the echo stream broke");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  rw->WritesDone();
  rw->Finish();
  Percentiles(state, us);
}
BENCHMARK(BM_BareEcho)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // As the service's main does: the packaged gRPC runtime's lock-order checker off.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  RaiseFileLimit();
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
