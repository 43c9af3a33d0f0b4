// Cleaning and archiving plans at run time: validates and stores plans through the plan store,
// keeps one job per plan (project, task type, name) on the plan scheduler, runs each plan at its
// times and runs one-time cleanings and archivings.
//
//   auto cycle = std::make_shared<InstructCycle>(store, scheduler, 60s);  // scheduler started
//   executor.Submit([cycle] { cycle->ResumeFromPlatform(); });          // at start-up
//   std::string id = cycle->CreateConfig(ctx, "p1", "clean", plan, user);
//   cycle->Stop();                                                       // at shutdown
//
// A stored plan is one (plan table, task type, name): under SQLite every project's plans share
// one table, so such a plan has one job whichever project scheduled it.
//
// Errors made here are plain errors with the texts the handlers put their prefixes before;
// errors of the store and the mover pass unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/entity/cycle.h"
#include "driver/entity/driver_instruct.h"
#include "driver/model/cycle.h"
#include "kit/contextx/context.h"
#include "kit/cron/cron.h"
#include "store/gormdb/gormdb.h"

namespace drvsvc::bll {

using kit::contextx::Context;

// The waits between two tries of the start-up resume: first, doubling up to max.
struct ResumeBackoff {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds max{60000};
};

class InstructCycle {
 public:
  // timeout bounds the work that outlives its caller (undoing a refused creation) and each read
  // of the start-up resume.
  InstructCycle(std::shared_ptr<model::InstructCycle> model, std::shared_ptr<kit::cron::Cron> scheduler,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));
  ~InstructCycle();  // Stop()
  InstructCycle(const InstructCycle&) = delete;
  InstructCycle& operator=(const InstructCycle&) = delete;

  std::int64_t QueryConfigs(const Context& ctx, const std::string& projectId, const gormdb::QueryOption& query,
                            std::string_view taskType, std::vector<entity::CycleConfig>& out);
  std::optional<entity::CycleEntity> GetByName(const Context& ctx, const std::string& projectId,
                                               const std::string& name, std::string_view taskType);
  entity::CycleEntity GetById(const Context& ctx, const std::string& projectId, const std::string& id,
                              std::string_view taskType);
  // plan may be null (refused).
  std::string CreateConfig(const Context& ctx, const std::string& projectId, std::string_view taskType,
                           const entity::CycleConfig* plan, const entity::UserInfo& user);
  // Merges the change into the stored plan and stores it; its user is the caller's and its
  // creation time the stored plan's, whatever the change carries. A plan that is not stored
  // (deleted, renamed away) is unknown whatever this process holds. Returns the change.
  entity::CycleConfig UpdateConfig(const Context& ctx, const std::string& projectId, const std::string& name,
                                   std::string_view taskType, const entity::CycleConfig* change,
                                   const entity::UserInfo& user);
  std::int64_t DeleteConfigs(const Context& ctx, const std::string& projectId, std::string_view taskType,
                             const std::vector<std::string>& names, const entity::UserInfo& user);
  // n: instruction records matched (handled in the background); an: archived records deleted.
  std::pair<std::int64_t, std::int64_t> ExecOnetime(const Context& ctx, const std::string& projectId,
                                                    std::string_view taskType, const entity::OnetimeConfig& request);

  // ---- archived records ----

  // A page of archived instruction records in their API form, joined as the live list is (users,
  // tables and records, archived status reports). An unreadable "time" operator text: 130040017.
  std::pair<std::int64_t, std::vector<entity::DriverInstructSchema>> Query(const Context& ctx,
                                                                           const std::string& projectId,
                                                                           gormdb::QueryOption query);
  // The archived row as stored; an empty row for an id that is not archived.
  entity::DriverInstruct Get(const Context& ctx, const std::string& projectId, const std::string& id);
  void RestoreById(const Context& ctx, const std::string& projectId, const std::vector<std::string>& ids);
  std::int64_t Delete(const Context& ctx, const std::string& projectId, const std::vector<std::string>& ids);

  // Schedules the stored plans of the projects (both task types, whole rows) again, each stored
  // plan once: one that holds a job already is left as it is. A project whose plans cannot be
  // read and a plan that cannot be scheduled are logged and skipped.
  void Resume(const Context& ctx, const std::vector<std::string>& projectIds);
  // Resume over the platform's project list. A failed read of the list is logged and tried
  // again after the backoff's wait until it succeeds or Stop(). Blocks: run it on a task.
  void ResumeFromPlatform(ResumeBackoff backoff = {});
  // Ends the resume, the statements of the runs and the undoing of refused creations; later
  // runs do nothing. Idempotent.
  void Stop();

  // The job held for a plan (handle 0 once removed), for the start-up report and tests.
  std::optional<entity::CronJob> HeldJob(const std::string& projectId, std::string_view taskType,
                                         const std::string& name) const;

  // The runs a job fires (public so that tests can run one without waiting for its time).
  void handleDriverInstruct(const std::string& projectId, const entity::CycleConfig& plan);
  void handleDriverInstructByYear(const std::string& projectId, int startYear, std::int64_t cycle,
                                  const entity::CycleConfig& plan);

 private:
  using Key = std::pair<std::string, std::string>;  // task type, plan name
  // What a plan's job runs on: its schedule and, for a yearly plan, the year its cycle counts from.
  struct Timer {
    std::shared_ptr<const kit::cron::Schedule> schedule;
    bool yearly = false;
    int startYear = 0;
  };
  // Validates the plan (normalising it) and makes its schedule, with the scheduling errors;
  // nothing is scheduled.
  static Timer timerOf(entity::CycleConfig& plan);
  entity::CronJob scheduleCronJob(const std::string& projectId, entity::CycleConfig plan);
  entity::CronJob scheduleCronJob(const std::string& projectId, const entity::CycleConfig& plan, const Timer& timer);
  void updateCronJob(const std::string& projectId, const std::string& previousName, const entity::CycleConfig& plan);
  void replaceJob(entity::CronJob job, const std::string& previousName);
  // Removes the plan's job and entry, when held.
  void dropJob(const std::string& projectId, std::string_view taskType, const std::string& name);
  entity::CycleConfig* configFromCache(const std::string& projectId, std::string_view taskType,
                                       const std::string& name);
  bool shouldExecute(const Context& ctx, const std::string& projectId, const std::string& name,
                     std::string_view taskType);

  std::shared_ptr<model::InstructCycle> Model;
  std::shared_ptr<kit::cron::Cron> Scheduler;
  std::chrono::milliseconds timeout_;
  Context stopCtx_;  // ends at Stop()
  kit::contextx::CancelFunc stop_;
  mutable std::mutex mu_;
  // Plan table (model::InstructCycle::PlanTable) -> (task type, plan name) -> job.
  std::map<std::string, std::map<Key, entity::CronJob>> Jobs;
};

}  // namespace drvsvc::bll
