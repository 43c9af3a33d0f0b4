// The flow engine sub-client (registry name "flow-engine"): the typed stubs of the schema `engine`.
// The getter of EngineService is named GetDataServiceClient, as the API client's callers know it.
#pragma once

#include <memory>

#include "engine/engine.grpc.pb.h"
#include "apiclient/subclient/subclient.h"

namespace apiclient::engine {

using EngineServiceClient = conn::ServiceClient<::engine::EngineService>;
using PluginServiceClient = conn::ServiceClient<::engine::PluginService>;

inline constexpr char kRegistryName[] = "flow-engine";

class Client : public subclient::Client<kRegistryName, ::engine::EngineService, ::engine::PluginService> {
 public:
  using subclient::Client<kRegistryName, ::engine::EngineService, ::engine::PluginService>::Client;

  std::shared_ptr<EngineServiceClient> GetDataServiceClient() { return Get<::engine::EngineService>(); }
  std::shared_ptr<PluginServiceClient> GetPluginServiceClient() { return Get<::engine::PluginService>(); }
};

// NewClient(cfg, registry, cred, httpCred): stores them and makes no connection.
inline constexpr auto NewClient = subclient::New<Client>;

}  // namespace apiclient::engine
