// The project-management service sub-client (registry name "spm"): the typed stubs of the schema `spm`.
#pragma once

#include <memory>

#include "spm/spm.grpc.pb.h"
#include "apiclient/subclient/subclient.h"

namespace apiclient::spm {

using ProjectServiceClient = conn::ServiceClient<::spm::ProjectService>;
using UserServiceClient = conn::ServiceClient<::spm::UserService>;
using SettingServiceClient = conn::ServiceClient<::spm::SettingService>;

inline constexpr const char* kRegistryName = "spm";

class Client : public subclient::Client<::spm::ProjectService, ::spm::UserService, ::spm::SettingService> {
 public:
  Client(config::Config cfg, std::shared_ptr<conn::Registry> registry, conn::DialOption cred,
         conn::HttpMiddleware httpCred)
      : subclient::Client<::spm::ProjectService, ::spm::UserService, ::spm::SettingService>(
            kRegistryName, std::move(cfg), std::move(registry), std::move(cred), std::move(httpCred)) {}

  std::shared_ptr<ProjectServiceClient> GetProjectServiceClient() { return Get<::spm::ProjectService>(); }
  std::shared_ptr<UserServiceClient> GetUserServiceClient() { return Get<::spm::UserService>(); }
  std::shared_ptr<SettingServiceClient> GetSettingServiceClient() { return Get<::spm::SettingService>(); }
};

// Stores the settings, the registry and the credentials; makes no connection.
inline subclient::NewResult<Client> NewClient(const config::Config& cfg, std::shared_ptr<conn::Registry> registry,
                                             conn::DialOption cred, conn::HttpMiddleware httpCred) {
  return subclient::New<Client>(cfg, std::move(registry), std::move(cred), std::move(httpCred));
}

}  // namespace apiclient::spm
