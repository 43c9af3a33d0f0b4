// The flows of one type (such as "指令事件" or "驱动事件") of a project: local level only, key
// (project, flow type). The list is shared by every caller that hits it, empty lists included.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "flow/cache/cache.h"
#include "flow/cache/local.h"
#include "flow/interfaces/interfaces.h"
#include "kit/entitys/flow.h"

namespace cache::flow {

using Flows = std::vector<kit::entitys::FlowSchema>;

// On a miss, Query "flow" with the filter {"type": flowType} and every column of the flow row
// projected, no limit, skip or sort. The query is bounded by ctx.
// "按类型查询流程错误,查询接口错误,<data-acquisition error>".
std::shared_ptr<const Flows> GetByType(const Context& ctx, interfaces::DataAquisitionClient& dac,
                                       const std::string& project, const std::string& flowType);

Local<Flows>& LocalCache();

}  // namespace cache::flow
