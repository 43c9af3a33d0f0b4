// Starts the project's instruction-event flows ("指令事件") that name a command's table, record,
// command and command status.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "flow/flow/filter.h"
#include "flow/flow/flow.h"
#include "flow/interfaces/interfaces.h"
#include "kit/contextx/context.h"
#include "kit/entitys/flow.h"
#include "kit/redisdb/client.h"

namespace flowx {

// data: {"tableDataId", "tableId", "command": {"name"}, "cmdStatus"}. Throws only for failures
// before any flow is tried; a flow that is refused, does not match or fails to start is logged
// and the next one follows. Every platform call is bounded by ctx.
void TriggerExecCmdFlow(const Context& ctx, kit::redisdb::Client& redisClient,
                        interfaces::DataAquisitionClient& dataClient, apiclient::Client& client,
                        const std::string& projectId, const TriggerType& triggerType, const std::string& userId,
                        const nlohmann::json& data);

struct CommandMatch {
  nlohmann::json settings;  // the element's configuration: a filter kind's query is the rewritten copy
  nlohmann::json sendMap;   // the trigger data
};

// Throws ErrDriverCommandNotFlow (the value itself) when the flow does not match.
CommandMatch GetCommandData(const Context& ctx, interfaces::DataAquisitionClient& dataClient,
                            const std::string& projectId, const std::string& tableID, const std::string& dataID,
                            const std::string& commandName, const std::string& cmdStatus,
                            const kit::entitys::FlowSchema& flowInfo, const ColumnMap& excelColNameTypeExtMap,
                            const std::vector<std::string>& departmentStringIDList);

// The column descriptors of table id by column key; the table cache's error text unchanged.
ColumnMap GetTableSchemaColsNameMap(const Context& ctx, kit::redisdb::Client& redisClient,
                                    interfaces::DataAquisitionClient& dataClient, const std::string& projecId,
                                    const std::string& id);

// The record field that relates to the platform object kind field ("department" ...); among
// several, the last in key order. "" when none.
std::string GetRelateTableName(const std::string& field, const nlohmann::json& data, const ColumnMap& columns);

}  // namespace flowx
