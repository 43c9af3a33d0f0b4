/*
 * Implements the driver-instance operations on top of the store model and the operation service.
 * Create and Replace validate the run mode and distribution pair with CheckRunMode and give a
 * "node" row an empty distribution before storing it. Update takes any missing half of the pair
 * from the stored row, and it drops the boolean flags the body did not set. Get adds the platform
 * user to the instance; Query, when asked, adds each container's state, matched by container name.
 * The group queries build their options with GroupQuery; two of them go through this class's
 * Query, which returns the store result unchanged because they project no "state".
 */
#include "driver/bll/driver_instance.h"

#include <map>

#include "kit/entitys/user.h"
#include "kit/errors/errors.h"
#include "kit/logger/logger.h"
#include "kit/util/ids/ids.h"

namespace drvsvc::bll {

namespace {

namespace errors = kit::errors;
using entity::DriverInstanceSchema;
using nlohmann::json;

// These are the two modes that must also name a distribution; "node" is checked only by its run
// mode.
bool IsMainMode(const std::string& runMode) { return runMode == "one" || runMode == "cluster"; }

// The run mode and distribution rules of a create, on the values the instance will have.
void CheckRunMode(const std::string& runMode, const std::string& distributed) {
  // The run mode is checked first, so a pair that is wrong in both halves reports only the run
  // mode. Example: ("node", "") passes, while ("one", "") fails with 130030010 on the field
  // "distributed".
  if (runMode != "one" && runMode != "cluster" && runMode != "node")
    throw errors::NewResponseWithField(400, "runMode", 130030009, json::object(), "运行模式不是[One,Cluster,node]之一");
  if (IsMainMode(runMode) && distributed != "all" && distributed != "average" && distributed != "customized")
    throw errors::NewResponseWithField(400, "distributed", 130030010, json::object(),
                                       "分配方式不是[all,average,customized]之一");
}

// A node spreads no tables of its own: without a distribution it is stored with an empty one, as
// the column allows no null.
void NodeDistribution(const std::string& runMode, entity::DriverInstance& row) {
  // Only an unset distribution is filled, so a node row that already carries one keeps it.
  if (runMode == "node" && !row.Distributed) row.Distributed.emplace();
}

// Both group queries throw this error when the filter matches no row.
errors::ResponseError NoInstance() { return errors::New400Response(130030027, "未查到对应的驱动实例"); }

// Each top-level filter key is copied unchanged, so a nested operator such as {"$ne": "node"}
// reaches the store as written. Each column becomes a projection entry with the value 1.
gormdb::QueryOption GroupQuery(json filter, std::initializer_list<const char*> columns) {
  gormdb::QueryOption q;
  for (auto it = filter.begin(); it != filter.end(); ++it) q.Filter[it.key()] = it.value();
  for (const char* c : columns) q.Project[c] = 1;
  return q;
}

}  // namespace

void DriverInstanceBase::Create(const Context& ctx, const std::string& project, const std::string& userId,
                                DriverInstanceSchema& form) const {
  // The ids are written into the caller's form before any check, so the form keeps the generated
  // ids even when a later check throws.
  if (form.id.empty()) form.id = kit::ids::NewObjectID();
  if (form.groupId.empty()) form.groupId = kit::ids::NewObjectID();
  if (form.driverType.empty())
    throw errors::NewResponseWithField(400, "driverType", 130030008, json::object(), "驱动类型不能为空");
  CheckRunMode(form.runMode, form.distributed);
  // The id and name checks see the id that may have just been generated; their failures propagate
  // and nothing is stored.
  DriverInstanceModel->CheckID(ctx, project, form.id);
  DriverInstanceModel->CheckName(ctx, project, form.id, form.name);
  // Any user the form carried is replaced by one that holds only userId.
  form.user = std::make_shared<kit::entitys::UserSchema>();
  form.user->id = userId;
  entity::DriverInstance row = form.ToEntity();
  // This is applied to the converted row, so the empty distribution goes to the store and never
  // appears in the form.
  NodeDistribution(form.runMode, row);
  DriverInstanceModel->Create(ctx, project, &row);
}

void DriverInstanceBase::Update(const Context& ctx, const std::string& project, const std::string& id,
                                const DriverInstanceSchema& form) const {
  // The copy lets the path id override the body's id without changing the caller's form.
  DriverInstanceSchema copy = form;
  copy.id = id;
  if (!copy.name.empty()) DriverInstanceModel->CheckName(ctx, project, id, copy.name);
  // An update that leaves out the run mode or the distribution keeps the stored one; the pair
  // that results must still be valid, or a group could lose its main instance. Nothing changes
  // for an id that has no row, so there is nothing to check then.
  std::string runMode = copy.runMode, distributed = copy.distributed;
  // The check stays on when the body gives both values. Example: the body gives runMode "one" and
  // the stored distribution is "all", so ("one", "all") passes. If the stored row is a node with
  // no distribution, ("one", "") fails with 130030010.
  bool check = true;
  if (runMode.empty() || distributed.empty()) {
    entity::DriverInstance stored = DriverInstanceModel->Get(ctx, project, id);
    check = !stored.ID.empty();
    if (runMode.empty()) runMode = stored.RunMode;
    // A stored row with no distribution counts as "", which fails the check for "one" and
    // "cluster".
    if (distributed.empty()) distributed = stored.Distributed.value_or("");
  }
  if (check) CheckRunMode(runMode, distributed);
  entity::DriverInstance row = copy.ToEntity();
  // The conversion sets both flags to false when the form leaves them out; an update writes only
  // what its body names, so a disabled instance is not enabled by a change of its name.
  if (!copy.disable) row.Disable.reset();
  if (!copy.isDriverTemplate) row.IsDriverTemplate.reset();
  DriverInstanceModel->Update(ctx, project, id, row);
}

// Unlike Update, nothing is read from the stored row, so the body must carry a valid pair. A
// "node" body gets the same empty distribution as in Create.
void DriverInstanceBase::Replace(const Context& ctx, const std::string& project, const std::string& id,
                                 const DriverInstanceSchema& form) const {
  DriverInstanceSchema copy = form;
  copy.id = id;
  if (!copy.name.empty()) DriverInstanceModel->CheckName(ctx, project, id, copy.name);
  CheckRunMode(copy.runMode, copy.distributed);
  entity::DriverInstance row = copy.ToEntity();
  NodeDistribution(copy.runMode, row);
  DriverInstanceModel->Replace(ctx, project, id, row);
}

DriverInstanceSchema DriverInstanceBase::Get(const Context& ctx, const std::string& project,
                                             const std::string& id) const {
  entity::DriverInstance row = DriverInstanceModel->Get(ctx, project, id);
  // The check runs before the user lookup, so an unknown id never reaches the platform.
  if (row.ID.empty()) throw errors::ErrNotFound;
  DriverInstanceSchema form;
  form.FromEntity(&row);
  if (row.UserID && !row.UserID->empty()) {
    auto user = std::make_shared<kit::entitys::UserSchema>();
    try {
      DriverInstanceModel->GrpcClient->GetUser(ctx, project, *row.UserID, user.get());
    } catch (...) {
      // Any failure of the lookup, whatever its type, is rethrown as a 400 error with 130030020.
      throw errors::Wrap400Err(std::current_exception(), 130030020);
    }
    form.user = std::move(user);
  } else {
    // The user is cleared when the row has no user id, so a user that FromEntity might have filled
    // is not returned.
    form.user.reset();
  }
  return form;
}

std::pair<std::int64_t, std::vector<DriverInstanceSchema>> DriverInstanceBase::Query(const Context& ctx,
                                                                                     const std::string& project,
                                                                                     gormdb::QueryOption query) const {
  bool withState = false;
  if (auto it = query.Project.find("state"); it != query.Project.end()) {
    // The key is removed whatever its value, so the store never sees it. Only a number equal to 1
    // turns on the state join: "1" as a string or true only removes the key.
    withState = it->second.is_number() && it->second == 1;
    query.Project.erase(it);
  }
  auto result = DriverInstanceModel->Query(ctx, project, std::move(query));
  if (!withState) return result;

  // The operation service is called once per page, not once per instance, and its failures
  // propagate.
  ServiceInfo containers = operation_.QueryServices();
  kit::logger::WithContext(ctx).Infof("容器状态列表:%+v", containers);
  std::map<std::string, const ServiceJson*> byName;
  // emplace keeps the first service of each name. The stored pointers point into containers, which
  // outlives the loop.
  for (const auto& c : containers.services) byName.emplace(c.name, &c);
  for (DriverInstanceSchema& form : result.second) {
    std::string name = ContainerName(containers.runEnv, project, form.id, form.driverType, form.name);
    kit::logger::WithContext(ctx).Infof("driverInstanceSchemas:%+v name:%s", form, name);
    if (auto found = byName.find(name); found != byName.end()) {
      form.state = found->second->state;
      form.version = found->second->version;
    } else {
      form.state = "none";
      form.version = "v4.0.0";
    }
  }
  return result;
}

void DriverInstanceBase::Delete(const Context& ctx, const std::string& project, const std::string& id) const {
  // The lookup comes first, so an unknown id throws before anything is deleted. The driver type
  // for the removal comes from the stored row, not from the caller.
  entity::DriverInstance row = DriverInstanceModel->Get(ctx, project, id);
  if (row.ID.empty()) throw errors::ErrNotFound;
  DriverInstanceModel->DB->DeleteByID(ctx, project, std::string(entity::DriverInstanceTable), id);
  operation_.DeleteDriver(project, row.ID, row.DriverType);
}

std::vector<DriverInstanceSchema> DriverInstanceBase::QueryInstance(const Context& ctx, const std::string& project,
                                                                    const std::string& groupId) const {
  // This calls the store's Query directly, so no container state is joined. It is the only group
  // query that projects runMode.
  auto q = GroupQuery({{"groupId", groupId}}, {"id", "name", "device", "runMode", "driverType", "groupId",
                                                "distributed", "disable", "autoReload"});
  auto [count, forms] = DriverInstanceModel->Query(ctx, project, std::move(q));
  (void)count;
  if (forms.empty()) throw NoInstance();
  return std::move(forms);
}

std::vector<DriverInstanceSchema> DriverInstanceBase::QueryOneOrClusterInstance(const Context& ctx,
                                                                                const std::string& project,
                                                                                const std::string& groupId) const {
  // It excludes "node" rows; of the run modes Create accepts, that leaves "one" and "cluster".
  auto q = GroupQuery({{"groupId", groupId}, {"runMode", {{"$ne", "node"}}}},
                      {"id", "name", "device", "driverType", "groupId", "distributed", "disable", "autoReload"});
  auto [count, forms] = Query(ctx, project, std::move(q));
  (void)count;
  if (forms.empty()) throw NoInstance();
  return std::move(forms);
}

std::vector<std::string> DriverInstanceBase::QueryDisabledInstance(const std::string& project,
                                                                   const std::string& groupId) const {
  auto q = GroupQuery({{"groupId", groupId}, {"disable", true}},
                      {"id", "name", "device", "groupId", "distributed", "autoReload"});
  // It runs with a background context, so no caller deadline applies. An empty result is returned
  // as an empty list, not as 130030027.
  auto [count, forms] = Query(Context::Background(), project, std::move(q));
  (void)count;
  std::vector<std::string> ids;
  ids.reserve(forms.size());
  for (const auto& f : forms) ids.push_back(f.id);
  return ids;
}

}  // namespace drvsvc::bll
