// Table definitions by table id: local key (project, table id), Redis hash (project, "table")
// with the table id as field. A stored "null" is fetched again from the platform.
#pragma once

#include <string>

#include "flow/cache/kept.h"
#include "flow/interfaces/interfaces.h"

namespace cache::table {

using Table = Kept;

// Decodes the table definition into target (a TableSchema, a map, an untyped value ...).
// "查询内存数据库错误,%s", "查询接口错误,%s", "更新内存数据库错误,%s",
// "解序列化工作表详情错误,%s".
void Get(const Context& ctx, kit::redisdb::Client& redis, interfaces::DataAquisitionClient& dac,
         const std::string& project, const std::string& tableId, Target target);

Local<Table>& LocalCache();

}  // namespace cache::table
