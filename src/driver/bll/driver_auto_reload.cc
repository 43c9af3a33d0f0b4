/*
 * Keeps one cron job per project group that reloads the driver when its stored configuration
 * drifts. Driver::autoReload finds or creates the group's AutoReloadRunning, whose autoReload
 * swaps the cron entry under its lock and schedules a Job with snapshots of the instances, device
 * and tables. On each tick the Job reads fresh instances and tables, compares them with diffDevice
 * and diff through the JSON helpers, and calls the driver's reload only when something changed.
 */
#include "driver/bll/driver_auto_reload.h"

#include <map>
#include <memory>

#include "driver/bll/driver.h"
#include "driver/bll/driver_instance.h"
#include "driver/config/config.h"
#include "kit/cron/cron.h"
#include "kit/entitys/common.h"
#include "kit/errors/errors.h"
#include "kit/logger/logger.h"

namespace drvsvc::bll {

using entity::DeviceSchema;
using entity::DriverInstanceSchema;
using entity::TableSchema;
using kit::contextx::Context;

namespace {

// Returns the last instance whose runMode is "one" or "cluster", or null when none matches;
// MainDevice then yields a null JSON value.
const DriverInstanceSchema* MainInstance(const std::vector<DriverInstanceSchema>& instances) {
  const DriverInstanceSchema* main = nullptr;
  for (const auto& inst : instances)
    if (inst.runMode == "one" || inst.runMode == "cluster") main = &inst;
  return main;
}

nlohmann::json MainDevice(const std::vector<DriverInstanceSchema>& instances) {
  const auto* main = MainInstance(instances);
  return main ? main->device : nlohmann::json();
}

size_t Size(const nlohmann::json& j) { return j.is_object() || j.is_array() ? j.size() : 0; }

// Members of the old object missing from the new one or not deeply equal; sizes differ.
bool ObjectChanged(const nlohmann::json& o, const nlohmann::json& n) {
  // Non-objects of equal Size count as unchanged, e.g. two arrays of length 3 compare equal
  // whatever they hold; only objects get a per-key deep comparison.
  if (Size(o) != Size(n)) return true;
  if (!o.is_object()) return false;
  for (const auto& [k, v] : o.items()) {
    auto it = n.find(k);
    if (it == n.end() || *it != v) return true;
  }
  return false;
}

// Keys each object element by its string field key; elements without it or with a non-string value
// are skipped, and a duplicate key keeps the later element.
std::map<std::string, nlohmann::json> IndexBy(const nlohmann::json& list, const char* key) {
  std::map<std::string, nlohmann::json> index;
  if (!list.is_array()) return index;
  for (const auto& e : list)
    if (e.is_object())
      if (auto it = e.find(key); it != e.end() && it->is_string()) index[*it] = e;
  return index;
}

bool ListChanged(const nlohmann::json& o, const nlohmann::json& n, const char* key) {
  // Sizes are taken on the raw lists, so an added or removed element counts even when it has no
  // key; entries matched by key are then compared with ObjectChanged.
  if (Size(o) != Size(n)) return true;
  auto ni = IndexBy(n, key);
  for (const auto& [id, tag] : IndexBy(o, key)) {
    auto it = ni.find(id);
    if (it == ni.end() || ObjectChanged(tag, it->second)) return true;
  }
  return false;
}

// State of one scheduled reload, shared with the cron closure so the device and table snapshots
// carry over from one tick to the next.
struct Job {
  std::string projectId, groupId;
  Driver* driver;
  std::vector<DriverInstanceSchema> instances;
  DeviceSchema device;
  std::vector<TableSchema> tables;

  void Run() {
    kit::logger::Infof("定时重载项目: %s, 实例: %s", projectId, groupId);
    auto [ctx, cancel] =
        kit::contextx::WithTimeout(driver->Lifetime, std::chrono::seconds(config::C.Service.Timeout));
    std::vector<DriverInstanceSchema> fresh;
    try {
      fresh = driver->DriverInstanceBaseBll->QueryInstance(ctx, projectId, groupId);
    } catch (...) {
      kit::logger::Errorf("定时重载项目: %s, 实例: %s 查询实例错误 %s", projectId, groupId,
                          kit::entitys::ErrorText(std::current_exception()));
      cancel();
      return;
    }
    nlohmann::json rawDevice = MainDevice(fresh);
    DeviceSchema newDevice;
    try {
      newDevice = entity::DeviceSchemaFromJSON(rawDevice);
    } catch (...) {
      kit::logger::Errorf("定时重载项目: %s, 实例: %s 实例配置解析错误 %s", projectId, groupId,
                          kit::entitys::ErrorText(std::current_exception()));
      cancel();
      return;
    }
    std::vector<TableSchema> newTables;
    try {
      // Tables are looked up with the driver type of the first stored instance, not of the freshly
      // read ones.
      newTables = driver->query(ctx, projectId, instances.front().driverType, groupId);
    } catch (...) {
      kit::logger::Errorf("定时重载项目: %s ,实例: %s 查询配置错误 %s", projectId, groupId,
                          kit::entitys::ErrorText(std::current_exception()));
      cancel();
      return;
    }
    if (!AutoReloadRunning::diffDevice(device, newDevice) &&
        !AutoReloadRunning::diff(tables, newTables)) {
      cancel();
      return;
    }
    try {
      driver->reload(ctx, projectId, instances, rawDevice, newTables);
    } catch (...) {
      kit::logger::Errorf("定时重载项目: %s ,实例: %s 重载错误 %s", projectId, groupId,
                          kit::entitys::ErrorText(std::current_exception()));
      cancel();
      return;
    }
    // Snapshots advance only after reload succeeds, so a failed reload is tried again on the next
    // tick against the same old state.
    device = std::move(newDevice);
    tables = std::move(newTables);
    cancel();
  }
};

}  // namespace

bool AutoReloadRunning::diffDevice(const DeviceSchema& o, const DeviceSchema& n) {
  return ObjectChanged(o.settings, n.settings) || ListChanged(o.tags, n.tags, "id") ||
         ListChanged(o.commands, n.commands, "name");
}

// Tables are matched by id after the vector sizes agree; for each, its device, then its device
// rows matched by id, name and device, must all be equal.
bool AutoReloadRunning::diff(const std::vector<TableSchema>& o, const std::vector<TableSchema>& n) {
  if (o.size() != n.size()) return true;
  std::map<std::string, const TableSchema*> oi, ni;
  for (const auto& t : o) oi[t.id] = &t;
  for (const auto& t : n) ni[t.id] = &t;
  for (const auto& [id, ot] : oi) {
    auto it = ni.find(id);
    if (it == ni.end()) return true;
    const auto* nt = it->second;
    if (diffDevice(ot->device, nt->device)) return true;
    // A missing devices list counts as zero rows, so null and an empty list compare equal.
    const size_t os = ot->devices ? ot->devices->size() : 0, ns = nt->devices ? nt->devices->size() : 0;
    if (os != ns) return true;
    std::map<std::string, const entity::TableDataSchemaConfig*> nr;
    if (nt->devices)
      for (const auto& r : *nt->devices) nr[r.id] = &r;
    if (!ot->devices) continue;
    for (const auto& r : *ot->devices) {
      auto rt = nr.find(r.id);
      if (rt == nr.end() || rt->second->name != r.name || diffDevice(r.device, rt->second->device))
        return true;
    }
  }
  return false;
}

void AutoReloadRunning::autoReload(Driver& d, const std::string& projectId,
                                   const std::string& groupId,
                                   const std::vector<DriverInstanceSchema>& instances,
                                   const std::vector<TableSchema>& tables) {
  // The old entry goes before any check, so a group whose main instance is now missing, disabled
  // or has auto reload off is left with no job.
  std::lock_guard lk(lock);
  if (d.Cron) d.Cron->Cron->Remove(EntryID);
  const auto* main = MainInstance(instances);
  if (!main || !main->autoReload.is_object() || main->autoReload.empty() ||
      main->disable.value_or(false)) return;
  entity::DriverInstanceAutoReload settings;
  kit::json::FromValue(main->autoReload, settings);
  if (!settings.enable || settings.cronExpression.empty()) return;
  auto job = std::make_shared<Job>(
      Job{projectId, groupId, &d, instances, entity::DeviceSchemaFromJSON(main->device), tables});
  // The closure holds the Job by shared_ptr, so the job and its snapshots live as long as the cron
  // entry does.
  EntryID = d.Cron->AddFuncExt(settings.cronExpression, [job] { job->Run(); });
}

void Driver::autoReload(const std::string& projectId, const std::string& groupId,
                        const std::vector<DriverInstanceSchema>& instances,
                        const std::vector<TableSchema>& tables) {
  // One AutoReloadRunning per "project/group" key, created on first use and then reused, so its
  // lock orders every replacement of that group's entry.
  auto running = AutoReloadConfig.LoadOrStore(projectId + "/" + groupId,
                                              [] { return std::make_shared<AutoReloadRunning>(); });
  try {
    running->autoReload(*this, projectId, groupId, instances, tables);
  } catch (...) {
    throw kit::errors::Wrap400Err(std::current_exception(), 130010050);
  }
}

}  // namespace drvsvc::bll
