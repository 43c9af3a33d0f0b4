// The data service sub-client (registry name "data-service"): the typed stubs of the schema `dataService`.
#pragma once

#include <memory>

#include "dataService/ds.grpc.pb.h"
#include "apiclient/subclient/subclient.h"

namespace apiclient::dataservice {

using DataServiceClient = conn::ServiceClient<::dataService::DataService>;
using DataGroupServiceClient = conn::ServiceClient<::dataService::DataGroupService>;
using DataInterfaceServiceClient = conn::ServiceClient<::dataService::DataInterfaceService>;

inline constexpr char kRegistryName[] = "data-service";

class Client : public subclient::Client<kRegistryName, ::dataService::DataService, ::dataService::DataGroupService, ::dataService::DataInterfaceService> {
 public:
  using subclient::Client<kRegistryName, ::dataService::DataService, ::dataService::DataGroupService, ::dataService::DataInterfaceService>::Client;

  std::shared_ptr<DataServiceClient> GetDataServiceClient() { return Get<::dataService::DataService>(); }
  std::shared_ptr<DataGroupServiceClient> GetDataGroupServiceClient() { return Get<::dataService::DataGroupService>(); }
  std::shared_ptr<DataInterfaceServiceClient> GetDataInterfaceServiceClient() { return Get<::dataService::DataInterfaceService>(); }
};

// NewClient(cfg, registry, cred, httpCred): stores them and makes no connection.
inline constexpr auto NewClient = subclient::New<Client>;

}  // namespace apiclient::dataservice
