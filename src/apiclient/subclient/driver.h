// The driver service sub-client (registry name "driver"): the typed stubs of the schema `driver`.
#pragma once

#include <memory>

#include "driver/driver.grpc.pb.h"
#include "apiclient/subclient/subclient.h"

namespace apiclient::driver {

using DriverServiceClient = conn::ServiceClient<::driver::DriverService>;

inline constexpr const char* kRegistryName = "driver";

class Client : public subclient::Client<::driver::DriverService> {
 public:
  Client(config::Config cfg, std::shared_ptr<conn::Registry> registry, conn::DialOption cred,
         conn::HttpMiddleware httpCred)
      : subclient::Client<::driver::DriverService>(
            kRegistryName, std::move(cfg), std::move(registry), std::move(cred), std::move(httpCred)) {}

  std::shared_ptr<DriverServiceClient> GetDriverServiceClient() { return Get<::driver::DriverService>(); }
};

// Stores the settings, the registry and the credentials; makes no connection.
inline subclient::NewResult<Client> NewClient(const config::Config& cfg, std::shared_ptr<conn::Registry> registry,
                                             conn::DialOption cred, conn::HttpMiddleware httpCred) {
  return subclient::New<Client>(cfg, std::move(registry), std::move(cred), std::move(httpCred));
}

}  // namespace apiclient::driver
