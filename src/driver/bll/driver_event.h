// The business operations on driver events: the receiver of the events drivers report, which
// stores each one and then starts the project's driver-event flows for it in the background, and
// the get and list that join each event with its table schema and record.
//
//   bll::DriverEvent events(store, executor, trigger, std::chrono::seconds(60));
//   events.Handler(ctx, project, message);  // returns once stored; the flows run on the executor
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/entity/driver_event.h"
#include "driver/model/driver_event.h"
#include "kit/contextx/context.h"
#include "kit/entitys/common.h"
#include "kit/sync/executor.h"

namespace drvsvc::bll {

using kit::contextx::Context;

// Starts the driver-event flows of one stored event; the caller supplies the clients it needs.
using DriverEventTrigger =
    std::function<void(const Context& ctx, const std::string& project, const kit::entitys::DriverEvent& event)>;

class DriverEvent {
 public:
  // Each flow task runs on executor with a context that ends after timeout.
  DriverEvent(std::shared_ptr<model::DriverEvent> store, std::shared_ptr<kit::sync::Executor> executor,
              DriverEventTrigger trigger, std::chrono::milliseconds timeout,
              kit::contextx::Context lifetime = kit::contextx::Context::Background())
      : DriverEventModel(std::move(store)),
        executor_(std::move(executor)),
        trigger_(std::move(trigger)),
        timeout_(timeout),
        lifetime_(std::move(lifetime)) {}

  // In this order: the time (message milliseconds above 0, else now), the table schema
  // (130020009: nothing stored, no flow), the store, then one flow task. A task the executor
  // refuses is dropped with an error entry; the event stays stored.
  void Handler(const Context& ctx, const std::string& project, const kit::entitys::DriverEvent& message) const;

  // Create fills form.id with the stored id.
  void Create(const Context& ctx, const std::string& project, entity::DriverEventSchema& form) const;
  void Update(const Context& ctx, const std::string& project, const std::string& id,
              const entity::DriverEventSchema& form) const;
  void Replace(const Context& ctx, const std::string& project, const std::string& id,
               const entity::DriverEventSchema& form) const;
  void Delete(const Context& ctx, const std::string& project, const std::string& id) const;
  // With the whole schema (130020013) and record (130020014).
  entity::DriverEventSchema Get(const Context& ctx, const std::string& project, const std::string& id) const;
  // One schema look-up and one record query per table of the page; either failing fails the
  // list (130020013, 130020014).
  std::pair<std::int64_t, std::vector<entity::DriverEventSchema>> Query(const Context& ctx,
                                                                        const std::string& project,
                                                                        gormdb::QueryOption query) const;

  const std::shared_ptr<model::DriverEvent> DriverEventModel;

 private:
  std::shared_ptr<kit::sync::Executor> executor_;
  DriverEventTrigger trigger_;
  std::chrono::milliseconds timeout_;
  kit::contextx::Context lifetime_;  // ends the flows when a stop has taken its bound
};

}  // namespace drvsvc::bll
