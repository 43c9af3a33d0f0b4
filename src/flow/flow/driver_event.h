// Starts the project's driver-event flows ("驱动事件") that name an event's table and event id.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "flow/interfaces/interfaces.h"
#include "kit/contextx/context.h"
#include "kit/entitys/common.h"
#include "kit/entitys/flow.h"
#include "kit/redisdb/client.h"

namespace flowx {

// Throws only for failures before any flow is tried (event fields, flow list, device record);
// a flow that is refused, does not match or fails to start is logged and the next one follows.
// Every platform call is bounded by ctx; a caller that runs it apart from its request gives it
// a context with a deadline.
void TriggerExecDriverEvent(const kit::contextx::Context& ctx, kit::redisdb::Client& redisClient,
                            interfaces::DataAquisitionClient& dataClient, apiclient::Client& flowClient,
                            const std::string& projectId, const kit::entitys::DriverEvent& data);

// The flow's trigger data for the event; throws ErrDriverEventNotFlow (as the error value
// itself) when the flow does not match, "节点配置中事件id格式错误" for an event id that is not a
// text.
nlohmann::json GetDriverEventData(const kit::entitys::FlowSchema& flowInfo, const kit::entitys::DriverEvent& data);

}  // namespace flowx
