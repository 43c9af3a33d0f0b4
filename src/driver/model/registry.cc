/*
 * Lookups and removals of the connected-driver registry, and the per-service error lists. Lookups
 * take the registry's lock shared and hand out shared pointers, so a caller can keep using a
 * service that is removed meanwhile. Removals take the lock exclusively and drop a project's map
 * once its last service leaves. DriverError has a mutex of its own and hands lists out by draining
 * them.
 */
#include "driver/model/registry.h"

#include <mutex>

namespace drvsvc::model {

// A function-local static is built once, on the first call; each throw copies it.
const kit::errors::ResponseError& ErrServiceNotFound() {
  static const kit::errors::ResponseError err =
      kit::errors::New400Response(130010012, "未找到运行的驱动服务");
  return err;
}

Service::Service(metadata::MetaData meta) : Meta(std::move(meta)) {}

// Compares addresses across all seven slots: the same stream object counts, an equal one does not.
// The shared lock keeps AddStream from swapping a slot during the check.
bool Service::Holds(const StreamBase& stream) const {
  std::shared_lock lk(lock_);
  return std::apply([&](const auto&... lane) { return ((lane.stream.get() == &stream) || ...); },
                    lanes_);
}

// Takes no lock; every caller holds lock_. Null when either the project or the service id is
// missing.
std::shared_ptr<Service> DriverService::Find(const std::string& projectId,
                                             const std::string& serviceId) const {
  auto p = services_.find(projectId);
  if (p == services_.end()) return nullptr;
  auto s = p->second.find(serviceId);
  if (s == p->second.end()) return nullptr;
  return s->second;
}

std::shared_ptr<Service> DriverService::GetServiceById(const std::string& projectId,
                                                       const std::string& serviceId) const {
  std::shared_lock lk(lock_);
  if (auto svc = Find(projectId, serviceId)) return svc;
  throw ErrServiceNotFound();
}

// Projects are walked in std::map order, so with the id present in projects "a" and "b" the
// service of "a" is returned.
std::shared_ptr<Service> DriverService::GetServiceByIdInAnyProject(
    const std::string& serviceId) const {
  std::shared_lock lk(lock_);
  for (const auto& [project, services] : services_) {
    if (auto s = services.find(serviceId); s != services.end()) return s->second;
  }
  throw ErrServiceNotFound();
}

// The services of a project sit in an unordered_map, so which of two services with the same driver
// comes back is not fixed.
std::shared_ptr<Service> DriverService::GetService(const std::string& projectId,
                                                   const std::string& driverId) const {
  std::shared_lock lk(lock_);
  if (auto p = services_.find(projectId); p != services_.end()) {
    for (const auto& [id, svc] : p->second) {
      if (svc->Meta.DriverId == driverId) return svc;
    }
  }
  throw ErrServiceNotFound();
}

// One entry per service, so two services of one driver give two entries with the same DriverId.
std::vector<entity::Driver> DriverService::Drivers(const std::string& projectId) const {
  std::vector<entity::Driver> out;
  std::shared_lock lk(lock_);
  if (auto p = services_.find(projectId); p != services_.end()) {
    out.reserve(p->second.size());
    for (const auto& [id, svc] : p->second)
      out.push_back({svc->Meta.DriverId, svc->Meta.DriverName});
  }
  return out;
}

// Copies keys and shared pointers only; the Service objects are shared with the registry.
std::map<ServiceKey, std::shared_ptr<Service>> DriverService::ServiceMap() const {
  std::map<ServiceKey, std::shared_ptr<Service>> out;
  std::shared_lock lk(lock_);
  for (const auto& [project, services] : services_) {
    for (const auto& [id, svc] : services) out.emplace(ServiceKey{project, id}, svc);
  }
  return out;
}

std::unordered_set<std::string> DriverService::Connected(const std::string& projectId,
                                                         const std::vector<std::string>& ids) const {
  std::unordered_set<std::string> out;
  std::shared_lock lk(lock_);
  auto p = services_.find(projectId);
  if (p == services_.end()) return out;
  // Duplicates in ids collapse into one entry of the set.
  for (const auto& id : ids)
    if (p->second.contains(id)) out.insert(id);
  return out;
}

std::vector<std::string> DriverService::ServiceIdsOf(const std::string& projectId,
                                                     const std::string& driverId) const {
  std::vector<std::string> out;
  std::shared_lock lk(lock_);
  if (auto p = services_.find(projectId); p != services_.end()) {
    for (const auto& [id, svc] : p->second)
      if (svc->Meta.DriverId == driverId) out.push_back(id);
  }
  return out;
}

// Sorted by project id; within a project, in hash order.
std::vector<ServiceKey> DriverService::Services() const {
  std::vector<ServiceKey> out;
  std::shared_lock lk(lock_);
  for (const auto& [project, services] : services_) {
    for (const auto& [id, svc] : services) out.push_back({project, id});
  }
  return out;
}

void DriverService::DeleteService(const std::string& projectId, const std::string& serviceId) {
  // Locals are destroyed in reverse order, so lk unlocks before gone releases the service.
  std::shared_ptr<Service> gone;  // let go after the lock: its streams may hold the last contexts
  std::unique_lock lk(lock_);
  auto p = services_.find(projectId);
  if (p == services_.end()) return;
  auto s = p->second.find(serviceId);
  if (s == p->second.end()) return;
  gone = std::move(s->second);
  p->second.erase(s);
  // Keeps services_ free of empty project maps.
  if (p->second.empty()) services_.erase(p);
}

bool DriverService::DeleteService(const std::string& projectId, const std::string& serviceId,
                                  const StreamBase& ended) {
  std::shared_ptr<Service> gone;  // as above
  std::unique_lock lk(lock_);
  auto p = services_.find(projectId);
  if (p == services_.end()) return false;
  auto s = p->second.find(serviceId);
  // Holds takes the service's lock while the registry's is held, which is the lock order the
  // registry keeps.
  if (s == p->second.end() || !s->second->Holds(ended)) return false;
  gone = std::move(s->second);
  p->second.erase(s);
  if (p->second.empty()) services_.erase(p);
  return true;
}

void DriverError::Set(const std::string& projectId, const std::string& serviceId,
                      ::driver::Error err) {
  std::lock_guard lk(lock_);
  // operator[] makes the list on a service's first error.
  errors_[ServiceKey{projectId, serviceId}].push_back(std::move(err));
}

std::vector<::driver::Error> DriverError::Get(const std::string& projectId,
                                              const std::string& serviceId) {
  std::lock_guard lk(lock_);
  auto it = errors_.find(ServiceKey{projectId, serviceId});
  if (it == errors_.end()) return {};
  // Two Sets then a Get return both errors; a second Get returns none. The key stays until Delete.
  return std::exchange(it->second, {});
}

void DriverError::Delete(const std::string& projectId, const std::string& serviceId) {
  std::lock_guard lk(lock_);
  // Erasing an absent key does nothing.
  errors_.erase(ServiceKey{projectId, serviceId});
}

}  // namespace drvsvc::model
