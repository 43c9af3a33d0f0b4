#include "driver/bll/instruct_cycle.h"

#include <exception>

#include "driver/bll/instruct_cycle_schedule.h"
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

template <typename... Args>
[[noreturn]] void Plain(std::string_view format, const Args&... args) {
  throw kit::errors::PlainError(kit::gofmt::Sprintf(format, args...));
}

std::string CurrentText() { return kit::errors::Text(std::current_exception()); }

}  // namespace

InstructCycle::InstructCycle(std::shared_ptr<model::InstructCycle> model, std::shared_ptr<kit::cron::Cron> scheduler)
    : Model(std::move(model)), Scheduler(std::move(scheduler)) {}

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

CronJob InstructCycle::scheduleCronJob(const std::string& projectId, CycleConfig plan) {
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
    Plain("不支持的周期类型: %s", type);
  }
  CronJob job;
  job.ProjectId = projectId;
  job.Config = plan;
  try {
    if (type == entity::kCycleYear) {
      int startYear = Time::Now().Local().Year();
      job.Job = static_cast<std::uint64_t>(Scheduler->AddFunc(
          plan.ToCronExp(), [this, projectId, startYear, cycle, plan] {
            handleDriverInstructByYear(projectId, startYear, cycle, plan);
          }));
    } else {
      auto from = Time::Now().TimePoint();
      std::shared_ptr<const IntervalSchedule> schedule =
          type == entity::kCycleDay    ? IntervalSchedule::Days(cycle, time.HMS, from)
          : type == entity::kCycleWeek ? IntervalSchedule::Weeks(cycle, time.TimeWeek, time.HMS, from)
                                       : IntervalSchedule::Months(cycle, static_cast<int>(time.Day), time.HMS, from);
      job.Job = static_cast<std::uint64_t>(Scheduler->Schedule(
          schedule, std::make_shared<kit::cron::FuncJob>([this, projectId, plan] { handleDriverInstruct(projectId, plan); })));
    }
  } catch (...) {
    Plain("设置定时任务失败: %s", CurrentText());
  }
  return job;
}

void InstructCycle::updateCronJob(const std::string& projectId, const std::string& previousName,
                                  const CycleConfig& plan) {
  replaceJob(scheduleCronJob(projectId, plan), previousName);
}

void InstructCycle::replaceJob(CronJob job, const std::string& previousName) {
  const std::string taskType = job.Config.TaskType;
  auto project = Jobs.find(job.ProjectId);
  if (project != Jobs.end()) {
    auto held = project->second.find(Key{taskType, previousName});
    if (held != project->second.end() && held->second.Job != 0) {
      kit::logger::Infof("删除项目 [%s] 原始定时任务，plan=%s", job.ProjectId, previousName);
      Scheduler->Remove(static_cast<kit::cron::EntryID>(held->second.Job));
      held->second.Job = 0;
    }
  }
  if (job.Job == 0) return;
  kit::logger::Infof("已更新项目 [%s] 定时任务, 配置: %v", job.ProjectId, job.Config.JSONString());
  // A renamed plan's job goes with its old name: no firing under the old name stays.
  Key key{taskType, job.Config.CycleInput.PlanName};
  Jobs[job.ProjectId][key] = std::move(job);
}

CycleConfig* InstructCycle::configFromCache(const std::string& projectId, std::string_view taskType,
                                            const std::string& name) {
  auto project = Jobs.find(projectId);
  if (project != Jobs.end()) {
    auto held = project->second.find(Key{std::string(taskType), name});
    if (held != project->second.end()) return &held->second.Config;
  }
  return nullptr;
}

std::string InstructCycle::CreateConfig(const Context& ctx, const std::string& projectId, std::string_view taskType,
                                        const CycleConfig* input, const UserInfo& user) {
  if (input == nullptr) Plain("保存周期配置出错: 数据为空");
  CycleConfig plan = *input;
  plan.TaskType = std::string(taskType);
  try {
    plan.Validate();
  } catch (...) {
    Plain("定时任务配置不合规:%s", CurrentText());
  }
  const std::string name = plan.CycleInput.PlanName;
  if (Model->ConfigExists(ctx, projectId, name, taskType)) Plain("配置名称 [%s] 已经存在", name);
  Model->InsertCycleConfig(ctx, projectId, &plan, taskType, user);
  std::lock_guard lock(mu_);
  try {
    updateCronJob(projectId, name, plan);
  } catch (...) {
    auto err = std::current_exception();
    try {
      Model->DeleteCycleConfigByNames(ctx, projectId, {name}, taskType, user);
    } catch (...) {
    }
    std::rethrow_exception(err);
  }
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
  CycleConfig current;
  if (CycleConfig* held = configFromCache(projectId, taskType, name)) {
    current = *held;
  } else {
    const std::string lookup = kit::gofmt::Sprintf("项目 [%s] 没有指令状态定时任务 [%s]", projectId, name);
    kit::logger::Warnf("从本地获取指令状态定时任务配置失败，尝试从数据库中获取: %s", lookup);
    auto stored = Model->QueryCycleConfigByName(ctx, projectId, name, taskType);
    if (!stored) throw kit::errors::PlainError(lookup);
    current.FromEntity(&*stored);
  }
  // Who changed the plan comes from the token and when it was made from the stored plan; the
  // body's own members for these are ignored.
  CycleConfig merge = change;
  merge.User = UserInfo{};
  current.UpdateNonNil(merge);
  current.User = user;
  current.TaskType = std::string(taskType);
  try {
    current.Validate();
  } catch (...) {
    Plain("更新后配置无效: %s", CurrentText());
  }
  CycleEntity row = current.ToEntity();
  Model->UpdateCycleConfig(ctx, projectId, name, &row, taskType, user);
  updateCronJob(projectId, name, current);
  return change;
}

std::int64_t InstructCycle::DeleteConfigs(const Context& ctx, const std::string& projectId, std::string_view taskType,
                                          const std::vector<std::string>& names, const UserInfo& user) {
  std::int64_t n = Model->DeleteCycleConfigByNames(ctx, projectId, names, taskType, user);
  std::lock_guard lock(mu_);
  for (const auto& name : names) {
    CronJob none;
    none.ProjectId = projectId;
    none.Config.TaskType = std::string(taskType);
    none.Config.CycleInput.PlanName = name;
    replaceJob(std::move(none), name);
  }
  return n;
}

std::pair<std::int64_t, std::int64_t> InstructCycle::ExecOnetime(const Context& ctx, const std::string& projectId,
                                                                 std::string_view taskType,
                                                                 const entity::OnetimeConfig& request) {
  Time start = request.Time.GetStartTime();
  Time end = request.Time.GetEndTime();
  if (start.IsZero() && end.IsZero()) Plain("起始时间和终止时间不能同时为空");
  std::int64_t n = Model->HandleLogs(ctx, projectId, taskType, start, end, request.Condition);
  std::int64_t an = 0;
  if (taskType == entity::kTaskClean && request.CleanArchive) {
    an = Model->DeleteArcLogByConfigs(ctx, projectId, start, end, request.Condition);
  }
  try {
    Model->InsertLog(projectId, request.GenerateLog(taskType, n, an));
  } catch (...) {
  }
  return {n, an};
}

bool InstructCycle::shouldExecute(const std::string& projectId, const std::string& name, std::string_view taskType) {
  std::optional<CycleEntity> stored;
  try {
    stored = Model->QueryCycleConfigByName(Context::Background(), projectId, name, taskType);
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
  bool run = !plan.CycleInput.Disabled.value_or(false);
  kit::logger::Debugf("项目[%s]的归档计划[%s]是否执行: %t", projectId, name, run);
  return run;
}

void InstructCycle::handleDriverInstruct(const std::string& projectId, const CycleConfig& plan) {
  const auto& name = plan.CycleInput.PlanName;
  if (!shouldExecute(projectId, name, plan.TaskType)) return;
  // A run covers every matching record created before it fired.
  const Time firing = Time::Now();
  const Context ctx = Context::Background();
  std::int64_t n = 0;
  std::int64_t an = 0;
  try {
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
  if (cycle > 0 && (Time::Now().Local().Year() - startYear) % cycle > 0) return;
  handleDriverInstruct(projectId, plan);
}

void InstructCycle::Resume(const Context& ctx, const std::vector<std::string>& projectIds) {
  for (const auto& projectId : projectIds) {
    for (std::string_view taskType : {entity::kTaskClean, entity::kTaskArchive}) {
      std::vector<CycleEntity> rows;
      try {
        gormdb::QueryOption all;
        Model->QueryCycleConfig(ctx, projectId, all, taskType, rows);
      } catch (...) {
        kit::logger::Infof("启动时获取项目 [%s] 指令状态定时任务配置失败: %s", projectId, CurrentText());
        continue;
      }
      std::lock_guard lock(mu_);
      for (const auto& row : rows) {
        try {
          CycleConfig plan;
          plan.FromEntity(&row);
          plan.Valid = false;
          if (plan.TaskType.empty()) plan.TaskType = std::string(taskType);
          updateCronJob(projectId, plan.CycleInput.PlanName, plan);
        } catch (...) {
          kit::logger::Infof("启动时恢复项目 [%s] 定时清除任务失败: %s", projectId, CurrentText());
        }
      }
    }
  }
}

std::optional<CronJob> InstructCycle::HeldJob(const std::string& projectId, std::string_view taskType,
                                              const std::string& name) const {
  std::lock_guard lock(mu_);
  auto project = Jobs.find(projectId);
  if (project == Jobs.end()) return std::nullopt;
  auto held = project->second.find(Key{std::string(taskType), name});
  if (held == project->second.end()) return std::nullopt;
  return held->second;
}

}  // namespace drvsvc::bll
