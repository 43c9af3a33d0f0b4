// The live service sub-client (registry name "live"): the typed stubs of the schema `live`.
#pragma once

#include <memory>

#include "live/live.grpc.pb.h"
#include "apiclient/subclient/subclient.h"

namespace apiclient::live {

using LiveServiceClient = conn::ServiceClient<::live::LiveService>;

inline constexpr char kRegistryName[] = "live";

class Client : public subclient::Client<kRegistryName, ::live::LiveService> {
 public:
  using subclient::Client<kRegistryName, ::live::LiveService>::Client;

  std::shared_ptr<LiveServiceClient> GetLiveServiceClient() { return Get<::live::LiveService>(); }
};

// NewClient(cfg, registry, cred, httpCred): stores them and makes no connection.
inline constexpr auto NewClient = subclient::New<Client>;

}  // namespace apiclient::live
