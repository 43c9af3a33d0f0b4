/*
 * Runs the cleaning and archiving plans of InstructCycle. Creating, updating and deleting a plan
 * first change the store through Model, then bring Jobs (plan table → (task type, name) → CronJob)
 * into line with the scheduler through replaceJob, always under mu_. timerOf builds the schedule
 * before anything is stored, so a plan the scheduler would refuse is never saved. A fired job
 * calls handleDriverInstruct, or the yearly variant, which reads the plan from the store again
 * before it moves records. stopCtx_, which Stop cancels, bounds these runs, the start-up resume
 * and the undoing of a failed creation.
 */
#include "driver/bll/instruct_cycle.h"

#include <algorithm>
#include <exception>

#include "driver/bll/instruct_cycle_schedule.h"
#include "kit/contextx/wait.h"
#include "kit/entitys/project.h"
#include "kit/errors/errors.h"
#include "kit/gofmt/gofmt.h"
#include "kit/logger/logger.h"
#include "kit/util/timex/timex.h"

namespace drvsvc::bll {
namespace {

using entity::CronJob;
using entity::CycleConfig;
using entity::CycleEntity;
using entity::UserInfo;
using kit::timex::Time;

// Formats with the Go-style Sprintf and throws a PlainError, so a call inside a catch block never
// falls through to the code after it.
template <typename... Args>
[[noreturn]] void Plain(std::string_view format, const Args&... args) {
  throw kit::errors::PlainError(kit::gofmt::Sprintf(format, args...));
}

// Only meaningful inside a catch block: the text of the exception currently in flight.
std::string CurrentText() { return kit::errors::Text(std::current_exception()); }

}  // namespace

InstructCycle::InstructCycle(std::shared_ptr<model::InstructCycle> model, std::shared_ptr<kit::cron::Cron> scheduler,
                             std::chrono::milliseconds timeout)
    : Model(std::move(model)), Scheduler(std::move(scheduler)), timeout_(timeout) {
  // One cancellable context for the object's whole life; runs, the resume loop and undo work all
  // hang off stopCtx_, so a single stop_() call ends all of them.
  auto [ctx, cancel] = kit::contextx::WithCancel(Context::Background());
  stopCtx_ = ctx;
  stop_ = cancel;
}

InstructCycle::~InstructCycle() { Stop(); }

void InstructCycle::Stop() {
  if (stop_) stop_();
}

// Returns the store's count unchanged, not rows.size(); out is cleared first, so it never keeps
// entries from an earlier call.
std::int64_t InstructCycle::QueryConfigs(const Context& ctx, const std::string& projectId,
                                         const gormdb::QueryOption& query, std::string_view taskType,
                                         std::vector<CycleConfig>& out) {
  std::vector<CycleEntity> rows;
  std::int64_t count = Model->QueryCycleConfig(ctx, projectId, query, taskType, rows);
  out.clear();
  out.reserve(rows.size());
  for (const auto& row : rows) out.emplace_back().FromEntity(&row);
  return count;
}

std::optional<CycleEntity> InstructCycle::GetByName(const Context& ctx, const std::string& projectId,
                                                    const std::string& name, std::string_view taskType) {
  return Model->QueryCycleConfigByName(ctx, projectId, name, taskType);
}

CycleEntity InstructCycle::GetById(const Context& ctx, const std::string& projectId, const std::string& id,
                                   std::string_view taskType) {
  return Model->QueryCycleConfigById(ctx, projectId, id, taskType);
}

// Yearly plans run on a cron expression and record the current local year, which
// handleDriverInstructByYear counts cycles from. Day, week and month plans use an IntervalSchedule
// counted from now, e.g. type week with cycle 2 becomes Weeks(2, TimeWeek, HMS, now).
InstructCycle::Timer InstructCycle::timerOf(CycleConfig& plan) {
  try {
    plan.Validate();
  } catch (...) {
    Plain("指令状态定时任务配置不合规:%s", CurrentText());
  }
  const auto& type = plan.CycleInput.CycleType;
  const auto& time = plan.CycleInput.TimeConfig;
  const auto cycle = plan.CycleInput.Cycle;
  if (type != entity::kCycleDay && type != entity::kCycleWeek && type != entity::kCycleMonth &&
      type != entity::kCycleYear) {
    // Checked here as well as by Validate, so no other type reaches the three-way choice below,
    // which would otherwise treat it as a month.
    Plain("不支持的周期类型: %s", type);
  }
  Timer timer;
  try {
    if (type == entity::kCycleYear) {
      timer.yearly = true;
      timer.startYear = Time::Now().Local().Year();
      timer.schedule = kit::cron::SecondsParser().Parse(plan.ToCronExp());
    } else {
      auto from = Time::Now().TimePoint();
      timer.schedule = type == entity::kCycleDay    ? IntervalSchedule::Days(cycle, time.HMS, from)
                       : type == entity::kCycleWeek ? IntervalSchedule::Weeks(cycle, time.TimeWeek, time.HMS, from)
                                                    : IntervalSchedule::Months(cycle, static_cast<int>(time.Day), time.HMS, from);
    }
  } catch (...) {
    Plain("设置定时任务失败: %s", CurrentText());
  }
  return timer;
}

// Builds the timer itself; Resume reaches this through updateCronJob, where no timer was built
// beforehand.
CronJob InstructCycle::scheduleCronJob(const std::string& projectId, CycleConfig plan) {
  Timer timer = timerOf(plan);
  return scheduleCronJob(projectId, plan, timer);
}

// The lambda captures the plan by value, so a job runs on the config as it stood when scheduled; a
// later change only takes effect through a new job from replaceJob.
CronJob InstructCycle::scheduleCronJob(const std::string& projectId, const CycleConfig& plan, const Timer& timer) {
  CronJob job;
  job.ProjectId = projectId;
  job.Config = plan;
  std::function<void()> run;
  if (timer.yearly) {
    run = [this, projectId, startYear = timer.startYear, cycle = plan.CycleInput.Cycle, plan] {
      handleDriverInstructByYear(projectId, startYear, cycle, plan);
    };
  } else {
    run = [this, projectId, plan] { handleDriverInstruct(projectId, plan); };
  }
  try {
    // A scheduler entry id of 0 is what replaceJob reads as "no job", so the entry keeps the Job
    // member only once Schedule succeeded.
    job.Job = static_cast<std::uint64_t>(
        Scheduler->Schedule(timer.schedule, std::make_shared<kit::cron::FuncJob>(std::move(run))));
  } catch (...) {
    Plain("设置定时任务失败: %s", CurrentText());
  }
  return job;
}

void InstructCycle::updateCronJob(const std::string& projectId, const std::string& previousName,
                                  const CycleConfig& plan) {
  replaceJob(scheduleCronJob(projectId, plan), previousName);
}

// Callers must hold mu_. Order matters: when plan a is renamed to b, drop(a) removes a's entry and
// scheduler entry, drop(b) removes any stale b, and then b is inserted. A job of 0 (from dropJob)
// only drops.
void InstructCycle::replaceJob(CronJob job, const std::string& previousName) {
  const std::string taskType = job.Config.TaskType;
  const std::string table = Model->PlanTable(job.ProjectId);
  auto& held = Jobs[table];
  // The entry goes with its job: a deleted or renamed plan leaves nothing that an update could
  // find, and no firing under the old name stays.
  auto drop = [&](const std::string& name) {
    auto at = held.find(Key{taskType, name});
    if (at == held.end()) return;
    if (at->second.Job != 0) {
      kit::logger::Infof("删除项目 [%s] 原始定时任务，plan=%s", job.ProjectId, name);
      Scheduler->Remove(static_cast<kit::cron::EntryID>(at->second.Job));
    }
    held.erase(at);
  };
  drop(previousName);
  if (job.Job != 0) {
    // A job still held under the new name (its plan deleted through another process) must not
    // keep firing beside the new one.
    drop(job.Config.CycleInput.PlanName);
    kit::logger::Infof("已更新项目 [%s] 定时任务, 配置: %v", job.ProjectId, job.Config.JSONString());
    Key key{taskType, job.Config.CycleInput.PlanName};
    held[key] = std::move(job);
  }
  // Empty inner maps are erased, so a Jobs entry for a plan table exists only while it holds a
  // job.
  if (held.empty()) Jobs.erase(table);
}

// A CronJob whose Job stays 0 makes replaceJob only remove the entry under name.
void InstructCycle::dropJob(const std::string& projectId, std::string_view taskType, const std::string& name) {
  CronJob none;
  none.ProjectId = projectId;
  none.Config.TaskType = std::string(taskType);
  none.Config.CycleInput.PlanName = name;
  replaceJob(std::move(none), name);
}

// The returned pointer points into Jobs: valid only while mu_ is held and until the next
// replaceJob of that key.
CycleConfig* InstructCycle::configFromCache(const std::string& projectId, std::string_view taskType,
                                            const std::string& name) {
  auto table = Jobs.find(Model->PlanTable(projectId));
  if (table != Jobs.end()) {
    auto held = table->second.find(Key{std::string(taskType), name});
    if (held != table->second.end()) return &held->second.Config;
  }
  return nullptr;
}

std::string InstructCycle::CreateConfig(const Context& ctx, const std::string& projectId, std::string_view taskType,
                                        const CycleConfig* input, const UserInfo& user) {
  // The input is copied, so the caller's plan is never changed by validation or by setting
  // TaskType.
  if (input == nullptr) Plain("保存周期配置出错: 数据为空");
  CycleConfig plan = *input;
  plan.TaskType = std::string(taskType);
  try {
    plan.Validate();
  } catch (...) {
    Plain("定时任务配置不合规:%s", CurrentText());
  }
  // What the scheduler would refuse (cycle type, time of day) is refused before anything is
  // stored.
  const Timer timer = timerOf(plan);
  const std::string name = plan.CycleInput.PlanName;
  // Checked before the insert, so a duplicate name is refused without touching the store or the
  // scheduler.
  if (Model->ConfigExists(ctx, projectId, name, taskType)) Plain("配置名称 [%s] 已经存在", name);
  Model->InsertCycleConfig(ctx, projectId, &plan, taskType, user);
  std::lock_guard lock(mu_);
  try {
    replaceJob(scheduleCronJob(projectId, plan, timer), name);
  } catch (...) {
    auto err = std::current_exception();
    // The caller's Context may be used up by now; the plan must not stay stored unscheduled.
    auto [undo, cancel] = kit::contextx::WithTimeout(stopCtx_, timeout_);
    try {
      Model->DeleteCycleConfigByNames(undo, projectId, {name}, taskType, user);
    } catch (...) {
      kit::logger::Errorf("删除项目 [%s] 未能调度的计划 [%s] 失败: %s", projectId, name, CurrentText());
    }
    // The timeout context is cancelled before rethrowing, so the caller receives the original
    // scheduling error, not the undo's.
    cancel();
    std::rethrow_exception(err);
  }
  // The Id is read from plan after InsertCycleConfig received it by pointer.
  return plan.CycleInput.Id;
}

CycleConfig InstructCycle::UpdateConfig(const Context& ctx, const std::string& projectId, const std::string& name,
                                        std::string_view taskType, const CycleConfig* input, const UserInfo& user) {
  if (input == nullptr) Plain("更新周期配置出错: 数据为空");
  CycleConfig change = *input;
  change.TaskType = std::string(taskType);
  try {
    change.Validate();
  } catch (...) {
    Plain("定时任务配置不合规:%s", CurrentText());
  }
  std::lock_guard lock(mu_);
  const std::string lookup = kit::gofmt::Sprintf("项目 [%s] 没有指令状态定时任务 [%s]", projectId, name);
  // A cache miss only logs a warning; the stored row below decides whether the plan exists.
  if (configFromCache(projectId, taskType, name) == nullptr)
    kit::logger::Warnf("从本地获取指令状态定时任务配置失败，尝试从数据库中获取: %s", lookup);
  // Unknown unless stored: a plan deleted or renamed away (here or through another process) is
  // neither changed nor scheduled again, and its job, when one is still held, goes.
  auto stored = Model->QueryCycleConfigByName(ctx, projectId, name, taskType);
  if (!stored) {
    dropJob(projectId, taskType, name);
    throw kit::errors::PlainError(lookup);
  }
  CycleConfig current;
  current.FromEntity(&*stored);
  // Who changed the plan comes from the token and when it was made from the stored plan; the
  // body's own members for these are ignored.
  CycleConfig merge = change;
  // The user is cleared before merging so that UpdateNonNil cannot copy the body's user over the
  // stored one; the token's user is set right after.
  merge.User = UserInfo{};
  current.UpdateNonNil(merge);
  current.User = user;
  current.TaskType = std::string(taskType);
  try {
    current.Validate();
  } catch (...) {
    Plain("更新后配置无效: %s", CurrentText());
  }
  // A change the scheduler would refuse is refused before it replaces a plan that runs.
  const Timer timer = timerOf(current);
  CycleEntity row = current.ToEntity();
  // Zero rows updated means the plan vanished between the read above and this write; its held job
  // is dropped just as on a failed read.
  if (Model->UpdateCycleConfig(ctx, projectId, name, &row, taskType, user) == 0) {
    dropJob(projectId, taskType, name);
    throw kit::errors::PlainError(lookup);
  }
  // name is passed as previousName, so a change that renames the plan removes the old name's job
  // before the new one is held.
  replaceJob(scheduleCronJob(projectId, current, timer), name);
  // Returns the change as given, with only TaskType set, not the merged plan.
  return change;
}

std::int64_t InstructCycle::DeleteConfigs(const Context& ctx, const std::string& projectId, std::string_view taskType,
                                          const std::vector<std::string>& names, const UserInfo& user) {
  // Held across the store's delete, so that no update of these names comes in between.
  std::lock_guard lock(mu_);
  std::int64_t n = Model->DeleteCycleConfigByNames(ctx, projectId, names, taskType, user);
  // Every listed name loses its held job, whether or not the store deleted a row for it.
  for (const auto& name : names) dropJob(projectId, taskType, name);
  return n;
}

std::pair<std::int64_t, std::int64_t> InstructCycle::ExecOnetime(const Context& ctx, const std::string& projectId,
                                                                 std::string_view taskType,
                                                                 const entity::OnetimeConfig& request) {
  // A bound that does not read is refused here, before anything is counted or moved.
  Time start = request.Time.GetStartTime();
  Time end = request.Time.GetEndTime();
  // Both bounds zero is refused; either one alone is accepted.
  if (start.IsZero() && end.IsZero()) Plain("起始时间和终止时间不能同时为空");
  std::int64_t n = 0;
  std::int64_t an = 0;
  // A lone start runs up to the run's own time (a start still to come matches nothing); a lone
  // end runs from the zero time, which the mover takes for the earliest.
  bool nothing = false;
  if (end.IsZero()) {
    // E.g. a start one hour ahead with no end gives end = now, start.After(end) is true, and
    // nothing is moved: n = an = 0, yet the log below is still written.
    end = Time::Now();
    nothing = start.After(end);
  }
  if (!nothing) {
    n = Model->HandleLogs(ctx, projectId, taskType, start, end, request.Condition);
    if (taskType == entity::kTaskClean && request.CleanArchive) {
      an = Model->DeleteArcLogByConfigs(ctx, projectId, start, end, request.Condition);
    }
  }
  try {
    Model->InsertLog(projectId, request.GenerateLog(taskType, n, an));
  } catch (...) {
  }
  return {n, an};
}

bool InstructCycle::shouldExecute(const Context& ctx, const std::string& projectId, const std::string& name,
                                  std::string_view taskType) {
  std::optional<CycleEntity> stored;
  try {
    // The check is bounded by timeout_ so a stalled store cannot hold a scheduler firing
    // indefinitely; any error skips the run.
    auto [check, cancel] = kit::contextx::WithTimeout(ctx, timeout_);
    stored = Model->QueryCycleConfigByName(check, projectId, name, taskType);
    cancel();
  } catch (...) {
    kit::logger::Warnf("执行归档: 检查配置出错: project=%s, name=%s, msg=%s", projectId, name, CurrentText());
    return false;
  }
  if (!stored) return false;
  CycleConfig plan;
  try {
    plan.FromEntity(&*stored);
  } catch (...) {
    kit::logger::Errorf("周期任务反序列化失败: %s", CurrentText());
    return false;
  }
  // A plan with no Disabled value counts as enabled.
  bool run = !plan.CycleInput.Disabled.value_or(false);
  kit::logger::Debugf("项目[%s]的归档计划[%s]是否执行: %t", projectId, name, run);
  return run;
}

void InstructCycle::handleDriverInstruct(const std::string& projectId, const CycleConfig& plan) {
  // A run's statements end when the service stops; the move it starts ends its batch cleanly.
  const Context& ctx = stopCtx_;
  // After Stop every firing returns here without touching the store.
  if (ctx.Done()) return;
  const auto& name = plan.CycleInput.PlanName;
  if (!shouldExecute(ctx, projectId, name, plan.TaskType)) return;
  // A run covers every matching record created before it fired.
  const Time firing = Time::Now();
  std::int64_t n = 0;
  std::int64_t an = 0;
  try {
    // Time{} as the start means the earliest time, as in ExecOnetime's lone end. A failure here
    // skips the archive deletion and the log.
    n = Model->HandleLogs(ctx, projectId, plan.TaskType, Time{}, firing, plan.CycleInput.Condition);
  } catch (...) {
    kit::logger::Errorf("定时执行指令状态任务失败: %s", CurrentText());
    return;
  }
  if (plan.TaskType == entity::kTaskClean && plan.CycleInput.CleanArchive) {
    try {
      an = Model->DeleteArcLogByConfigs(ctx, projectId, Time{}, firing, plan.CycleInput.Condition);
    } catch (...) {
      kit::logger::Errorf("定时清除归档指令状态任务失败: %s", CurrentText());
      return;
    }
  }
  try {
    Model->InsertLog(projectId, plan.GenerateLog(n, an));
  } catch (...) {
    kit::logger::Errorf("写入日志失败: %s", CurrentText());
  }
}

void InstructCycle::handleDriverInstructByYear(const std::string& projectId, int startYear, std::int64_t cycle,
                                               const CycleConfig& plan) {
  // startYear Y with cycle 3: the year Y+1 gives 1 % 3 > 0 and is skipped, Y+3 gives 0 and runs. A
  // cycle of 0 or less runs every year.
  if (cycle > 0 && (Time::Now().Local().Year() - startYear) % cycle > 0) return;
  handleDriverInstruct(projectId, plan);
}

void InstructCycle::Resume(const Context& ctx, const std::vector<std::string>& projectIds) {
  // Whole rows: a resumed plan keeps its condition and user.
  gormdb::QueryOption whole;
  // Projects every column of the entity, so the rows carry everything FromEntity needs.
  for (std::string_view column : CycleEntity::Columns().ColumnNames()) whole.Project[std::string(column)] = 1;
  for (const auto& projectId : projectIds) {
    for (std::string_view taskType : {entity::kTaskClean, entity::kTaskArchive}) {
      // Checked before each project and task type, so Stop ends the resume between reads.
      if (ctx.Done()) return;
      std::vector<CycleEntity> rows;
      try {
        auto [read, cancel] = kit::contextx::WithTimeout(ctx, timeout_);
        Model->QueryCycleConfig(read, projectId, whole, taskType, rows);
        cancel();
      } catch (...) {
        kit::logger::Infof("启动时获取项目 [%s] 指令状态定时任务配置失败: %s", projectId, CurrentText());
        continue;
      }
      // Locked only after the read, so a slow store never blocks creations, updates or deletions;
      // the cache check below covers jobs scheduled in the meantime.
      std::lock_guard lock(mu_);
      for (const auto& row : rows) {
        try {
          CycleConfig plan;
          plan.FromEntity(&row);
          plan.Valid = false;
          // A row with no task type takes the type it was queried under, so it is keyed as its
          // later updates will be.
          if (plan.TaskType.empty()) plan.TaskType = std::string(taskType);
          // Held already: scheduled through a change meanwhile, or the same stored plan read
          // through another project that shares its table.
          if (configFromCache(projectId, plan.TaskType, plan.CycleInput.PlanName) != nullptr) continue;
          updateCronJob(projectId, plan.CycleInput.PlanName, plan);
        } catch (...) {
          kit::logger::Infof("启动时恢复项目 [%s] 定时清除任务失败: %s", projectId, CurrentText());
        }
      }
    }
  }
}

void InstructCycle::ResumeFromPlatform(ResumeBackoff backoff) {
  // At least 1 ms, so the doubling grows from a non-zero wait.
  auto wait = std::max(backoff.first, std::chrono::milliseconds(1));
  while (!stopCtx_.Done()) {
    std::vector<std::string> ids;
    try {
      const auto& api = Model->ApiClient();
      if (!api) throw kit::errors::PlainError("没有平台客户端");
      std::vector<kit::entitys::Project> projects;
      auto [read, cancel] = kit::contextx::WithTimeout(stopCtx_, timeout_);
      api->QueryProject(read, nullptr, &projects);
      cancel();
      for (const auto& p : projects) {
        // Projects with empty ids are skipped rather than resumed.
        if (!p.ID.empty()) ids.push_back(p.ID);
      }
    } catch (...) {
      if (stopCtx_.Done()) return;
      kit::logger::Errorf("恢复清理归档计划错误: %s, %dms后重试", CurrentText(), wait.count());
      if (!kit::contextx::SleepFor(stopCtx_, wait)) return;
      // With the defaults the waits are 1000, 2000, 4000 … 32000, then 60000 ms from then on; the
      // cap is max(backoff.max, wait), so a max below first keeps the first wait.
      wait = std::min(wait * 2, std::max(backoff.max, wait));
      continue;
    }
    Resume(stopCtx_, ids);
    return;
  }
}

// Returns a copy taken under mu_, so the caller never holds a pointer into Jobs.
std::optional<CronJob> InstructCycle::HeldJob(const std::string& projectId, std::string_view taskType,
                                              const std::string& name) const {
  std::lock_guard lock(mu_);
  auto table = Jobs.find(Model->PlanTable(projectId));
  if (table == Jobs.end()) return std::nullopt;
  auto held = table->second.find(Key{std::string(taskType), name});
  if (held == table->second.end()) return std::nullopt;
  return held->second;
}

}  // namespace drvsvc::bll
