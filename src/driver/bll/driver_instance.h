// The business operations on driver instances: validation on create, the containers' states
// from the operation service on request, removal of the driver's container on delete, and the
// group queries of the driver operations.
//
//   bll::DriverInstanceBase instances(store, bll::OperationService(config::C.Operation));
//   instances.Create(ctx, project, userId, form);   // fills form.id and form.groupId when empty
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/bll/operation.h"
#include "driver/entity/driver_instance.h"
#include "driver/model/driver_instance.h"
#include "kit/contextx/context.h"
#include "store/gormdb/query/query.h"

namespace drvsvc::bll {

using kit::contextx::Context;

class DriverInstanceBase {
 public:
  DriverInstanceBase(std::shared_ptr<model::DriverInstance> store, OperationService operation)
      : DriverInstanceModel(std::move(store)), operation_(std::move(operation)) {}

  // In this order: a new id and a new group id where empty (written into form), driver type
  // (130030008), run mode one of "one", "cluster", "node" (130030009), for "one" and "cluster" a
  // distribution of "all", "average", "customized" (130030010), the id and name checks, then the
  // form with the user's id is stored.
  void Create(const Context& ctx, const std::string& project, const std::string& userId,
              entity::DriverInstanceSchema& form) const;
  // The form under id: a non-empty name is checked; the run mode and distribution follow the
  // rules of Create, taken from the stored row where the update leaves them out. Update writes
  // the columns the form sets, Replace all of them.
  void Update(const Context& ctx, const std::string& project, const std::string& id,
              const entity::DriverInstanceSchema& form) const;
  void Replace(const Context& ctx, const std::string& project, const std::string& id,
               const entity::DriverInstanceSchema& form) const;
  // The instance with its whole platform user (130030020 when the user cannot be read); an
  // unknown id is ErrNotFound.
  entity::DriverInstanceSchema Get(const Context& ctx, const std::string& project, const std::string& id) const;
  // The store's query; a projection key "state" is taken out, and when it is the number 1 each
  // form gets its container's state and version ("none" and "v4.0.0" without a container).
  // Failures of the container-state call: kInstanceQueryCodes.
  std::pair<std::int64_t, std::vector<entity::DriverInstanceSchema>> Query(const Context& ctx,
                                                                            const std::string& project,
                                                                            gormdb::QueryOption query) const;
  // Deletes the row, then asks the operation service to remove the driver; the row stays deleted
  // when that fails (kInstanceDeleteCodes). An unknown id is ErrNotFound and removes nothing.
  void Delete(const Context& ctx, const std::string& project, const std::string& id) const;

  // The group's instances with the settings a configuration push needs; none: 130030027.
  std::vector<entity::DriverInstanceSchema> QueryInstance(const Context& ctx, const std::string& project,
                                                          const std::string& groupId) const;
  // The group's "one" or "cluster" instance(s); none: 130030027.
  std::vector<entity::DriverInstanceSchema> QueryOneOrClusterInstance(const Context& ctx, const std::string& project,
                                                                      const std::string& groupId) const;
  // The ids of the group's disabled instances (possibly none).
  std::vector<std::string> QueryDisabledInstance(const std::string& project, const std::string& groupId) const;

  const std::shared_ptr<model::DriverInstance> DriverInstanceModel;

 private:
  OperationService operation_;
};

}  // namespace drvsvc::bll
