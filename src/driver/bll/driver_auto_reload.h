// The automatic reload of a group: a cron job that compares the group's tables and device
// settings with the last pushed ones and pushes again when they changed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/entity/driver_instance.h"
#include "driver/entity/driver_instance_config.h"

namespace drvsvc::bll {

class Driver;

class AutoReloadRunning {
 public:
  // Replaces the group's job: removes the old entry and, when the group's main instance asks for
  // it, adds one with fresh snapshots. Throws on settings that do not decode or a bad expression
  // (the group is then left without a job).
  void autoReload(Driver& d, const std::string& projectId, const std::string& groupId,
                  const std::vector<entity::DriverInstanceSchema>& instances,
                  const std::vector<entity::TableSchema>& tables);

  static bool diff(const std::vector<entity::TableSchema>& oldTables,
                   const std::vector<entity::TableSchema>& newTables);
  static bool diffDevice(const entity::DeviceSchema& oldDevice,
                         const entity::DeviceSchema& newDevice);

  std::int64_t Entry() {
    std::lock_guard lk(lock);
    return EntryID;
  }

 private:
  std::mutex lock;  // held while the job is replaced, so that one group has one entry
  std::int64_t EntryID = 0;
};

}  // namespace drvsvc::bll
