// The closing steps shared by command tries, tag writes and "all" batch attempts, the flow
// trigger and the operation-log writer.
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "apiclient/client.h"
#include "driver/bll/driver.h"
#include "driver/bll/driver_instruct.h"
#include "driver/config/config.h"
#include "driver/entity/driver_record.h"
#include "flow/flow/command.h"
#include "kit/contextx/values.h"
#include "kit/contextx/wait.h"
#include "kit/entitys/common.h"
#include "kit/errors/errors.h"
#include "kit/logger/logger.h"
#include "kit/sync/executor.h"
#include "kit/util/ids/ids.h"
#include "store/gormdb/db.h"
#include "store/gormdb/gormdb.h"

namespace drvsvc::bll {

using kit::contextx::Context;
namespace errors = kit::errors;

namespace {

constexpr std::chrono::seconds kDefaultTriggerTimeout{3};

// The pause before a closing report is written again, doubled after each try up to the longest:
// short, since the caller's answer waits for the report.
constexpr std::chrono::milliseconds kReportFirstPause{50};
constexpr std::chrono::milliseconds kReportLongestPause{500};

// A store that cannot be reached now, or could not tell whether it took the write: a database
// restart, a failover or a network blip that a later try may well get past.
bool Transient(const std::exception_ptr& err) { return gormdb::IsOutcomeUnknown(err) || gormdb::IsUnreachable(err); }

// Stores the report (its id chosen already), again after a short growing pause while the failure
// is a transient one, until ctx ends; throws the last failure. A failed try may still have been
// stored, and an archive run may have moved it beside its record since, so every further try
// looks the report up by its id among the live and the archived reports first, and takes its id
// found taken as stored: it is stored once.
void StoreReport(const Context& ctx, const DriverInstructLog& reports, const std::string& project,
                 entity::DriverInstructLogSchema& report) {
  std::chrono::milliseconds pause = kReportFirstPause;
  for (bool again = false;; again = true) {
    try {
      if (again && reports.Stored(ctx, project, report.id)) return;
      reports.Create(ctx, project, report);
      return;
    } catch (...) {
      const std::exception_ptr err = std::current_exception();
      if (again && gormdb::IsDuplicateKey(err)) return;
      if (!Transient(err) || !kit::contextx::SleepFor(ctx, pause)) throw;
    }
    pause = std::min(pause * 2, kReportLongestPause);
  }
}

}  // namespace

std::chrono::seconds ServiceTimeout() {
  const std::int64_t seconds = config::C.Service.Timeout;
  return std::chrono::seconds(seconds > 0 ? seconds : config::Config::kDefaultTimeoutSeconds);
}

std::chrono::seconds TriggerTimeout() {
  const std::int64_t seconds = config::C.Service.TriggerTimeout;
  return seconds > 0 ? std::chrono::seconds(seconds) : kDefaultTriggerTimeout;
}

BoundContext BoundContext::Own(const Context& lifetime, const std::string& traceId,
                               kit::contextx::Clock::duration bound) {
  const Context base = traceId.empty() ? lifetime : kit::contextx::WithTraceID(lifetime, traceId);
  return BoundContext(kit::contextx::WithTimeout(base, bound));
}

BoundContext BoundContext::ForSend(const Context& caller) {
  kit::contextx::Clock::duration bound = TriggerTimeout();
  if (auto left = caller.Remaining()) bound = std::min(bound, *left / 2);
  return BoundContext(kit::contextx::WithTimeout(caller, bound));
}

BoundContext BoundContext::ForClosing(const Context& lifetime, const Context& caller) {
  kit::contextx::Clock::duration bound = ServiceTimeout();
  if (caller.Done()) {
    bound = std::min(bound, kit::contextx::Clock::duration(kLateCloseTimeout));
  } else if (auto left = caller.Remaining()) {
    bound = std::min(bound, *left + kLateCloseTimeout);
  }
  return Own(lifetime, kit::contextx::TraceID(caller), bound);
}

kit::entitys::LogSchema TryEntry(std::string message, const std::string& tableId, const std::string& recordId,
                                 const std::string& userId, const std::string& clientAddr, nlohmann::json data) {
  kit::entitys::LogSchema e;
  e.type = "发送指令";
  e.message = std::move(message);
  e.table = std::make_shared<kit::entitys::TableSchema>();
  e.table->id = tableId;
  e.tableData = {{"id", recordId}};
  e.user = std::make_shared<kit::entitys::UserSchema>();
  e.user->id = userId;
  e.remoteAddr = clientAddr;
  e.data = std::move(data);
  return e;
}

void CheckRetry(const entity::Command& cmd) {
  if (cmd.Retry < 0) throw errors::New400ResponseWithField("retry", 130010056, "重试次数不能为负数");
}

entity::DriverInstructSchema InstructRecord(const std::string& userId, const std::string& tableId,
                                            const std::vector<std::string>& recordIds) {
  entity::DriverInstructSchema record;
  record.user = std::make_shared<kit::entitys::UserSchema>();
  record.user->id = userId;
  record.table = std::make_shared<kit::entitys::TableSchema>();
  record.table->id = tableId;
  std::vector<nlohmann::json> ids;
  for (const auto& id : recordIds) ids.push_back({{"id", id}});
  record.tableData = kit::entitys::OptList<nlohmann::json>(std::move(ids));
  return record;
}

TryTrail Driver::openTrail(const std::string& triggerType, const std::string& project, const std::string& userId,
                           kit::entitys::LogSchema entry) const {
  TryTrail t;
  t.triggerType = triggerType;
  t.project = project;
  t.userId = userId;
  t.serialNo = kit::ids::NewUUIDv4();
  t.start = kit::timex::Time::Now();
  t.entry = std::move(entry);
  t.report.id = kit::ids::NewObjectID();  // once, so that a report written again is found as the same
  t.report.type = "驱动管理";
  t.report.serialNo = t.serialNo;
  t.report.status = "失败";
  t.report.time = entity::WriteFormTime(t.start);
  return t;
}

void Driver::storeInstruct(const Context& ctx, TryTrail& trail, entity::DriverInstructSchema& record) const {
  if (config::C.Service.CloseDriverInstruct) return;
  if (!DriverInstructBll || !DriverInstructLogBll) throw std::logic_error("指令记录的存储未设置");
  record.time = entity::WriteFormTime(trail.start);
  // One transaction: a record is never left without the relation its reports are found by.
  bool relationFailed = false;
  try {
    DriverInstructBll->CreateWithRelation(ctx, trail.project, record, trail.serialNo, &relationFailed);
  } catch (...) {
    const std::exception_ptr err = std::current_exception();
    // Whether the record was stored could not be told in the caller's time: should it be, it
    // carries the failure report its caller is told.
    if (gormdb::IsOutcomeUnknown(err)) trail.reportArmed = true;
    throw errors::Wrap400Err(err, relationFailed ? 130010033 : 130010032);
  }
  trail.reportArmed = true;
}

void Driver::closeTrail(const Context& ctx, TryTrail& trail, const std::exception_ptr& err) const noexcept {
  const std::string errText = err ? kit::entitys::ErrorText(err) : std::string();
  const auto log = kit::logger::WithContext(ctx);
  // The audit writes run under contexts no caller can end: a caller that leaves (or gave up)
  // must not cost the audit of a try that may have reached the device.
  try {
    if (trail.reportArmed) {
      if (err) {
        trail.report.desc = errText;
      } else {
        trail.report.status = "成功";
        trail.report.desc = trail.successDesc;
      }
      trail.report.time = entity::WriteFormTime(kit::timex::Time::Now());
      // A store that is back within the bound still gets the report the caller's answer speaks of.
      const BoundContext own = BoundContext::ForClosing(Lifetime, ctx);
      try {
        StoreReport(own.ctx(), *DriverInstructLogBll, trail.project, trail.report);
      } catch (...) {
        log.Errorf("保存项目[%s]、指令日志错误, %s", trail.project, kit::entitys::ErrorText(std::current_exception()));
      }
    }

    const std::string status = err ? "fail" : "success";
    if (err) {
      trail.entry.message = kit::gofmt::Sprintf("<span style=\"color: red\">%s</span>", errText);
    } else {
      trail.entry.message = kit::gofmt::Sprintf("<span style=\"color: green\">指令执行成功，下发指令前值为:%+v</span>", nullptr);
    }
    if (trail.finalTrigger) runFinalTrigger(ctx, std::move(trail.finalTrigger), status);
    try {
      const BoundContext own = BoundContext::ForClosing(Lifetime, ctx);
      writeLog(own.ctx(), trail.triggerType, trail.project, trail.entry);
    } catch (...) {
      if (trail.writeLogFailureAsWarning) {
        log.Warnf(trail.writeLogFailure, kit::entitys::ErrorText(std::current_exception()));
      } else {
        log.Errorf(trail.writeLogFailure, kit::entitys::ErrorText(std::current_exception()));
      }
    }
  } catch (...) {
    // Only an unwired Driver or a failing logger gets here; the try's outcome stands.
    kit::logger::Errorf("关闭指令记录错误, %s", kit::entitys::ErrorText(std::current_exception()));
  }
}

void Driver::runFinalTrigger(const Context& caller, FinalTrigger trigger, const std::string& status) const {
  const auto bound = TriggerTimeout();
  const std::string traceId = kit::contextx::TraceID(caller);
  const auto left = caller.Remaining();
  // Within the caller's time the flows start before the answer, as the "send" ones did.
  if (!Executor || (!caller.Done() && (!left || *left >= bound))) {
    const BoundContext own = BoundContext::Own(Lifetime, traceId, bound);
    trigger(own.ctx(), status);
    return;
  }
  // Too late for the answer to wait for them: they start after it, best effort.
  const bool queued = Executor->Submit([trigger = std::move(trigger), lifetime = Lifetime, traceId, bound, status] {
    const BoundContext own = BoundContext::Own(lifetime, traceId, bound);
    trigger(own.ctx(), status);
  });
  if (!queued) kit::logger::WithContext(caller).Errorf("指令流程触发[%s]未执行, 后台任务队列已满或已停止", status);
}

nlohmann::json Driver::runClosed(const Context& ctx, TryTrail& trail,
                                 const std::function<nlohmann::json()>& body) const {
  nlohmann::json result;
  std::exception_ptr err;
  try {
    result = body();
  } catch (...) {
    err = std::current_exception();
  }
  closeTrail(ctx, trail, err);
  if (err) std::rethrow_exception(err);
  return result;
}

std::string Driver::servingService(const std::string& project, const std::string& tableId) const {
  auto id = ServingInstance(project, tableId);
  if (!id) throw errors::New400Response(130010037, "未找到运行设备采集的驱动服务");
  return *id;
}

void Driver::triggerFlows(const Context& ctx, const std::string& triggerType, const std::string& project,
                          const std::string& userId, const std::string& tableId, const std::string& recordId,
                          const std::string& status, const std::function<nlohmann::json()>& copy,
                          const std::function<std::string()>& describe) const {
  const auto log = kit::logger::WithContext(ctx);
  log.Debugf("项目 %s 表 %s 记录 %s 查询指令,流程触发", project, tableId, recordId);
  nlohmann::json command;
  try {
    command = copy();
  } catch (...) {
    log.Errorf("项目 %s 表 %s 记录 %s 指令流程触发失败,转指令错误,%v", project, tableId, recordId,
               std::current_exception());
    return;
  }
  const nlohmann::json data = {
      {"tableDataId", recordId}, {"tableId", tableId}, {"command", std::move(command)}, {"cmdStatus", status}};
  try {
    if (!RedisCli || !CacheCli || !ApiClient) throw std::logic_error("流程触发所需的客户端未设置");
    flowx::TriggerExecCmdFlow(ctx, *RedisCli, *CacheCli, *ApiClient, project, triggerType, userId, data);
  } catch (...) {
    log.Errorf("项目 %s 表 %s 记录 %s 指令 %+v 流程触发失败,%v", project, tableId, recordId, describe(),
               std::current_exception());
  }
}

void Driver::writeLog(const Context& ctx, const std::string& triggerType, const std::string& project,
                      const kit::entitys::LogSchema& entry) const {
  if (config::C.Service.CloseLogWithService && triggerType == "service") {
    kit::logger::WithContext(ctx).Debugf("项目 %s 不保存指令日志", project);
    return;
  }
  try {
    if (!ApiClient) throw std::logic_error("平台客户端未设置");
    ApiClient->CreateLog(ctx, project, entry, nullptr);
  } catch (...) {
    throw errors::Wrap400Err(std::current_exception(), 130010044);
  }
}

}  // namespace drvsvc::bll
