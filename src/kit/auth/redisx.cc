#include "kit/auth/redisx.h"

namespace kit::auth::redisx {

void Store::Set(const contextx::Context& ctx, const std::string& token, std::chrono::seconds lifetime) {
  (void)Cli->Set(ctx, Prefix + token, "1", lifetime).Result();
}

bool Store::Check(const contextx::Context& ctx, const std::string& token) {
  return Cli->Exists(ctx, {Prefix + token}).Result() > 0;
}

bool Store::Delete(const contextx::Context& ctx, const std::string& token) {
  return Cli->Del(ctx, {Prefix + token}).Result() > 0;
}

std::shared_ptr<Store> NewStore(std::shared_ptr<redisdb::Client> cli, std::string prefix) {
  return std::make_shared<Store>(std::move(cli), std::move(prefix));
}

}  // namespace kit::auth::redisx
