// Builds the one token service of the process from the `JWTAuth` settings.
#pragma once

#include <memory>

#include "kit/auth/auth.h"
#include "kit/config/config.h"
#include "kit/redisdb/client.h"

namespace kit::auth::auther {

// How many tokens the local view of the revoked-token store remembers as not revoked.
inline constexpr size_t kLocalViewCapacity = 10000;

// Expiry `Expired` seconds (0 included), key `SigningKey`, HMAC key function, method
// `SigningMethod` ("HS256", "HS384", else HS512), revoked tokens in Redis under `RedisPrefix`
// with a local view of them (redisx::TrackedStore).
// Throws std::invalid_argument when SigningKey is empty.
std::shared_ptr<Auther> NewAuth(std::shared_ptr<redisdb::Client> cli, const config::JWTAuth& settings);

}  // namespace kit::auth::auther
