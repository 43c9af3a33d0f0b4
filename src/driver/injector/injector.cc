#include "driver/injector/injector.h"

#include <exception>
#include <utility>

#include "driver/bll/operation.h"
#include "driver/config/config.h"
#include "flow/cache/sweep.h"
#include "flow/flow/driver_event.h"
#include "kit/auth/auther.h"
#include "kit/errors/stack.h"
#include "kit/etcd/etcd.h"
#include "kit/logger/logger.h"

namespace drvsvc::injector {
namespace {

using namespace std::chrono_literals;

const kit::config::Config& App() { return config::C.App; }

// How long the executor's tasks and the plans' project read may take.
std::chrono::seconds ServiceTimeout() {
  const auto t = config::C.Service.Timeout;
  return std::chrono::seconds(t > 0 ? t : config::Config::kDefaultTimeoutSeconds);
}

// A lane of background work with its caps from the settings (0: the lane's default), drained at
// the work stage of the clean-ups.
std::shared_ptr<kit::sync::Executor> NewLane(CleanUps& table, const std::string& name, const config::Lane& lane,
                                             std::size_t threads, std::size_t queue) {
  kit::sync::Executor::Options o;
  o.name = name + " lane";
  o.max_threads = lane.Threads > 0 ? static_cast<std::size_t>(lane.Threads) : threads;
  o.max_queue = lane.Queue > 0 ? static_cast<std::size_t>(lane.Queue) : queue;
  auto ex = std::make_shared<kit::sync::Executor>(o);
  table.Add(CleanUps::kWork, "executor " + name, [ex] { ex->Stop(); });
  return ex;
}

// Runs the table when the build fails before it hands the table on.
class BuildGuard {
 public:
  explicit BuildGuard(std::shared_ptr<CleanUps> table) : table_(std::move(table)) {}
  ~BuildGuard() {
    if (table_) table_->Run();
  }
  void Release() { table_.reset(); }

 private:
  std::shared_ptr<CleanUps> table_;
};

}  // namespace

CleanUp InitLogger() {
  const auto& l = App().Log;
  kit::logger::LogOptions o;
  o.Level = l.Level;
  o.Format = l.Format;
  o.Output = l.Output;
  o.OutputFile = l.OutputFile;
  o.MaxAge = l.MaxAge;
  o.RotationTime = l.RotationTime;
  o.RotationSize = l.RotationSize;
  o.RotationCount = static_cast<std::int64_t>(l.RotationCount);
  o.EnableHook = l.EnableHook;
  o.HookLevels = l.HookLevels;
  o.Hook = l.Hook;
  o.HookMaxThread = l.HookMaxThread;
  o.HookMaxBuffer = l.HookMaxBuffer;
  return kit::logger::NewLogger(o);
}

kit::redisdb::RedisDB InitRedisDB() { return kit::redisdb::NewRedisDB(App().Redis); }

std::shared_ptr<kit::auth::Auther> InitAuth(std::shared_ptr<kit::redisdb::Client> redis) {
  return kit::auth::auther::NewAuth(std::move(redis), App().JWTAuth);
}

kit::etcd::NewResult InitEtcd() {
  const auto& e = App().Etcd;
  kit::etcd::Config c;
  c.Endpoints = e.Endpoints;
  c.DialTimeout = e.DialTimeout;
  c.Username = e.Username;
  c.Password = e.Password;
  return kit::etcd::New(kit::contextx::Context::Background(), c);
}

apiclient::NewClientResult InitAPIClient(std::shared_ptr<kit::etcd::Client> etcd) {
  return apiclient::InitAPIClient(std::move(etcd), App());
}

gormdb::NewDBResult InitDB() { return gormdb::NewDB(App().Gorm); }

std::shared_ptr<interfaces::DataAquisitionClient> InitDataInterface(std::shared_ptr<apiclient::Client> api) {
  return interfaces::NewDataAquisitionClient(std::move(api));
}

kit::cron::InitCronResult InitCron(std::shared_ptr<kit::sync::TimerEngine> timers) {
  auto r = kit::cron::InitCron(std::move(timers));
  auto scheduler = r.cron;
  auto stop = r.cleanup;
  r.cleanup = [scheduler, stop] {
    for (const auto& e : scheduler->Entries()) scheduler->Remove(e.id);
    stop();
  };
  return r;
}

BuildResult BuildInjector() {
  auto table = std::make_shared<CleanUps>();
  BuildGuard guard(table);
  auto objs = std::make_shared<Objects>();
  Injector inj;
  auto lifetime = kit::contextx::WithCancel(Context::Background());
  objs->Lifetime = lifetime.ctx;
  objs->EndLifetime = lifetime.cancel;

  // 1, 2: Redis and the token service over it.
  auto redis = InitRedisDB();
  table->Add(CleanUps::kResource, "redis", redis.cleanup);
  objs->Redis = redis.client;
  inj.Auth = InitAuth(redis.client);

  // 3: etcd.
  auto etcd = InitEtcd();
  table->Add(CleanUps::kResource, "etcd", etcd.cleanup);
  inj.Client = etcd.client;

  // The one timer engine and the bounded lanes of background work; they hold no resource, and
  // they stop before any store closes. A connecting driver costs an admission per stream (seven),
  // so that lane's queue takes a whole fleet reconnecting at once.
  objs->Timers = std::make_shared<kit::sync::TimerEngine>();
  table->Add(CleanUps::kWork, "timer engine", [t = objs->Timers] { t->Stop(); });
  const auto& lanes = config::C.Service.Lanes;
  objs->Admission = NewLane(*table, "admission", lanes.Admission, 16, 100000);
  objs->Pushes = NewLane(*table, "push", lanes.Push, 16, 10000);
  objs->Batches = NewLane(*table, "batch", lanes.Batch, 16, 1024);
  objs->Events = NewLane(*table, "event", lanes.Event, 16, 10000);
  objs->Archive = NewLane(*table, "archive", lanes.Archive, 4, 256);
  cache::StartSweeping(*objs->Timers, 10min);

  // 4: the kit's cron scheduler (automatic reloads).
  auto cron = kit::cron::InitCron(objs->Timers);
  table->Add(CleanUps::kWork, "cron", cron.cleanup);
  objs->Cron = cron.cron;
  objs->CustomCron = std::make_shared<kit::cron::CustomCron>(kit::cron::InitCustomCron(cron.cron));

  // 5: the platform API client.
  auto api = InitAPIClient(etcd.client);
  table->Add(CleanUps::kResource, "api client", api.cleanup);
  objs->ApiClient = api.client;

  // 6: the SQL store.
  auto db = InitDB();
  table->Add(CleanUps::kResource, "sql store", db.cleanup);
  objs->DB = db.client;

  // 7: stores, business objects and handler objects.
  bll::OperationService operation(config::C.Operation);
  objs->DriverInstanceModel = std::make_shared<model::DriverInstance>(objs->DB, objs->ApiClient);
  objs->DriverInstanceBaseBll = std::make_shared<bll::DriverInstanceBase>(objs->DriverInstanceModel, operation);
  objs->DriverInstructModel = std::make_shared<model::DriverInstruct>(objs->DB, objs->ApiClient);
  objs->DriverInstructLogModel = std::make_shared<model::DriverInstructLog>(objs->DB);
  objs->DriverInstructBll =
      std::make_shared<bll::DriverInstruct>(objs->DriverInstructModel, objs->DriverInstructLogModel);
  inj.DriverInstructLogBll = std::make_shared<bll::DriverInstructLog>(objs->DriverInstructLogModel);
  objs->DataClient = InitDataInterface(objs->ApiClient);
  objs->Catalogue = std::make_shared<bll::DriverCatalogue>(operation);
  inj.DriverBll = bll::NewDriver(*objs->DriverInstanceBaseBll, objs->DataClient.get(), *objs->ApiClient,
                                 *objs->CustomCron, objs->Catalogue.get(), objs->DriverInstructBll.get(),
                                 inj.DriverInstructLogBll.get(), objs->Redis.get());
  inj.DriverBll->Executor = objs->Batches;
  inj.DriverBll->Pushes = objs->Pushes;
  inj.DriverBll->Timers = objs->Timers;
  inj.DriverBll->Lifetime = objs->Lifetime;
  auto driverApi = std::make_shared<api::Driver>(inj.Auth, *inj.DriverBll);
  auto instanceApi = std::make_shared<api::DriverInstance>(inj.Auth, objs->DriverInstanceBaseBll);
  auto instructApi = std::make_shared<api::DriverInstruct>(objs->DriverInstructBll);
  auto instructLogApi = std::make_shared<api::DriverInstructLog>(inj.DriverInstructLogBll);
  objs->DriverEventModel = std::make_shared<model::DriverEvent>(objs->DB, objs->ApiClient);
  inj.DriverEventBll = std::make_shared<bll::DriverEvent>(
      objs->DriverEventModel, objs->Events,
      [redis = objs->Redis, data = objs->DataClient, api = objs->ApiClient](
          const Context& ctx, const std::string& project, const kit::entitys::DriverEvent& event) {
        flowx::TriggerExecDriverEvent(ctx, *redis, *data, *api, project, event);
      },
      ServiceTimeout(), objs->Lifetime);
  auto eventApi = std::make_shared<api::DriverEvent>(inj.DriverEventBll);
  objs->InstructCycleModel = std::make_shared<model::InstructCycle>(objs->ApiClient, objs->DB, objs->Archive,
                                                                   objs->Lifetime, ServiceTimeout());
  // The archive moves end before the executor drains them.
  table->Add(CleanUps::kWork, "archive moves", [m = objs->InstructCycleModel] { m->Stop(); });

  // 8: the plan scheduler.
  auto plans = InitCron(objs->Timers);
  table->Add(CleanUps::kWork, "plan scheduler", plans.cleanup);
  objs->PlanScheduler = plans.cron;

  // 9: the plan object, the routers.
  objs->InstructCycleBll =
      std::make_shared<bll::InstructCycle>(objs->InstructCycleModel, objs->PlanScheduler, ServiceTimeout());
  auto cycleApi = std::make_shared<api::InstructCycleApi>();
  cycleApi->Auth = inj.Auth;
  cycleApi->CycleBll = objs->InstructCycleBll;
  inj.HttpRouter = std::make_shared<router::Router>();
  inj.HttpRouter->DriverAPI = driverApi;
  inj.HttpRouter->DriverInstanceAPI = instanceApi;
  inj.HttpRouter->DriverInstructAPI = instructApi;
  inj.HttpRouter->DriverInstructLogAPI = instructLogApi;
  inj.HttpRouter->DriveEventAPI = eventApi;
  inj.HttpRouter->InstructCycleApi = cycleApi;
  std::shared_ptr<provider::DriverProvider> driverProvider =
      provider::NewDriverProvider(inj.Auth, *inj.DriverBll, inj.DriverEventBll.get(), inj.DriverInstructLogBll.get(),
                                  objs->CustomCron.get(), objs->Admission, ServiceTimeout(), objs->Pushes);
  inj.GrpcRouter = std::make_shared<router::GrpcRouter>(driverProvider);

  // Registered last so that it runs first: a resume still waiting for the platform gives up, and
  // runs under way end their statements before the plan scheduler waits for them. The stored
  // plans are scheduled again in the background, so that a platform that is not up yet does not
  // hold up start-up.
  table->Add(CleanUps::kWork, "plan resume", [cycle = objs->InstructCycleBll] { cycle->Stop(); });
  if (!objs->Archive->Submit([cycle = objs->InstructCycleBll] { cycle->ResumeFromPlatform(); }))
    kit::logger::Errorf("恢复清理归档计划错误: %s", "executor is stopped");

  inj.Built = objs;
  inj.Table = table;
  guard.Release();
  return {std::move(inj), [table] { table->Run(); }};
}

}  // namespace drvsvc::injector
