// The flow service sub-client (registry name "flow"): the typed stubs of the schema `flow`.
#pragma once

#include <memory>

#include "flow/flow.grpc.pb.h"
#include "apiclient/subclient/subclient.h"

namespace apiclient::flow {

using FlowTaskServiceClient = conn::ServiceClient<::flow::FlowTaskService>;
using FlowServiceClient = conn::ServiceClient<::flow::FlowService>;
using FlowTriggerRecordServiceClient = conn::ServiceClient<::flow::FlowTriggerRecordService>;

inline constexpr const char* kRegistryName = "flow";

class Client : public subclient::Client<::flow::FlowTaskService, ::flow::FlowService, ::flow::FlowTriggerRecordService> {
 public:
  Client(config::Config cfg, std::shared_ptr<conn::Registry> registry, conn::DialOption cred,
         conn::HttpMiddleware httpCred)
      : subclient::Client<::flow::FlowTaskService, ::flow::FlowService, ::flow::FlowTriggerRecordService>(
            kRegistryName, std::move(cfg), std::move(registry), std::move(cred), std::move(httpCred)) {}

  std::shared_ptr<FlowTaskServiceClient> GetFlowTaskServiceClient() { return Get<::flow::FlowTaskService>(); }
  std::shared_ptr<FlowServiceClient> GetFlowServiceClient() { return Get<::flow::FlowService>(); }
  std::shared_ptr<FlowTriggerRecordServiceClient> GetFlowTriggerRecordServiceClient() { return Get<::flow::FlowTriggerRecordService>(); }
};

// Stores the settings, the registry and the credentials; makes no connection.
inline subclient::NewResult<Client> NewClient(const config::Config& cfg, std::shared_ptr<conn::Registry> registry,
                                             conn::DialOption cred, conn::HttpMiddleware httpCred) {
  return subclient::New<Client>(cfg, std::move(registry), std::move(cred), std::move(httpCred));
}

}  // namespace apiclient::flow
