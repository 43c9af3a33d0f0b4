/*
 * Holds the out-of-line helpers of the configuration record: the signing-method fallback, the
 * Redis cluster test, the log-hook tests and the connection strings built with fmt. The DSN and
 * DNS strings embed passwords.
 */
#include "kit/config/config.h"

#include "kit/json/codec.h"

#include <fmt/format.h>

namespace kit::config {

std::string_view JWTAuth::EffectiveSigningMethod() const {
  // Only these exact spellings are kept; "hs256" or an empty value gives HS512.
  if (SigningMethod == "HS256" || SigningMethod == "HS384") return SigningMethod;
  return "HS512";
}

bool Redis::IsCluster() const { return kit::json::detail::EqualFold(Type, "CLUSTER"); }

bool IsGorm(std::string_view hook) { return hook == "gormdb"; }
bool IsMongo(std::string_view hook) { return hook == "mongo"; }

std::string MySQL::DSN() const {
  return fmt::format("{}:{}@tcp({}:{})/{}?{}", User, Password, Host, Port, DBName, Parameters);
}

std::string Postgres::DSN() const {
  return fmt::format("host={} port={} user={} dbname={} password={} sslmode={}", Host, Port, User,
                     DBName, Password, SSLMode);
}

std::string MQTTConfig::DNS() const { return fmt::format("tcp://{}:{}", Host, Port); }

std::string RabbitMQConfig::DNS() const {
  return fmt::format("amqp://{}:{}@{}:{}/{}", Username, Password, Host, Port, VHost);
}

}  // namespace kit::config
