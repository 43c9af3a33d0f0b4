/*
 * Builds the process's single JWTAuth token service from the JWTAuth settings, with revoked tokens
 * kept in Redis behind a tracked local view.
 */
#include "kit/auth/auther.h"

#include "kit/auth/jwtauth.h"
#include "kit/auth/redisx.h"

namespace kit::auth::auther {

std::shared_ptr<Auther> NewAuth(std::shared_ptr<redisdb::Client> cli, const config::JWTAuth& settings) {
  // A method name that HmacAlg does not recognise falls back to HS512 instead of failing.
  const auto method = jws::HmacAlg(settings.EffectiveSigningMethod()).value_or(jws::Alg::HS512);
  return jwtauth::New(redisx::NewTrackedStore(std::move(cli), settings.RedisPrefix, kLocalViewCapacity),
                      {
                          jwtauth::SetExpired(settings.Expired),
                          jwtauth::SetSigningKey(settings.SigningKey),
                          jwtauth::SetKeyfunc(jwtauth::HmacKeyfunc(settings.SigningKey)),
                          jwtauth::SetSigningMethod(method),
                      });
}

}  // namespace kit::auth::auther
