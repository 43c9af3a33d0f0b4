// The start-up of the driver service: the injector that builds every long-lived object once, in
// a fixed order, with the clean-ups that undo it, and Init, the start-up function the service
// runner calls.
//
//   kit::app::Run(ctx, [&] {
//     return [&] { return injector::Init(ctx, {injector::SetConfigFile(path), injector::SetVersion(v)}); };
//   });
//
// Every failure is thrown. A failing step first runs the clean-ups of what was already opened
// (see cleanups.h), so a failed start-up leaves nothing open.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "driver/bll/driver.h"
#include "driver/bll/driver_catalogue.h"
#include "driver/bll/driver_event.h"
#include "driver/bll/driver_instance.h"
#include "driver/bll/driver_instruct.h"
#include "driver/bll/instruct_cycle.h"
#include "driver/injector/cleanups.h"
#include "driver/model/cycle.h"
#include "driver/model/driver_event.h"
#include "driver/model/driver_instance.h"
#include "driver/model/driver_instruct.h"
#include "driver/router/router.h"
#include "flow/interfaces/interfaces.h"
#include "kit/app/app.h"
#include "kit/auth/auth.h"
#include "kit/contextx/context.h"
#include "kit/cron/cron.h"
#include "kit/etcd/etcd.h"
#include "kit/redisdb/client.h"
#include "kit/sync/executor.h"
#include "kit/sync/timer_engine.h"
#include "store/gormdb/gormdb.h"

namespace drvsvc::injector {

using CleanUp = std::function<void()>;
using kit::contextx::Context;

// The gRPC operations a unary call may reach without a token. Only the first four are unary;
// the streams pass no middleware at all, so the rest change nothing.
inline const std::vector<std::string> kTokenFreeOperations = {
    "/driver.DriverService/HealthCheck",    "/driver.DriverService/Event",
    "/driver.DriverService/CommandLog",     "/driver.DriverService/UpdateTableData",
    "/driver.DriverService/SchemaStream",   "/driver.DriverService/StartStream",
    "/driver.DriverService/RunStream",      "/driver.DriverService/WriteTagStream",
    "/driver.DriverService/BatchRunStream", "/driver.DriverService/DebugStream",
};

// Everything else the injector built, kept alive for the life of the process.
struct Objects {
  // The service's own context, the parent of work that outlives its caller; the returned
  // clean-up ends it once a stop has taken its bound.
  kit::contextx::Context Lifetime;
  kit::contextx::CancelFunc EndLifetime;
  std::shared_ptr<kit::redisdb::Client> Redis;
  std::shared_ptr<apiclient::Client> ApiClient;
  std::shared_ptr<gormdb::Client> DB;
  // The lanes of background work, each with its own thread and queue caps, so that one kind of
  // work saturates only itself.
  std::shared_ptr<kit::sync::Executor> Admission;     // stream admissions
  std::shared_ptr<kit::sync::Executor> Pushes;        // configuration pushes
  std::shared_ptr<kit::sync::Executor> Batches;       // batch records
  std::shared_ptr<kit::sync::Executor> Events;        // event flows
  std::shared_ptr<kit::sync::Executor> Archive;       // archive moves, the plans' resume
  std::shared_ptr<kit::sync::TimerEngine> Timers;     // cron, plans, cache sweeping
  std::shared_ptr<kit::cron::Cron> Cron;              // the kit's scheduler: automatic reloads
  std::shared_ptr<kit::cron::CustomCron> CustomCron;
  std::shared_ptr<kit::cron::Cron> PlanScheduler;     // cleaning and archiving plans
  std::shared_ptr<interfaces::DataAquisitionClient> DataClient;
  std::shared_ptr<bll::DriverCatalogue> Catalogue;

  std::shared_ptr<model::DriverInstance> DriverInstanceModel;
  std::shared_ptr<bll::DriverInstanceBase> DriverInstanceBaseBll;
  std::shared_ptr<model::DriverInstruct> DriverInstructModel;
  std::shared_ptr<model::DriverInstructLog> DriverInstructLogModel;
  std::shared_ptr<bll::DriverInstruct> DriverInstructBll;
  std::shared_ptr<model::DriverEvent> DriverEventModel;
  std::shared_ptr<model::InstructCycle> InstructCycleModel;
  std::shared_ptr<bll::InstructCycle> InstructCycleBll;
};

struct Injector {
  std::shared_ptr<kit::auth::Auther> Auth;
  std::shared_ptr<kit::etcd::Client> Client;
  std::shared_ptr<router::Router> HttpRouter;
  std::shared_ptr<router::GrpcRouter> GrpcRouter;
  std::shared_ptr<bll::DriverEvent> DriverEventBll;
  std::shared_ptr<bll::Driver> DriverBll;
  std::shared_ptr<bll::DriverInstructLog> DriverInstructLogBll;

  std::shared_ptr<const Objects> Built;
  // The clean-up table, for the start-up report and tests; Run it through the returned clean-up.
  std::shared_ptr<CleanUps> Table;
};

struct BuildResult {
  Injector injector;
  CleanUp cleanup;
};

// Builds the objects from the loaded settings (config::C): Redis, the token service, etcd, the
// kit's cron scheduler, the API client, the SQL store, the stores, business and handler objects,
// the plan scheduler, the routers. Throws the failing step's error after running the clean-ups
// it holds.
BuildResult BuildInjector();

// The providers of BuildInjector, each over its section of the loaded settings.
CleanUp InitLogger();
kit::redisdb::RedisDB InitRedisDB();
std::shared_ptr<kit::auth::Auther> InitAuth(std::shared_ptr<kit::redisdb::Client> redis);
kit::etcd::NewResult InitEtcd();
apiclient::NewClientResult InitAPIClient(std::shared_ptr<kit::etcd::Client> etcd);
gormdb::NewDBResult InitDB();
std::shared_ptr<interfaces::DataAquisitionClient> InitDataInterface(std::shared_ptr<apiclient::Client> api);
// The plan scheduler on the given timer engine; empty and started. Its clean-up removes every
// job, then stops it.
kit::cron::InitCronResult InitCron(std::shared_ptr<kit::sync::TimerEngine> timers);

// ---- start-up ----

struct options {
  std::string ConfigFile;
  std::string Version;
};
using Option = std::function<void(options&)>;
Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

// Loads and prints the settings, writes the start line, configures the logger, builds the
// injector, adds the token middlewares and starts the servers through InitApp. Returns the
// clean-up: servers and registration, then the injector's table, then the logger. A failure
// runs the clean-ups already held and is thrown.
CleanUp Init(const Context& ctx, const std::vector<Option>& opts);

// The two token middlewares of the service.
kit::httpserver::HandlerFunc HttpTokenMiddleware(std::shared_ptr<kit::auth::Auther> auth);
kit::grpcserver::Middleware GrpcTokenMiddleware(std::shared_ptr<kit::auth::Auther> auth);

}  // namespace drvsvc::injector
