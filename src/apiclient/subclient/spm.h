// The project-management service sub-client (registry name "spm"): the typed stubs of the schema `spm`.
#pragma once

#include <memory>

#include "spm/spm.grpc.pb.h"
#include "apiclient/subclient/subclient.h"

namespace apiclient::spm {

using ProjectServiceClient = conn::ServiceClient<::spm::ProjectService>;
using UserServiceClient = conn::ServiceClient<::spm::UserService>;
using SettingServiceClient = conn::ServiceClient<::spm::SettingService>;

inline constexpr char kRegistryName[] = "spm";

class Client : public subclient::Client<kRegistryName, ::spm::ProjectService, ::spm::UserService, ::spm::SettingService> {
 public:
  using subclient::Client<kRegistryName, ::spm::ProjectService, ::spm::UserService, ::spm::SettingService>::Client;

  std::shared_ptr<ProjectServiceClient> GetProjectServiceClient() { return Get<::spm::ProjectService>(); }
  std::shared_ptr<UserServiceClient> GetUserServiceClient() { return Get<::spm::UserService>(); }
  std::shared_ptr<SettingServiceClient> GetSettingServiceClient() { return Get<::spm::SettingService>(); }
};

// NewClient(cfg, registry, cred, httpCred): stores them and makes no connection.
inline constexpr auto NewClient = subclient::New<Client>;

}  // namespace apiclient::spm
