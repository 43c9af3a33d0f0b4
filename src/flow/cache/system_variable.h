// System variables by id: local key (project, variable id), Redis hash (project,
// "system_variable"); the platform names the kind "systemVariable".
#pragma once

#include <memory>
#include <string>

#include "flow/cache/cache.h"
#include "flow/cache/local.h"
#include "flow/interfaces/interfaces.h"
#include "kit/entitys/sysvar.h"

namespace cache::system_variable {

// The shared, read-only record. "查询内存数据库错误,%s", "解析内存数据库数据错误,%s",
// "查询接口错误,%s", "更新内存数据库错误,%s".
std::shared_ptr<const kit::entitys::SystemVariableSchema> Get(const Context& ctx, kit::redisdb::Client& redis,
                                                              interfaces::DataAquisitionClient& dac,
                                                              const std::string& project, const std::string& id);

Local<kit::entitys::SystemVariableSchema>& LocalCache();

}  // namespace cache::system_variable
