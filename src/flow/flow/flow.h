// The base of the flow triggers: may a flow run now, and its start on the platform's flow engine.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "flow/flow/errors.h"
#include "flow/interfaces/interfaces.h"
#include "kit/contextx/context.h"
#include "kit/entitys/flow.h"
#include "kit/json/fields.h"

namespace flowx {

using kit::contextx::Context;

// How a run was triggered, handed to the flow as "__triggerType__": "user", "service", or empty
// for driver events.
using TriggerType = std::string;

// The element that starts a run.
struct Element {
  std::string Id;
  std::string Type;  // "command" or "driverEvent"
  nlohmann::json Config;
  KIT_FIELDS(Element, KIT_FIELD(Id, "id"), KIT_FIELD(Type, "type"), KIT_FIELD(Config, "_config"))
};

// Throws a plain error naming the first reason the flow may not run now. A flow whose end time
// has passed is marked invalid on the platform through dac first.
void CheckFlow(const Context& ctx, interfaces::DataAquisitionClient& dac, const std::string& projectID,
               const kit::entitys::FlowSchema& flowInfo);

struct StartParams {
  std::string config;   // the JSON text of the published configuration
  std::string element;  // the JSON of the Element
  nlohmann::json variables;
};

// The payloads of a start. data (the run's trigger data, an object) receives "__triggerType__"
// and "__user__". A null flowConfig: "流程配置为空".
StartParams GetParams(const std::string& projectID, const nlohmann::json& flowConfig, const std::string& flowType,
                      const std::string& flowID, const TriggerType& triggerType, const std::string& userId,
                      nlohmann::json& data, const nlohmann::json& setting);

// Runs the flow on the platform's flow engine: "流程触发失败:<Run's error>".
void StartFlow(const Context& ctx, apiclient::Client& client, const nlohmann::json& flowConfig,
               const std::string& projectID, const std::string& flowType, const std::string& flowID,
               const TriggerType& triggerType, const std::string& userId, nlohmann::json& data,
               const nlohmann::json& setting);

// Starts a matched flow with its published configuration and logs the outcome; a failed start
// is only logged, so that a trigger goes on with its next flow.
void StartMatched(const Context& ctx, apiclient::Client& client, const kit::entitys::FlowSchema& flow,
                  const std::string& projectID, const std::string& flowType, const TriggerType& triggerType,
                  const std::string& userId, nlohmann::json& data, const nlohmann::json& setting);

// The run's start stamp (nanoseconds since the epoch) in local time, RFC 3339 with up to nine
// fraction digits, trailing zeros dropped.
std::string StampText(int64_t stamp);

}  // namespace flowx
