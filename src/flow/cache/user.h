// Users by id: local key (project, user id), Redis hash (project, "user").
//
// The write-back (Set) also files the user under each of its departments and roles, in the
// hashes (project, department id, "dept") and (project, role id, "role"). Each of these writes is
// guarded by a lock field in the hash of the same name with ":lock" appended (HSETNX of the user
// id, value 0): only the writer that created the lock field writes. The lock fields are shared
// with the platform's other services and are never removed or expired, so once a user's lock
// field exists its entry in that hash is not written again by Set.
#pragma once

#include <memory>
#include <string>

#include "flow/cache/cache.h"
#include "flow/cache/local.h"
#include "flow/interfaces/interfaces.h"
#include "kit/entitys/user.h"

namespace cache::user {

// The shared, read-only record. "查询内存数据库错误,%s", "解析内存数据库数据错误,%s",
// "查询接口错误,%s", "更新内存数据库错误,%s". A fetched user is written back by Set with the
// table name "user".
std::shared_ptr<const kit::entitys::UserSchema> Get(const Context& ctx, kit::redisdb::Client& redis,
                                                    interfaces::DataAquisitionClient& dac,
                                                    const std::string& project, const std::string& id);

// Writes the user's JSON under (project, tableName), then under each department of its
// department list and each role of its role list, in list order, each only when its lock field
// was created. The first failure ends the call; what was written before it stays.
// "序列化数据错误, %v", "增加缓存锁错误, %v", "更新缓存数据错误, %v", "增加缓存数据锁错误, %v",
// "更新缓存模型资产数据错误, %v", "保存数据未成功".
void Set(const Context& ctx, kit::redisdb::Client& redis, const std::string& project, const std::string& tableName,
         const std::string& id, const kit::entitys::UserSchema& user);

Local<kit::entitys::UserSchema>& LocalCache();

}  // namespace cache::user
