/*
 * Builds the cache keys and wraps the two Redis hash commands the caches use. Each failure is
 * thrown as a plain error: a fixed format filled with the inner error's text. HGet treats the nil
 * reply as an absent field, not a failure, and HMSet can require Redis to confirm the write.
 */
#include "flow/cache/cache.h"

#include "kit/errors/stack.h"
#include "kit/gofmt/gofmt.h"
#include "kit/redisdb/errors.h"

namespace cache {

// {"p1", "dept"} gives "p1:dept"; {"a", "", "b"} gives "a::b"; an empty list gives "".
std::string GetKey(std::initializer_list<std::string_view> parts) {
  std::string key;
  bool first = true;
  for (auto p : parts) {
    if (!first) key += ':';
    first = false;
    key += p;
  }
  return key;
}

void Update(const Context& ctx, kit::redisdb::Client& redis, const std::string& project,
            const std::string& tableName, const std::string& id, std::string_view bytes) {
  // The confirmation is not required, so an unconfirmed reply passes silently.
  detail::HMSet(ctx, redis, GetKey({project, tableName}), id, bytes, detail::kCacheWrite, false);
}

namespace detail {

void Fail(std::string_view format, const std::string& inner) {
  throw kit::errors::PlainError(kit::gofmt::Sprintf(format, inner));
}

std::string CurrentText() { return kit::errors::Text(std::current_exception()); }

std::optional<std::string> HGet(const Context& ctx, kit::redisdb::Client& redis, const std::string& hash,
                                const std::string& field) {
  auto cmd = redis.HGet(ctx, hash, field);
  // Nil is checked before Err, so a missing field goes on to the next level instead of failing.
  if (cmd.IsNil()) return std::nullopt;
  if (cmd.Err()) Fail(kRedisRead, kit::redisdb::ErrorText(cmd.Err()));
  return cmd.Val();
}

void HMSet(const Context& ctx, kit::redisdb::Client& redis, const std::string& hash, const std::string& field,
           std::string_view bytes, std::string_view failure, bool confirm) {
  auto cmd = redis.HMSet(ctx, hash, kit::redisdb::FieldValues{field, bytes});
  if (cmd.Err()) Fail(failure, kit::redisdb::ErrorText(cmd.Err()));
  if (confirm && !cmd.Val()) throw kit::errors::PlainError(std::string(kUnconfirmed));
}

}  // namespace detail

}  // namespace cache
