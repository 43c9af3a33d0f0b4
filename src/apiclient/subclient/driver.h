// The driver service sub-client (registry name "driver"): the typed stubs of the schema `driver`.
#pragma once

#include <memory>

#include "driver/driver.grpc.pb.h"
#include "apiclient/subclient/subclient.h"

namespace apiclient::driver {

using DriverServiceClient = conn::ServiceClient<::driver::DriverService>;

inline constexpr char kRegistryName[] = "driver";

class Client : public subclient::Client<kRegistryName, ::driver::DriverService> {
 public:
  using subclient::Client<kRegistryName, ::driver::DriverService>::Client;

  std::shared_ptr<DriverServiceClient> GetDriverServiceClient() { return Get<::driver::DriverService>(); }
};

// NewClient(cfg, registry, cred, httpCred): stores them and makes no connection.
inline constexpr auto NewClient = subclient::New<Client>;

}  // namespace apiclient::driver
