// The flows of one type (such as "指令事件" or "驱动事件") of a project: local level only, key
// (project, flow type). The list is shared by every caller that hits it, empty lists included.
//
// A failed query is remembered for kFailureLifetime: meanwhile every read of that key fails at
// once with the same text, so a flow service that hangs or refuses is not asked again by every
// caller. A query given up because its caller cancelled is not remembered (the service may be
// fine); one that ran out of time is.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "flow/cache/cache.h"
#include "flow/cache/local.h"
#include "flow/interfaces/interfaces.h"
#include "kit/entitys/flow.h"

namespace cache::flow {

using Flows = std::vector<kit::entitys::FlowSchema>;

inline constexpr std::chrono::seconds kFailureLifetime{5};

// On a miss, Query "flow" with the filter {"type": flowType} and every column of the flow row
// projected, no limit, skip or sort. The query is bounded by ctx.
// "按类型查询流程错误,查询接口错误,<data-acquisition error>".
std::shared_ptr<const Flows> GetByType(const Context& ctx, interfaces::DataAquisitionClient& dac,
                                       const std::string& project, const std::string& flowType);

Local<Flows>& LocalCache();
// The remembered failures: the text inside "按类型查询流程错误,%s" by key.
Local<std::string>& FailureCache();

}  // namespace cache::flow
