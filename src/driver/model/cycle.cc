/*
 * Stores the clean and archive plans in a per-project plan table and sends an operation log for
 * each insert, update and delete through the platform client. Every look-up and change goes by
 * plan name together with task type, so a clean plan and an archive plan may share a name. A
 * failed operation log is logged by InsertLog and then swallowed by Quietly, so it never fails the
 * change. Construction derives the stop context that the archive moves run under, and destruction
 * runs Stop, which waits for those moves to end.
 */
#include "driver/model/cycle.h"

#include <functional>
#include <utility>

#include "kit/errors/errors.h"
#include "kit/gofmt/gofmt.h"
#include "kit/logger/logger.h"
#include "kit/util/ids/ids.h"

namespace drvsvc::model {

namespace {

using entity::CycleConfig;
using entity::CycleEntity;
using entity::OperationLog;
using entity::UserInfo;

const std::string kCycleTable(entity::kCycleTable);

// Never returns, so a call inside a catch block throws a new formatted error in place of the
// caught one.
template <class... A>
[[noreturn]] void Plain(std::string_view format, const A&... args) {
  throw kit::errors::PlainError(kit::gofmt::Sprintf(format, args...));
}

// The operation log of a plan change: type and message alike, the diff from format and text.
OperationLog ChangeLog(std::string_view taskType, std::string_view cleanText, std::string_view archiveText,
                       std::string_view diffFormat, const std::string& diffArg, const UserInfo& user) {
  OperationLog log;
  // kTaskClean selects the clean text, and every other task type selects the archive text.
  log.Type = log.Message = std::string(taskType == entity::kTaskClean ? cleanText : archiveText);
  // The diff is the type text followed by diffFormat. For example, the clean insert gives
  // "添加指令状态清除配置: " followed by the plan's JSON.
  log.Diff = kit::gofmt::Sprintf(std::string(log.Type) + std::string(diffFormat), diffArg);
  log.RemoteAddr = user.RemoteAddr;
  log.User = entity::IdName{user.UserName, ""};
  return log;
}

// For the operation logs of plan changes: InsertLog has logged a failure, which never fails the
// change itself.
void Quietly(const std::function<void()>& f) {
  // Swallows every exception, including the ones InsertLog rethrows after logging them.
  try {
    f();
  } catch (...) {
  }
}

// names is either a single name (look-up and update) or an array of names (delete). task_type is
// always added so that the two kinds of plan stay apart.
gormdb::QueryOption NameFilter(nlohmann::json names, std::string_view taskType) {
  gormdb::QueryOption q;
  q.Filter["name"] = std::move(names);
  q.Filter["task_type"] = std::string(taskType);
  return q;
}

}  // namespace

// InsertLog runs under lifetime_ rather than the stop context, so operation logs can still be sent
// after Stop until the service's lifetime ends.
InstructCycle::InstructCycle(std::shared_ptr<apiclient::Client> grpcClient, std::shared_ptr<gormdb::Client> db,
                             std::shared_ptr<kit::sync::Executor> executor, Context lifetime,
                             std::chrono::milliseconds logTimeout)
    : GrpcClient(std::move(grpcClient)), DB(std::move(db)), executor_(std::move(executor)),
      lifetime_(std::move(lifetime)), logTimeout_(logTimeout) {
  // The moves end at Stop, and with the service's lifetime at the latest.
  auto [ctx, cancel] = kit::contextx::WithCancel(lifetime_);
  stopCtx_ = ctx;
  stop_ = cancel;
}

// Blocks until every move that was counted in moves_ has finished, because Stop waits for that
// count to reach zero.
InstructCycle::~InstructCycle() { Stop(); }

// A null plan is returned unchanged. On create, LastEdit and CreateTime get the same instant, and
// the plan starts enabled.
entity::CycleConfig* InstructCycle::NewWrap(entity::CycleConfig* plan, bool create) {
  if (plan == nullptr) return plan;
  kit::timex::Time now = kit::timex::Time::Now();
  plan->LastEdit = now;
  if (create) {
    plan->CycleInput.Disabled = false;
    plan->CreateTime = now;
  }
  return plan;
}

std::string InstructCycle::InsertCycleConfig(const Context& ctx, const std::string& projectId, CycleConfig* plan,
                                             std::string_view taskType, const UserInfo& user) {
  if (plan == nullptr) throw kit::errors::New400Response(130050001, "插入数据无效");
  plan->User = user;
  // The route group's task type, which the name's uniqueness and every later look-up go by.
  plan->TaskType = std::string(taskType);
  if (plan->CycleInput.Id.empty()) plan->CycleInput.Id = kit::ids::NewObjectID();
  NewWrap(plan, true);
  CycleEntity row = plan->ToEntity();
  try {
    DB->Save(ctx, projectId, kCycleTable, &row);
  } catch (...) {
    // ConfigExists answers false when its own look-up fails, so that failure falls through to the
    // generic message with the original store error.
    std::exception_ptr err = std::current_exception();
    // The unique index of names refuses the second of two plans created at once.
    if (gormdb::IsDuplicateKey(err) && ConfigExists(ctx, projectId, plan->CycleInput.PlanName, taskType))
      Plain("新增指令状态周期任务失败: 配置名称 [%s] 已经存在", plan->CycleInput.PlanName);
    Plain("新增指令状态周期任务失败: %s", kit::errors::Text(err));
  }
  // The logged plan is a JSON round trip of the stored one, so the log holds exactly what the
  // plan's JSON form carries.
  CycleConfig copy;
  kit::json::Unmarshal(kit::json::Marshal(*plan), copy);
  OperationLog log = ChangeLog(taskType, "添加指令状态清除配置", "添加指令状态归档配置", ": %s",
                               copy.CycleInput.JSONString(), user);
  log.Data = kit::json::ToValue(copy);
  Quietly([&] { InsertLog(projectId, log); });
  return plan->CycleInput.Id;
}

std::int64_t InstructCycle::QueryCycleConfig(const Context& ctx, const std::string& projectId,
                                             gormdb::QueryOption query, std::string_view taskType,
                                             std::vector<CycleEntity>& rows) {
  // Each string operand of a createTime operator object, such as the value of "$gte", is parsed in
  // a format detected from its own text and local time, then rewritten as RFC3339Nano. Operands
  // that are not strings are left as they are. A parse failure becomes a 400 error with code
  // 120050006.
  auto created = query.Filter.find("createTime");
  if (created != query.Filter.end() && created->second.is_object()) {
    for (auto& [op, value] : created->second.items()) {
      (void)op;
      if (!value.is_string()) continue;
      const std::string text = value.get<std::string>();
      try {
        kit::timex::Time t = kit::timex::ConvertStringToTime(kit::timex::FormatTimeFormat(text), text,
                                                             kit::timex::Location::Local());
        value = t.FormatRFC3339Nano();
      } catch (...) {
        throw kit::errors::WrapResponseWithField(std::current_exception(), 400, "", 120050006, std::nullopt, "");
      }
    }
  }
  // Applies the default projection only when the caller asked for none; id and name are always
  // projected.
  if (query.Project.empty()) {
    for (const char* c : {"cycle", "cycle_type", "clean_archive", "time_config", "task_type", "cycle_tyle", "disabled"})
      query.Project[c] = 1;
  }
  query.Project["id"] = 1;
  query.Project["name"] = 1;
  // An empty taskType leaves the filter open to plans of every task type.
  if (!taskType.empty()) query.Filter["task_type"] = std::string(taskType);
  try {
    return DB->FindFilter(ctx, projectId, kCycleTable, query, &rows);
  } catch (...) {
    std::exception_ptr err = std::current_exception();
    kit::logger::Warnf("查询项目 [%s] 指令定时任务配置失败: query=%v, msg=%s", projectId, query, kit::errors::Text(err));
    // Callers never see a partial result alongside the rethrown error.
    rows.clear();
    throw;
  }
}

CycleEntity InstructCycle::QueryCycleConfigById(const Context& ctx, const std::string& projectId,
                                                const std::string& id, std::string_view taskType) {
  (void)taskType;  // the id alone selects the plan
  CycleEntity row;
  DB->FindByID(ctx, projectId, kCycleTable, id, &row);
  return row;
}

std::optional<CycleEntity> InstructCycle::QueryCycleConfigByName(const Context& ctx, const std::string& projectId,
                                                                 const std::string& name, std::string_view taskType) {
  std::vector<CycleEntity> rows;
  DB->FindFilter(ctx, projectId, kCycleTable, NameFilter(name, taskType), &rows);
  // If several rows match, the first one found is returned.
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

bool InstructCycle::ConfigExists(const Context& ctx, const std::string& projectId, const std::string& name,
                                 std::string_view taskType) {
  try {
    return QueryCycleConfigByName(ctx, projectId, name, taskType).has_value();
  } catch (...) {
    // Any failure of the look-up counts as "not found".
    return false;
  }
}

std::int64_t InstructCycle::UpdateCycleConfig(const Context& ctx, const std::string& projectId,
                                              const std::string& planName, const CycleEntity* row,
                                              std::string_view taskType, const UserInfo& user) {
  if (row == nullptr) Plain("插入数据不能为空");
  // A change carries no times of its own: storing it is an edit now, and a zero creation time
  // would overwrite the stored one.
  CycleEntity change = *row;
  change.LastEdit = kit::timex::Time::Now();
  if (change.CreateTime && change.CreateTime->IsZero()) change.CreateTime.reset();
  // n counts the rows that match both name and task type. The operation log is sent even when n is
  // 0.
  std::int64_t n = DB->UpdateFilter(ctx, projectId, kCycleTable, NameFilter(planName, taskType), &change);
  kit::logger::Infof("更新项目 [%s] 配置成功, 更新数量: %d", projectId, n);
  CycleConfig form;
  // The log shows the change as stored, with its new LastEdit and without a zero creation time.
  form.FromEntity(&change);
  OperationLog log = ChangeLog(taskType, "更新指令状态清除配置", "更新指令状态归档配置", ": %s",
                               form.CycleInput.JSONString(), user);
  log.Data = kit::json::ToValue(form);
  Quietly([&] { InsertLog(projectId, log); });
  return n;
}

std::int64_t InstructCycle::DeleteCycleConfigByNames(const Context& ctx, const std::string& projectId,
                                                     const std::vector<std::string>& names, std::string_view taskType,
                                                     const UserInfo& user) {
  // An empty list deletes nothing and sends no operation log.
  if (names.empty()) return 0;
  std::int64_t n = DB->DeleteFilter(ctx, projectId, kCycleTable, NameFilter(names, taskType));
  kit::logger::Infof("删除项目 [%s] 配置成功, 删除数量: %d", projectId, n);
  OperationLog log = ChangeLog(taskType, "删除指令状态清除配置", "删除指令状态归档配置", ": %s",
                               kit::gofmt::Sprintf("%+v", names), user);
  Quietly([&] { InsertLog(projectId, log); });
  return n;
}

std::string InstructCycle::PlanTable(const std::string& projectId) const {
  // With the concrete store, the store names the table. Otherwise the name is projectId, a dot,
  // and the plan table's name.
  if (const auto* store = dynamic_cast<const gormdb::gormdb*>(DB.get())) return store->GetTableName(projectId, kCycleTable);
  return projectId + "." + kCycleTable;
}

void InstructCycle::InsertLog(const std::string& projectId, const OperationLog& log) {
  try {
    // A missing client is raised, logged and rethrown the same way as a failed send.
    if (!GrpcClient) throw kit::errors::PlainError("没有平台客户端");
    nlohmann::json discard;
    // The guard cancels the timeout context on every exit, including when CreateLog throws; the
    // response itself is discarded.
    auto [ctx, cancel] = kit::contextx::WithTimeout(lifetime_, logTimeout_);
    struct CancelAtEnd {
      kit::contextx::CancelFunc& cancel;
      ~CancelAtEnd() { cancel(); }
    } cancelAtEnd{cancel};
    GrpcClient->CreateLog(ctx, projectId, log, &discard);
  } catch (...) {
    std::exception_ptr err = std::current_exception();
    kit::logger::Warnf("保存项目 [%s] 日志失败: %s", projectId, kit::errors::Text(err));
    throw;
  }
}

// Takes the user from plan.User and puts the user's name in both fields of the log user. The diff
// ends with the plan's full JSON.
void InstructCycle::ConfigLog(const std::string& projectId, const std::string& operation, const CycleConfig& plan) {
  OperationLog log;
  const std::string& name = plan.CycleInput.PlanName;
  log.Type = operation;
  log.Message = operation + ": " + name;
  log.Diff = kit::gofmt::Sprintf("%s, 目标计划:%s, 最终配置:%s", operation, name, plan.JSONString());
  log.RemoteAddr = plan.User.RemoteAddr;
  log.User = entity::IdName{plan.User.UserName, plan.User.UserName};
  Quietly([&] { InsertLog(projectId, log); });
}

}  // namespace drvsvc::model
