/*
 * Starts driver-event flows ("驱动事件") for a device event. TriggerExecDriverEvent checks the event's
 * table, device and event ids, then loads the project's flows of that type and the device record.
 * It offers each flow to CheckFlow and GetDriverEventData and starts the matching ones with
 * StartMatched. GetDriverEventData requires the flow's table and event id to equal the event's,
 * and builds the trigger data from the event.
 */
#include "flow/flow/driver_event.h"

#include "flow/cache/flow.h"
#include "flow/cache/table_data.h"
#include "flow/flow/flow.h"
#include "flow/flow/read.h"
#include "kit/errors/errors.h"
#include "kit/gofmt/gofmt.h"
#include "kit/logger/logger.h"

namespace flowx {
namespace {

using kit::gofmt::Sprintf;

}  // namespace

nlohmann::json GetDriverEventData(const kit::entitys::FlowSchema& flowInfo, const kit::entitys::DriverEvent& data) {
  const nlohmann::json& settings = flowInfo.settings;
  std::string table;
  // A non-match throws the shared ErrDriverEventNotFlow value, so the caller can tell it apart
  // from real errors.
  if (!settings.is_object() || !settings.contains("table") || !TextAt(settings["table"], "id", table) ||
      table != data.Table)
    std::rethrow_exception(ErrDriverEventNotFlow);
  const std::string when = data.EventTime().Local().Format("2006-01-02 15:04:05");
  auto ev = settings.find("event");
  if (ev == settings.end() || !ev->is_object()) std::rethrow_exception(ErrDriverEventNotFlow);
  auto id = ev->find("id");
  // A flow on another table, or one without an event object, is a plain non-match; only a non-text
  // event id is reported as a configuration error.
  if (id == ev->end() || !id->is_string()) throw kit::errors::PlainError("节点配置中事件id格式错误");
  if (id->get<std::string>() != data.EventID) std::rethrow_exception(ErrDriverEventNotFlow);
  nlohmann::json out = nlohmann::json::object();
  out["time"] = when;
  out["#$table"] = {{"id", data.Table}, {"_tableName", "table"}};
  out["#$tableData"] = {{"id", data.ID}, {"_tableName", data.Table}};
  // The event's payload is stored under its own event id, next to the time and the table and
  // record references.
  out[data.EventID] = data.Data;
  return out;
}

void TriggerExecDriverEvent(const kit::contextx::Context& ctx, kit::redisdb::Client& redisClient,
                            interfaces::DataAquisitionClient& dataClient, apiclient::Client& flowClient,
                            const std::string& projectId, const kit::entitys::DriverEvent& data) {
  // Empty ids are rejected before any lookup, so nothing is fetched for an incomplete event.
  if (data.Table.empty()) throw kit::errors::PlainError("表id为空");
  if (data.ID.empty()) throw kit::errors::PlainError("设备id为空");
  if (data.EventID.empty()) throw kit::errors::PlainError("事件id为空");
  std::shared_ptr<const cache::flow::Flows> flows;
  try {
    flows = cache::flow::GetByType(ctx, dataClient, projectId, "驱动事件");
  } catch (const std::exception& e) {
    ThrowWrapped(std::current_exception(), Sprintf("获取驱动事件流程失败, %s", std::string(e.what())));
  }
  nlohmann::json record = nlohmann::json::object();
  try {
    cache::table_data::Get(ctx, redisClient, dataClient, projectId, data.Table, data.ID, record);
  } catch (const std::exception& e) {
    ThrowWrapped(std::current_exception(),
                 Sprintf("获取当前表[%s]资产[%+v]失败,%s", data.Table, data.ID, std::string(e.what())));
  }
  const auto log = kit::logger::WithContext(ctx);
  for (const auto& flow : *flows) {
    try {
      CheckFlow(ctx, dataClient, projectId, flow);
    } catch (const std::exception& e) {
      log.Errorf("项目 %s %v", projectId, std::string(e.what()));
      continue;
    }
    nlohmann::json triggerData;
    try {
      triggerData = GetDriverEventData(flow, data);
    } catch (const std::exception& e) {
      // Most flows do not match, so a non-match is logged only at debug level. Any other failure
      // is logged as an error, and either way the next flow is tried.
      if (kit::errors::Is(e, ErrDriverEventNotFlow))
        log.Debugf("项目 %s 流程 %s %v", projectId, flow.id, std::string(e.what()));
      else
        log.Errorf("项目 %s 流程 %s %v", projectId, flow.id, std::string(e.what()));
      continue;
    }
    // Driver events start with no trigger type or user, and with the flow's settings unchanged.
    StartMatched(ctx, flowClient, flow, projectId, "driverEvent", "", "", triggerData, flow.settings);
  }
}

}  // namespace flowx
