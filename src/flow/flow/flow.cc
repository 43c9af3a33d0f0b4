/*
 * Decides whether a flow may run now and starts it on the flow engine. CheckFlow reads the flow's
 * start and end texts through ReadSeconds and marks an expired flow invalid through the
 * data-acquisition client before refusing it. StartMatched calls StartFlow, which builds the
 * payloads with GetParams, stamped by StampText over a uu_time stamp, and hands them to the
 * client's Run. Every failure travels as a thrown error.
 */
#include "flow/flow/flow.h"

#include <map>

#include "engine/engine.pb.h"
#include "flow/flow/read.h"
#include "flow/flow/uu_time.h"
#include "kit/logger/logger.h"
#include "kit/gofmt/gofmt.h"
#include "kit/json/codec.h"
#include "kit/json/copy.h"
#include "kit/util/timex/layout.h"

namespace flowx {
namespace {

using kit::gofmt::Sprintf;

// The time text read in local time by the layout its form suggests; whole seconds since the epoch.
int64_t ReadSeconds(const std::string& text, const char* format, const std::string& id) {
  // The layout comes from FormatTimeFormat applied to the text itself. Any failure is rethrown
  // through ThrowWrapped, with format filled by id and the failure's text.
  try {
    return kit::timex::ConvertStringToTime(kit::timex::FormatTimeFormat(text), text, kit::timex::Location::Local())
        .Unix();
  } catch (const std::exception& e) {
    ThrowWrapped(std::current_exception(), Sprintf(format, id, std::string(e.what())));
  }
}

}  // namespace

void CheckFlow(const Context& ctx, interfaces::DataAquisitionClient& dac, const std::string& projectID,
               const kit::entitys::FlowSchema& f) {
  const std::string& id = f.id;
  // The checks run in this order and the first failing one throws, so a flow that is both disabled
  // and deleted is reported as disabled.
  if (id.empty()) Refuse("流程id为空");
  if (!f.settings.is_object() || f.settings.empty()) Refuse(Sprintf("流程 %s 配置不存在", id));
  // An unpublished status is refused only when hasNoPublish is set; without that flag the status
  // is not checked.
  if (f.status != "published" && f.hasNoPublish.value_or(false)) Refuse(Sprintf("流程 %s 未发版", id));
  if (f.invalid.value_or(false)) Refuse(Sprintf("流程 %s 已经失效", id));
  if (f.disable.value_or(false)) Refuse(Sprintf("流程 %s 已经被禁用", id));
  if (!f.publishFlow || f.publishFlow->empty()) Refuse(Sprintf("流程 %s 未发布", id));
  if (f.isDelete.value_or(false)) Refuse(Sprintf("流程 %s 已经被回收", id));
  if (!f.startTime.empty()) {
    const int64_t start = ReadSeconds(f.startTime, "流程 %s 开始时间范围字段值格式错误,%s", id);
    // A start equal to now passes; only a start still in the future refuses.
    if (kit::timex::Time::Now().Unix() < start) Refuse(Sprintf("流程 %s 的定时任务开始时间未到,不执行", id));
  }
  if (!f.endTime.empty()) {
    const int64_t end = ReadSeconds(f.endTime, "流程 %s 时间范围字段值格式错误,%s", id);
    // An end equal to now already counts as passed: end 1000 with now 1000 marks the flow invalid.
    if (end <= kit::timex::Time::Now().Unix()) {
      nlohmann::json result = nlohmann::json::object();
      try {
        // The flow is marked invalid before the refusal. If this update fails, its wrapped error
        // is thrown instead of the end-time refusal.
        dac.Update(ctx, "flow", projectID, id, nlohmann::json{{"invalid", true}}, &result);
      } catch (const std::exception& e) {
        ThrowWrapped(std::current_exception(), Sprintf("失效流程 %s 更新失败,%s", id, std::string(e.what())));
      }
      Refuse(Sprintf("流程 %s 的结束时间已到,不执行", id));
    }
  }
}

std::string StampText(int64_t stamp) {
  // Integer division truncates toward zero, so a negative stamp leaves a negative remainder. Stamp
  // -1 gives sec 0 and nsec -1, which is normalised to sec -1 and nsec 999999999.
  int64_t sec = stamp / 1000000000, nsec = stamp % 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  return kit::timex::Time::Unix(sec, nsec).FormatRFC3339Nano();
}

StartParams GetParams(const std::string& projectID, const nlohmann::json& flowConfig, const std::string& flowType,
                      const std::string& flowID, const TriggerType& triggerType, const std::string& userId,
                      nlohmann::json& data, const nlohmann::json& setting) {
  if (flowConfig.is_null()) Refuse("流程配置为空");
  StartParams out;
  try {
    out.config = kit::json::Marshal(flowConfig);
  } catch (const std::exception& e) {
    Refuse(Sprintf("流程配置序列化错误,%s", std::string(e.what())));
  }
  nlohmann::json settings = setting;
  // A non-object setting is copied through CopyByJson into a string-keyed map, so the element's
  // Config is always a JSON object.
  if (!setting.is_object()) {
    std::map<std::string, nlohmann::json> copy;
    kit::json::CopyByJson(&copy, &setting);
    settings = nlohmann::json(copy);
  }
  const std::string stamp = StampText(uu_time::GetTime());
  // These keys are written into the caller's own data, and the copy placed under flowID in
  // variables carries them too.
  data["__triggerType__"] = triggerType;
  data["__user__"] = userId;
  out.variables = nlohmann::json{{"#project", projectID}, {"#startTimestamp", stamp}, {flowID, data}};
  out.element = kit::json::Marshal(Element{flowID, flowType, std::move(settings)});
  return out;
}

void StartFlow(const Context& ctx, apiclient::Client& client, const nlohmann::json& flowConfig,
               const std::string& projectID, const std::string& flowType, const std::string& flowID,
               const TriggerType& triggerType, const std::string& userId, nlohmann::json& data,
               const nlohmann::json& setting) {
  // Refusals from GetParams propagate unchanged; only a failed Run gets the 流程触发失败 prefix.
  StartParams p = GetParams(projectID, flowConfig, flowType, flowID, triggerType, userId, data, setting);
  try {
    client.Run(ctx, projectID, p.config, p.element, p.variables);
  } catch (const std::exception& e) {
    Refuse(Sprintf("流程触发失败:%s", std::string(e.what())));
  }
}

void StartMatched(const Context& ctx, apiclient::Client& client, const kit::entitys::FlowSchema& flow,
                  const std::string& projectID, const std::string& flowType, const TriggerType& triggerType,
                  const std::string& userId, nlohmann::json& data, const nlohmann::json& setting) {
  const auto log = kit::logger::WithContext(ctx);
  try {
    // A flow without a published configuration passes null, which GetParams refuses, so such a
    // flow ends in the error log below.
    const nlohmann::json config = flow.publishFlow ? nlohmann::json(*flow.publishFlow) : nlohmann::json();
    StartFlow(ctx, client, config, projectID, flowType, flow.id, triggerType, userId, data, setting);
  } catch (const std::exception& e) {
    // Every failure is swallowed here after logging, so the caller never sees it.
    log.Errorf("项目 %s 流程 %s 推进到下一阶段失败,%v", projectID, flow.id, std::string(e.what()));
    return;
  }
  // The level check skips building the debug line when debug logging is off.
  if (kit::logger::IsLevelEnabled(kit::logger::Level::kDebug))
    log.Debugf("项目 %s 流程 %s 推进到下一阶段成功", projectID, flow.id);
}

}  // namespace flowx
