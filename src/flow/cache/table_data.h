// Records of user-defined tables: local key (project, table id, record id), Redis hash
// (project, table id) with the record id as field. The record id may be of any scalar kind: it
// is turned into text by formatx::InterfaceTypeToString, so 5 and "5" name the same record, and
// a value of another kind becomes the empty text (which the platform refuses).
#pragma once

#include <string>

#include "flow/cache/kept.h"
#include "flow/interfaces/interfaces.h"
#include "store/formatx/convert.h"

namespace cache::table_data {

using TableData = Kept;

// Decodes the record into target. "查询内存数据库错误,%s", "查询接口错误,%s",
// "更新内存数据库错误,%s", "解序列化工作表记录错误,%s"; a local hit whose kept object is of
// another type than target decodes the kept bytes: "解序列化工作表详情错误,%s".
void GetByText(const Context& ctx, kit::redisdb::Client& redis, interfaces::DataAquisitionClient& dac,
               const std::string& project, const std::string& tableName, const std::string& id, Target target);

template <class Id>
void Get(const Context& ctx, kit::redisdb::Client& redis, interfaces::DataAquisitionClient& dac,
         const std::string& project, const std::string& tableName, const Id& idRaw, Target target) {
  GetByText(ctx, redis, dac, project, tableName, formatx::InterfaceTypeToString(idRaw), target);
}

Local<TableData>& LocalCache();

}  // namespace cache::table_data
