/*
 * Reads users through the shared record path, and writes a fetched user into its own hash and into
 * the hash of each of its departments and roles. Each write first creates a lock field with HSETNX
 * in the hash named with ':lock' appended, and only the call that created that field writes, so an
 * entry that is already locked is left as it is.
 */
#include "flow/cache/user.h"

#include "flow/cache/record.h"
#include "kit/redisdb/errors.h"

namespace cache::user {
namespace {

using kit::entitys::UserSchema;

// HSETNX of the lock field; true when this call created it.
bool Lock(const Context& ctx, kit::redisdb::Client& redis, const std::string& hash, const std::string& id,
          std::string_view failure) {
  // HSetNX gives true only when the field was new, which is what makes a second writer skip its
  // write; a command error is reported through Fail with the given text.
  auto cmd = redis.HSetNX(ctx, GetKey({hash, "lock"}), id, 0);
  if (cmd.Err()) detail::Fail(failure, kit::redisdb::ErrorText(cmd.Err()));
  return cmd.Val();
}

// The user's entry in hash, written only by the creator of its lock field.
void WriteOnce(const Context& ctx, kit::redisdb::Client& redis, const std::string& hash, const std::string& id,
               const std::string& json, std::string_view lockFailure, std::string_view writeFailure) {
  if (Lock(ctx, redis, hash, id, lockFailure)) detail::HMSet(ctx, redis, hash, id, json, writeFailure, true);
}

}  // namespace

Local<UserSchema>& LocalCache() {
  static Local<UserSchema> local;
  return local;
}

std::shared_ptr<const UserSchema> Get(const Context& ctx, kit::redisdb::Client& redis,
                                      interfaces::DataAquisitionClient& dac, const std::string& project,
                                      const std::string& id) {
  // The write-back ignores the platform's raw bytes and has Set marshal the decoded user again, so
  // the stored JSON is this record's own encoding.
  return detail::ReadRecord<UserSchema>(
      ctx, redis,
      {.local = LocalCache(),
       .localKey = GetKey({project, id}),
       .hash = GetKey({project, "user"}),
       .field = id,
       .fetch = [&](UserSchema& u) { return dac.Get(ctx, "user", project, id, &u); },
       .writeBack = [&](const UserSchema& u, const std::string&) { Set(ctx, redis, project, "user", id, u); }});
}

void Set(const Context& ctx, kit::redisdb::Client& redis, const std::string& project, const std::string& tableName,
         const std::string& id, const UserSchema& user) {
  // The JSON is encoded once and written to every hash, so the user's entry reads the same under
  // the user, department and role hashes.
  const std::string json = detail::Wrap("序列化数据错误, %v", [&] { return kit::json::Marshal(user); });
  WriteOnce(ctx, redis, GetKey({project, tableName}), id, json, "增加缓存锁错误, %v", detail::kCacheWrite);
  for (const auto& dept : user.department)
    WriteOnce(ctx, redis, GetKey({project, dept.id, "dept"}), id, json, "增加缓存数据锁错误, %v",
              "更新缓存模型资产数据错误, %v");
  for (const auto& role : user.roles)
    WriteOnce(ctx, redis, GetKey({project, role.id, "role"}), id, json, "增加缓存数据锁错误, %v",
              "更新缓存模型资产数据错误, %v");
}

}  // namespace cache::user
