// The flow engine sub-client (registry name "flow-engine"): the typed stubs of the schema `engine`.
// The getter of EngineService is named GetDataServiceClient, as the API client's callers know it.
#pragma once

#include <memory>

#include "engine/engine.grpc.pb.h"
#include "apiclient/subclient/subclient.h"

namespace apiclient::engine {

using EngineServiceClient = conn::ServiceClient<::engine::EngineService>;
using PluginServiceClient = conn::ServiceClient<::engine::PluginService>;

inline constexpr const char* kRegistryName = "flow-engine";

class Client : public subclient::Client<::engine::EngineService, ::engine::PluginService> {
 public:
  Client(config::Config cfg, std::shared_ptr<conn::Registry> registry, conn::DialOption cred,
         conn::HttpMiddleware httpCred)
      : subclient::Client<::engine::EngineService, ::engine::PluginService>(
            kRegistryName, std::move(cfg), std::move(registry), std::move(cred), std::move(httpCred)) {}

  std::shared_ptr<EngineServiceClient> GetDataServiceClient() { return Get<::engine::EngineService>(); }
  std::shared_ptr<PluginServiceClient> GetPluginServiceClient() { return Get<::engine::PluginService>(); }
};

// Stores the settings, the registry and the credentials; makes no connection.
inline subclient::NewResult<Client> NewClient(const config::Config& cfg, std::shared_ptr<conn::Registry> registry,
                                             conn::DialOption cred, conn::HttpMiddleware httpCred) {
  return subclient::New<Client>(cfg, std::move(registry), std::move(cred), std::move(httpCred));
}

}  // namespace apiclient::engine
