// The warning service sub-client (registry name "warning"): the typed stubs of the schema `warning`.
#pragma once

#include <memory>

#include "warning/warning.grpc.pb.h"
#include "apiclient/subclient/subclient.h"

namespace apiclient::warning {

using WarnServiceClient = conn::ServiceClient<::warning::WarnService>;
using RuleServiceClient = conn::ServiceClient<::warning::RuleService>;

inline constexpr const char* kRegistryName = "warning";

class Client : public subclient::Client<::warning::WarnService, ::warning::RuleService> {
 public:
  Client(config::Config cfg, std::shared_ptr<conn::Registry> registry, conn::DialOption cred,
         conn::HttpMiddleware httpCred)
      : subclient::Client<::warning::WarnService, ::warning::RuleService>(
            kRegistryName, std::move(cfg), std::move(registry), std::move(cred), std::move(httpCred)) {}

  std::shared_ptr<WarnServiceClient> GetWarnServiceClient() { return Get<::warning::WarnService>(); }
  std::shared_ptr<RuleServiceClient> GetRuleServiceClient() { return Get<::warning::RuleService>(); }
};

// Stores the settings, the registry and the credentials; makes no connection.
inline subclient::NewResult<Client> NewClient(const config::Config& cfg, std::shared_ptr<conn::Registry> registry,
                                             conn::DialOption cred, conn::HttpMiddleware httpCred) {
  return subclient::New<Client>(cfg, std::move(registry), std::move(cred), std::move(httpCred));
}

}  // namespace apiclient::warning
