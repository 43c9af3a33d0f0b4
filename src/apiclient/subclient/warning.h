// The warning service sub-client (registry name "warning"): the typed stubs of the schema `warning`.
#pragma once

#include <memory>

#include "warning/warning.grpc.pb.h"
#include "apiclient/subclient/subclient.h"

namespace apiclient::warning {

using WarnServiceClient = conn::ServiceClient<::warning::WarnService>;
using RuleServiceClient = conn::ServiceClient<::warning::RuleService>;

inline constexpr char kRegistryName[] = "warning";

class Client : public subclient::Client<kRegistryName, ::warning::WarnService, ::warning::RuleService> {
 public:
  using subclient::Client<kRegistryName, ::warning::WarnService, ::warning::RuleService>::Client;

  std::shared_ptr<WarnServiceClient> GetWarnServiceClient() { return Get<::warning::WarnService>(); }
  std::shared_ptr<RuleServiceClient> GetRuleServiceClient() { return Get<::warning::RuleService>(); }
};

// NewClient(cfg, registry, cred, httpCred): stores them and makes no connection.
inline constexpr auto NewClient = subclient::New<Client>;

}  // namespace apiclient::warning
