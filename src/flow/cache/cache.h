// The read-through caches of platform objects that flow triggering and flow expressions read
// again and again. Two levels: a process-local cache per kind (local.h), whose entries live 60
// seconds, and Redis, shared by all services of the platform, one hash per project and kind
// (field = object id, value = the object's JSON, no expiry). On a miss in both the object is
// fetched through the data-acquisition client and written back to Redis.
//
// Each kind has its own namespace and file: table, table_data, user, department,
// system_variable, flow (flows by type, local level only). Callers pass the Redis client and the
// data-acquisition client in; the caches keep no reference to either. Only the Redis nil reply
// (the field does not exist) leads to the platform; any other Redis failure ends the read.
//
// Every failure is thrown as a plain error (kit::errors::PlainError) whose text is a fixed format
// filled with the inner error's text, e.g. "查询接口错误,调用用户详情grpc错误,id为空". Nothing is
// retried or logged here, and a failed read leaves no local entry behind (flows by type remember
// a failure briefly instead, see flow.h).
//
// Objects that a read hands out are shared between all callers that hit them: treat them as
// read-only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kit/contextx/context.h"
#include "kit/redisdb/client.h"

namespace cache {

using kit::contextx::Context;

// How long an entry that a read stores locally lives.
inline constexpr std::chrono::seconds kLifetime{60};

// The parts joined by ":" (no escaping of ":" inside a part): keys of the local caches and names
// of the Redis hashes.
std::string GetKey(std::initializer_list<std::string_view> parts);

// The write-back of table definitions, departments and system variables, offered to others too:
// HMSET of the hash (project, tableName) with the field id set to bytes. Redis's confirmation is
// not required. "更新缓存数据错误, <redis error>".
void Update(const Context& ctx, kit::redisdb::Client& redis, const std::string& project,
            const std::string& tableName, const std::string& id, std::string_view bytes);

namespace detail {

// Throws the plain error format filled with inner.
[[noreturn]] void Fail(std::string_view format, const std::string& inner);
// The text of the exception being handled.
std::string CurrentText();
// Runs f; any failure becomes the plain error format around its text.
template <class F>
auto Wrap(std::string_view format, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    Fail(format, CurrentText());
  }
}

// HGET of field: the value, or none for the nil reply; "查询内存数据库错误,<redis error>" for any
// other failure.
std::optional<std::string> HGet(const Context& ctx, kit::redisdb::Client& redis, const std::string& hash,
                                const std::string& field);

// HMSET of one field. failure is the format around a Redis error; with confirm, a reply that
// does not confirm the write fails with "保存数据未成功".
void HMSet(const Context& ctx, kit::redisdb::Client& redis, const std::string& hash, const std::string& field,
           std::string_view bytes, std::string_view failure, bool confirm);

inline constexpr std::string_view kRedisRead = "查询内存数据库错误,%s";
inline constexpr std::string_view kRedisDecode = "解析内存数据库数据错误,%s";
inline constexpr std::string_view kFetch = "查询接口错误,%s";
inline constexpr std::string_view kWriteBack = "更新内存数据库错误,%s";
inline constexpr std::string_view kCacheWrite = "更新缓存数据错误, %v";
inline constexpr std::string_view kUnconfirmed = "保存数据未成功";

}  // namespace detail

}  // namespace cache
