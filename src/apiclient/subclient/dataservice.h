// The data service sub-client (registry name "data-service"): the typed stubs of the schema `dataService`.
#pragma once

#include <memory>

#include "dataService/ds.grpc.pb.h"
#include "apiclient/subclient/subclient.h"

namespace apiclient::dataservice {

using DataServiceClient = conn::ServiceClient<::dataService::DataService>;
using DataGroupServiceClient = conn::ServiceClient<::dataService::DataGroupService>;
using DataInterfaceServiceClient = conn::ServiceClient<::dataService::DataInterfaceService>;

inline constexpr const char* kRegistryName = "data-service";

class Client : public subclient::Client<::dataService::DataService, ::dataService::DataGroupService, ::dataService::DataInterfaceService> {
 public:
  Client(config::Config cfg, std::shared_ptr<conn::Registry> registry, conn::DialOption cred,
         conn::HttpMiddleware httpCred)
      : subclient::Client<::dataService::DataService, ::dataService::DataGroupService, ::dataService::DataInterfaceService>(
            kRegistryName, std::move(cfg), std::move(registry), std::move(cred), std::move(httpCred)) {}

  std::shared_ptr<DataServiceClient> GetDataServiceClient() { return Get<::dataService::DataService>(); }
  std::shared_ptr<DataGroupServiceClient> GetDataGroupServiceClient() { return Get<::dataService::DataGroupService>(); }
  std::shared_ptr<DataInterfaceServiceClient> GetDataInterfaceServiceClient() { return Get<::dataService::DataInterfaceService>(); }
};

// Stores the settings, the registry and the credentials; makes no connection.
inline subclient::NewResult<Client> NewClient(const config::Config& cfg, std::shared_ptr<conn::Registry> registry,
                                             conn::DialOption cred, conn::HttpMiddleware httpCred) {
  return subclient::New<Client>(cfg, std::move(registry), std::move(cred), std::move(httpCred));
}

}  // namespace apiclient::dataservice
