// The live service sub-client (registry name "live"): the typed stubs of the schema `live`.
#pragma once

#include <memory>

#include "live/live.grpc.pb.h"
#include "apiclient/subclient/subclient.h"

namespace apiclient::live {

using LiveServiceClient = conn::ServiceClient<::live::LiveService>;

inline constexpr const char* kRegistryName = "live";

class Client : public subclient::Client<::live::LiveService> {
 public:
  Client(config::Config cfg, std::shared_ptr<conn::Registry> registry, conn::DialOption cred,
         conn::HttpMiddleware httpCred)
      : subclient::Client<::live::LiveService>(
            kRegistryName, std::move(cfg), std::move(registry), std::move(cred), std::move(httpCred)) {}

  std::shared_ptr<LiveServiceClient> GetLiveServiceClient() { return Get<::live::LiveService>(); }
};

// Stores the settings, the registry and the credentials; makes no connection.
inline subclient::NewResult<Client> NewClient(const config::Config& cfg, std::shared_ptr<conn::Registry> registry,
                                             conn::DialOption cred, conn::HttpMiddleware httpCred) {
  return subclient::New<Client>(cfg, std::move(registry), std::move(cred), std::move(httpCred));
}

}  // namespace apiclient::live
