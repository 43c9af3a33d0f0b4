// The store of revoked tokens in Redis: key Prefix + token, value "1", expiring with the token.
#pragma once

#include <memory>
#include <string>

#include "kit/auth/jwtauth.h"
#include "kit/redisdb/client.h"

namespace kit::auth::redisx {

class Store final : public jwtauth::Storer {
 public:
  Store(std::shared_ptr<redisdb::Client> cli, std::string prefix) : Cli(std::move(cli)), Prefix(std::move(prefix)) {}

  // SET prefix+token "1" with lifetime as expiry (0: none). Throws the client's error unchanged.
  void Set(const contextx::Context& ctx, const std::string& token, std::chrono::seconds lifetime) override;
  // EXISTS prefix+token > 0.
  bool Check(const contextx::Context& ctx, const std::string& token) override;
  // DEL prefix+token > 0.
  bool Delete(const contextx::Context& ctx, const std::string& token);

  std::shared_ptr<redisdb::Client> Cli;
  std::string Prefix;
};

std::shared_ptr<Store> NewStore(std::shared_ptr<redisdb::Client> cli, std::string prefix);

}  // namespace kit::auth::redisx
