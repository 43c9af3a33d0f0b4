// Table distribution over a group's connected instances and the configuration pushes.
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "apiclient/client.h"
#include "driver/bll/driver.h"
#include "driver/bll/driver_instance.h"
#include "driver/bll/wait_done.h"
#include "kit/entitys/common.h"
#include "kit/errors/errors.h"
#include "kit/errors/format.h"
#include "kit/sync/executor.h"

namespace drvsvc::bll {

using entity::DriverInstanceConfig;
using entity::DriverInstanceSchema;
using entity::TableSchema;
using kit::contextx::Context;
using Configs = std::map<std::string, DriverInstanceConfig>;

namespace {

// Only the "one" and "cluster" run modes count as a group's main instance, both for choosing the
// group device here and for the instance that Debug and HttpProxy relay to.
bool IsMain(const DriverInstanceSchema& inst) {
  return inst.runMode == "one" || inst.runMode == "cluster";
}

// The group's device: that of the last "one" or "cluster" instance; null without one.
nlohmann::json GroupDevice(const std::vector<DriverInstanceSchema>& instances) {
  // This starts as JSON null, and each main instance overwrites it in list order. So with main
  // instances A then B, B's device is used, and a group with no main instance gets null.
  nlohmann::json device;
  for (const auto& inst : instances)
    if (IsMain(inst)) device = inst.device;
  return device;
}

// The device is passed apart from inst because distribute has already copied the group device into
// each connected instance. Disabled instances are given an empty table list here, which takes all
// their tables away.
DriverInstanceConfig ConfigOf(const DriverInstanceSchema& inst, const nlohmann::json& device,
                              std::vector<TableSchema> tables) {
  return {inst.id, inst.name, inst.driverType, device, std::move(tables)};
}

// A failed push of instance id (130010031, data {id}).
std::exception_ptr PushFailure(const std::string& id, const std::exception_ptr& cause) {
  return std::make_exception_ptr(kit::errors::New400ErrResponse(
      130010031, nlohmann::json{{"id", id}}, "执行实例 %s 重载错误,%s", id, kit::entitys::ErrorText(cause)));
}

// The pushes of one reload in flight side by side, as reloadData runs them: the first failure
// ends the others' waits and is the outcome, which the last push to end hands on.
class PushJoin {
 public:
  // The child Context is cancelled on the first failure or at the end without touching the
  // caller's ctx. left_ starts at the number of pushes, and each push must call One exactly once.
  PushJoin(const Context& ctx, std::size_t count, Driver::ReloadDone done)
      : child_(kit::contextx::WithCancel(ctx)), left_(count), done_(std::move(done)) {}

  const Context& Ctx() const { return child_.ctx; }

  void One(std::exception_ptr err) {
    bool first = false, last = false;
    {
      std::lock_guard lk(mu_);
      // Only the first failure is kept and becomes the outcome; later failures still count down
      // but are dropped.
      if (err && !err_) {
        err_ = std::move(err);
        first = true;
      }
      // The decrement happens under the lock, so exactly one call sees zero and delivers the
      // outcome.
      last = --left_ == 0;
    }
    // The other pushes' waits end here, and may end the join from within.
    if (first || last) child_.cancel();
    // done is moved out before it is called, so the join no longer holds it once it has run.
    if (last) {
      auto done = std::move(done_);
      done(err_);
    }
  }

 private:
  kit::contextx::WithCancelResult child_;
  std::mutex mu_;
  std::size_t left_;
  std::exception_ptr err_;
  Driver::ReloadDone done_;
};

// With no configs, done gets success at once. Otherwise the join is shared by every push callback,
// so it outlives this function until the last push answers.
void PushAllThen(Driver& drv, const Context& ctx, const std::string& projectId, const Configs& configs,
                 Driver::ReloadDone done) {
  if (configs.empty()) {
    done(nullptr);
    return;
  }
  auto join = std::make_shared<PushJoin>(ctx, configs.size(), std::move(done));
  for (const auto& [id, config] : configs) {
    std::string doc;
    try {
      doc = entity::Encode(config);
    } catch (...) {
      // A config that fails to encode is never sent, but it still counts as one finished push, so
      // the countdown reaches zero.
      join->One(PushFailure(id, std::current_exception()));
      continue;
    }
    // Each push waits on the join's child Context, so the first failure also ends the waits of the
    // pushes still running.
    drv.GrpcStartThen(join->Ctx(), projectId, id, std::move(doc), [join, id](std::exception_ptr err) {
      join->One(err ? PushFailure(id, err) : nullptr);
    });
  }
}

}  // namespace

// Only the addresses of the collaborators are stored. The caller must keep instances, apiClient,
// cron and the pointed-to objects alive as long as the Driver.
std::unique_ptr<Driver> NewDriver(DriverInstanceBase& instances,
                                  interfaces::DataAquisitionClient* cacheCli,
                                  apiclient::Client& apiClient, kit::cron::CustomCron& cron,
                                  DriverCatalogue* catalogue, DriverInstruct* instructs,
                                  DriverInstructLog* reports, kit::redisdb::Client* redis) {
  auto d = std::make_unique<Driver>();
  d->DriverInstanceBaseBll = &instances;
  d->CacheCli = cacheCli;
  d->ApiClient = &apiClient;
  d->Cron = &cron;
  d->Catalogue = catalogue;
  d->DriverInstructBll = instructs;
  d->DriverInstructLogBll = reports;
  d->RedisCli = redis;
  return d;
}

std::optional<std::string> Driver::ServingInstance(const std::string& projectId,
                                                   const std::string& tableId) const {
  // The key is keyFormat filled with the project and table ids, as written by all and loadBalance.
  // This gives nullopt for a table that no distribution has assigned yet.
  return srvIdConfig.Load(kit::errors::detail::Format(keyFormat, projectId, tableId));
}

void Driver::recordStartFailure(const std::string& loc, const std::string& projectId,
                                const std::string& driverType, const std::exception_ptr& err) {
  // Only reloads tagged "grpc" record failures. Reloads started by reload or reloadData pass ""
  // and leave the error list alone.
  if (loc != "grpc") return;
  // Only this project's services: another project's drivers must not see its failures.
  ::driver::Error e;
  e.set_code(::driver::Error_ErrorCode_Start);
  e.set_message(kit::entitys::ErrorText(err));
  // The Start error goes to every service of this project with the same driver type, not just the
  // group's instances.
  const auto ids = Service.ServiceIdsOf(projectId, driverType);
  for (const auto& serviceId : ids) Error.Set(projectId, serviceId, e);
  // A driver that left meanwhile has already dropped its list (the stream's end does), so what
  // was just set for it would stay for good.
  const auto still = Service.Connected(projectId, ids);
  for (const auto& serviceId : ids)
    if (!still.contains(serviceId)) Error.Delete(projectId, serviceId);
}

void Driver::Reload(const Context& ctx, const std::string& loc, const std::string& projectId,
                    const std::string& groupId) {
  // This blocks the caller until the flight, or the merged reload it joined, reports an outcome.
  WaitDone([&](auto done) { ReloadThen(ctx, loc, projectId, groupId, std::move(done)); });
}

void Driver::ReloadThen(const Context& ctx, const std::string& loc, const std::string& projectId,
                        const std::string& groupId, ReloadDone done) {
  // A request made while the group's flight is running joins the pending reload, which
  // mergedReload later runs on a lane.
  reloadFlights.Request(
      {projectId, groupId}, ctx, loc, std::move(done),
      [&](ReloadDone finish) { reloadGroup(ctx, loc, projectId, groupId, std::move(finish)); },
      mergedReload(projectId, groupId));
}

void Driver::reloadGroup(const Context& ctx, const std::string& loc, const std::string& projectId,
                         const std::string& groupId, ReloadDone done) {
  std::vector<DriverInstanceSchema> instances;
  try {
    instances = DriverInstanceBaseBll->QueryInstance(ctx, projectId, groupId);
  } catch (...) {
    done(std::current_exception());
    return;
  }
  const auto device = GroupDevice(instances);
  // The driver type comes from the first instance, or is empty when there are none. The table
  // query still runs with it before the emptiness check throws.
  const std::string driverType = instances.empty() ? std::string() : instances.front().driverType;
  Configs configs;
  try {
    auto tables = query(ctx, projectId, driverType, groupId);
    // autoReload is called before the empty-group check, so it sees empty groups as well.
    autoReload(projectId, groupId, instances, tables);
    if (instances.empty()) throw kit::errors::New400Response(130010014, "查询的可用驱动实例列表都为空");
    configs = distribute(projectId, std::move(instances), device, tables);
  } catch (...) {
    auto err = std::current_exception();
    // A failure in the setup steps is recorded the same way as a failed push and then handed to
    // done.
    recordStartFailure(loc, projectId, driverType, err);
    done(err);
    return;
  }
  PushAllThen(*this, ctx, projectId, configs,
              [this, loc, projectId, driverType, done = std::move(done)](std::exception_ptr err) {
                if (err) recordStartFailure(loc, projectId, driverType, err);
                done(std::move(err));
              });
}

ReloadFlights::Later Driver::mergedReload(const std::string& projectId, const std::string& groupId) {
  return [this, projectId, groupId](const std::string& loc, ReloadDone finish) {
    // On the thread that ended the flight before it (a stream's callback, a deadline): the
    // reading and sending go to the push lane. Its requests' callers may have gone meanwhile, so
    // it is bounded as every push without a caller is.
    auto task = [this, projectId, groupId, loc, finish] {
      // The merged reload gets its own deadline derived from Lifetime, because the Contexts of the
      // requests it answers may already have ended.
      auto [ctx, cancel] = kit::contextx::WithTimeout(Lifetime, ServiceTimeout());
      reloadGroup(ctx, loc, projectId, groupId, [cancel = cancel, finish](std::exception_ptr err) {
        // Calling cancel when the reload ends releases the timeout, whatever the outcome was.
        cancel();
        finish(std::move(err));
      });
    };
    // The push lane is used when there is one, with Executor as the fallback.
    const auto& lane = Pushes ? Pushes : Executor;
    if (!lane) {
      task();  // no lane at all (a Driver of a test): on this thread
      return;
    }
    // A refused task still answers finish, with the lane's name and whether it was stopped or
    // full, so the merged requests are not left waiting.
    if (!lane->Submit(task))
      finish(std::make_exception_ptr(std::runtime_error(lane->Name() + (lane->Stopped() ? " is stopped" : " is full"))));
  };
}

std::vector<TableSchema> Driver::query(const Context& ctx, const std::string& projectId,
                                       const std::string& driverType, const std::string& groupId) {
  std::vector<TableSchema> tables;
  try {
    nlohmann::json raw;
    ApiClient->QueryTableSchemaDeviceByDriverAndGroup(ctx, projectId, driverType, groupId, &raw);
    // An answer that is not an array gives an empty table list, not an error.
    if (raw.is_array())
      for (const auto& t : raw) tables.push_back(entity::TableSchemaFromJSON(t));
  } catch (...) {
    throw kit::errors::Wrap400Err(std::current_exception(), 130010019);
  }
  for (auto& t : tables) {
    if (!t.devices) continue;
    // Only devices that are disabled or off are removed. A table whose devices are all removed is
    // kept and still distributed.
    std::erase_if(*t.devices, [](const auto& r) { return r.disable || r.off; });
  }
  return tables;
}

// These instances come from the caller and are not reread. The reload still goes through the
// group's flight, but any request merged behind it rereads the group through mergedReload.
void Driver::reload(const Context& ctx, const std::string& projectId,
                    std::vector<DriverInstanceSchema> instances, const nlohmann::json& device,
                    const std::vector<TableSchema>& tables) {
  if (instances.empty())
    throw kit::errors::New400Response(130010014, "查询的可用驱动实例列表都为空");
  const std::string groupId = instances.front().groupId;
  WaitDone([&](auto done) {
    reloadFlights.Request(
        {projectId, groupId}, ctx, "", std::move(done),
        [&](ReloadDone finish) {
          Configs configs;
          try {
            configs = distribute(projectId, std::move(instances), device, tables);
          } catch (...) {
            finish(std::current_exception());
            return;
          }
          PushAllThen(*this, ctx, projectId, configs, std::move(finish));
        },
        mergedReload(projectId, groupId));
  });
}

// Instances that are not connected get no config. For example, with A enabled and connected, B
// disabled and connected, and C not connected, A gets tables by mode, B gets an empty list, and C
// is skipped.
Configs Driver::distribute(const std::string& projectId, std::vector<DriverInstanceSchema> instances,
                           const nlohmann::json& device, const std::vector<TableSchema>& tables) {
  std::vector<std::string> ids;
  ids.reserve(instances.size());
  for (const auto& inst : instances) ids.push_back(inst.id);
  const auto connected = Service.Connected(projectId, ids);
  std::vector<DriverInstanceSchema> enabled, disabled;
  for (auto& inst : instances) {
    if (!connected.contains(inst.id)) continue;
    inst.device = device;
    (inst.disable.value_or(false) ? disabled : enabled).push_back(inst);
  }
  if (enabled.empty() && disabled.empty())
    throw kit::errors::New400Response(130010014, "查询的可用驱动实例列表都为空");

  // This cannot be reached with an empty list, because no instance could then be connected and the
  // check above throws. The mode is the first instance's, even if that instance is not connected.
  const std::string mode = instances.front().distributed;
  Configs configs;
  if (mode == "all") {
    configs = all(projectId, enabled, tables);
  } else if (mode != "customized") {
    // Any mode other than "all" and "customized" means load balancing. With "customized", enabled
    // instances get no config entry at all.
    configs = loadBalance(projectId, enabled, tables);
  }
  for (const auto& inst : disabled) configs[inst.id] = ConfigOf(inst, device, {});
  return configs;
}

// Every enabled instance gets every table. Each table's serving instance is overwritten in turn,
// so the last enabled instance is the one recorded.
Configs Driver::all(const std::string& projectId, const std::vector<DriverInstanceSchema>& enabled,
                    const std::vector<TableSchema>& tables) {
  Configs configs;
  for (const auto& inst : enabled) {
    configs[inst.id] = ConfigOf(inst, inst.device, tables);
    for (const auto& t : tables) srvIdConfig.Store(kit::errors::detail::Format(keyFormat, projectId, t.id), inst.id);
  }
  return configs;
}

Configs Driver::loadBalance(const std::string& projectId,
                            const std::vector<DriverInstanceSchema>& enabled,
                            const std::vector<TableSchema>& tables) {
  Configs configs;
  // For example, n=3 and l=7 gives q=2 and the slices [0,2), [2,4) and [4,7), with the remainder
  // going to the last instance. n=4 and l=2 gives [0,1), [1,2), then two empty slices.
  const std::size_t n = enabled.size(), l = tables.size();
  if (n == 0) return configs;
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t begin = 0, end = 0;
    if (n < l) {
      const std::size_t q = l / n;
      begin = j * q;
      end = j + 1 == n ? l : begin + q;
    } else if (j < l) {
      begin = j;
      end = j + 1;
    }
    // An instance with an empty slice still gets a config, with no tables.
    std::vector<TableSchema> mine(tables.begin() + begin, tables.begin() + end);
    for (const auto& t : mine)
      srvIdConfig.Store(kit::errors::detail::Format(keyFormat, projectId, t.id), enabled[j].id);
    configs[enabled[j].id] = ConfigOf(enabled[j], enabled[j].device, std::move(mine));
  }
  return configs;
}

void Driver::reloadData(const Context& ctx, const std::string& projectId, const Configs& configs) {
  // These pushes run outside the group's flight, so they are not merged with reloads or held back
  // by them.
  WaitDone([&](auto done) { PushAllThen(*this, ctx, projectId, configs, std::move(done)); });
}

}  // namespace drvsvc::bll
